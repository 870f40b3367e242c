#pragma once
// What a SQL Server session answers about the server's catalog: the login, the databases, the
// objects it may read or call, the columns a query would return, and the description of one
// table, view or procedure. The session's operations of these names hand their signed-in
// connection to these functions and return what they return.
//
// Every statement here is a fixed text run through the server's parameterised execution: a name
// or query text the user supplied only ever travels as a bound value, never inside a statement.
// Rows are read completely (catalog answers are small) before they are mapped, so a failure
// part-way returns the error and nothing partial. Odd rows are not errors: a NULL name is skipped
// or read as "", an unreadable ordinal is 0, an unusable object row is left out.
//
// Each call borrows the connection exclusively until it completes. One dropped part-way leaves
// the unread rest of its answer for the connection's next request to drop.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-connect/drivers/source_session.hpp"
#include "qvr-connect/query/prepared_read.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/values/source_value.hpp"
#include "qvr-connect/desktop/connector_description.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tesmark/client/connection.hpp"
#include "tesmark/tds/stream/result_stream.hpp"

namespace qvr::connect {

/// Runs `sql` with `params` bound in order to "@P1", "@P2", … and returns the rows of its first
/// result set (none for an answer without one); any other result sets are read and dropped. A
/// failure of the client or the server is the error `sqlserver_error_to_connect_error` makes of
/// it.
boost::asio::awaitable<std::expected<std::vector<tesmark::ResultRow>, ConnectorError>> sqlserver_query_rows(
    tesmark::Connection& connection, std::string sql, std::vector<SourceValue> params);

/// The login's name; "" when the server answers NULL or no row.
SessionResult<std::string> sqlserver_current_user(tesmark::Connection& connection);

/// The online databases the login can open, in name order.
SessionResult<std::vector<std::string>> sqlserver_list_databases(tesmark::Connection& connection);

/// The user tables and views the login may select from and the procedures it may execute, by
/// schema then name.
SessionResult<std::vector<SourceObject>> sqlserver_list_database_objects(tesmark::Connection& connection);

/// The columns of the first result set `sql` would return, as the server predicts them; `sql` is
/// the user's text with "@name" parameters, each declared by the kind of its value in `params`.
/// Always present (possibly empty). A text the server cannot describe is the server's error.
SessionResult<std::optional<std::vector<qvr::connect::ColumnDescription>>> sqlserver_describe_query(
    tesmark::Connection& connection, const std::string& sql, const std::vector<SqlParam>& params);

/// The table, view or procedure `object` names, taken as `kind`; none when the name has no schema
/// (the catalog needs one), does not parse, or does not name exactly one object of that kind the
/// login may use. A procedure gets its parameters and, when it has no table-valued, OUTPUT or
/// unsupported parameter, the columns the server predicts for a call; otherwise, or when the server
/// predicts none, the reason it cannot be read ("tableValuedParameter", "outputParameter",
/// "unsupportedParameter", "noResultSet", the first that applies).
SessionResult<std::optional<qvr::connect::ObjectDescription>> sqlserver_describe_object(
    tesmark::Connection& connection, const tabrix::core::ObjectRef& object, tabrix::core::ObjectKind kind);

// Row mappers, pure; exposed for the tests.

/// The cell's whole number when it is a non-NULL tinyint, smallint, int or bigint; none for any
/// other value and for an index past the row's values or columns.
[[nodiscard]] std::optional<std::int64_t> tds_row_whole_number(const tesmark::ResultRow& row,
                                                               std::size_t index) noexcept;

/// Cell 0 of each row as text, rows without one left out.
[[nodiscard]] std::vector<std::string> tds_first_text_cells(std::span<const tesmark::ResultRow> rows);

/// Each object-listing row as a `SourceObject`, unusable rows left out, in order.
[[nodiscard]] std::vector<SourceObject> rows_to_source_objects(std::span<const tesmark::ResultRow> rows);

/// Rows of the result-set description (name, column_ordinal, system_type_name, is_nullable) as
/// columns: the type lower-cased and cut before "(" ("nvarchar(50)" gives "nvarchar"), no length,
/// precision or scale.
[[nodiscard]] std::vector<qvr::connect::ColumnDescription> describe_rows_to_columns(
    std::span<const tesmark::ResultRow> rows);

/// The SQL Server type a statement parameter of `kind` is declared as ("bigint", "decimal(38,10)",
/// …); text, unsupported and any kind without a type give "nvarchar(max)".
[[nodiscard]] std::string_view sqlserver_declared_type(qvr::connect::ColumnKind kind) noexcept;

/// "@name type" for each parameter, joined by ", " ("" for none). The kind is the value's own for a
/// scalar, the declared one for a NULL or a list; a too-wide decimal text is a decimal.
[[nodiscard]] std::string statement_parameter_declarations(const std::vector<SqlParam>& params);

/// Catalog column rows (name, column_id, type, max_length, precision, scale, is_nullable) as
/// columns: the character length in characters (-1 for max), precision and scale where the type
/// has them.
[[nodiscard]] std::vector<qvr::connect::ColumnDescription> column_rows_to_columns(
    std::span<const tesmark::ResultRow> rows);

/// Catalog parameter rows (name, parameter_id, type, max_length, precision, scale, is_output,
/// is_readonly, has_default_value, is_table_type) as parameters. The catalog knows defaults only
/// of procedures not written in T-SQL: a parameter whose lower-cased name is among `defaulted`
/// (the definition scan's names) has a default too.
[[nodiscard]] std::vector<qvr::connect::ParameterDescription> parameter_rows_to_parameters(
    std::span<const tesmark::ResultRow> rows, std::span<const std::string> defaulted);

/// The type text that declares `parameter`: "nvarchar(50)", "varchar(max)", "decimal(10,2)"
/// (18,0 when unknown), other names unchanged.
[[nodiscard]] std::string sqlserver_type_declaration(const qvr::connect::ParameterDescription& parameter);

/// "@a = @a, @b = @b": each parameter passed on under its own name.
[[nodiscard]] std::string parameter_pass_through_list(std::span<const qvr::connect::ParameterDescription> parameters);

/// "@a int, @b nvarchar(10)": each parameter declared by `sqlserver_type_declaration` ("" for none).
[[nodiscard]] std::string parameter_declarations(std::span<const qvr::connect::ParameterDescription> parameters);

}  // namespace qvr::connect
