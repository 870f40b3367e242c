#pragma once
// The WHERE conditions of a generated read and the named parameters that carry their values.
//
// A condition names its column quoted for the source kind and each value by a parameter: the
// kind's sign and "p" with the number of parameters already in the statement's list ("@p0", or
// ":p0" on Oracle), so the numbering runs on across conditions. No value is ever written into the
// text, and LIKE patterns escape their wildcards with "!" so that a value matches only itself.
//
// Pure functions, safe from any thread.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-connect/query/filter_binding.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "qvr-connect/query/prepared_read.hpp"
#include "qvr-connect/text/bound_text.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/values/source_value.hpp"
#include "tabrix-core/source/source_connection.hpp"

namespace qvr::connect {

/// Appends `value` to `params` as "p<n>", n the list's size before, and gives its placeholder
/// (sign and name).
std::string add_parameter(std::vector<SqlParam>& params, tabrix::core::SourceType kind, SourceValue value);

/// The escape character of every LIKE pattern written here.
inline constexpr char kLikeEscape = '!';

/// `text` with "!", "%" and "_" preceded by "!", and on SQL Server also "[" (which its LIKE reads
/// as a character class); "!" first, so that no added escape is escaped again.
[[nodiscard]] std::string escape_like(tabrix::core::SourceType kind, std::string_view text);

/// The value bound for a LIKE: a text becomes `prefix`, the text escaped and "%"; any other value
/// is given back unchanged.
[[nodiscard]] SourceValue like_value(tabrix::core::SourceType kind, std::string_view prefix, SourceValue value);

/// The condition of one bound filter, its values appended to `params` in the order the text names
/// them: "C = @p0" and the other comparisons, "C BETWEEN @p0 AND @p1", "C IN (@p0, @p1)",
/// "C LIKE @p0 ESCAPE '!'" (starts with: "v%", contains: "%v%"), and for `IsBlank` "(C IS NULL OR
/// C = '')" on a text column, "C IS NULL" on any other column and always on Oracle, whose
/// empty texts are NULL. A column name that cannot be quoted is refused (`objectNotAllowed`
/// "An identifier is malformed.") before anything is appended; an ODBC source's is quoted with
/// `odbc`.
[[nodiscard]] std::expected<std::string, ConnectorError> filter_condition(const BoundFilter& filter,
                                                                          tabrix::core::SourceType kind,
                                                                          std::vector<SqlParam>& params,
                                                                          OdbcQuote odbc = {});

}  // namespace qvr::connect
