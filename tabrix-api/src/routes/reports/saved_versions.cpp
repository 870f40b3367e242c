/*
 * Lists, shows and deletes the saved versions of a report. Each operation first checks the
 * caller's access to the report in the path: view to list or show, admin to delete. A list entry
 * is the stored document plus the ids of pinned datasets that can no longer be read; a single view
 * also resolves each pin to its schema, scope and record count for this reader. Both pass the
 * documents through `keep_shown_copies` before writing them as JSON, since it edits them in place.
 * Showing and deleting also make sure that the saved version belongs to the path's report.
 */
#include "routes/reports/saved_versions.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/error.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "routes/reports/view.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/report/saved_version.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/snapshots/deliveries.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace saved_version_routes {

/// Which saved versions the list keeps.
enum class SourceFilter : std::uint8_t { NotDelivery, Delivery, All };

constexpr std::string_view kDeliverySource = "delivery";

// A missing parameter and a blank one mean the same: everything but deliveries. White space around
// the word is ignored but case is not, so " all " is accepted and "All" is refused.
std::expected<SourceFilter, ApiError> source_filter(const std::optional<std::string>& source) {
  // Keeps the text alive for `text`, which only views it.
  const std::string given = source.value_or(std::string());
  const std::string_view text = core::trim_white_space(given);
  if (text.empty()) return SourceFilter::NotDelivery;
  if (text == "all") return SourceFilter::All;
  if (text == kDeliverySource) return SourceFilter::Delivery;
  return std::unexpected(invalid_error(fmt::format("source is delivery or all, not '{}'", text)));
}

// Any source other than "delivery" counts as not delivered, so it passes both the default filter
// and `All`.
bool admits(SourceFilter filter, const core::SavedVersionDoc& doc) {
  const bool delivered = doc.source == kDeliverySource;
  switch (filter) {
    case SourceFilter::Delivery:
      return delivered;
    case SourceFilter::All:
      return true;
    case SourceFilter::NotDelivery:
      break;
  }
  return !delivered;
}

// For a saved version that exists but belongs to another report: answered as not found, so it
// can't be reached through the wrong report's path.
ApiError of_another_report(std::uint64_t saved_version) {
  return ApiError{404, "notFound", fmt::format("saved version {}", saved_version), {}};
}

/// The delivery copies `person` may be shown: every one with edit on the report, else only those
/// made for the person, since each copy's download tokens open its files to whoever holds them.
asio::awaitable<void> keep_shown_copies(const ApiState& state, const core::Principal& person, std::uint64_t workspace,
                                        std::uint64_t report, std::span<core::SavedVersionDoc*> docs) {
  // True when a document holds at least one copy made for somebody else; a document without a
  // delivery has nothing to hide.
  const auto foreign = [&](const core::SavedVersionDoc* doc) {
    return doc->delivery && std::ranges::any_of(doc->delivery->copies, [&](const auto& copy) {
             return copy.second.reader_user_id != person.user_id;
           });
  };
  // Nothing would be removed, so the access check below is spared.
  if (std::ranges::none_of(docs, foreign)) co_return;
  // Without edit the request is not refused; the answer merely loses the copies of others.
  auto edits = co_await report_access_level(state, person, workspace, report, core::AccessLevel::Edit);
  if (edits) co_return;
  // Changes the caller's own documents through the pointers. With copies for readers 4 and 9,
  // reader 9 is left with the second one; a document that loses all its copies still stays in the
  // answer.
  for (core::SavedVersionDoc* doc : docs)
    if (doc->delivery) std::erase_if(doc->delivery->copies, [&](const auto& copy) {
        return copy.second.reader_user_id != person.user_id;
      });
}

core::json::Value id_array(std::span<const std::uint64_t> ids) {
  core::json::Array out;
  out.reserve(ids.size());
  for (const std::uint64_t id : ids) out.push_back(id);
  return core::json::Value(std::move(out));
}

core::json::Value time_value(const core::UtcDateTime& time) {
  std::string text;
  core::write_rfc3339(text, time);
  return core::json::Value(std::move(text));
}

/// The engine finds a deleted dataset's pinned manifest still stored (deleting a dataset keeps its
/// files), so a pin is also unavailable once the dataset's schema is gone. `entry`'s list, in pin
/// order, is a subsequence of its pins'; it becomes every unavailable pin, still in pin order.
asio::awaitable<std::expected<void, ApiError>> add_deleted_datasets(const ApiState& state, std::uint64_t workspace,
                                                                   engine::SavedVersionEntry& entry) {
  std::vector<std::uint64_t> unavailable;
  // Position in the engine's list, which is walked alongside the pins and moves on only at a
  // match.
  std::size_t next = 0;
  for (const core::PinnedDataset& pin : entry.doc.datasets) {
    const std::uint64_t dataset = pin.dataset_id;
    // Already known to be unavailable, so no schema is read for it. With pins 4, 7 and 9, an
    // engine list of 7 and dataset 9 deleted, 4 is found, 7 is taken from the list and 9 is added
    // by its missing schema, giving 7, 9.
    if (next < entry.unavailable_datasets.size() && entry.unavailable_datasets[next] == dataset) {
      ++next;
      unavailable.push_back(dataset);
      continue;
    }
    auto schema = co_await engine::dataset_schema(*state.engine, workspace, dataset);
    // Only "not found" means a deleted dataset. Any other failure ends the request, as it says
    // nothing about whether the data still exists.
    if (!schema && schema.error().kind != engine::EngineError::Kind::NotFound)
      co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
    if (!schema) unavailable.push_back(dataset);
  }
  entry.unavailable_datasets = std::move(unavailable);
  co_return std::expected<void, ApiError>();
}

asio::awaitable<OperationAnswer> list(const ApiState& state, const DatasetRequest<SavedVersionsQuery>& call) {
  // Checked before access, so an unknown `source` is refused without any lookup.
  auto filter = source_filter(call.query.source);
  if (!filter) co_return std::unexpected(std::move(filter.error()));
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  report_target_request(call.id, core::AccessLevel::View));
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto listed = co_await engine::list_saved_versions(*state.engine, call.workspace, call.id);
  if (!listed) co_return std::unexpected(api_error_from_engine(std::move(listed.error())));
  // Filtering comes before the dataset checks, which may read a schema for every pin of every
  // entry that is left.
  std::erase_if(*listed, [&](const engine::SavedVersionEntry& entry) { return !admits(*filter, entry.doc); });
  for (engine::SavedVersionEntry& entry : *listed) {
    auto checked = co_await add_deleted_datasets(state, call.workspace, entry);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
  }
  // These point into `listed`, which must not gain or lose entries from here on; the erasing above
  // is already done.
  std::vector<core::SavedVersionDoc*> docs;
  for (engine::SavedVersionEntry& entry : *listed) docs.push_back(&entry.doc);
  co_await keep_shown_copies(state, call.person, call.workspace, call.id, docs);
  core::json::Array out;
  out.reserve(listed->size());
  // Written only now, after the copies meant for other readers have been taken out of the
  // documents.
  for (const engine::SavedVersionEntry& entry : *listed) {
    core::json::Value member = core::json::write_json_value(entry.doc);
    member.if_object()->push_back_unchecked("unavailableDatasetIds", id_array(entry.unavailable_datasets));
    out.push_back(std::move(member));
  }
  co_return core::json::Value(std::move(out));
}

/// What every pinned dataset's entry of one view shares.
struct PinContext {
  // Both members are borrowed, so the reader and the catalog must outlive each entry coroutine
  // that uses the context; `saved_version_view` keeps them in its own frame while it awaits the
  // entries.
  const ViewReader& reader;
  const core::Catalog& catalog;
};

// The members that identify a pin. They come straight from the saved version, so an entry has them
// even when its dataset can't be shown.
core::json::Object pin_start(const core::PinnedDataset& pin) {
  core::json::Object entry;
  // Room for the fullest entry: 3 members here, 4 for a dataset that is shown and 2 more for a
  // live result make 9.
  entry.reserve(10);
  entry.push_back_unchecked("datasetId", pin.dataset_id);
  entry.push_back_unchecked("generation", static_cast<std::uint64_t>(pin.generation));
  entry.push_back_unchecked("manifestVersion", pin.manifest_version);
  return entry;
}

// Ends an entry that can't be shown. The `false` is what makes `saved_version_view` add the
// dataset to `unavailableDatasetIds`, for "missing" and "unavailable" alike.
ViewEntry marked(core::json::Object entry, std::string_view mark) {
  entry.push_back_unchecked(std::string(mark), true);
  return ViewEntry{core::json::Value(std::move(entry)), false};
}

// Tells data that no longer exists from a failed read: the first becomes a mark on the entry, the
// second an error for the whole view.
bool is_absent(const engine::EngineError& error) {
  return error.kind == engine::EngineError::Kind::NotFound || error.kind == engine::EngineError::Kind::Gone;
}

/// The live result's run first, then each run of the pin that has been resolved, each text once.
core::json::Value live_results(std::uint64_t run_id, const core::PinnedDataset& pin) {
  // A pin's run with version 0 has not been resolved and is left out. For run 12 and the further
  // runs 12 at version 3, 15 at version 0 and 18 at version 4, the result is "12", "18".
  std::vector<std::string> runs{std::to_string(run_id)};
  for (const auto& [run, version] : pin.more_live)
    if (version != 0 && std::ranges::find(runs, run) == runs.end()) runs.push_back(run);
  core::json::Array out;
  out.reserve(runs.size());
  for (std::string& run : runs) out.push_back(std::move(run));
  return core::json::Value(std::move(out));
}

// Makes one pin's entry in the view. A dataset or version that is gone gives a marked entry, so
// the rest of the saved version can still be shown; other failures are returned and end the view.
asio::awaitable<std::expected<ViewEntry, ApiError>> pinned_dataset_entry(const PinContext& context,
                                                                        const core::PinnedDataset& pin) {
  using namespace asio::experimental::awaitable_operators;
  const ApiState& state = context.reader.state;
  const std::uint64_t workspace = context.reader.workspace;
  const std::uint64_t dataset = pin.dataset_id;
  // Both reads run side by side. Their errors come back as values and not as exceptions, so a
  // failure of one does not cancel the other, and both results can be examined below.
  auto both = co_await (engine::dataset_schema(*state.engine, workspace, dataset) &&
                        engine::load_current_manifest(*state.engine, workspace, dataset, pin.manifest_version));
  auto& schema = std::get<0>(both);
  auto& manifest = std::get<1>(both);
  core::json::Object entry = pin_start(pin);
  // Looked at before the manifest, because a deleted dataset can still have its pinned manifest
  // stored; it must read as "missing" even then.
  if (!schema && schema.error().kind == engine::EngineError::Kind::NotFound) co_return marked(std::move(entry), "missing");
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  if (!manifest && is_absent(manifest.error())) co_return marked(std::move(entry), "unavailable");
  if (!manifest) co_return std::unexpected(api_error_from_engine(std::move(manifest.error())));
  // The version number alone is not enough: a manifest of another generation is not the data that
  // was pinned, even under the same number.
  if ((*manifest)->generation != pin.generation) co_return marked(std::move(entry), "unavailable");

  // Given the pinned manifest. The schema, row scope and record count below are taken from this
  // result, made for the reader, and not from the stored schema directly.
  auto shown = co_await show_view_dataset(context.reader, *schema, dataset, nullptr, *manifest);
  if (!shown) co_return std::unexpected(std::move(shown.error()));
  const auto listed = context.catalog.datasets.find(dataset);
  // Null when the catalog doesn't list the dataset. That case and a listed dataset without a
  // folder both give a null `folder` below.
  const std::optional<std::string>* folder = listed == context.catalog.datasets.end() ? nullptr : &listed->second.folder;
  entry.push_back_unchecked("schema", std::move(shown->checked.schema));
  entry.push_back_unchecked("rowAccessScope", shown->row_scope);
  entry.push_back_unchecked("folder", folder && *folder ? core::json::Value(**folder) : core::json::Value());
  entry.push_back_unchecked("recordCount", shown->record_count);
  const core::DatasetManifest& pinned = **manifest;
  // Only a manifest that came from a live result gets the two `live` members; other pins end with
  // the record count.
  if (const auto* live = std::get_if<core::manifest_origin::LiveResult>(&pinned.origin)) {
    core::json::Object described;
    described.reserve(4);
    described.push_back_unchecked("version", pinned.version);
    described.push_back_unchecked("createdAt", time_value(pinned.created_at));
    described.push_back_unchecked("expiresAt", pinned.expires_at ? time_value(*pinned.expires_at) : core::json::Value());
    // Fixed, not looked up: the entry describes the pinned result and makes no claim to be the
    // newest.
    described.push_back_unchecked("latest", false);
    entry.push_back_unchecked("live", std::move(described));
    entry.push_back_unchecked("liveResults", live_results(live->run_id, pin));
  }
  co_return ViewEntry{core::json::Value(std::move(entry)), true};
}

/// The kept definition as a report at the kept version.
core::json::Value kept_report(const core::SavedVersionDoc& doc) {
  core::ReportManifest manifest;
  manifest.version = doc.definition_version;
  manifest.report_id = doc.report_id;
  const core::json::Object* definition = doc.definition.if_object();
  // The name the report had when it was frozen, if the definition holds one as text; otherwise the
  // saved version's own name stands in.
  const std::optional<std::string_view> named = definition ? definition->find_text("reportName") : std::nullopt;
  manifest.name = named ? std::string(*named) : doc.name;
  for (const core::PinnedDataset& pin : doc.datasets) manifest.dataset_ids.push_back(pin.dataset_id);
  // Who made the saved version and when, not who last saved the report.
  manifest.saved_by = doc.created_by;
  manifest.saved_at = doc.created_at;
  return core::report_document_to_value(manifest, doc.definition);
}

}  // namespace saved_version_routes

// Builds the full view of one saved version as `person` may see it. It does not check view on the
// report itself, so a caller must do that first, as `show` does.
asio::awaitable<std::expected<core::json::Value, ApiError>> saved_version_view(const ApiState& state,
                                                                              const core::Principal& person,
                                                                              std::uint64_t workspace,
                                                                              std::uint64_t report,
                                                                              std::uint64_t saved_version) {
  using namespace saved_version_routes;
  auto doc = co_await engine::load_settled_saved_version(*state.engine, workspace, saved_version);
  if (!doc) co_return std::unexpected(api_error_from_engine(std::move(doc.error())));
  // Access was granted for `report` alone, so a saved version of another report is turned away
  // before any of its content is used.
  if (doc->report_id != report) co_return std::unexpected(of_another_report(saved_version));
  auto catalog = co_await cached_catalog(state, workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));

  const ViewReader reader = co_await resolve_view_reader(state, person, workspace);
  // Refers into `catalog`, which stays in this frame until the view is built.
  const PinContext context{reader, **catalog};
  const std::vector<core::PinnedDataset>& pins = doc->datasets;
  // Captures by reference, which holds because the entries are awaited here, while `context` and
  // `pins` are still alive.
  const ViewEntryMaker make = [&](std::size_t position) { return pinned_dataset_entry(context, pins[position]); };
  auto entries = co_await view_entries_in_order(pins.size(), make);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  core::json::Array datasets;
  datasets.reserve(entries->size());
  std::vector<std::uint64_t> unavailable;
  // Entries come back in pin order, so position i names the same dataset in `entries` and in
  // `pins`.
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if (!(*entries)[i].shown) unavailable.push_back(pins[i].dataset_id);
    datasets.push_back(std::move((*entries)[i].value));
  }
  core::json::Array calcs = co_await visible_summary_calcs(doc->definition, **catalog, reader);

  core::SavedVersionDoc* shown_doc = &*doc;
  // Must come before the document is written below, or the copies of other readers would already
  // be in the answer.
  co_await keep_shown_copies(state, person, workspace, report, std::span(&shown_doc, 1));
  core::json::Value view = core::json::write_json_value(*doc);
  core::json::Object& members = *view.if_object();
  members.push_back_unchecked("ownerId", workspace);
  members.push_back_unchecked("report", kept_report(*doc));
  // The document has a `datasets` list of its own, the bare pins, so the resolved entries go in by
  // `insert`, while members with new names are appended.
  members.insert("datasets", std::move(datasets));
  members.push_back_unchecked("unavailableDatasetIds", id_array(unavailable));
  members.push_back_unchecked("summaryCalculations", std::move(calcs));
  co_return view;
}

namespace saved_version_routes {

/// The path's report (`id`), then the saved version.
constexpr PathNumber kSavedVersion[] = {{"vid"}};
// `vid` is the only extra number asked for, so the handlers find it at `path_ids[0]`; the report's
// id is `call.id`.
constexpr DatasetRequestParts kSavedVersionParts{.path_ids = kSavedVersion};

using SavedVersionCall = DatasetRequest<OwnerQuery>;

asio::awaitable<OperationAnswer> show(const ApiState& state, const SavedVersionCall& call) {
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  report_target_request(call.id, core::AccessLevel::View));
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return co_await saved_version_view(state, call.person, call.workspace, call.id, call.path_ids[0]);
}

// Deletes one saved version. Admin on the report is required, where listing and showing ask for
// view.
asio::awaitable<OperationAnswer> remove(const ApiState& state, const SavedVersionCall& call) {
  const std::uint64_t saved_version = call.path_ids[0];
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  report_target_request(call.id, core::AccessLevel::Admin));
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto doc = co_await engine::load_saved_version(*state.engine, call.workspace, saved_version);
  if (!doc) co_return std::unexpected(api_error_from_engine(std::move(doc.error())));
  // Must stand before the deletion: admin was checked on the path's report, and without this line
  // admin on report 5 would be enough to delete a saved version of report 8.
  if (doc->report_id != call.id) co_return std::unexpected(of_another_report(saved_version));
  auto deleted = co_await engine::delete_saved_version(*state.engine, call.workspace, saved_version);
  if (!deleted) co_return std::unexpected(api_error_from_engine(std::move(deleted.error())));
  co_return core::json::Value(core::json::Object{{"message", "Saved version successfully deleted!"}});
}

}  // namespace saved_version_routes

namespace handler {

// A plain function that returns the framed coroutine, not a coroutine itself: its `state` is gone
// once it returns and so is moved along.
boost::asio::awaitable<http::Response> get_report_saved_versions(ApiState state, RouteRequest& request) {
  return framed_route<SavedVersionsQuery, NoBody, &saved_version_routes::list>(std::move(state), request);
}

// Uses the form with path parts because, unlike the list, this route has a second number in its
// path.
boost::asio::awaitable<http::Response> get_report_saved_version(ApiState state, RouteRequest& request) {
  return framed_parts_route<OwnerQuery, NoBody, &saved_version_routes::show, saved_version_routes::kSavedVersionParts>(
      std::move(state), request);
}

boost::asio::awaitable<http::Response> delete_report_saved_version(ApiState state, RouteRequest& request) {
  return framed_parts_route<OwnerQuery, NoBody, &saved_version_routes::remove,
                            saved_version_routes::kSavedVersionParts>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
