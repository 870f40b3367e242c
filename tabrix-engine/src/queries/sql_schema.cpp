/*
 * Describes a dataset as a table for SQL: its columns, the calculated columns that can be used,
 * its summary calculations and its folder. The dataset_sql_schema overloads differ only in whether
 * they load the catalog or take the caller's, and both end in describe_table. The schema supplies
 * the columns, while the catalog supplies the folder and the ids of the calculations to load.
 */
#include "tabrix-engine/queries/sql_schema.hpp"

#include <utility>

#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "queries/formula_refs.hpp"
#include "tabrix-formula/lexer.hpp"

namespace tabrix::engine {

namespace asio = boost::asio;

// Keeps the order of the fields. The cast from field type to ValueKind holds only while both enums
// give the same numbers to the same types, so a type added to one needs its match in the other.
std::vector<query::ResultColumn> result_columns_from_names(std::span<const core::FieldDef> fields) {
  std::vector<query::ResultColumn> columns;
  columns.reserve(fields.size());
  // The kinds' codes are the field types' own.
  for (const core::FieldDef& field : fields)
    columns.push_back({field.name, std::nullopt, static_cast<query::ValueKind>(field.type)});
  return columns;
}

// Takes its argument by value and moves the strings and id lists out of it, so a caller that is
// done with its list should move it in, as describe_table does.
std::vector<TableSummaryCalculation> columns_without_sources(std::vector<core::SummaryCalcSummary> calcs) {
  std::vector<TableSummaryCalculation> kept;
  kept.reserve(calcs.size());
  for (core::SummaryCalcSummary& calc : calcs)
    kept.push_back({std::move(calc.name), std::move(calc.formula), std::move(calc.dataset_ids)});
  return kept;
}

namespace {

// The description of `s`, the schema of (tenant, dataset), over `catalog`.
asio::awaitable<std::expected<SqlTableSchema, EngineError>> describe_table(Engine& engine, std::uint64_t tenant,
                                                                          std::uint64_t dataset,
                                                                          const core::DatasetSchema& s,
                                                                          const core::Catalog& catalog) {
  SqlTableSchema table;
  table.dataset_id = dataset;
  table.name = s.name;
  table.columns = result_columns_from_names(s.fields);
  for (const core::CalculatedField& calc : s.display.calculated_fields) {
    // A formula that does not parse, or for which expr_tree_any is true, does not fail the
    // description. The field is listed by name alone among the unusable ones, so every calculated
    // field ends up in exactly one of the two lists.
    const auto parsed = formula::parse_formula_text(calc.formula);
    if (parsed && !expr_tree_any(*parsed))
      table.calculated_columns.push_back({calc.name, calc.formula, calc.type});
    else
      table.unusable_calculated_fields.push_back(calc.name);
  }

  std::vector<std::uint64_t> primary;
  // Only calculations whose primary dataset is this one are picked. One that merely draws on it as
  // a further source is described with its own primary dataset: a calculation with primary 3 shows
  // under 3, not under 8.
  for (const auto& [id, ref] : catalog.summary_calcs)
    if (ref.primary_dataset_id == dataset) primary.push_back(id);
  auto calcs = co_await list_summary_calcs(engine.store(), tenant, std::move(primary));
  // Unlike an unusable formula, a failure to list the calculations fails the whole description.
  if (!calcs) co_return std::unexpected(std::move(calcs.error()));
  table.summary_calculations = columns_without_sources(std::move(*calcs));

  // A dataset absent from the catalog is no error; its folder just keeps its default value.
  if (const auto entry = catalog.datasets.find(dataset); entry != catalog.datasets.end())
    table.folder = entry->second.folder;
  co_return table;
}

}  // namespace

asio::awaitable<std::expected<SqlTableSchema, EngineError>> dataset_sql_schema(Engine& engine, std::uint64_t tenant,
                                                                              std::uint64_t dataset) {
  auto schema = co_await dataset_schema(engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  auto catalog = co_await load_catalog(engine, tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // The schema and catalog are locals of this coroutine, and describe_table takes both by
  // reference. Awaiting it here keeps them alive until it finishes.
  co_return co_await describe_table(engine, tenant, dataset, **schema, *catalog);
}

// Lets a caller describing several datasets load the catalog once. It is held by reference across
// suspensions, so it must outlive the awaited call.
asio::awaitable<std::expected<SqlTableSchema, EngineError>> dataset_sql_schema(Engine& engine, std::uint64_t tenant,
                                                                              std::uint64_t dataset,
                                                                              const core::Catalog& catalog) {
  auto schema = co_await dataset_schema(engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  co_return co_await describe_table(engine, tenant, dataset, **schema, catalog);
}

}  // namespace tabrix::engine
