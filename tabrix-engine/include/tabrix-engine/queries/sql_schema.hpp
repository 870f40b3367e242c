#pragma once
// A dataset as a table of the query language: its name and folder, its stored fields as columns,
// the calculated fields that can be offered as columns beside them, the names of those that
// cannot, and the summary calculations whose primary dataset it is. The Query Workbench lists and
// resolves datasets from it.
//
// Nothing here writes to the store; each call reads the schema (through the schema cache), the
// catalog and the summary calculation documents afresh. Safe to call from any number of tasks.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-query/select/run/plan_nodes.hpp"

namespace tabrix::engine {

class Engine;

/// A calculated field offered as a column: its formula as stored (the parsed form is not kept) and
/// the type its definition declares.
struct CalculatedColumn {
  std::string name;
  std::string formula;
  core::FieldType type = core::FieldType::Text;
  friend bool operator==(const CalculatedColumn&, const CalculatedColumn&) = default;
};

/// A summary calculation of the table: name, formula and the datasets it was defined over.
using TableSummaryCalculation = query::SummaryCalculation;

/// The table description of one dataset. Types pass through unchanged: a column's kind code is its
/// field's type code (text 0, number 1, date 2), a calculated column keeps its declared type.
struct SqlTableSchema {
  std::uint64_t dataset_id = 0;
  std::string name;                   ///< the schema's name
  std::optional<std::string> folder;  ///< the catalog entry's folder; none without entry or folder
  std::vector<query::ResultColumn> columns;  ///< one per stored field, schema order, no origin
  std::vector<CalculatedColumn> calculated_columns;  ///< schema order
  /// Calculated fields whose formula does not parse or reads a field of a named dataset, by name,
  /// in schema order.
  std::vector<std::string> unusable_calculated_fields;
  std::vector<TableSummaryCalculation> summary_calculations;  ///< ascending summary calculation id
  /// Columns a reader may not see, and those withheld from them as personal data: left empty
  /// here; the caller that resolves the table for a reader fills them.
  std::vector<std::string> hidden_columns;
  std::vector<std::string> personal_columns;
  std::uint64_t handle = 0;  ///< the reading host's word for the table; 0 here
};

/// One column per field, in order: its name, no origin, its type code as the kind.
[[nodiscard]] std::vector<query::ResultColumn> result_columns_from_names(std::span<const core::FieldDef> fields);

/// Of each calculation, in order, only its name, formula and dataset ids, moved out of `calcs`.
[[nodiscard]] std::vector<TableSummaryCalculation> columns_without_sources(
    std::vector<core::SummaryCalcSummary> calcs);

/// The table description of (tenant, dataset), from its schema (`dataset_schema`), the tenant's
/// catalog (`load_catalog`) and the documents of the summary calculations the catalog lists with
/// this dataset as their primary one (`list_summary_calcs`, which leaves out those whose document
/// is missing); a calculation that only lists the dataset among its others is not the table's. A
/// formula that does not parse is no error: its field is unusable. The reads' errors are returned
/// unchanged, and nothing is returned in part.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<SqlTableSchema, EngineError>> dataset_sql_schema(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset);

/// `dataset_sql_schema` over `catalog`, the tenant's catalog the caller already holds, instead of
/// loading it: for callers that describe many datasets of one catalog, which would otherwise read
/// and parse the whole catalog once per dataset.
///
/// `engine` and `catalog` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<SqlTableSchema, EngineError>> dataset_sql_schema(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const core::Catalog& catalog);

}  // namespace tabrix::engine
