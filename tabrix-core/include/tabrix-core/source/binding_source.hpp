#pragma once
// Small operations on a dataset's binding source and the connection behind it: whether two sources
// are the same, the source in words, the default name of a dataset read from a query, a query
// narrowed to a reload window, and the label of a database connection.
//
// Everything here is pure and safe to call from any thread.

#include <optional>
#include <string>

#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"

namespace tabrix::core {

/// Whether two sources are the same source: both absent, or equal once what changes without
/// changing the source is set aside. For a query source that is the portable copy of a local
/// connection, the public-report flag of a gateway connection, and the stored statement and hash
/// of a saved query text (and its declared parameters, unless the text is inline). Texts compare
/// byte for byte.
[[nodiscard]] bool same_binding_source(const std::optional<BindingSource>& a, const std::optional<BindingSource>& b);

/// The source in words for people: "dataset 9 of workspace 7", "replay query 4", "a workspace
/// query", the spreadsheet's file name, the name of the object or saved text a query reads,
/// "query text 12" for a saved text without name, "a typed query" for an inline one without name,
/// or "a query".
[[nodiscard]] std::string describe_binding_source(const BindingSource& source);

/// The name a dataset read by `query` gets when it is given none: the object's name after its
/// last "." with quotes, brackets and backquotes stripped from both ends ("[dbo].[Sales]" gives
/// "Sales"; a name ending in "." gives the empty text); else the trimmed name of the query text
/// when it is not blank; else "Query".
[[nodiscard]] std::string default_dataset_name(const Query& query);

/// A copy of `query` narrowed to `window`: a fixed "ge" filter on the window's field at its start
/// and, when it has an end, a fixed "lt" filter at its end, both typed "date" when the start is a
/// date alone (shorter than 11 bytes) and "datetime" otherwise. With `parameters`, each bound that
/// is present and named there also becomes the fixed value of every query parameter of that name
/// (leading "@" skipped on both sides, ASCII case ignored).
[[nodiscard]] Query apply_reload_window(const Query& query, const ResolvedWindow& window,
                                        const std::optional<WindowParameters>& parameters);

/// Whether a filter or parameter of `query` takes the moment of the last run.
[[nodiscard]] bool uses_last_run(const Query& query) noexcept;

/// The label of a database connection: for ODBC its data source name when it has one (even an
/// empty one), else its connection string with the value of every PWD or Password attribute
/// (key case ignored) shown as "***", else the empty text; for the others the host (with
/// "\" and the instance when it has a non-empty one), then " · " and the database when it is not
/// empty.
[[nodiscard]] std::string connection_label(const ConnectionSpec& settings);

}  // namespace tabrix::core
