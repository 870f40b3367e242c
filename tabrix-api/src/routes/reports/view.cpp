/*
 * Builds the JSON view of a report for one reader, and counts the openings of guest shares.
 * `build_report_view` resolves the reader's reach once, then makes one entry per dataset through
 * `view_entries_in_order`, and adds references, summary calculations, activity and sharing
 * settings from the cached catalog and the store. A dataset whose schema is gone becomes a
 * "missing" entry, while another failure in an entry fails the whole view. The steps that take a
 * `ViewReader` stand apart from the report, so another view can use them with entries of its own.
 * Guest openings are counted in a detached task whose failures are only traced.
 */
#include "routes/reports/view.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "activity_note.hpp"
#include "platform/bounded.hpp"
#include "routes/datasets/manifest.hpp"
#include "routes/datasets/open.hpp"
#include "routes/datasets/state_services.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "routes/datasets/list.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-auth/access_decisions.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/public_link.hpp"
#include "tabrix-core/report/report_manifest.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/catalog/activity.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_view {

// The order must match the values given to `emit_values` in `guest_open_not_counted`: the
// workspace goes out as "tenant", then the report, then the error text.
constexpr std::string_view kGuestOpenFields[] = {"tenant", "report", "error"};
constexpr core::trace::EventDef kGuestOpenNotCounted{core::trace::Level::Debug,
                                                     "tabrix_api::routes::reports",
                                                     "counting a guest's open failed",
                                                     kGuestOpenFields,
                                                     __FILE__,
                                                     __LINE__};

/// A guest share's opening counts again once this long has passed since the last counted one.
constexpr std::chrono::seconds kGuestOpenInterval{60};

/// What every entry of one view shares.
struct EntryContext {
  // Both members are borrowed. `build_report_view` keeps the reader and the scope in its own frame
  // until the last entry has ended, and another user of this type must do the same.
  const ViewReader& reader;
  const engine::ReadScope& scope;
};

using EntryResult = std::expected<ViewEntry, ApiError>;

/// An entry's result with its position among the report's datasets.
struct PlacedEntry {
  // Entries can finish in another order than they started; this number is what lets
  // `view_entries_in_order` put them back.
  std::size_t position = 0;
  EntryResult entry;
};

// An absent time becomes JSON null, so the key using it stays in the answer.
core::json::Value time_value(const std::optional<core::UtcDateTime>& time) {
  if (!time) return core::json::Value();
  std::string text;
  core::write_rfc3339(text, *time);
  return core::json::Value(std::move(text));
}

/// Whether the reader reaches `dataset` at `needed` through its scope; a refusal and a failure to
/// decide alike are no.
asio::awaitable<bool> reaches_dataset(const ViewReader& reader, std::uint64_t dataset, core::AccessLevel needed) {
  // The scope is empty when `resolve_view_reader` could not resolve one; a null pointer is then
  // passed on instead of a default scope that might be taken for a real one.
  auto level = co_await dataset_level_from_reach(reader.scope ? &*reader.scope : nullptr, reader.reports,
                                                 *reader.state.access, reader.person, reader.workspace, dataset,
                                                 needed);
  co_return level.has_value();
}

// Stands in for a dataset that the report still lists but whose schema is gone. It carries the id
// because it has no schema to tell which dataset it was.
core::json::Value missing_entry(std::uint64_t dataset) {
  core::json::Object out;
  out.reserve(2);
  out.push_back_unchecked("datasetId", dataset);
  out.push_back_unchecked("missing", true);
  return core::json::Value(std::move(out));
}

asio::awaitable<EntryResult> dataset_entry(const EntryContext& context, std::uint64_t dataset) {
  using namespace asio::experimental::awaitable_operators;
  const ViewReader& reader = context.reader;
  const ApiState& state = reader.state;
  const std::uint64_t workspace = reader.workspace;
  // Both loads run side by side and both are awaited to the end: a failure comes back as a value,
  // not an exception, so it does not cancel the other one. The tuple holds the schema first and
  // the opened dataset second.
  auto both = co_await (engine::dataset_schema(*state.engine, workspace, dataset) &&
                        open_dataset_for_route(context.scope, std::nullopt, state.engine,
                                               read_share_of(reader.person), workspace, dataset));
  auto& schema = std::get<0>(both);
  auto& read = std::get<1>(both);
  // The schema's result is judged before the open's. A deleted dataset can fail both, and looking
  // at the open first would turn a "missing" entry into a failure of the whole view.
  if (!schema && schema.error().kind == engine::EngineError::Kind::NotFound) co_return ViewEntry{missing_entry(dataset), false};
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  if (!read) co_return std::unexpected(std::move(read.error()));

  // Passes on the generation view that was just opened, so `show_view_dataset` has no need to
  // build a second one for a row rule.
  auto shown = co_await show_view_dataset(reader, *schema, dataset, read->view, read->view->manifest);
  if (!shown) co_return std::unexpected(std::move(shown.error()));
  const core::DatasetManifest& manifest = *read->view->manifest;
  const core::DatasetSchema& shape = **schema;
  core::json::Object entry;
  // Six members are written for every shown dataset; the seventh is "live", which only some have.
  entry.reserve(7);
  entry.push_back_unchecked("schema", std::move(shown->checked.schema));
  entry.push_back_unchecked("editability", core::json::write_json_value(shown->checked.editability));
  entry.push_back_unchecked("generation", static_cast<std::uint64_t>(manifest.generation));
  entry.push_back_unchecked("manifestVersion", manifest.version);
  entry.push_back_unchecked("recordCount", shown->record_count);
  entry.push_back_unchecked("rowAccessScope", shown->row_scope);
  // Only a read-through dataset without a query definition gets "live"; for others the key is left
  // out, not set to null.
  if (shape.binding.mode == core::BindingMode::ReadThrough && !shape.query_definition)
    entry.push_back_unchecked("live", live_result_json(read->live));
  // The flag marks the dataset as really shown. `build_report_view` notes activity only for such
  // entries, so a missing dataset is not recorded as used.
  co_return ViewEntry{core::json::Value(std::move(entry)), true};
}

asio::awaitable<std::expected<PlacedEntry, ApiError>> placed_entry(const ViewEntryMaker& make, std::size_t position) {
  // Awaited on its own line: the compiler destroys a temporary awaited inside a braced initializer
  // twice.
  auto entry = co_await make(position);
  // A failed entry is still returned as a successful `PlacedEntry` holding the error. To
  // `run_bounded` the entry therefore never fails, and the others run to their end.
  co_return PlacedEntry{position, std::move(entry)};
}

/// The summary calculation ids of a definition, in order, repeats kept.
std::vector<std::uint64_t> summary_calc_ids(const core::json::Value& definition) {
  // Reads the definition leniently: a wrong shape at the top gives an empty list, and a wrong
  // element is skipped. From elements with "summaryCalcId" 5, "6" (a text) and 5 the result is 5,
  // 5.
  std::vector<std::uint64_t> ids;
  const core::json::Object* top = definition.if_object();
  const core::json::Value* listed = top ? top->find("summaryCalculations") : nullptr;
  const core::json::Array* elements = listed ? listed->if_array() : nullptr;
  if (elements == nullptr) return ids;
  for (const core::json::Value& element : *elements) {
    const core::json::Object* fields = element.if_object();
    const core::json::Value* id = fields ? fields->find("summaryCalcId") : nullptr;
    if (const std::uint64_t* number = id ? id->if_unsigned() : nullptr) ids.push_back(*number);
  }
  return ids;
}

/// The link as this reader may see it: whole only for a caller holding manage on the report.
asio::awaitable<core::json::Value> shown_public_link(const ApiState& state, const core::Principal& person,
                                                    std::uint64_t workspace, std::uint64_t report,
                                                    const core::PublicLink* link) {
  if (link == nullptr) co_return core::json::Value();
  // Whatever leaves manage unproven falls back to the members' form, so a lookup that fails cannot
  // show the whole link.
  auto manages = co_await report_access_level(state, person, workspace, report, core::AccessLevel::Manage);
  co_return manages ? core::json::write_json_value(*link) : core::public_link_for_members_json(*link);
}

/// The share of `user`'s grant on `report`, when the catalog holds all three.
core::GuestShare* guest_share_of(core::Catalog& catalog, std::uint64_t report, std::uint64_t user) {
  // The pointer leads into `catalog` itself, so it holds only while that catalog lives and its
  // report and grant stay in place. The counting task uses it both to look and, inside the catalog
  // change, to write.
  const auto summary = catalog.reports.find(report);
  if (summary == catalog.reports.end()) return nullptr;
  const auto grant = summary->second.grants.find(user);
  if (grant == summary->second.grants.end() || !grant->second.share) return nullptr;
  return &*grant->second.share;
}

// Tests the level first, so that the error's text is built only when it will be written.
void guest_open_not_counted(std::uint64_t workspace, std::uint64_t report, const engine::EngineError& error) {
  if (core::trace::enabled(kGuestOpenNotCounted))
    core::trace::emit_values(kGuestOpenNotCounted, workspace, report, error.to_string());
}

}  // namespace report_view

asio::awaitable<ViewReader> resolve_view_reader(const ApiState& state, const core::Principal& person,
                                                std::uint64_t workspace) {
  // Starts as a reader with no scope and no reachable reports, and stays so when the scope cannot
  // be resolved. No error is reported here; the access checks made later with this reader decide.
  ViewReader out{state, person, workspace, std::nullopt, {}};
  if (auto scope = co_await resolve_caller_scope(*state.access, person, workspace)) {
    // Must come before the scope is moved out on the next line, since the list is derived from it.
    out.reports = auth::accessible_items(*scope).reports;
    out.scope = std::move(*scope);
  }
  co_return out;
}

asio::awaitable<std::expected<ShownDataset, ApiError>> show_view_dataset(
    const ViewReader& reader, std::shared_ptr<const core::DatasetSchema> schema, std::uint64_t dataset,
    std::shared_ptr<engine::GenerationView> unrestricted, std::shared_ptr<const core::DatasetManifest> manifest) {
  const ApiState& state = reader.state;
  const std::uint64_t workspace = reader.workspace;
  // Finds the row rule first, because both the count and the scope word rest on it; a failure here
  // ends the work before the other checks run.
  auto rows = co_await lookup_item_access(state, reader.person, workspace, dataset);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Failing to decide counts as no edit right, so the write actions are then checked for a reader
  // who may not edit.
  const bool may_edit = co_await report_view::reaches_dataset(reader, dataset, core::AccessLevel::Edit);
  StateDatasetServices services(state, reader.person);
  const Credential credential = request_caller_of(reader.person, workspace).credential;
  auto checked = co_await services.check_write_actions(credential, *schema, workspace, dataset, may_edit);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Named so that `rule` can refer to it for the rest of the function when the reader has no
  // filter, which means every row.
  const core::RowFilter every_row{core::AllRows{}};
  const core::RowFilter& rule = rows->filter ? *rows->filter : every_row;
  // A generation view is built only when the caller brought none and the rule keeps some rows but
  // not all. For all rows or no rows the count is asked for with a null view and the manifest,
  // which spares loading the data.
  if (!unrestricted && !std::holds_alternative<core::AllRows>(rule) && !std::holds_alternative<core::NoRows>(rule)) {
    auto built = co_await engine::build_generation_view(state.engine, workspace, dataset, schema, manifest);
    if (!built) co_return std::unexpected(api_error_from_engine(std::move(built.error())));
    unrestricted = std::move(*built);
  }
  // `rule` may point into `rows`, so `rows` has to stay untouched until the count is done.
  auto count = co_await reader_record_count(state, rule, workspace, dataset, std::move(unrestricted), *manifest);
  if (!count) co_return std::unexpected(std::move(count.error()));
  co_return ShownDataset{std::move(*checked), row_scope_word(*rows), *count};
}

// Turns results that finish in any order into entries in the datasets' order. If they finish as 2,
// 0, 1 and both 1 and 2 failed, the answer is the error of 1, so the same failures give the same
// refusal whatever the timing.
asio::awaitable<std::expected<std::vector<ViewEntry>, ApiError>> view_entries_in_order(std::size_t count,
                                                                                      const ViewEntryMaker& make) {
  using report_view::PlacedEntry;
  // Captures by reference, which holds because this coroutine waits for the whole bounded run
  // before it leaves.
  const auto start = [&](std::size_t position) { return report_view::placed_entry(make, position); };
  auto finished = co_await qvr::platform::run_bounded<PlacedEntry, ApiError>(count, kReportViewWindow, start);
  if (!finished) co_return std::unexpected(std::move(finished.error()));
  // The pointers lead into `finished`, so that must outlive the loop below. Each position needs
  // exactly one result, since the loop dereferences every slot without a null test.
  std::vector<report_view::EntryResult*> placed(count, nullptr);
  for (PlacedEntry& done : *finished) placed[done.position] = &done.entry;
  std::vector<ViewEntry> out;
  out.reserve(count);
  for (report_view::EntryResult* result : placed) {
    if (!*result) co_return std::unexpected(std::move(result->error()));
    out.push_back(std::move(**result));
  }
  co_return out;
}

// Keeps the definition's order and its repeats. A calculation is left out when it no longer exists
// or when the reader cannot view one of its datasets; one that names no dataset is shown.
asio::awaitable<core::json::Array> visible_summary_calcs(const core::json::Value& definition,
                                                         const core::Catalog& catalog, const ViewReader& reader) {
  core::json::Array out;
  for (const std::uint64_t id : report_view::summary_calc_ids(definition)) {
    // Spares a store read for an id the catalog does not hold.
    if (!catalog.summary_calcs.contains(id)) continue;
    auto calc = co_await engine::load_summary_calc(reader.state.engine->store(), reader.workspace, id);
    // The catalog may be a cached copy, so a calculation it still lists can be gone from the
    // store; that one is skipped like an unlisted one.
    if (!calc && calc.error().kind == engine::EngineError::Kind::NotFound) continue;
    // Another read failure empties the whole list, dropping those already gathered, so the view
    // still answers but never with a partial list.
    if (!calc) co_return core::json::Array();
    bool visible = true;
    for (const std::uint64_t dataset : calc->dataset_ids) {
      // Every dataset must be reachable, and the first that is not settles it. With datasets 4 and
      // 9 and no view on 4, 9 is not asked about.
      visible = co_await report_view::reaches_dataset(reader, dataset, core::AccessLevel::View);
      if (!visible) break;
    }
    if (visible) out.push_back(core::json::write_json_value(*calc));
  }
  co_return out;
}

// Gives nothing for an element without a readable "dataset", or whose reference is not in the
// given list. The caller passes the manifest's references, so a definition cannot add one that the
// manifest does not record.
std::optional<core::json::Value> report_reference_entry(const core::json::Value& element,
                                                        std::span<const core::DatasetRef> references) {
  const core::json::Object* fields = element.if_object();
  const core::json::Value* named = fields ? fields->find("dataset") : nullptr;
  if (named == nullptr) return std::nullopt;
  auto reference = core::json::read_json_value<core::DatasetRef>(*named);
  if (!reference || std::ranges::find(references, *reference) == references.end()) return std::nullopt;
  const core::json::Value* name = fields->find("datasetName");
  core::json::Object out;
  out.reserve(4);
  // A missing name becomes null while the reference is still shown.
  out.push_back_unchecked("datasetName", name ? *name : core::json::Value());
  out.push_back_unchecked("home", core::json::write_json_value(reference->home));
  out.push_back_unchecked("workspaceId", reference->workspace_id);
  out.push_back_unchecked("datasetId", reference->dataset_id);
  return core::json::Value(std::move(out));
}

asio::awaitable<core::json::Array> visible_summary_calcs(const core::json::Value& definition,
                                                         const core::Catalog& catalog, const core::Principal& person,
                                                         const ApiState& state, std::uint64_t workspace) {
  // For callers that hold no `ViewReader` yet: a definition without calculations is answered here,
  // before the reader's scope is resolved for nothing.
  if (report_view::summary_calc_ids(definition).empty()) co_return core::json::Array();
  const ViewReader reader = co_await resolve_view_reader(state, person, workspace);
  co_return co_await visible_summary_calcs(definition, catalog, reader);
}

asio::awaitable<std::expected<core::json::Value, ApiError>> build_report_view(const engine::ReportVersion& report,
                                                                             const ApiState& state,
                                                                             const core::Principal& person,
                                                                             std::uint64_t workspace,
                                                                             engine::ReadScope scope) {
  using namespace report_view;
  const std::uint64_t report_id = report.manifest.report_id;
  auto catalog = co_await cached_catalog(state, workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const auto summary = (*catalog)->reports.find(report_id);
  // Null when the cached catalog does not list the report; the link and the embed setting are then
  // null and the view is still built.
  const core::ReportSummary* listed = summary == (*catalog)->reports.end() ? nullptr : &summary->second;
  const std::vector<std::uint64_t> blocked = core::public_blocked_by(**catalog, report_id);

  const ViewReader reader = co_await resolve_view_reader(state, person, workspace);
  const EntryContext context{reader, scope};
  const std::vector<std::uint64_t>& ids = report.manifest.dataset_ids;
  // The maker borrows `context` and `ids`, and the context borrows `reader` and `scope`, so all of
  // them must stay in this frame until the entries are awaited.
  const ViewEntryMaker make = [&](std::size_t position) { return dataset_entry(context, ids[position]); };
  auto entries = co_await view_entries_in_order(ids.size(), make);
  if (!entries) co_return std::unexpected(std::move(entries.error()));

  // References come out in the definition's order, and elements that do not qualify are passed
  // over without failing the view.
  core::json::Array references;
  const core::json::Object* definition = report.definition.if_object();
  const core::json::Value* elements = definition ? definition->find("datasets") : nullptr;
  if (const core::json::Array* listed_refs = elements ? elements->if_array() : nullptr)
    for (const core::json::Value& element : *listed_refs)
      if (auto entry = report_reference_entry(element, report.manifest.references)) references.push_back(std::move(*entry));

  core::json::Array calcs = co_await visible_summary_calcs(report.definition, **catalog, reader);

  std::vector<std::uint64_t> present;
  core::json::Array datasets;
  datasets.reserve(entries->size());
  // Entries and `dataset_ids` share their index. With ids 4, 9 and 12 and 9 missing, the view
  // holds three entries but only 4 and 12 are noted as used.
  for (std::size_t i = 0; i < entries->size(); ++i) {
    if ((*entries)[i].shown) present.push_back(report.manifest.dataset_ids[i]);
    datasets.push_back(std::move((*entries)[i].value));
  }

  // Read before this opening is noted, so that "lastOpenedAt" tells of an earlier opening and not
  // of this one.
  auto activity = co_await engine::load_activity(*state.engine, workspace);
  if (!activity) co_return std::unexpected(api_error_from_engine(std::move(activity.error())));
  const auto opened = activity->reports.find(report_id);
  // Comes after the last step that can refuse the view, so a refused view is not noted as an
  // opening.
  note_recent_activity(co_await asio::this_coro::executor, state, workspace, std::span(&report_id, 1), present);

  // Points into the catalog that `catalog` keeps alive for the rest of this function.
  const core::PublicLink* stored_link = listed && listed->public_link ? &*listed->public_link : nullptr;
  core::json::Value link = co_await shown_public_link(state, person, workspace, report_id, stored_link);
  core::json::Array blocked_ids;
  blocked_ids.reserve(blocked.size());
  for (const std::uint64_t id : blocked) blocked_ids.push_back(id);

  core::json::Object view;
  view.reserve(9);
  view.push_back_unchecked("ownerId", workspace);
  view.push_back_unchecked("report", core::report_document_to_value(report.manifest, report.definition));
  view.push_back_unchecked("datasets", std::move(datasets));
  view.push_back_unchecked("references", std::move(references));
  view.push_back_unchecked("publicLink", std::move(link));
  view.push_back_unchecked("publicBlockedBy", std::move(blocked_ids));
  view.push_back_unchecked("embed", listed && listed->embed ? core::json::write_json_value(*listed->embed)
                                                            : core::json::Value());
  view.push_back_unchecked("summaryCalculations", std::move(calcs));
  // Null when the activity holds no opening of this report.
  view.push_back_unchecked("lastOpenedAt", opened == activity->reports.end()
                                               ? core::json::Value()
                                               : time_value(std::optional<core::UtcDateTime>(opened->second)));
  co_return core::json::Value(std::move(view));
}

// Counts at most one opening per interval as seen in the loaded catalog. After a counted opening
// at 12:00:00, one at 12:00:59 is ignored and one at 12:01:00 counts. The stored time moves only
// on a counted opening, so steady reloading does not push the next count away.
asio::awaitable<void> count_guest_open_task(std::shared_ptr<engine::Engine> engine, std::uint64_t workspace,
                                            std::uint64_t report, std::uint64_t user) {
  using namespace report_view;
  const core::UtcDateTime now = engine::utc_now(*engine);
  auto catalog = co_await engine::load_catalog(*engine, workspace);
  if (!catalog) {
    guest_open_not_counted(workspace, report, catalog.error());
    co_return;
  }
  const core::GuestShare* share = guest_share_of(*catalog, report, user);
  // A user without a guest share on this report is the ordinary case: nothing is written or
  // traced.
  if (share == nullptr) co_return;
  if (share->opened_at) {
    // An opening noted in the future (another clock) counts as under a minute old.
    const auto last = share->opened_at->to_sys_time();
    const auto at = now.to_sys_time();
    // A time that does not convert leaves the opening uncounted, since the interval cannot be
    // measured.
    if (!last || !at || *at < *last + kGuestOpenInterval) co_return;
  }
  // Looks the share up again in the catalog it is handed, because the one loaded above is a
  // separate copy and the grant may have gone since. A share that has gone is no error; the change
  // then does nothing. The values are captured by copy, so the change does not depend on this
  // frame's locals.
  engine::CatalogChange count = [report, user, now](core::Catalog& c) -> std::expected<void, engine::EngineError> {
    if (core::GuestShare* found = guest_share_of(c, report, user)) {
      found->opened_at = now;
      ++found->open_count;
    }
    return {};
  };
  auto counted = co_await engine::update_catalog(*engine, workspace, std::move(count));
  if (!counted) guest_open_not_counted(workspace, report, counted.error());
}

void count_guest_open(asio::any_io_executor executor, std::shared_ptr<engine::Engine> engine, std::uint64_t workspace,
                      std::uint64_t report, std::uint64_t user) {
  // The caller neither waits nor hears of a failure. The task holds its own share of the engine
  // and copies of the numbers, so it can outlive the request that started it.
  asio::co_spawn(std::move(executor), count_guest_open_task(std::move(engine), workspace, report, user), asio::detached);
}

}  // namespace tabrix::api
