/*
 * Answers two questions about a report's deliveries: how far the copies have come, and what bytes
 * a finished file holds. A delivery is a saved version with delivery information, whose live
 * results may still be unsettled when it is loaded. Settling looks up each open run in the
 * dataset's pins and fills in its version, in the loaded document and not in the store. The status
 * view is derived from that settled document, while the file read works from the document as
 * stored.
 */
#include "tabrix-engine/snapshots/deliveries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/report/download_index.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;
using core::DeliveryCopyStatus;

constexpr core::json::FieldForm kDeliveryViewFields[] = {
    core::json::field<&DeliveryView::delivery_id>("deliveryId"),
    core::json::field<&DeliveryView::report_id>("reportId"),
    core::json::field<&DeliveryView::name>("name"),
    core::json::field<&DeliveryView::created_by>("createdBy"),
    core::json::field<&DeliveryView::created_at>("createdAt"),
    core::json::field<&DeliveryView::expires_at>("expiresAt"),
    core::json::field<&DeliveryView::subscription_id>("subscriptionId"),
    core::json::field<&DeliveryView::wait_until>("waitUntil"),
    core::json::field<&DeliveryView::status>("status"),
    core::json::field<&DeliveryView::copies>("copies"),
};
constexpr core::json::RecordForm kDeliveryView{"struct DeliveryView", kDeliveryViewFields};

// A live result that a copy needs: (dataset id, run key).
using LiveResultKey = std::pair<std::uint64_t, std::string_view>;

// The live results that the settled saved version has read. Should a dataset be pinned twice,
// one settled entry for a run is enough: that run's result is pinned for the saved version.
std::set<LiveResultKey> read_live_results(const core::SavedVersionDoc& doc) {
  // The set holds string views into the document's run keys, so the document must outlive the set
  // and its pinned datasets must stay unchanged meanwhile. A version of 0 marks a run that is not
  // settled yet.
  std::set<LiveResultKey> read;
  for (const core::PinnedDataset& pin : doc.datasets)
    for (const auto& [run_key, version] : pin.more_live)
      if (version != 0) read.emplace(pin.dataset_id, run_key);
  return read;
}

// Gathers the copy's live results that are absent from `read` and lets them decide the status.
// With nothing missing the copy is ready; otherwise it is pending during the wait and failed after
// it. A copy that needs no live results is ready at once.
core::DeliveryCopyView view_copy(std::uint32_t copy_id, const core::DeliveryCopy& copy,
                                 const std::set<LiveResultKey>& read, bool past_wait) {
  core::DeliveryCopyView view{copy_id, DeliveryCopyStatus::Ready, {}, copy};
  std::string missing;
  for (const auto& [dataset, run_key] : copy.live_results) {
    if (read.contains(LiveResultKey{dataset, run_key})) continue;
    if (!missing.empty()) missing += ", ";
    fmt::format_to(std::back_inserter(missing), "dataset {} (run {})", dataset, run_key);
  }
  // Tested before the wait, so a copy whose data has been read stays ready however late it is
  // asked for.
  if (missing.empty()) return view;
  if (!past_wait) {
    view.status = DeliveryCopyStatus::Pending;
    return view;
  }
  view.status = DeliveryCopyStatus::Failed;
  // With run a of dataset 7 and run b of dataset 9 missing, the list reads "dataset 7 (run a),
  // dataset 9 (run b)".
  view.error = fmt::format("The live data was not read in time: {}.", missing);
  return view;
}

// The worst copy decides: one failed copy outweighs pending ones, and one pending copy outweighs
// ready ones. Ready, Pending, Failed gives Failed; an empty list gives Ready.
DeliveryCopyStatus delivery_status(const std::vector<core::DeliveryCopyView>& copies) {
  const auto has = [&copies](DeliveryCopyStatus status) {
    return std::ranges::any_of(copies, [status](const core::DeliveryCopyView& c) { return c.status == status; });
  };
  if (has(DeliveryCopyStatus::Failed)) return DeliveryCopyStatus::Failed;
  if (has(DeliveryCopyStatus::Pending)) return DeliveryCopyStatus::Pending;
  return DeliveryCopyStatus::Ready;
}

// Prefers the report name inside the saved definition. The saved version's own name is the
// fallback when the definition is not an object, has no such member, or holds something other than
// text there.
std::string delivery_file_name(const core::SavedVersionDoc& doc) {
  if (const core::json::Object* definition = doc.definition.if_object()) {
    if (const core::json::Value* name = definition->find("reportName")) {
      if (auto text = name->if_text()) return std::string(*text);
    }
  }
  return doc.name;
}

// Settles the live results of one pinned dataset against its pins.
asio::awaitable<std::expected<void, EngineError>> settle_pinned_dataset(Engine& engine, std::uint64_t tenant,
                                                                       std::uint64_t saved_version,
                                                                       core::PinnedDataset& pin) {
  auto pins = co_await load_dataset_pins(engine, tenant, pin.dataset_id);
  if (!pins) co_return std::unexpected(std::move(pins.error()));
  const auto saved = pins->saved.find(saved_version);
  // A run's version counts only if the pins also list it under this saved version; the run entry
  // alone is not enough. The test against the end comes first because the iterator may not be
  // dereferenced otherwise.
  const auto kept_for_saved_version = [&](std::uint64_t version) {
    return saved != pins->saved.end() && std::ranges::find(saved->second, version) != saved->second.end();
  };
  for (auto& [run_key, version] : pin.more_live) {
    if (version != 0) continue;
    // The pins name a run by its bare id; a delivery may have stored the text with blanks around it.
    const auto run = pins->runs.find(std::string(core::trim_white_space(run_key)));
    // A run that is unknown or not kept for this saved version stays at 0, which later shows up as
    // missing in the copy's status.
    if (run != pins->runs.end() && kept_for_saved_version(run->second)) version = run->second;
  }
  // A pin that already names a version keeps it, together with its generation; the steps below are
  // for a pin still at 0.
  if (pin.manifest_version != 0) co_return std::expected<void, EngineError>{};
  // The first settled run in stored order gives the dataset its version: run versions 0, 12, 15
  // make it 12. With no settled run the pin stays at 0.
  const auto first_read = std::ranges::find_if(pin.more_live, [](const auto& entry) { return entry.second != 0; });
  if (first_read == pin.more_live.end()) co_return std::expected<void, EngineError>{};
  pin.manifest_version = first_read->second;
  // The version stays settled without its manifest: whether it can still be read is for the
  // reader of the saved version to find out, as for any other pinned version.
  auto manifest = co_await load_current_manifest(engine, tenant, pin.dataset_id, pin.manifest_version);
  pin.generation = manifest ? (*manifest)->generation : 0;
  co_return std::expected<void, EngineError>{};
}

}  // namespace

// Hands out a reference to a constant that lives as long as the program, so callers may keep it.
const core::json::RecordForm& json_form(std::type_identity<DeliveryView>) { return kDeliveryView; }

// A load error and a saved version without a delivery both come back as they are, so a caller that
// needs a delivery must check for one. A failure to read one dataset's pins fails the whole load.
asio::awaitable<std::expected<core::SavedVersionDoc, EngineError>> load_settled_saved_version(Engine& engine,
                                                                                            std::uint64_t tenant,
                                                                                            std::uint64_t id) {
  auto doc = co_await load_saved_version(engine, tenant, id);
  if (!doc || !doc->delivery) co_return std::move(doc);
  for (core::PinnedDataset& pin : doc->datasets) {
    // Without live runs there is nothing to settle, and the read of the dataset's pins is spared.
    if (pin.more_live.empty()) continue;
    auto settled = co_await settle_pinned_dataset(engine, tenant, id, pin);
    if (!settled) co_return std::unexpected(std::move(settled.error()));
  }
  co_return std::move(doc);
}

asio::awaitable<std::expected<DeliveryView, EngineError>> describe_delivery(Engine& engine, std::uint64_t tenant,
                                                                           std::uint64_t report,
                                                                           std::uint64_t delivery,
                                                                           core::UtcDateTime now) {
  auto doc = co_await load_settled_saved_version(engine, tenant, delivery);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  // A plain saved version and a delivery of another report get the same answer, so the caller
  // cannot tell them apart.
  if (!doc->delivery || doc->report_id != report)
    co_return std::unexpected(EngineError::not_found(fmt::format("delivery {}", delivery)));

  const core::DeliveryInfo& info = *doc->delivery;
  const std::set<LiveResultKey> read = read_live_results(*doc);
  // The comparison is strict: at exactly the wait's end a missing result is still pending, and
  // just after it failed.
  const bool past_wait = info.wait_until < now;
  DeliveryView view{
      .delivery_id = doc->saved_version_id,
      .report_id = doc->report_id,
      .name = doc->name,
      .created_by = doc->created_by,
      .created_at = doc->created_at,
      .expires_at = doc->expires_at,
      .subscription_id = info.subscription_id,
      .wait_until = info.wait_until,
      .status = DeliveryCopyStatus::Ready,
      .copies = {},
  };
  view.copies.reserve(info.copies.size());
  for (const auto& [copy_id, copy] : info.copies) view.copies.push_back(view_copy(copy_id, copy, read, past_wait));
  // Replaces the Ready set above, which is a starting value until the copies have been judged.
  view.status = delivery_status(view.copies);
  co_return view;
}

asio::awaitable<std::expected<DeliveryFileRead, EngineError>> read_delivery_file(Engine& engine, std::uint64_t tenant,
                                                                                std::uint64_t report,
                                                                                std::uint64_t delivery,
                                                                                std::uint32_t copy,
                                                                                std::string format) {
  // The unsettled document is enough here, since the file's path and name do not depend on live
  // results.
  auto doc = co_await load_saved_version(engine, tenant, delivery);
  if (!doc) co_return std::unexpected(std::move(doc.error()));
  // Captures by reference and reads `format`, so it must not be called once `format` has been
  // moved into the result.
  const auto no_file = [&] {
    return EngineError::not_found(fmt::format("the {} file of copy {} of delivery {}", format, copy, delivery));
  };
  if (doc->report_id != report) co_return std::unexpected(no_file());
  // A saved version counts as expired from the very instant of its expiry, even while its document
  // has not been deleted yet.
  if (doc->expires_at && *doc->expires_at <= utc_now(engine)) co_return std::unexpected(no_file());
  if (!doc->delivery) co_return std::unexpected(no_file());
  const auto found = doc->delivery->copies.find(copy);
  // The format must be one recorded for this copy; the storage path is built from it only after
  // this check.
  if (found == doc->delivery->copies.end() || !found->second.files.contains(format))
    co_return std::unexpected(no_file());

  const core::DownloadIndex file{tenant, delivery, copy, format};
  auto object = co_await engine.store().get_object(delivery_file_path(file));
  if (!object) co_return std::unexpected(EngineError::from_store(std::move(object.error())));
  // A store failure was reported above as such; an empty result means the object itself is absent,
  // which is answered as not found.
  if (!*object) co_return std::unexpected(no_file());
  co_return DeliveryFileRead{
      .name = delivery_file_name(*doc),
      .format = std::move(format),
      .bytes = std::move((*object)->bytes),
      .tenant = tenant,
      .report_id = doc->report_id,
      .delivery_id = delivery,
      .created_at = doc->created_at,
  };
}

}  // namespace tabrix::engine
