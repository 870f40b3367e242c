#pragma once
// The objects a typed or pasted name may mean. Users paste names from scripts ("EXEC
// dbo.LoadSales @Day = 1;"), leave out the schema, or type a name in another letter case than
// the database keeps it; the candidates are the references to look up, in order, until one
// exists.
//
// Pure and safe from any thread.

#include <expected>
#include <string_view>
#include <vector>

#include "qvr-connect/query/object_name.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/source/connection.hpp"

namespace qvr::connect {

/// The references `text` may name on `connection`, without repeats, in the order to try them.
///
/// The text is trimmed, trailing ";" dropped and trimmed again; a leading "EXECUTE " or "EXEC "
/// (any letter case, only when more follows) is dropped with the white space after it. The name
/// ends at the first white space outside its quoted parts, so a procedure's arguments are
/// ignored. Without a schema, the name in the connection's default schema comes
/// first (SQL Server "dbo", PostgreSQL "public", MySQL the connection's database, Oracle the
/// signed-in user; ODBC none), then the name as written. When the name holds no quoting
/// character, each is followed by the form the database folds unquoted names to (lower case on
/// PostgreSQL, upper case on Oracle).
///
/// A name that does not parse is refused with `invalidInput`: the trimmed text between double
/// quotes and " is not a table, view or procedure name.".
[[nodiscard]] std::expected<std::vector<ObjectName>, ConnectorError> object_candidates(
    const tabrix::core::Connection& connection, std::string_view text);

}  // namespace qvr::connect
