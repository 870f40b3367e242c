/*
 * Answers the two dataset reads: a handler extracts the request, an operation does the work, and
 * the operation's JSON or error becomes the response. For the list, one shared context is filled
 * completely first, and the entry coroutines then only read it by reference, so it has to outlive
 * them all. Each entry joins its own schema and manifest reads with the caller's level, row access
 * and visible row count. The single read authorizes first, loads the schema, and passes it through
 * the write-action check.
 */
#include "routes/datasets/list.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "platform/bounded.hpp"
#include "routes/datasets/export.hpp"
#include "routes/datasets/manifest.hpp"
#include "routes/datasets/records.hpp"
#include "routes/datasets/state_services.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-auth/access_decisions.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/catalog/activity.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/live/live.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace dataset_listing {

using EntryResult = std::expected<std::optional<core::json::Value>, ApiError>;

core::json::Value time_value(const core::UtcDateTime& time) {
  std::string text;
  core::write_rfc3339(text, time);
  return core::json::Value(text);
}

// An absent time becomes a JSON null, so the member stays in the entry instead of being dropped.
core::json::Value time_value(const std::optional<core::UtcDateTime>& time) {
  return time ? time_value(*time) : core::json::Value();
}

template <class T>
core::json::Value optional_value(const std::optional<T>& value) {
  return value ? core::json::Value(*value) : core::json::Value();
}

bool is_not_found(const engine::EngineError& error) { return error.kind == engine::EngineError::Kind::NotFound; }

/// How many of the manifest's rows the reader's rule lets by. Only a rule that is neither every
/// row nor no row needs the generation opened; a live dataset's rows are the run's.
asio::awaitable<std::expected<std::uint64_t, ApiError>> visible_record_count(
    const ApiState& state, std::uint64_t workspace, std::uint64_t dataset, const ItemAccess& access,
    std::shared_ptr<const core::DatasetSchema> schema, std::shared_ptr<const core::DatasetManifest> manifest) {
  // A named local, because `rule` refers to it across the awaits below whenever the access carries
  // no filter.
  const core::RowFilter every_row{core::AllRows{}};
  const core::RowFilter& rule = access.filter ? *access.filter : every_row;
  std::shared_ptr<engine::GenerationView> unrestricted;
  if (!std::holds_alternative<core::AllRows>(rule) && !std::holds_alternative<core::NoRows>(rule)) {
    // The two sources fail differently: the access caches already speak in `ApiError`, while the
    // engine's error has to be mapped first.
    if (engine::is_live_dataset(*schema)) {
      auto opened = co_await state.access->current_view(workspace, dataset);
      if (!opened) co_return std::unexpected(std::move(opened.error()));
      unrestricted = std::move(*opened);
    } else {
      // The view is built from the manifest the caller already loaded, so the count belongs to the
      // same generation as the entry's other members.
      auto built = co_await engine::build_generation_view(state.engine, workspace, dataset, schema, manifest);
      if (!built) co_return std::unexpected(api_error_from_engine(std::move(built.error())));
      unrestricted = std::move(*built);
    }
  }
  // `unrestricted` is still null here for every row and for no row, the two rules that can be
  // counted without it. The manifest is lent by reference, which holds because this coroutine's
  // own shared pointer lives until the await ends.
  co_return co_await reader_record_count(state, rule, workspace, dataset, std::move(unrestricted), *manifest);
}

}  // namespace dataset_listing

// The unrestricted test has to come first, since the next one dereferences the filter. A filter of
// `NoRows` gives "none", and a filter of value rules gives "some" even if its values happen to
// cover the whole dataset.
std::string_view row_scope_word(const ItemAccess& access) {
  if (access.unrestricted()) return "all";
  if (std::holds_alternative<core::NoRows>(*access.filter)) return "none";
  return "some";
}

asio::awaitable<std::expected<ShownRowAccess, ApiError>> shown_row_access(const ApiState& state,
                                                                          std::uint64_t workspace,
                                                                          std::uint64_t dataset,
                                                                          const ItemAccess& rows) {
  auto rules = co_await state.access->row_access(workspace, dataset);
  if (!rules) co_return std::unexpected(std::move(rules.error()));
  auto linked = co_await state.access->authorize_dataset_rows(workspace, dataset);
  if (!linked) co_return std::unexpected(std::move(linked.error()));
  // The scope word is a view of a string literal, so it stays valid after `rows` is gone.
  co_return ShownRowAccess{(*rules)->enabled, *linked, row_scope_word(rows)};
}

asio::awaitable<std::expected<std::uint64_t, ApiError>> reader_record_count(
    const ApiState& state, const core::RowFilter& rule, std::uint64_t workspace, std::uint64_t dataset,
    std::shared_ptr<engine::GenerationView> unrestricted, const core::DatasetManifest& manifest) {
  // When a view is given, its own version is asked for rather than the manifest's, so that the
  // generation number and the rows handed to the cache agree.
  const std::uint64_t generation = unrestricted ? unrestricted->manifest->version : manifest.version;
  auto view = co_await state.access->reader_dataset_view(rule, workspace, dataset, generation, unrestricted);
  if (!view) co_return std::unexpected(std::move(view.error()));
  // Success without a view means that the reader sees no row, which is a count of zero and not an
  // error.
  if (!*view) co_return std::uint64_t{0};
  const ReaderView& seen = ***view;
  // A row selection decides the count when there is one; without it the reader sees the whole
  // generation. With a manifest of 1000 records, a selection of 40 rows gives 40, and a view with
  // neither selection nor generation gives 1000.
  if (seen.rows) co_return seen.rows->size();
  co_return seen.generation ? seen.generation->manifest->record_count : manifest.record_count;
}


asio::awaitable<dataset_listing::EntryResult> dataset_list_entry(const core::DatasetSummary& summary, const ApiState& state,
                                                const core::Principal& principal,
                                                const DatasetListContext& context) {
  using namespace asio::experimental::awaitable_operators;
  using namespace dataset_listing;
  const std::uint64_t workspace = context.workspace;
  const std::uint64_t id = summary.dataset_id;
  // Both reads are waited for. A failure travels inside its `expected` instead of being thrown, so
  // it does not cancel the other read, and both results can be examined below.
  auto both = co_await (engine::dataset_schema(*state.engine, workspace, id) &&
                        engine::load_current_manifest(*state.engine, workspace, id, std::nullopt));
  auto& schema = std::get<0>(both);
  auto& manifest = std::get<1>(both);
  // Tested before the other failures on purpose: if one read says NotFound and the other failed
  // for a different reason, the dataset is left out of the list and the whole list does not fail.
  if ((!schema && is_not_found(schema.error())) || (!manifest && is_not_found(manifest.error())))
    co_return std::optional<core::json::Value>();
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  if (!manifest) co_return std::unexpected(api_error_from_engine(std::move(manifest.error())));

  core::json::Array used_by;
  // A dataset that no report uses has no key in the map and keeps the empty array, so `usedBy` is
  // a list in either case.
  if (const auto users = context.used_by.find(id); users != context.used_by.end()) {
    used_by.reserve(users->second.size());
    for (const std::uint64_t report : users->second) used_by.push_back(core::json::Value(report));
  }

  // The shared scope and reach are passed in so that they need not be resolved again for each
  // dataset. A 403 here still yields an entry, with `mode` null, while a 500 ends it.
  auto level = co_await dataset_level_from_reach(context.scope ? &*context.scope : nullptr, context.reach,
                                                 *state.access, principal, workspace, id, core::AccessLevel::View);
  // A refusal leaves the caller without a level; a failure to decide is the entry's error.
  if (!level && level.error().status >= 500) co_return std::unexpected(std::move(level.error()));
  // Looked up apart from the level, because it feeds both the record count and the scope word, and
  // those are filled in even where `mode` is null.
  auto rows = co_await state.access->lookup_item_access(principal, workspace, id);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  auto count = co_await visible_record_count(state, workspace, id, *rows, *schema, *manifest);
  if (!count) co_return std::unexpected(std::move(count.error()));
  auto shown = co_await shown_row_access(state, workspace, id, *rows);
  if (!shown) co_return std::unexpected(std::move(shown.error()));

  const core::DatasetSchema& shape = **schema;
  const core::DatasetManifest& current = **manifest;
  // The last update is preferred, then the creation time. If the catalog has neither, `updatedAt`
  // falls back to the manifest's creation time, so it is not null.
  const std::optional<core::UtcDateTime>& updated =
      summary.updated_at ? summary.updated_at : summary.created_at;
  const auto opened = context.activity.datasets.find(id);
  core::json::Object entry;
  // Matches the 24 members pushed below; a member added there should raise this number as well.
  entry.reserve(24);
  entry.push_back_unchecked("datasetId", id);
  entry.push_back_unchecked("name", summary.name);
  entry.push_back_unchecked("folder", optional_value(summary.folder));
  entry.push_back_unchecked("input", summary.input);
  entry.push_back_unchecked("binding", core::json::write_json_value(summary.binding));
  entry.push_back_unchecked("createdBy", summary.created_by);
  entry.push_back_unchecked("createdAt", time_value(summary.created_at));
  entry.push_back_unchecked("updatedAt", updated ? time_value(*updated) : time_value(current.created_at));
  entry.push_back_unchecked("recordCount", *count);
  // A live dataset is shown with zero stored bytes, whatever its manifest would add up to.
  entry.push_back_unchecked("storedBytes",
                            engine::is_live_dataset(shape) ? std::uint64_t{0} : core::manifest_stored_bytes(current));
  entry.push_back_unchecked("fieldCount", static_cast<std::uint64_t>(shape.fields.size()));
  entry.push_back_unchecked("usedBy", std::move(used_by));
  entry.push_back_unchecked("mode", level ? core::json::write_json_value(*level) : core::json::Value());
  entry.push_back_unchecked("rowAccess", shown->enabled);
  entry.push_back_unchecked("rowAccessLinked", shown->linked);
  entry.push_back_unchecked("rowAccessScope", shown->scope);
  entry.push_back_unchecked("rows", core::json::write_json_value(shape.rows));
  entry.push_back_unchecked("display", core::json::write_json_value(shape.display));
  entry.push_back_unchecked("ask", shape.ask ? core::json::write_json_value(*shape.ask) : core::json::Value());
  entry.push_back_unchecked("lastImportAt", time_value(current.last_import_at));
  entry.push_back_unchecked("keep", summary.keep);
  entry.push_back_unchecked("keptBy", optional_value(summary.kept_by));
  entry.push_back_unchecked("keptAt", time_value(summary.kept_at));
  // A dataset that the activity document does not mention has no recorded opening and shows null.
  entry.push_back_unchecked("lastOpenedAt",
                            opened == context.activity.datasets.end() ? core::json::Value() : time_value(opened->second));
  co_return std::optional<core::json::Value>(core::json::Value(std::move(entry)));
}

asio::awaitable<std::expected<ListedDataset, ApiError>> listed_dataset_future(const ApiState& state,
                                                                             const core::Principal& principal,
                                                                             const DatasetListContext& context,
                                                                             const core::DatasetSummary& summary,
                                                                             std::size_t position) {
  // Awaited on its own line: the compiler destroys a temporary awaited inside a braced initializer
  // twice.
  auto entry = co_await dataset_list_entry(summary, state, principal, context);
  co_return ListedDataset{position, std::move(entry)};
}

asio::awaitable<OperationAnswer> list_datasets(const ApiState& state, const core::Principal& principal,
                                               std::optional<std::uint64_t> owner) {
  // Lives in this coroutine's frame. The entries borrow it, and they have all ended once
  // `run_bounded` has been awaited below.
  DatasetListContext context;
  context.workspace = request_workspace(principal, owner);
  const std::uint64_t workspace = context.workspace;
  // Membership is settled before the catalog or any other workspace data is read.
  auto member = co_await authorize_dataset_access(state, principal, workspace, workspace_target_request());
  if (!member) co_return std::unexpected(std::move(member.error()));
  auto catalog = co_await cached_catalog(state, workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  auto activity = co_await engine::load_activity(*state.engine, workspace);
  if (!activity) co_return std::unexpected(api_error_from_engine(std::move(activity.error())));
  context.activity = std::move(*activity);
  // The reports are read one after another, and the first failed read ends the request. A report
  // without a current version adds nothing to the map.
  for (const auto& [id, report] : (*catalog)->reports) {
    if (report.deleted) continue;
    auto current = co_await state.access->cached_current_report(workspace, report.report_id);
    if (!current) co_return std::unexpected(std::move(current.error()));
    if (!*current) continue;
    for (const std::uint64_t dataset : (*current)->manifest.dataset_ids) {
      std::vector<std::uint64_t>& users = context.used_by[dataset];
      // Comparing with the last element is enough to drop repeats, because all of one report's
      // datasets are added before the next report starts. If report 7 lists datasets 3, 5 and 3,
      // the second 3 finds 7 at the back and adds nothing.
      if (users.empty() || users.back() != report.report_id) users.push_back(report.report_id);
    }
  }
  if (auto scope = co_await resolve_caller_scope(*state.access, principal, workspace)) {
    // The reach has to be taken before the next line moves the scope away.
    context.reach = auth::accessible_items(*scope).reports;
    context.scope = std::move(*scope);
  }

  // These pointers lead into the catalog held by `catalog`, which must stay in place until the
  // entries are built. An element's index here is the position its result is put back by.
  std::vector<const core::DatasetSummary*> candidates;
  for (const auto& [id, summary] : (*catalog)->datasets)
    if (!summary.deleted && summary.dataset_id != 0) candidates.push_back(&summary);
  // Captures by reference, which holds because the run is awaited in this same scope. Each call
  // lends the entry its summary straight from the catalog.
  const auto start = [&](std::size_t position) {
    return listed_dataset_future(state, principal, context, *candidates[position], position);
  };
  auto finished =
      co_await qvr::platform::run_bounded<ListedDataset, ApiError>(candidates.size(), kDatasetListWindow, start);
  if (!finished) co_return std::unexpected(std::move(finished.error()));

  // Entries may finish as 2, 0, 1 and are read back as 0, 1, 2. The slots point into `finished`,
  // so it must not be changed or moved meanwhile, and the loop below relies on one result having
  // come back for each position.
  std::vector<dataset_listing::EntryResult*> placed(candidates.size(), nullptr);
  for (ListedDataset& done : *finished) placed[done.position] = &done.entry;
  core::json::Array entries;
  entries.reserve(candidates.size());
  for (dataset_listing::EntryResult* result : placed) {
    if (!*result) co_return std::unexpected(std::move(result->error()));
    // The stars unwrap the pointer, the `expected` and the `optional` in turn. An empty `optional`
    // is a dataset that went away, and it is skipped without leaving a gap in the array.
    if (**result) entries.push_back(std::move(***result));
  }
  co_return core::json::Value(std::move(entries));
}

asio::awaitable<OperationAnswer> describe_dataset(const ApiState& state, const core::Principal& principal,
                                                  std::optional<std::uint64_t> owner, std::uint64_t dataset) {
  if (auto named = check_dataset_id(dataset); !named) co_return std::unexpected(std::move(named.error()));
  // Kept for its credential, which the write-action check needs in addition to the access level.
  const RequestCaller caller = request_caller_of(principal, owner);
  const std::uint64_t workspace = request_workspace(principal, owner);
  auto access = co_await authorize_dataset_access(state, principal, workspace,
                                                  dataset_target_request(dataset, core::AccessLevel::View));
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto schema = co_await engine::load_dataset_schema(*state.engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  StateDatasetServices services(state, principal);
  // View access is enough to get this far, so the edit right is passed along separately: a caller
  // at `View` hands over false, and one at `Edit` or above true.
  auto checked = co_await services.check_write_actions(caller.credential, *schema, workspace, dataset,
                                                       access->level >= core::AccessLevel::Edit);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // The answer is the schema that came out of the check, not the one loaded above.
  co_return std::move(checked->schema);
}

namespace dataset_listing {

asio::awaitable<http::Response> get_datasets(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  // A failed extraction already carries a finished response, so it is returned as it is and the
  // operation does not run.
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await list_datasets(state, call->person, call->query.owner));
}

asio::awaitable<http::Response> get_dataset(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await describe_dataset(state, call->person, call->query.owner, call->id));
}

}  // namespace dataset_listing

namespace handler {

// Not a coroutine itself: it moves the state into the inner coroutine and returns that one's
// awaitable. The request is only borrowed and must live until the awaitable has finished.
boost::asio::awaitable<http::Response> get_datasets(ApiState state, RouteRequest& request) {
  return dataset_listing::get_datasets(std::move(state), request);
}

boost::asio::awaitable<http::Response> get_dataset(ApiState state, RouteRequest& request) {
  return dataset_listing::get_dataset(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
