#pragma once
// SQL Server's catalog flags a parameter's default only for procedures not written in T-SQL; for
// a T-SQL procedure the flag is always off. The description of a procedure therefore also reads
// its definition text and finds the parameters declared with a default ("@from date = NULL").
//
// The scan is a heuristic over the text, not a parser: comments and quoted runs are masked first,
// so a comma or "=" inside them neither splits the list nor marks a default. Pure; any thread.

#include <string>
#include <string_view>
#include <vector>

namespace qvr::connect {

/// The names, lower-cased with their "@", of the parameters `definition` declares with a default,
/// in declaration order (a name declared twice is listed twice). A text that is not a procedure's
/// definition, or that the scan cannot make sense of, gives none. Never fails.
[[nodiscard]] std::vector<std::string> scan_procedure_defaults(std::string_view definition);

}  // namespace qvr::connect
