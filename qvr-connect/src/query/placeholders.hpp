#pragma once
// Named parameters rewritten into a driver's positional placeholders, just before a statement
// runs. Statements and bound query texts name their values by a marker and a name ("@p0",
// "@rowcap"); SQL Server, PostgreSQL, MySQL and ODBC take them by position instead.
//
// The scan follows the source kind's own quoting, so that a marker the server would read as text
// or comment is never bound, and an apostrophe in a comment or a dollar-quoted body shields no code
// after it: "--" and "/* */" comments (nested in SQL Server and PostgreSQL; MySQL's "--" only
// before white space or a control character, and its "#" comments), "'" strings, '"' and "`"
// runs, "[…]" only in SQL Server and ODBC, backslash escapes in MySQL strings and PostgreSQL E''
// strings, PostgreSQL's $tag$ quoting and Oracle's q'[…]'. A doubled closing character keeps its
// run open; a run or comment not closed runs to the end. A name no parameter carries is left as
// written, so that the database reports it.
//
// Pure functions, safe from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qvr-connect/query/prepared_read.hpp"
#include "tabrix-core/source/source_connection.hpp"

namespace qvr::connect {

/// How a driver writes its placeholders; n counts the placeholders written, from 1.
enum class PlaceholderStyle : std::uint8_t {
  SqlServer,   ///< "@P<n>"
  PostgreSql,  ///< "$<n>::text::<type>": the value is sent as text and cast by the server
  Question,    ///< "?" (MySQL and ODBC)
};

/// The PostgreSQL type a parameter is cast to: a value's by its alternative ("text", "int8",
/// "numeric", "float8", "boolean", "date", "timestamp", "timestamptz", "time", "uuid"), a NULL's
/// and a list's element's by their column kind in the same order (an unsupported kind is "text"),
/// a list's followed by "[]"; a `DecimalText`'s is "numeric".
[[nodiscard]] std::string postgres_type_name(const ParamValue& value);

/// The text a PostgreSQL array parameter is bound as: for a list, "{" and its items joined by ","
/// and "}", each item the value's text (`value_type_and_text`) in double quotes with every
/// backslash doubled and every double quote preceded by a backslash ({"1","2"}); for a single
/// value its text (a `DecimalText`'s as written); for a NULL nothing.
[[nodiscard]] std::optional<std::string> postgres_array_text(const ParamValue& value);

/// `text` with each `marker` that is followed by a name (the longest run of ASCII letters, digits
/// and "_", possibly empty) outside the comments and quoted runs of `source` offered to
/// `substitute`, which either appends what stands for the marker and name to its output and
/// returns true, or returns false to have the marker copied and the scan go on after it.
[[nodiscard]] std::string substitute_named_markers(
    tabrix::core::SourceType source, std::string_view text, char marker,
    const std::function<bool(std::string_view name, std::string& out)>& substitute);

/// A statement as a driver sends it: the rewritten text and one value per placeholder, in the
/// order of the placeholders (a name used twice gives its value twice).
struct RewrittenStatement {
  std::string text;
  std::vector<ParamValue> values;
  friend bool operator==(const RewrittenStatement&, const RewrittenStatement&) = default;
};

/// Each `marker` followed by the name of one of `params` (the longest run of ASCII letters, digits
/// and "_", matched exactly; of two parameters of one name the later) outside the comments and
/// quoted runs of `source` becomes the next placeholder of `style`. Comments and quoted runs are
/// copied whole. Cannot fail.
[[nodiscard]] RewrittenStatement rewrite_named_parameters(tabrix::core::SourceType source, std::string_view text,
                                                          char marker, std::span<const SqlParam> params,
                                                          PlaceholderStyle style);

}  // namespace qvr::connect
