/*
 * Creates, reads, lists, deletes and expires saved versions of reports. A saved version is a
 * stored document that holds a report definition and one pinned version per included dataset, and
 * its number also keys the matching entries in those datasets' pins. Creation sets the pins first
 * and writes the document last; deletion takes the document away first and then the pins, tokens
 * and files. Expiry walks the same document listing that the other readers use and sends each
 * expired entry through the ordinary deletion.
 */
#include "tabrix-engine/snapshots/saved_versions.hpp"

#include <fmt/format.h>

#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/report/download_index.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/live/live.hpp"
#include "log_events.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {
namespace {

constexpr std::string_view kUnpinFailedFields[] = {"tenant", "saved_version", "dataset", "error"};
constexpr core::trace::EventDef kUnpinFailed{core::trace::Level::Warn, "tabrix_engine::saved_versions",
                                             "unpinning failed; the worker drops the pin", kUnpinFailedFields,
                                             __FILE__, __LINE__};
// Shared by the two delivery events below, so both must be emitted with the same values in this
// order.
constexpr std::string_view kDeliveryFailedFields[] = {"tenant", "saved_version", "error"};
constexpr core::trace::EventDef kTokensFailed{core::trace::Level::Warn, "tabrix_engine::deliveries",
                                              "removing download tokens failed; they open nothing",
                                              kDeliveryFailedFields, __FILE__, __LINE__};
constexpr core::trace::EventDef kFilesFailed{core::trace::Level::Warn, "tabrix_engine::deliveries",
                                             "removing delivery files failed; the next expiry pass tries again",
                                             kDeliveryFailedFields, __FILE__, __LINE__};

// Emits the given values followed by the error text, so the values must match the event's field
// names in order and "error" must be the last field. The text is built only when the event is
// enabled.
template <class... V>
void warn(const core::trace::EventDef& def, const EngineError& error, const V&... values) {
  if (!core::trace::enabled(def)) return;
  const std::string text = error.to_string();
  core::trace::emit_values(def, values..., std::string_view(text));
}

// Settles which version of each dataset in the report gets pinned. A version named in the request
// wins; without one, a read-through dataset takes the version of its live result for this report.
// Datasets the request leaves out get no pin, and one failing dataset fails the whole choice.
boost::asio::awaitable<std::expected<std::vector<core::PinnedDataset>, EngineError>> choose_pins(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, const core::ReportManifest& manifest,
    const SavedVersionRequest& request) {
  std::vector<core::PinnedDataset> pinned;
  for (const std::uint64_t dataset : manifest.dataset_ids) {
    if (request.left_out.contains(dataset)) continue;
    // Left empty for a dataset that has neither a requested version nor read-through binding; the
    // manifest loaded below then decides, and its own numbers are what is recorded.
    std::optional<std::uint64_t> version;
    if (auto chosen = request.chosen_versions.find(dataset); chosen != request.chosen_versions.end()) {
      version = chosen->second;
    } else {
      auto schema = co_await dataset_schema(engine, tenant, dataset);
      if (!schema) co_return std::unexpected(std::move(schema.error()));
      if ((*schema)->binding.mode == core::BindingMode::ReadThrough) {
        auto live = co_await live_result_version(report, engine, tenant, dataset);
        if (!live) co_return std::unexpected(std::move(live.error()));
        version = *live;
      }
    }
    // Only the generation and version are kept, so the shared manifest is read, not copied.
    auto chosen_manifest = co_await load_current_manifest(engine, tenant, dataset, version);
    if (!chosen_manifest) co_return std::unexpected(std::move(chosen_manifest.error()));
    // The last member, the list of live runs, starts empty, so a saved version made here has
    // nothing to settle later.
    pinned.push_back({dataset, (*chosen_manifest)->generation, (*chosen_manifest)->version, {}});
  }
  co_return pinned;
}

// Records the pinned version under the saved version's number in the dataset's pins. The entry is
// assigned, not appended to, so pinning the same version again changes nothing. The change refers
// to `pin` and `saved_version`, and the update is awaited here while both are alive.
boost::asio::awaitable<std::expected<void, EngineError>> pin_for_saved_version(Engine& engine, std::uint64_t tenant,
                                                                               const core::PinnedDataset& pin,
                                                                               std::uint64_t saved_version) {
  const std::uint64_t dataset = pin.dataset_id;
  PinsChange add_pin = [&](core::Pins& pins) { pins.saved[saved_version] = {pin.manifest_version}; };
  auto updated = co_await update_dataset_pins(engine, tenant, dataset, std::move(add_pin));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return std::expected<void, EngineError>{};
}

// The counterpart of pinning: drops what the dataset's pins hold under this number. Errors,
// NotFound included, go back to the caller, which decides whether they matter.
boost::asio::awaitable<std::expected<void, EngineError>> unpin_saved_version(Engine& engine, std::uint64_t tenant,
                                                                             std::uint64_t dataset,
                                                                             std::uint64_t saved_version) {
  PinsChange release = [saved_version](core::Pins& pins) { core::release_saved_version(pins, saved_version); };
  auto updated = co_await update_dataset_pins(engine, tenant, dataset, std::move(release));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return std::expected<void, EngineError>{};
}

// The download tokens go before the files: a token whose file is gone would answer with a broken
// download, while a token whose saved version is gone opens nothing.
boost::asio::awaitable<void> remove_deliveries(Engine& engine, std::uint64_t tenant,
                                               const core::SavedVersionDoc& doc) {
  if (!doc.delivery) co_return;
  const std::uint64_t id = doc.saved_version_id;
  std::vector<std::string> tokens;
  for (const auto& [copy_id, copy] : doc.delivery->copies)
    for (const auto& [format, file] : copy.files)
      // A text that is not a token's form was never given an index document.
      if (auto path = core::download_index_path(file.token)) tokens.push_back(std::move(*path));
  // A failed token removal is logged and the files are still removed. Neither failure reaches the
  // caller, since the saved version's document is already gone by then.
  if (!tokens.empty()) {
    auto removed = co_await engine.store().delete_objects(std::move(tokens));
    if (!removed) warn(kTokensFailed, EngineError::from_store(std::move(removed.error())), tenant, id);
  }
  // The closing slash limits the prefix to this one folder; without it a name ending in 12 would
  // also match a name ending in 123.
  auto files = co_await engine.store().delete_prefix(delivery_files_folder(tenant, id) + "/");
  if (!files) warn(kFilesFailed, EngineError::from_store(std::move(files.error())), tenant, id);
}

// The engine never writes a saved version back once created (deliveries are recorded by their
// producer), so every read of one is only a look.
boost::asio::awaitable<store::StoreResult<std::optional<store::VersionedDocument<core::SavedVersionDoc>>>>
get_saved_version(Engine& engine, std::string path) {
  return store::get_json<core::SavedVersionDoc>(engine.store(), std::move(path), core::json::kCatalogDocumentDialect);
}

// These two kinds say that the version is no longer there, which a listing can report per dataset.
// Other errors say that reading went wrong and must not be passed off as absence.
bool marks_unavailable(const EngineError& error) {
  return error.kind == EngineError::Kind::NotFound || error.kind == EngineError::Kind::Gone;
}

}  // namespace


// Chooses the versions, takes a number, pins under that number and then writes the document. Keep
// that order: the pins need the number, and a document that can be read should find its versions
// already pinned. An error at any step ends the creation there.
boost::asio::awaitable<std::expected<core::SavedVersionDoc, EngineError>> create_saved_version(
    Engine& engine, std::uint64_t tenant, std::uint64_t report, SavedVersionRequest request, std::uint64_t user) {
  auto current = co_await load_current_report(engine.store(), tenant, report);
  if (!current) co_return std::unexpected(std::move(current.error()));

  auto pinned = co_await choose_pins(engine, tenant, report, current->manifest, request);
  if (!pinned) co_return std::unexpected(std::move(pinned.error()));

  std::uint64_t number = 0;
  CatalogChange take_number = [&number](core::Catalog& catalog) -> std::expected<void, EngineError> {
    // Both assignments start from the catalog passed in, so a repeated run on a newer catalog
    // would simply overwrite `number`. With 8 as the next id, this saved version becomes 8 and the
    // catalog holds 9. A number taken here stays used even if a later step fails.
    number = catalog.next_saved_version_id;
    catalog.next_saved_version_id = number + 1;
    return {};
  };
  auto counted = co_await update_catalog(engine, tenant, std::move(take_number));
  if (!counted) co_return std::unexpected(std::move(counted.error()));

  for (const core::PinnedDataset& pin : *pinned) {
    auto done = co_await pin_for_saved_version(engine, tenant, pin, number);
    if (!done) co_return std::unexpected(std::move(done.error()));
  }

  // The definition is stored whole beside its version, so the saved version does not depend on
  // what the report becomes later. `pinned` and the loaded definition are moved from here and must
  // not be read afterwards.
  core::SavedVersionDoc doc{
      .saved_version_id = number,
      .report_id = report,
      .name = std::move(request.name),
      .definition_version = current->manifest.version,
      .definition = std::move(current->definition),
      .datasets = std::move(*pinned),
      .created_by = user,
      .created_at = utc_now(engine),
      .expires_at = std::move(request.expires_at),
      .source = std::move(request.source),
      .delivery = std::nullopt,
  };
  auto created = co_await store::create_json(engine.store(), saved_version_path(tenant, number), doc);
  if (!created) co_return std::unexpected(EngineError::from_store(std::move(created.error())));
  co_return doc;
}

boost::asio::awaitable<std::expected<core::SavedVersionDoc, EngineError>> load_saved_version(Engine& engine,
                                                                                           std::uint64_t tenant,
                                                                                           std::uint64_t id) {
  auto got = co_await get_saved_version(engine, saved_version_path(tenant, id));
  if (!got) co_return std::unexpected(EngineError::from_store(std::move(got.error())));
  // The outer result carries store failures and the inner one absence, so a missing document
  // becomes NotFound and a failing store does not.
  if (!*got) co_return std::unexpected(EngineError::not_found(fmt::format("saved version {}", id)));
  co_return std::move((*got)->document);
}

// Reads each document in the tenant's folder, keeps those of `report` if one is given, and returns
// them in ascending id order, which comes from the map. One document that fails to read fails the
// whole call.
boost::asio::awaitable<std::expected<std::vector<core::SavedVersionDoc>, EngineError>> read_saved_versions(
    Engine& engine, std::uint64_t tenant, std::optional<std::uint64_t> report) {
  auto listed = co_await engine.store().list_objects(saved_versions_folder(tenant));
  if (!listed) co_return std::unexpected(EngineError::from_store(std::move(listed.error())));

  // The id inside the document is the key, not the file name: a later document with the same id
  // replaces an earlier one, so each saved version is listed once.
  std::map<std::uint64_t, core::SavedVersionDoc> docs;
  for (const store::ObjectEntry& entry : *listed) {
    auto got = co_await get_saved_version(engine, entry.path);
    if (!got) co_return std::unexpected(EngineError::from_store(std::move(got.error())));
    // An object can disappear between the listing and this read; it is then skipped, not treated
    // as an error.
    if (!*got) continue;
    core::SavedVersionDoc& doc = (*got)->document;
    if (report && doc.report_id != *report) continue;
    const std::uint64_t id = doc.saved_version_id;
    docs.insert_or_assign(id, std::move(doc));
  }
  std::vector<core::SavedVersionDoc> out;
  out.reserve(docs.size());
  for (auto& [id, doc] : docs) out.push_back(std::move(doc));
  co_return out;
}

// Adds to each saved version the datasets whose pinned version can no longer be found, by trying
// to load each pinned manifest. Such a saved version is still listed: with pins on datasets 3 and
// 5 and the version of 5 gone, its entry names 5.
boost::asio::awaitable<std::expected<std::vector<SavedVersionEntry>, EngineError>> list_saved_versions(
    Engine& engine, std::uint64_t tenant, std::optional<std::uint64_t> report) {
  auto docs = co_await read_saved_versions(engine, tenant, report);
  if (!docs) co_return std::unexpected(std::move(docs.error()));
  std::vector<SavedVersionEntry> entries;
  entries.reserve(docs->size());
  for (core::SavedVersionDoc& doc : *docs) {
    SavedVersionEntry entry{std::move(doc), {}};
    for (const core::PinnedDataset& pin : entry.doc.datasets) {
      const std::optional<std::uint64_t> version = pin.manifest_version;
      auto manifest = co_await load_current_manifest(engine, tenant, pin.dataset_id, version);
      if (manifest) continue;
      // A damaged manifest or a store failure ends the listing, because it does not show whether
      // the version still exists.
      if (!marks_unavailable(manifest.error())) co_return std::unexpected(std::move(manifest.error()));
      entry.unavailable_datasets.push_back(pin.dataset_id);
    }
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

// Removes the document and then what hangs on it. Success means that the document is gone: trouble
// with pins, tokens or files after that point is logged and not returned.
boost::asio::awaitable<std::expected<void, EngineError>> delete_saved_version(Engine& engine, std::uint64_t tenant,
                                                                              std::uint64_t id) {
  // Read first, since the document is the only record of what it pins; but whatever the read
  // says, the document goes, so a damaged saved version can always be removed.
  auto doc = co_await load_saved_version(engine, tenant, id);
  auto removed = co_await engine.store().delete_object(saved_version_path(tenant, id));
  // Nothing has been released yet when this fails, so a document that stays behind keeps its pins
  // and files.
  if (!removed) co_return std::unexpected(EngineError::from_store(std::move(removed.error())));
  // A document that names another saved version describes that one's pins and files, which stay
  // for as long as it exists.
  if (!doc || doc->saved_version_id != id) co_return std::expected<void, EngineError>{};

  for (const core::PinnedDataset& pin : doc->datasets) {
    auto unpinned = co_await unpin_saved_version(engine, tenant, pin.dataset_id, id);
    // NotFound counts as done, since there is then nothing left to release. Any other error is
    // logged and the remaining datasets still get their turn.
    if (unpinned || unpinned.error().kind == EngineError::Kind::NotFound) continue;
    warn(kUnpinFailed, unpinned.error(), tenant, id, pin.dataset_id);
  }
  co_await remove_deliveries(engine, tenant, *doc);
  co_return std::expected<void, EngineError>{};
}

// Deletes the tenant's expired saved versions and reports how many went and when the next one
// falls due. Saved versions without an expiry are passed over. At time 10, expiries of 8, 15, 12
// and none give one deletion and a next expiry of 12.
boost::asio::awaitable<std::expected<SavedVersionExpiry, EngineError>> run_saved_version_expiry(Engine& engine,
                                                                                               std::uint64_t tenant) {
  // Which pinned versions are still readable does not matter here; reading the pinned manifests
  // would let one damaged manifest keep every saved version of the tenant, and what they pin,
  // past its expiry.
  auto docs = co_await read_saved_versions(engine, tenant, std::nullopt);
  if (!docs) co_return std::unexpected(std::move(docs.error()));
  // Taken once, so that the whole run judges every document against the same instant.
  const core::UtcDateTime now = utc_now(engine);

  SavedVersionExpiry run;
  for (const core::SavedVersionDoc& doc : *docs) {
    const auto& expires_at = doc.expires_at;
    if (expires_at && *expires_at <= now) {
      auto deleted = co_await delete_saved_version(engine, tenant, doc.saved_version_id);
      // The first failed deletion ends the run with its error, and the documents after it are not
      // looked at.
      if (!deleted) co_return std::unexpected(std::move(deleted.error()));
      ++run.expired;
    } else if (expires_at && (!run.next_expiry || *expires_at < *run.next_expiry)) {
      // Keeps the earliest expiry still ahead. It stays empty when no remaining saved version has
      // one.
      run.next_expiry = *expires_at;
    }
  }
  if (run.expired != 0) log_events::expired_saved_versions_deleted(tenant, run.expired);
  co_return run;
}

}  // namespace tabrix::engine
