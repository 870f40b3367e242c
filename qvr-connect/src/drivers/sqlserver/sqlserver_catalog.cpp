/*
 * Answers questions about a SQL Server's catalog by running fixed SELECT texts over a borrowed
 * connection and mapping the returned rows to plain descriptions. Every statement goes through
 * sqlserver_query_rows, which binds the values, drains the answer and turns client or server
 * failures into a ConnectorError. The mappers read cells by position, so a statement's select list
 * and the indexes in its mapper must change together. Describing an object takes the most steps: a
 * lookup yields the object id, then come the columns of a table or view, or a procedure's
 * parameters, its definition text and a predicted result set. No state is kept between calls.
 */
#include "drivers/sqlserver/sqlserver_catalog.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "drivers/sqlserver/sqlserver_definition_scan.hpp"
#include "drivers/sqlserver/sqlserver_rows.hpp"
#include "drivers/sqlserver/sqlserver_values.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "values/column_info.hpp"
#include "values/type_words.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tesmark/client/run_query.hpp"

namespace qvr::connect {
namespace catalog_statements {

namespace core = tabrix::core;

// The server's own catalog texts; every value they need is a bound parameter.
constexpr std::string_view kCurrentUser = "SELECT SUSER_SNAME();";
// State 0 is an online database. HAS_DBACCESS returns NULL for a name it does not accept, and the
// comparison with 1 drops that row too.
constexpr std::string_view kDatabases =
    "SELECT name FROM sys.databases WHERE state = 0 AND HAS_DBACCESS(name) = 1 ORDER BY name;";
// HAS_PERMS_BY_NAME parses a multipart name, so both parts go through QUOTENAME; otherwise a dot
// or bracket inside a name would be read as a separator. Procedures are tested for EXECUTE, tables
// and views for SELECT.
constexpr std::string_view kObjects =
    "SELECT s.name, o.name, o.type FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id WHERE o.type "
    "IN ('U', 'V', 'P') AND o.is_ms_shipped = 0 AND HAS_PERMS_BY_NAME(QUOTENAME(s.name) + '.' + QUOTENAME(o.name), "
    "'OBJECT', CASE o.type WHEN 'P' THEN 'EXECUTE' ELSE 'SELECT' END) = 1 ORDER BY s.name, o.name;";
// @P1 is the statement text and @P2 its parameter declarations. The server analyses the text
// without executing it, so describing a query or procedure has no side effects.
constexpr std::string_view kDescribeResult =
    "SELECT name, column_ordinal, system_type_name, is_nullable FROM sys.dm_exec_describe_first_result_set(@P1, @P2, "
    "0) WHERE is_hidden = 0 ORDER BY column_ordinal;";
// Repeats the filters of kObjects, so an object left out of the listing cannot be described by
// typing its name either.
constexpr std::string_view kFindObject =
    "SELECT o.object_id, o.type FROM sys.objects o JOIN sys.schemas s ON s.schema_id = o.schema_id WHERE s.name = @P1 "
    "AND o.name = @P2 AND o.type IN ('U', 'V', 'P') AND o.is_ms_shipped = 0 AND HAS_PERMS_BY_NAME(QUOTENAME(s.name) + "
    "'.' + QUOTENAME(o.name), 'OBJECT', CASE o.type WHEN 'P' THEN 'EXECUTE' ELSE 'SELECT' END) = 1;";
// TYPE_NAME is given the system type id, so an alias type shows up as its base type: a sysname
// column reads as nvarchar. The max_length here is in bytes, not characters.
constexpr std::string_view kColumns =
    "SELECT c.name, c.column_id, TYPE_NAME(c.system_type_id), CAST(c.max_length AS int), CAST(c.precision AS int), "
    "CAST(c.scale AS int), c.is_nullable FROM sys.columns c WHERE c.object_id = @P1 ORDER BY c.column_id;";
// TYPE_NAME of a table type's system id is NULL, hence the ISNULL placeholder. The join on
// user_type_id is what reaches is_table_type. Parameter id 0 stands for a return value and is
// excluded.
constexpr std::string_view kParameters =
    "SELECT p.name, p.parameter_id, ISNULL(TYPE_NAME(p.system_type_id), 'table type'), CAST(p.max_length AS int), "
    "CAST(p.precision AS int), CAST(p.scale AS int), p.is_output, p.is_readonly, p.has_default_value, "
    "t.is_table_type FROM sys.parameters p JOIN sys.types t ON t.user_type_id = p.user_type_id WHERE p.object_id = "
    "@P1 AND p.parameter_id > 0 ORDER BY p.parameter_id;";
constexpr std::string_view kDefinition = "SELECT OBJECT_DEFINITION(@P1);";

using Rows = std::vector<tesmark::ResultRow>;
using RowsResult = std::expected<Rows, ConnectorError>;

/// A whole-number cell narrowed as the catalog's 32-bit columns are; 0 when unreadable.
std::int32_t whole_cell(const tesmark::ResultRow& row, std::size_t index) {
  return static_cast<std::int32_t>(tds_row_whole_number(row, index).value_or(0));
}

// Lower case lets callers compare type names with plain ==; a NULL cell becomes "", which matches
// none of them.
std::string lower_text_cell(const tesmark::ResultRow& row, std::size_t index) {
  return core::lower_case(tds_row_text(row, index).value_or(std::string()));
}

bool is_decimal_type(std::string_view type) { return type == "decimal" || type == "numeric"; }

/// The kind a `SqlParam` is declared by: a scalar's own, a NULL's or a list's declared one.
connect::ColumnKind declared_kind(const ParamValue& value) {
  using K = connect::ColumnKind;
  if (const auto* null = std::get_if<TypedNull>(&value)) return null->kind;
  if (const auto* list = std::get_if<ValueList>(&value)) return list->kind;
  if (std::holds_alternative<DecimalText>(value)) return K::Decimal;
  // Indexed by the position of the alternative held in SourceValue, so index 1 gives Integer. The
  // assertion below compares only the counts: reordering the alternatives still compiles, and this
  // table must then be reordered by hand.
  static constexpr K kByValue[] = {K::Text, K::Integer, K::Decimal, K::Float, K::Boolean,
                                   K::Date, K::DateTime, K::DateTimeOffset, K::Time, K::Guid};
  static_assert(std::size(kByValue) == std::variant_size_v<SourceValue>, "one kind for each kind of value");
  // std::get throws if another alternative is held, so any new kind of ParamValue needs its own
  // branch above.
  return kByValue[std::get<SourceValue>(value).index()];
}

}  // namespace catalog_statements

namespace cs = catalog_statements;

boost::asio::awaitable<std::expected<std::vector<tesmark::ResultRow>, ConnectorError>> sqlserver_query_rows(
    tesmark::Connection& connection, std::string sql, std::vector<SourceValue> params) {
  tesmark::Query query{std::move(sql), {}};
  // Binding order is the numbering: the first value becomes @P1, the second @P2.
  for (const SourceValue& value : params) bind_param_value(query.values, value);
  std::expected<tesmark::ResultStream, tesmark::TdsError> stream =
      co_await tesmark::run_query(std::move(query), connection);
  if (!stream) co_return std::unexpected(sqlserver_error_to_connect_error(std::move(stream.error())));
  cs::Rows rows;
  for (;;) {
    // Two layers to unwrap: an empty expected is a failure, while an expected holding an empty
    // optional is the normal end of the stream.
    tesmark::ResultRead item = co_await next_result_item(*stream);
    if (!item) co_return std::unexpected(sqlserver_error_to_connect_error(std::move(item.error())));
    if (!*item) break;
    // Later result sets are read to the end all the same: a server error comes after every row.
    auto* row = std::get_if<tesmark::ResultRow>(&**item);
    // Items that are not rows give a null pointer here and are passed over.
    if (row != nullptr && row->result_index == 0) rows.push_back(std::move(*row));
  }
  co_return rows;
}

SessionResult<std::string> sqlserver_current_user(tesmark::Connection& connection) {
  std::string sql(cs::kCurrentUser);
  std::vector<SourceValue> none;
  cs::RowsResult rows = co_await sqlserver_query_rows(connection, std::move(sql), std::move(none));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (rows->empty()) co_return std::string();
  co_return tds_row_text(rows->front(), 0).value_or(std::string());
}

SessionResult<std::vector<std::string>> sqlserver_list_databases(tesmark::Connection& connection) {
  std::string sql(cs::kDatabases);
  std::vector<SourceValue> none;
  cs::RowsResult rows = co_await sqlserver_query_rows(connection, std::move(sql), std::move(none));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return tds_first_text_cells(*rows);
}

SessionResult<std::vector<SourceObject>> sqlserver_list_database_objects(tesmark::Connection& connection) {
  std::string sql(cs::kObjects);
  std::vector<SourceValue> none;
  cs::RowsResult rows = co_await sqlserver_query_rows(connection, std::move(sql), std::move(none));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return rows_to_source_objects(*rows);
}

SessionResult<std::optional<std::vector<qvr::connect::ColumnDescription>>> sqlserver_describe_query(
    tesmark::Connection& connection, const std::string& sql, const std::vector<SqlParam>& params) {
  // The order matches kDescribeResult: the user's text as @P1, the declarations of its parameters
  // as @P2.
  std::vector<SourceValue> values{SourceValue(sql), SourceValue(statement_parameter_declarations(params))};
  std::string rows_sql(cs::kDescribeResult);
  cs::RowsResult rows = co_await sqlserver_query_rows(connection, std::move(rows_sql), std::move(values));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return describe_rows_to_columns(*rows);
}

SessionResult<std::optional<qvr::connect::ObjectDescription>> sqlserver_describe_object(
    tesmark::Connection& connection, const tabrix::core::ObjectRef& object, tabrix::core::ObjectKind kind) {
  namespace core = tabrix::core;
  using Described = std::optional<connect::ObjectDescription>;
  const std::optional<ObjectName> name = parse_object_name(object.name);
  // Described() is a successful answer meaning "no such object"; failures travel separately
  // through std::unexpected.
  if (!name || !name->schema) co_return Described();

  std::vector<SourceValue> find_values{SourceValue(*name->schema), SourceValue(name->name)};
  std::string found_sql(cs::kFindObject);
  cs::RowsResult found = co_await sqlserver_query_rows(connection, std::move(found_sql), std::move(find_values));
  if (!found) co_return std::unexpected(std::move(found.error()));
  // No row means that the object is absent, is of another type or is not permitted to this login;
  // the caller cannot tell these apart.
  if (found->size() != 1) co_return Described();
  const std::optional<std::string> type = tds_row_text(found->front(), 1);
  if (!type) co_return Described();
  // sys.objects.type is char(2), so a table arrives as "U " and would not equal "U" untrimmed.
  const std::string_view letters = core::trim_white_space(*type);
  // The last branch can assume a procedure only because kFindObject admits no types but U, V and
  // P. Widening that filter means adding a case here.
  const core::ObjectKind found_kind = letters == "U"   ? core::ObjectKind::Table
                                      : letters == "V" ? core::ObjectKind::View
                                                       : core::ObjectKind::Procedure;
  if (found_kind != kind) co_return Described();
  const std::int64_t id = tds_row_whole_number(found->front(), 0).value_or(0);

  connect::ObjectDescription description;
  // This is the name as the caller's text was parsed. The lookup does not return the server's own
  // spelling, so letter case may differ under a case-insensitive collation.
  description.name = fmt_object_name(*name);
  description.type = found_kind;
  if (found_kind != core::ObjectKind::Procedure) {
    std::vector<SourceValue> column_values{SourceValue(id)};
    std::string columns_sql(cs::kColumns);
    cs::RowsResult columns =
        co_await sqlserver_query_rows(connection, std::move(columns_sql), std::move(column_values));
    if (!columns) co_return std::unexpected(std::move(columns.error()));
    description.columns = column_rows_to_columns(*columns);
    co_return description;
  }

  std::vector<SourceValue> parameter_values{SourceValue(id)};
  std::string parameter_rows_sql(cs::kParameters);
  cs::RowsResult parameter_rows =
      co_await sqlserver_query_rows(connection, std::move(parameter_rows_sql), std::move(parameter_values));
  if (!parameter_rows) co_return std::unexpected(std::move(parameter_rows.error()));
  std::vector<SourceValue> definition_values{SourceValue(id)};
  std::string definition_sql(cs::kDefinition);
  cs::RowsResult definition =
      co_await sqlserver_query_rows(connection, std::move(definition_sql), std::move(definition_values));
  if (!definition) co_return std::unexpected(std::move(definition.error()));
  std::vector<std::string> defaulted;
  if (!definition->empty()) {
    // The definition is NULL for an encrypted procedure or when the login may not view it. The
    // description still goes ahead, with only the catalog's own default flags.
    if (const std::optional<std::string> text = tds_row_text(definition->front(), 0)) {
      defaulted = scan_procedure_defaults(*text);
    }
  }
  description.parameters = parameter_rows_to_parameters(*parameter_rows, defaulted);

  const auto any = [&](auto test) { return std::ranges::any_of(description.parameters, test); };
  // The order of the tests decides the reason reported. A table-valued parameter also has kind
  // Unsupported, so testing for that first would hide the more precise reason.
  if (any([](const connect::ParameterDescription& p) { return p.is_table_valued; })) {
    description.not_selectable_reason = "tableValuedParameter";
  } else if (any([](const connect::ParameterDescription& p) { return p.is_output; })) {
    description.not_selectable_reason = "outputParameter";
  } else if (any([](const connect::ParameterDescription& p) { return p.kind == connect::ColumnKind::Unsupported; })) {
    description.not_selectable_reason = "unsupportedParameter";
  }
  // With a reason already set the server is not asked for a result set, and the columns stay
  // empty.
  if (description.not_selectable_reason) co_return description;

  std::expected<std::string, ConnectorError> quoted = quote_object_name(core::SourceType::SqlServer, *name);
  if (!quoted) co_return std::unexpected(std::move(quoted.error()));
  // The object name becomes part of statement text here, unlike in the lookup where it is bound,
  // so it has to be quoted.
  std::string call = "EXEC " + *quoted;
  if (!description.parameters.empty()) call += " " + parameter_pass_through_list(description.parameters);
  call += ";";
  // The two values depend on each other: the call passes variables that exist only through the
  // declarations. For @a int and @b nvarchar(10) the call ends in "@a = @a, @b = @b;" and the
  // declarations read "@a int, @b nvarchar(10)".
  std::vector<SourceValue> describe_values{SourceValue(std::move(call)),
                                           SourceValue(parameter_declarations(description.parameters))};
  std::string result_sql(cs::kDescribeResult);
  cs::RowsResult result =
      co_await sqlserver_query_rows(connection, std::move(result_sql), std::move(describe_values));
  // A call the server cannot predict is an answer about the procedure, not a failure; a connection
  // that broke or timed out (an error without a server number) is the failure it is.
  if (!result && !result.error().code) co_return std::unexpected(std::move(result.error()));
  // An error with a server number and a successful answer without rows both end in "noResultSet".
  if (result && !result->empty()) {
    description.columns = describe_rows_to_columns(*result);
  } else {
    description.not_selectable_reason = "noResultSet";
  }
  co_return description;
}

std::optional<std::int64_t> tds_row_whole_number(const tesmark::ResultRow& row, std::size_t index) noexcept {
  // A row without column metadata counts as having no columns, so every index gives none.
  const std::size_t columns = row.columns ? row.columns->size() : 0;
  if (index >= columns || index >= row.data.size()) return std::nullopt;
  return std::visit(
      [](const auto& payload) -> std::optional<std::int64_t> {
        using Payload = std::decay_t<decltype(payload)>;
        // The test is made at compile time for each payload type, so a decimal or floating-point
        // cell yields none instead of being rounded. Tinyint is unsigned, 0 to 255.
        if constexpr (std::is_same_v<Payload, std::optional<std::uint8_t>> ||
                      std::is_same_v<Payload, std::optional<std::int16_t>> ||
                      std::is_same_v<Payload, std::optional<std::int32_t>> ||
                      std::is_same_v<Payload, std::optional<std::int64_t>>) {
          if (payload) return static_cast<std::int64_t>(*payload);
        }
        return std::nullopt;
      },
      row.data[index].payload());
}

std::vector<std::string> tds_first_text_cells(std::span<const tesmark::ResultRow> rows) {
  std::vector<std::string> texts;
  for (const tesmark::ResultRow& row : rows) {
    // Skipped rows leave no gap, so positions in the result need not match row positions.
    if (std::optional<std::string> text = tds_row_text(row, 0)) texts.push_back(std::move(*text));
  }
  return texts;
}

std::vector<SourceObject> rows_to_source_objects(std::span<const tesmark::ResultRow> rows) {
  std::vector<SourceObject> objects;
  for (const tesmark::ResultRow& row : rows) {
    if (std::optional<SourceObject> object = object_row_to_source_object(row)) objects.push_back(std::move(*object));
  }
  return objects;
}

std::vector<qvr::connect::ColumnDescription> describe_rows_to_columns(std::span<const tesmark::ResultRow> rows) {
  std::vector<qvr::connect::ColumnDescription> columns;
  for (const tesmark::ResultRow& row : rows) {
    std::string type = cs::lower_text_cell(row, 2);
    // "decimal(10,2)" is cut at index 7 to "decimal". Without a parenthesis find returns npos and
    // substr keeps the whole name. The new string is built before the assignment replaces the
    // buffer the view points into.
    type = std::string(tabrix::core::trim_white_space(std::string_view(type).substr(0, type.find('('))));
    // An expression without an alias has a NULL name and is kept under "", so the column count
    // stays right.
    columns.push_back(column_info(tabrix::core::SourceType::SqlServer, tds_row_text(row, 0).value_or(std::string()),
                                  cs::whole_cell(row, 1), std::move(type), std::nullopt, std::nullopt, std::nullopt,
                                  tds_row_bool(row, 3)));
  }
  return columns;
}

std::string_view sqlserver_declared_type(qvr::connect::ColumnKind kind) noexcept {
  using K = qvr::connect::ColumnKind;
  switch (kind) {
    case K::Integer: return "bigint";
    // 38 digits in all with 10 after the point leave 28 before it.
    case K::Decimal: return "decimal(38,10)";
    case K::Float: return "float";
    case K::Boolean: return "bit";
    case K::Date: return "date";
    case K::DateTime: return "datetime2";
    case K::DateTimeOffset: return "datetimeoffset";
    case K::Time: return "time";
    case K::Guid: return "uniqueidentifier";
    // No default label: these two kinds, and any value not listed, leave the switch for the text
    // type below.
    case K::Text:
    case K::Unsupported: break;
  }
  return "nvarchar(max)";
}

std::string statement_parameter_declarations(const std::vector<SqlParam>& params) {
  std::string out;
  for (const SqlParam& param : params) {
    if (!out.empty()) out += ", ";
    // Names in SqlParam carry no "@", so it is added here. An integer "id" and a date "from" give
    // "@id bigint, @from date".
    out += fmt::format("@{} {}", param.name, sqlserver_declared_type(cs::declared_kind(param.value)));
  }
  return out;
}

std::vector<qvr::connect::ColumnDescription> column_rows_to_columns(std::span<const tesmark::ResultRow> rows) {
  std::vector<qvr::connect::ColumnDescription> columns;
  for (const tesmark::ResultRow& row : rows) {
    std::string type = cs::lower_text_cell(row, 2);
    std::optional<std::int32_t> precision;
    std::optional<std::int32_t> scale;
    // The catalog reports a precision for other types too, 10 for an int for example, which is not
    // part of how they are declared and is left out.
    if (cs::is_decimal_type(type)) precision = cs::whole_cell(row, 4);
    // For the time types, scale is the number of fractional-second digits: datetime2(3) gives 3,
    // with precision left unset.
    if (cs::is_decimal_type(type) || type == "time" || type == "datetime2" || type == "datetimeoffset") {
      scale = cs::whole_cell(row, 5);
    }
    // The catalog's byte count becomes characters: nvarchar(50) arrives as 100, and max as -1.
    // This has to run before type is moved from in the next statement.
    const std::optional<std::int32_t> length = text_length_of_type(type, cs::whole_cell(row, 3));
    columns.push_back(column_info(tabrix::core::SourceType::SqlServer, tds_row_text(row, 0).value_or(std::string()),
                                  cs::whole_cell(row, 1), std::move(type), length, precision, scale,
                                  tds_row_bool(row, 6)));
  }
  return columns;
}

std::vector<qvr::connect::ParameterDescription> parameter_rows_to_parameters(std::span<const tesmark::ResultRow> rows,
                                                                             std::span<const std::string> defaulted) {
  namespace core = tabrix::core;
  std::vector<connect::ParameterDescription> parameters;
  for (const tesmark::ResultRow& row : rows) {
    connect::ParameterDescription p;
    p.name = tds_row_text(row, 0).value_or(std::string());
    p.data_type = cs::lower_text_cell(row, 2);
    // T-SQL requires READONLY on table-valued parameters, so either flag is enough.
    p.is_table_valued = tds_row_bool(row, 9) || tds_row_bool(row, 7);
    p.ordinal = cs::whole_cell(row, 1);
    p.max_length = text_length_of_type(p.data_type, cs::whole_cell(row, 3));
    // Other types keep no scale, so a datetime2(3) parameter is later declared simply as
    // datetime2.
    if (cs::is_decimal_type(p.data_type)) {
      p.precision = cs::whole_cell(row, 4);
      p.scale = cs::whole_cell(row, 5);
    }
    // column_info is called only for the kind it derives from the type name. A table type skips
    // it, since its type cell may be just the placeholder text.
    p.kind = p.is_table_valued ? connect::ColumnKind::Unsupported
                               : column_info(core::SourceType::SqlServer, p.name, p.ordinal, p.data_type,
                                             p.max_length, std::nullopt, std::nullopt, true)
                                     .kind;
    p.is_output = tds_row_bool(row, 6);
    // The scan returns lower-cased names, so the catalog's "@From" is lowered to match "@from".
    p.has_default = tds_row_bool(row, 8) || std::ranges::find(defaulted, core::lower_case(p.name)) != defaulted.end();
    parameters.push_back(std::move(p));
  }
  return parameters;
}

// Borrows the column type formatter by copying just the four fields that shape a type. The length
// must already be in characters, as parameter_rows_to_parameters leaves it.
std::string sqlserver_type_declaration(const qvr::connect::ParameterDescription& parameter) {
  qvr::connect::ColumnDescription as_column;
  as_column.data_type = parameter.data_type;
  as_column.max_length = parameter.max_length;
  as_column.precision = parameter.precision;
  as_column.scale = parameter.scale;
  return sql_type_declaration(as_column);
}

std::string parameter_pass_through_list(std::span<const qvr::connect::ParameterDescription> parameters) {
  std::string out;
  for (const qvr::connect::ParameterDescription& p : parameters) {
    if (!out.empty()) out += ", ";
    // Catalog names already start with "@", so none is added. The left side is the procedure's
    // parameter, the right side the variable declared by parameter_declarations.
    out += p.name + " = " + p.name;
  }
  return out;
}

std::string parameter_declarations(std::span<const qvr::connect::ParameterDescription> parameters) {
  std::string out;
  for (const qvr::connect::ParameterDescription& p : parameters) {
    if (!out.empty()) out += ", ";
    out += p.name + " " + sqlserver_type_declaration(p);
  }
  return out;
}

}  // namespace qvr::connect
