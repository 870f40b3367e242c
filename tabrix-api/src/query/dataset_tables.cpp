/*
 * Builds what a run knows of a dataset in stages: the engine's description becomes a table view,
 * the caller's right to change rows is decided, summary calculations are filtered, and under an
 * Ask scope the names are sorted. The view enters the cache after the last stage, so an error on
 * the way leaves the cache as it was. A cache hit skips these stages with their checks, so one
 * cache must serve one caller. Lookup by name picks ids from the catalog, applies the read check
 * to each, then describes those that pass.
 */
#include "query/dataset_tables.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "query/dataset_reads.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/queries/personal_data.hpp"
#include "tabrix-engine/queries/sql_schema.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using query::ScriptError;

ScriptError table_engine_failure(const engine::EngineError& error) {
  return ScriptError::make(error.to_string(), query::kScriptRefused);
}

// Takes the description by value so that its strings can be moved out. The caller's rights and the
// hidden and personal names are not set here; load_dataset_table fills them in.
query::DatasetTableView table_view_of(engine::SqlTableSchema described) {
  query::DatasetTableView table;
  table.folder = std::move(described.folder);
  table.name = std::move(described.name);
  table.number = described.dataset_id;
  table.handle = described.dataset_id;
  for (query::ResultColumn& column : described.columns) {
    // A stored column's kind code is its field type's code.
    table.stored_columns.push_back(
        {std::move(column.name), field_formula_type(static_cast<core::FieldType>(column.kind))});
  }
  for (engine::CalculatedColumn& calc : described.calculated_columns)
    table.calculated_fields.push_back({std::move(calc.name), std::move(calc.formula), field_formula_type(calc.type)});
  table.summary_calculations = std::move(described.summary_calculations);
  return table;
}

// The rules of the dataset and of the caller's role; the read check is the caller's to add.
bool role_may_change(const RunCaller& caller, const core::DatasetSchema& schema) {
  // The dataset's own rules come first and hold for a run that writes back too, since the
  // writeback exit comes after them.
  if (schema.query_definition) return false;
  if (schema.binding.source) {
    if (const auto* query = std::get_if<core::QuerySource>(&*schema.binding.source);
        query != nullptr && std::holds_alternative<core::GatewayConnection>(query->connection)) {
      return false;
    }
  }
  // A run that writes back skips the link and role tests below, but the caller of this function
  // still adds the read check.
  if (caller.writeback_label) return true;
  if (caller.principal.link) return false;
  const std::optional<core::AccountRole> role =
      core::membership_level_of(core::RequestCredential(caller.principal), caller.workspace_id);
  // The comparison relies on the roles being declared in ascending order of rights. A caller
  // without a membership level is refused here as well.
  if (!role || *role < core::AccountRole::Editor) return false;
  if (*role >= core::AccountRole::Admin) return true;
  // Only roles from Editor up to, but not including, Admin get this far, and they need their user
  // id in the dataset's list.
  return std::ranges::find(schema.query_editors, caller.principal.user_id) != schema.query_editors.end();
}

// Keeps two outcomes apart: a schema that cannot be read is an error, while a refusal by role or
// by the read check is a plain false. The role is tested first, so a refused role costs no read
// check.
asio::awaitable<std::expected<bool, ScriptError>> may_change_from_workbench(const RunCaller& caller,
                                                                           std::uint64_t dataset) {
  auto schema = co_await engine::dataset_schema(*caller.engine, caller.workspace_id, dataset);
  if (!schema) co_return std::unexpected(table_engine_failure(schema.error()));
  if (!role_may_change(caller, **schema)) co_return false;
  co_return (co_await caller.may_read(dataset)).has_value();
}

// For each dataset the Ask scope is looked up before the read check is awaited, so one outside the
// scope ends the loop without that check. An empty list falls through to true.
asio::awaitable<bool> calculation_usable(const RunCaller& caller, const query::SummaryCalculation& calc) {
  for (const std::uint64_t dataset : calc.dataset_ids) {
    if (caller.ask && !caller.ask->datasets.contains(dataset)) co_return false;
    if (!co_await caller.may_read(dataset)) co_return false;
  }
  co_return true;
}

// Sorts every column and calculated field name into hidden or personal under the Ask scope.
void withhold_names(query::DatasetTableView& table, const core::AskScope& ask, std::uint64_t dataset,
                    const engine::PersonalFieldNames& personal) {
  // Looked up once for the whole table. With no entry, sort_name hides every name.
  const auto granted = ask.datasets.find(dataset);
  const auto sort_name = [&](const std::string& name) {
    const std::string lower = core::lower_case(name);
    // Hidden wins over personal, so a name lands in one list at most. With granted {name, email}
    // and personal {email}, the columns Name, Email and Salary give Email as personal, Salary as
    // hidden and Name in neither list. Both sets are searched with the lower-case name, but the
    // list keeps the name as the table spells it.
    if (granted == ask.datasets.end() || !granted->second.contains(lower)) {
      table.hidden_columns.push_back(name);
    } else if (personal.contains(lower)) {
      table.personal_columns.push_back(name);
    }
  };
  for (const query::StoredColumn& column : table.stored_columns) sort_name(column.name);
  for (const query::CalculatedField& calc : table.calculated_fields) sort_name(calc.name);
}

}  // namespace

std::optional<query::DatasetTableView> DatasetTableCache::find(std::uint64_t dataset) const {
  return tables_.get(dataset);
}

void DatasetTableCache::put(std::uint64_t dataset, query::DatasetTableView table) {
  tables_.put(dataset, std::move(table));
}

asio::awaitable<std::expected<query::DatasetTableView, ScriptError>> load_dataset_table(const RunCaller& caller,
                                                                                      DatasetTableCache& cache,
                                                                                      std::uint64_t dataset,
                                                                                      const core::Catalog* catalog) {
  // The kept view already carries this caller's rights and withheld names, so it is returned as it
  // stands.
  if (auto kept = cache.find(dataset)) co_return std::move(*kept);
  // A run that found the name in its catalog describes from that one: the catalog is a file read
  // on the blocking pool, the one a warm read of cached chunks would otherwise wait for.
  auto describe = catalog == nullptr
                      ? engine::dataset_sql_schema(*caller.engine, caller.workspace_id, dataset)
                      : engine::dataset_sql_schema(*caller.engine, caller.workspace_id, dataset, *catalog);
  // An asio awaitable starts when it is awaited, so choosing the overload above has read nothing
  // yet. The move is needed because an awaitable can be awaited only as an rvalue.
  auto described = co_await std::move(describe);
  if (!described) co_return std::unexpected(table_engine_failure(described.error()));
  query::DatasetTableView table = table_view_of(std::move(*described));

  auto writable = co_await may_change_from_workbench(caller, dataset);
  // Only a failed schema read ends the load here; a refusal arrives as false and becomes
  // can_change.
  if (!writable) co_return std::unexpected(std::move(writable.error()));
  table.can_change = *writable;

  // Usable calculations are moved out in their order and the list is replaced afterwards, since
  // the old one is left with moved-from entries.
  std::vector<query::SummaryCalculation> usable;
  for (query::SummaryCalculation& calc : table.summary_calculations) {
    if (co_await calculation_usable(caller, calc)) usable.push_back(std::move(calc));
  }
  table.summary_calculations = std::move(usable);

  if (caller.ask) {
    // Overrides the decision above, even for a run that writes back.
    table.can_change = false;
    auto personal = co_await engine::personal_data_fields(caller.engine, caller.scope, caller.workspace_id, dataset);
    if (!personal) co_return std::unexpected(table_engine_failure(personal.error()));
    withhold_names(table, *caller.ask, dataset, *personal);
  }
  // No lock spans the lookup and this insert, so two tasks naming the same dataset at once may
  // both build it, and the later insert stays.
  cache.put(dataset, table);
  co_return table;
}

std::vector<std::uint64_t> datasets_with_name(const core::Catalog& catalog, std::string_view name,
                                              const std::optional<core::AskScope>& ask) {
  std::vector<std::uint64_t> ids;
  for (const auto& entry : catalog.datasets) {
    const core::DatasetSummary& summary = entry.second;
    // The id is taken from the summary, not from the catalog's key. With 3 "Sales", 7 "sales"
    // deleted and 9 "SALES", the name "sales" gives 3 and 9, or 9 alone under an Ask scope listing
    // only 9.
    if (summary.dataset_id == 0 || summary.deleted) continue;
    if (!core::equal_ignoring_ascii_case(summary.name, name)) continue;
    if (ask && !ask->datasets.contains(summary.dataset_id)) continue;
    ids.push_back(summary.dataset_id);
  }
  return ids;
}

// The name is taken by value, so the coroutine owns its text across suspensions, unlike the
// borrowed arguments.
asio::awaitable<std::expected<std::vector<query::DatasetTableView>, ScriptError>> datasets_named(
    const RunCaller& caller, const core::Catalog& catalog, DatasetTableCache& cache, std::string name) {
  std::vector<query::DatasetTableView> tables;
  for (const std::uint64_t dataset : datasets_with_name(catalog, name, caller.ask)) {
    // Checked before describing, so a dataset the caller may not read cannot fail the call with an
    // engine error of its own.
    if (!co_await caller.may_read(dataset)) continue;
    auto table = co_await load_dataset_table(caller, cache, dataset, &catalog);
    if (!table) co_return std::unexpected(std::move(table.error()));
    tables.push_back(std::move(*table));
  }
  co_return tables;
}

}  // namespace tabrix::api
