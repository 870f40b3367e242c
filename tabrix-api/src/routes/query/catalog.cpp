/*
 * Builds the query catalog: the datasets a caller may read, with columns, row counts and rights,
 * then saved queries, replay queries and the caller's role. `build_query_catalog` settles the
 * workspace, takes the cached catalog and visits its datasets one after another through
 * `catalog_dataset_entry`. A `CatalogReader` goes along with these steps and remembers each read
 * decision, so summaries and connections can ask about other datasets without repeating a check. A
 * dataset that is refused or no longer found is left out; other failures while building an entry
 * end the whole answer.
 */
#include "routes/query/catalog.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/bounded.hpp"
#include "query/workbench_access.hpp"
#include "records/saved_query_summary.hpp"
#include "routes/connection_entries.hpp"
#include "routes/query/checks.hpp"
#include "routes/query/definition.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "state/row_count_cache.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "http/error_response.hpp"
#include "tabrix-api/http/params/form.hpp"
#include "http/params/records.hpp"
#include "query/run_bodies.hpp"
#include "routes/api_route.hpp"
#include "routes/route_check.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/storage/reconcile.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/live/live.hpp"
#include "tabrix-engine/queries/personal_data.hpp"
#include "tabrix-engine/queries/queries.hpp"
#include "tabrix-engine/queries/sql_schema.hpp"
#include "tabrix-engine/queries/view_counts.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using core::json::Array;
using core::json::Object;
using core::json::Value;
using engine::EngineError;

// ---- The caller ----

// What every step reads of the request, and the read decisions made so far: a summary
// calculation asks again about datasets the listing already decided.
struct CatalogReader {
  // These three are borrowed, so a reader must not outlive the request it was made for.
  const ApiState& state;
  const core::Principal& person;
  const engine::ReadScope& scope;
  std::uint64_t workspace = 0;
  bool admin = false;
  // A missing key means not yet decided; a key with an empty level is a remembered refusal.
  std::map<std::uint64_t, std::optional<core::AccessLevel>> levels;

  [[nodiscard]] const std::optional<core::AskScope>& ask() const noexcept { return person.ask; }
};

// The caller's level on `dataset` at view or above; none when refused, whatever the reason.
asio::awaitable<std::optional<core::AccessLevel>> read_level(CatalogReader& reader, std::uint64_t dataset) {
  // Refusals are answered from the map as well, so a dataset named by many calculations is
  // authorized once per request.
  if (const auto decided = reader.levels.find(dataset); decided != reader.levels.end()) co_return decided->second;
  const AccessRequest question{std::nullopt, access_target::Dataset{dataset, core::AccessLevel::View}};
  auto access = co_await authorize_dataset_access(reader.state, reader.person, reader.workspace, question);
  std::optional<core::AccessLevel> level;
  // Access granted without a stated level counts as view, the least that was asked for. A failed
  // check leaves `level` empty, and its error is not passed on.
  if (access) level = access->level.value_or(core::AccessLevel::View);
  reader.levels.insert_or_assign(dataset, level);
  co_return level;
}

// Whether the Ask scope (none: no Ask) lets its reader see the field named `name` of `dataset`.
bool ask_shows(const std::optional<core::AskScope>& ask, std::uint64_t dataset, const std::string& name) {
  if (!ask) return true;
  const auto granted = ask->datasets.find(dataset);
  // The name is folded before the lookup, so the scope's names have to be in lower case. A dataset
  // the scope does not list shows none of its fields.
  return granted != ask->datasets.end() && granted->second.contains(core::lower_case(name));
}

// ---- The engine's loads of one dataset ----

struct CatalogDataset {
  // Both pointers stay null until their load step succeeds, so they are read only once both steps
  // have.
  std::shared_ptr<const core::DatasetSchema> schema;
  /// The version a read sees now (a live dataset's: its run's).
  std::shared_ptr<const core::DatasetManifest> manifest;
};

using LoadStep = std::expected<int, EngineError>;

// The number in the answer means nothing; the result goes into `out`. Each of the two steps sets
// only its own member, which lets them run side by side on one `CatalogDataset`.
asio::awaitable<LoadStep> load_schema_into(engine::Engine& engine, std::uint64_t workspace, std::uint64_t dataset,
                                           CatalogDataset& out) {
  auto schema = co_await engine::dataset_schema(engine, workspace, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  out.schema = std::move(*schema);
  co_return 0;
}

// Takes the read scope, unlike the schema load, because the version a read sees depends on it.
asio::awaitable<LoadStep> load_manifest_into(engine::Engine& engine, const engine::ReadScope& scope,
                                             std::uint64_t workspace, std::uint64_t dataset, CatalogDataset& out) {
  auto manifest = co_await engine::manifest_for_read(scope, std::nullopt, engine, workspace, dataset);
  if (!manifest) co_return std::unexpected(std::move(manifest.error()));
  out.manifest = std::move(*manifest);
  co_return 0;
}

// The schema and the read's manifest, loaded side by side; the first error of either.
asio::awaitable<std::expected<CatalogDataset, EngineError>> load_catalog_dataset(engine::Engine& engine,
                                                                                const engine::ReadScope& scope,
                                                                                std::uint64_t workspace,
                                                                                std::uint64_t dataset) {
  // Both steps write into this local through a reference, so it has to stay in place until
  // `run_bounded` has finished.
  CatalogDataset loaded;
  auto both = co_await qvr::platform::run_bounded<int, EngineError>(2, 2, [&](std::size_t step) {
    return step == 0 ? load_schema_into(engine, workspace, dataset, loaded)
                     : load_manifest_into(engine, scope, workspace, dataset, loaded);
  });
  if (!both) co_return std::unexpected(std::move(both.error()));
  co_return loaded;
}

// ---- Row counts ----

asio::awaitable<std::expected<std::uint64_t, ApiError>> catalog_row_count(const CatalogReader& reader,
                                                                          std::uint64_t dataset,
                                                                          const core::DatasetManifest& manifest,
                                                                          const ItemAccess& rows) {
  // The cheap answers come first: a caller who sees every row gets the manifest's count without a
  // query. `rows.filter` is read only after `unrestricted` has said no, which is what the
  // dereference relies on.
  if (rows.unrestricted() || std::holds_alternative<core::AllRows>(*rows.filter)) co_return manifest.record_count;
  if (std::holds_alternative<core::NoRows>(*rows.filter)) co_return 0;
  // The version is part of the key, so a count is not reused after the dataset changes. The filter
  // is too, while the person is not, so callers with equal filters share one count.
  RowCountKey key{reader.workspace, dataset, manifest.version, *rows.filter};
  RowCountCache& counts = *reader.state.row_counts;
  if (const auto kept = counts.find(key)) co_return *kept;
  auto counted = co_await engine::query_view_rows(reader.state.engine, reader.scope, manifest.version,
                                                  reader.workspace, dataset, key.scope);
  if (!counted) co_return std::unexpected(api_error_from_engine(std::move(counted.error())));
  // The key is moved only here, after the query has used `key.scope`. A failed count returns
  // earlier and is not kept.
  counts.keep(std::move(key), *counted);
  co_return *counted;
}

// ---- The entry's parts ----

// What the per-column flags are read from.
struct ColumnMarks {
  // The names in this set and the next two are compared exactly as spelled; only `personal` is
  // matched in lower case.
  std::set<std::string> keys;
  std::set<std::string> indexed;
  std::set<std::string> row_access;
  engine::PersonalFieldNames personal;  ///< lower case

  [[nodiscard]] bool pii(const std::string& name) const { return personal.contains(core::lower_case(name)); }
};

// The name of a filter's first field: the schema's name for the id, or "#" and the id for one the
// schema lacks.
std::string first_filter_field(const core::DatasetSchema& schema, const core::FilterDef& filter) {
  // A filter without a field list falls back to its single `field_id`. Only the leading field
  // counts: a filter over fields 3 and 5 marks 3 alone as indexed.
  const std::uint32_t id = filter.fields.empty() ? filter.field_id : filter.fields.front().field_id;
  return core::field_labels(schema.fields, std::span(&id, 1)).front();
}

ColumnMarks column_marks(const core::DatasetSchema& schema, const core::RowAccessDoc& rules,
                         engine::PersonalFieldNames personal) {
  ColumnMarks marks;
  // Key columns exist only for a dataset with an input definition; for others the set stays empty
  // and no column is flagged.
  if (schema.rows.input) marks.keys.insert(schema.rows.input->key_fields.begin(), schema.rows.input->key_fields.end());
  for (const core::FilterDef& filter : schema.filters) marks.indexed.insert(first_filter_field(schema, filter));
  // A row-access document that is switched off marks no column, even if it still names fields.
  if (rules.enabled) marks.row_access.insert(rules.field_names.begin(), rules.field_names.end());
  marks.personal = std::move(personal);
  return marks;
}

Value columns_json(const CatalogReader& reader, const core::DatasetSchema& schema, const ColumnMarks& marks) {
  Array columns;
  for (const core::FieldDef& field : schema.fields) {
    // A field outside the Ask scope is left out entirely, so its name and type do not show either.
    if (!ask_shows(reader.ask(), schema.dataset_id, field.name)) continue;
    Object column;
    column.reserve(6);
    column.push_back_unchecked("name", Value(field.name));
    column.push_back_unchecked("type", core::json::write_json_value(field.type));
    column.push_back_unchecked("key", Value(marks.keys.contains(field.name)));
    column.push_back_unchecked("indexed", Value(marks.indexed.contains(field.name)));
    column.push_back_unchecked("rowAccess", Value(marks.row_access.contains(field.name)));
    column.push_back_unchecked("pii", Value(marks.pii(field.name)));
    columns.push_back(Value(std::move(column)));
  }
  return Value(std::move(columns));
}

Value calculated_json(const CatalogReader& reader, const core::DatasetSchema& schema,
                      const engine::SqlTableSchema& table, const ColumnMarks& marks) {
  Array calculated;
  for (const core::CalculatedField& calc : schema.display.calculated_fields) {
    if (!ask_shows(reader.ask(), schema.dataset_id, calc.name)) continue;
    // A calculated field the SQL schema calls unusable is still listed, but flagged, so a client
    // can show it without offering it in a query.
    const bool report_only = std::ranges::find(table.unusable_calculated_fields, calc.name) !=
                             table.unusable_calculated_fields.end();
    Object entry;
    entry.reserve(5);
    entry.push_back_unchecked("name", Value(calc.name));
    entry.push_back_unchecked("type", core::json::write_json_value(calc.type));
    entry.push_back_unchecked("formula", Value(calc.formula));
    entry.push_back_unchecked("reportOnly", Value(report_only));
    entry.push_back_unchecked("pii", Value(marks.pii(calc.name)));
    calculated.push_back(Value(std::move(entry)));
  }
  return Value(std::move(calculated));
}

// Whether the caller may read every dataset `calc` uses.
asio::awaitable<bool> summary_usable(CatalogReader& reader, const query::SummaryCalculation& calc) {
  // One unreadable dataset hides the whole calculation, since its formula draws on all of them; a
  // calculation that lists no dataset is usable.
  for (const std::uint64_t dataset : calc.dataset_ids) {
    // Asked before `read_level`, because the scope alone can refuse and then no access check is
    // needed.
    if (reader.ask() && !reader.ask()->datasets.contains(dataset)) co_return false;
    if (!co_await read_level(reader, dataset)) co_return false;
  }
  co_return true;
}

asio::awaitable<Value> summaries_json(CatalogReader& reader, const engine::SqlTableSchema& table) {
  Array summaries;
  for (const query::SummaryCalculation& calc : table.summary_calculations) {
    // Left out silently: the answer does not tell that a calculation was withheld.
    if (!co_await summary_usable(reader, calc)) continue;
    summaries.push_back(Value(Object{{"name", Value(calc.name)}, {"formula", Value(calc.formula)}}));
  }
  co_return Value(std::move(summaries));
}

// An entry names the other dataset and its fields, so it is shown only to a caller who could read
// that dataset's own entry.
asio::awaitable<Value> connections_json(CatalogReader& reader, const core::Catalog& catalog, std::uint64_t dataset) {
  Array connections;
  for (const auto& [id, connection] : catalog.connections) {
    // Either end may be this dataset, so a connection between two listed datasets can appear under
    // both of them.
    if (connection.from_dataset_id != dataset && connection.to_dataset_id != dataset) continue;
    auto entry = connection_catalog_entry(dataset, reader.ask(), catalog, connection);
    if (!entry) continue;
    // For a connection from a dataset to itself, both ends are equal and the other side is the
    // dataset just decided.
    const std::uint64_t other =
        connection.from_dataset_id == dataset ? connection.to_dataset_id : connection.from_dataset_id;
    // Comes last because it may need a new access check, which the tests above often spare.
    if (!co_await read_level(reader, other)) continue;
    connections.push_back(std::move(*entry));
  }
  co_return Value(std::move(connections));
}

// A source-database query names the connection it runs on: a gateway data source, or a local
// connection with an id or a copy of its settings.
bool names_connection(const core::QuerySource& query) {
  // A local connection with neither an id nor copied settings names nothing to run on; any other
  // kind of connection counts as named.
  if (const auto* local = std::get_if<core::LocalConnection>(&query.connection))
    return !local->connection_id.empty() || local->connection.has_value();
  return true;
}

// Narrower than the right to edit: a dataset made by a query is never writable, nor is one whose
// source query names no connection. Beyond that the caller must be a workspace admin or listed in
// `query_editors`. A source of another kind, or none, does not stand in the way.
bool catalog_can_write(const CatalogReader& reader, const core::DatasetSchema& schema, bool may_edit) {
  if (!may_edit || schema.query_definition) return false;
  if (schema.binding.source) {
    const auto* query = std::get_if<core::QuerySource>(&*schema.binding.source);
    if (query != nullptr && !names_connection(*query)) return false;
  }
  return reader.admin || std::ranges::find(schema.query_editors, reader.person.user_id) != schema.query_editors.end();
}

// ---- One dataset ----

struct CatalogEntry {
  Value json;
  // Repeated beside the JSON so that the caller can combine it over the datasets without reading
  // the document back.
  bool can_write = false;
};

// The entry of `summary`; none when the caller may not read the dataset or the engine no longer
// finds it.
asio::awaitable<std::expected<std::optional<CatalogEntry>, ApiError>> catalog_dataset_entry(
    CatalogReader& reader, const core::Catalog& catalog, const core::DatasetSummary& summary) {
  using Answer = std::optional<CatalogEntry>;
  const std::uint64_t id = summary.dataset_id;
  engine::Engine& engine = *reader.state.engine;
  // Settled before anything is loaded, so a refused dataset costs no schema, manifest or count.
  const auto level = co_await read_level(reader, id);
  if (!level) co_return Answer();
  // An Ask caller gets no editing rights here, whatever level was granted. The comparison relies
  // on the levels being declared in rising order, with View below Edit.
  const bool may_edit = *level > core::AccessLevel::View && !reader.ask();

  auto loaded = co_await load_catalog_dataset(engine, reader.scope, reader.workspace, id);
  if (!loaded) {
    // The catalog comes from a cache and may still list a dataset the engine no longer finds; that
    // one is skipped rather than failing the whole answer.
    if (loaded.error().kind == EngineError::Kind::NotFound) co_return Answer();
    co_return std::unexpected(api_error_from_engine(std::move(loaded.error())));
  }
  const core::DatasetSchema& schema = *loaded->schema;
  auto rows = co_await lookup_item_access(reader.state, reader.person, reader.workspace, id);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Counts against the manifest loaded above, so the number belongs to the version this entry was
  // read from.
  auto row_count = co_await catalog_row_count(reader, id, *loaded->manifest, *rows);
  if (!row_count) co_return std::unexpected(std::move(row_count.error()));
  auto rules = co_await reader.state.access->lookup_reader_rows(reader.workspace, id);
  if (!rules) co_return std::unexpected(std::move(rules.error()));
  auto personal = co_await engine::personal_data_fields(reader.state.engine, reader.scope, reader.workspace, id);
  if (!personal) co_return std::unexpected(api_error_from_engine(std::move(personal.error())));
  auto table = co_await engine::dataset_sql_schema(engine, reader.workspace, id, catalog);
  if (!table) co_return std::unexpected(api_error_from_engine(std::move(table.error())));
  // `personal` is moved from here on; later steps ask `marks.pii` instead.
  const ColumnMarks marks = column_marks(schema, **rules, std::move(*personal));

  // Stays null for a dataset without a query definition, so the "query" key is present in each
  // entry.
  Value query;
  if (schema.query_definition) {
    auto refresh = co_await engine::read_refresh_doc(engine, reader.workspace, id);
    if (!refresh) co_return std::unexpected(api_error_from_engine(std::move(refresh.error())));
    query = catalog_query_json(schema, *refresh, reader.person, reader.workspace);
  }
  const bool can_write = catalog_can_write(reader, schema, may_edit);
  Value summaries = co_await summaries_json(reader, *table);
  Value connections = co_await connections_json(reader, catalog, id);

  Object entry;
  // Matches the fifteen keys added below; keep the two in step when a key is added.
  entry.reserve(15);
  entry.push_back_unchecked("datasetId", Value(id));
  entry.push_back_unchecked("name", Value(summary.name));
  entry.push_back_unchecked("folder", summary.folder ? Value(*summary.folder) : Value());
  entry.push_back_unchecked("input", Value(summary.input));
  entry.push_back_unchecked("binding", core::json::write_json_value(summary.binding));
  entry.push_back_unchecked("rowCount", Value(*row_count));
  entry.push_back_unchecked("rowAccess", Value((*rules)->enabled));
  entry.push_back_unchecked("columns", columns_json(reader, schema, marks));
  entry.push_back_unchecked("calculated", calculated_json(reader, schema, *table, marks));
  entry.push_back_unchecked("summaries", std::move(summaries));
  entry.push_back_unchecked("connections", std::move(connections));
  entry.push_back_unchecked("canWrite", Value(can_write));
  // Follows the edit level alone, so a person who may edit a query dataset gets true here and
  // false for "canWrite".
  entry.push_back_unchecked("canManageIndexes", Value(may_edit));
  entry.push_back_unchecked("query", std::move(query));
  // Notes need both the `ask` part and notes within it; the key is null when either is missing.
  const bool has_notes = schema.ask && schema.ask->notes;
  entry.push_back_unchecked("aiNotes", has_notes ? core::json::write_json_value(*schema.ask->notes) : Value());
  co_return Answer(CatalogEntry{Value(std::move(entry)), can_write});
}

// ---- The rest of the answer ----

Value saved_queries_json(const CatalogReader& reader, const core::Catalog& catalog) {
  Array saved;
  // An Ask caller gets an empty list, and the key stays in the answer.
  if (reader.ask()) return Value(std::move(saved));
  for (const auto& [id, query] : catalog.saved_queries) {
    if (!saved_query_visible(query.folder, query.owner_user_id, reader.person)) continue;
    saved.push_back(saved_query_summary(query, reader.person, reader.workspace));
  }
  return Value(std::move(saved));
}

asio::awaitable<std::expected<Value, ApiError>> replay_queries_json(const CatalogReader& reader) {
  auto replays = co_await engine::list_replay_queries(*reader.state.engine, reader.workspace);
  // A failed listing is reported as an error, so an empty list does mean that the workspace has no
  // replay queries.
  if (!replays) co_return std::unexpected(api_error_from_engine(std::move(replays.error())));
  Array listed;
  listed.reserve(replays->size());
  for (const core::ReplayQueryDoc& replay : *replays)
    listed.push_back(replay_query_summary_json(replay, reader.person, reader.workspace));
  co_return Value(std::move(listed));
}

}  // namespace

// Requires `schema.query_definition` to be set, since it is dereferenced unchecked;
// `catalog_dataset_entry` tests it before calling.
Value catalog_query_json(const core::DatasetSchema& schema, const core::RefreshState& refresh,
                         const core::Principal& person, std::uint64_t workspace) {
  const core::QueryDefinition& definition = *schema.query_definition;
  const CopyMode storage = query_storage_mode(schema);
  // Remains null for a query that has no recorded run.
  Value last_run_at;
  if (refresh.last_run_at) {
    std::string text;
    core::write_rfc3339(text, *refresh.last_run_at);
    last_run_at = Value(text);
  }
  Object query;
  query.reserve(11);
  query.push_back_unchecked("ownerUserId", Value(definition.owner_user_id));
  query.push_back_unchecked("storage", core::json::write_json_value(storage));
  query.push_back_unchecked("columns", core::json::write_json_value(definition.columns));
  query.push_back_unchecked("refresh", core::json::write_json_value(definition.refresh));
  query.push_back_unchecked("resultSet", Value(definition.result_set));
  query.push_back_unchecked("lastRunAt", std::move(last_run_at));
  query.push_back_unchecked("lastStatus", core::json::write_json_value(refresh.last_status));
  query.push_back_unchecked("lastMessage", Value(refresh.last_message));
  query.push_back_unchecked("lastRows", Value(refresh.last_rows));
  query.push_back_unchecked("sources", core::json::write_json_value(definition.sources));
  // Only the owner and workspace admins get the query's text. For others the key is absent rather
  // than null, so a client can tell a withheld text from an empty one.
  if (definition.owner_user_id == person.user_id || is_workspace_admin(person, workspace))
    query.push_back_unchecked("text", Value(definition.text));
  return Value(std::move(query));
}

asio::awaitable<std::expected<Value, ApiError>> build_query_catalog(const ApiState& state,
                                                                    const core::Principal& person,
                                                                    const engine::ReadScope& scope,
                                                                    std::optional<std::uint64_t> owner) {
  // The steps below use the workspace this returns, not `owner`, which is optional and has not
  // been authorized itself.
  auto workspace = co_await authorize_query_route(state, person, owner);
  if (!workspace) co_return std::unexpected(std::move(workspace.error()));
  auto catalog = co_await cached_catalog(state, *workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // Filled by position, so the values must follow the order in which `CatalogReader` declares its
  // members. The empty braces start it with no decisions.
  CatalogReader reader{state, person, scope, *workspace, is_workspace_admin(person, *workspace), {}};

  Array datasets;
  bool can_write_any = false;
  // One dataset at a time: the entries share `reader.levels`, a plain map without a lock, which
  // concurrent entries would change at once.
  for (const auto& [id, summary] : (*catalog)->datasets) {
    if (summary.deleted || id == 0) continue;
    // Datasets outside the Ask scope are dropped before any access check or load.
    if (reader.ask() && !reader.ask()->datasets.contains(id)) continue;
    auto entry = co_await catalog_dataset_entry(reader, **catalog, summary);
    if (!entry) co_return std::unexpected(std::move(entry.error()));
    // An empty entry is a dataset to leave out, unlike the error above, which ends the answer.
    if (!*entry) continue;
    can_write_any = can_write_any || (*entry)->can_write;
    datasets.push_back(std::move((*entry)->json));
  }
  Value saved = saved_queries_json(reader, **catalog);
  auto replays = co_await replay_queries_json(reader);
  if (!replays) co_return std::unexpected(std::move(replays.error()));

  // A second question, about the workspace itself and no dataset, asked for the role it brings
  // back.
  const AccessRequest standing{std::nullopt, access_target::Workspace{}};
  auto access = co_await authorize_dataset_access(state, person, *workspace, standing);
  if (!access) co_return std::unexpected(std::move(access.error()));
  // A caller who is let in without an account role is shown as "guest".
  const std::string_view role = access->role ? core::account_role_text(*access->role) : "guest";
  // Refused under Ask first, whatever the credential would otherwise allow.
  const bool can_save = !person.ask && core::can_save_as_dataset(core::RequestCredential(person), *workspace);

  Object answer;
  answer.reserve(8);
  answer.push_back_unchecked("tenantId", Value(*workspace));
  answer.push_back_unchecked("userId", Value(person.user_id));
  answer.push_back_unchecked("role", Value(role));
  answer.push_back_unchecked("canSaveAsDataset", Value(can_save));
  answer.push_back_unchecked("canWriteAny", Value(can_write_any));
  answer.push_back_unchecked("datasets", Value(std::move(datasets)));
  answer.push_back_unchecked("savedQueries", std::move(saved));
  answer.push_back_unchecked("replayQueries", std::move(*replays));
  co_return Value(std::move(answer));
}

namespace handler {

boost::asio::awaitable<http::Response> get_query_catalog(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  // `call` and `request` both outlive the awaited build, which borrows the person from one and the
  // read scope from the other.
  co_return operation_response(co_await build_query_catalog(state, call->person, request.scope, call->query.owner));
}

}  // namespace handler

}  // namespace tabrix::api
