#pragma once
// Small services over query texts that other code relies on for exact results: the trailing
// semicolons a driver takes off before it wraps a text in a statement of its own. The digest that
// approvals of query texts compare is the platform's `sha256_hex` (platform/sha256.hpp).
//
// Everything here is pure and safe to call from any thread.

#include <string>
#include <string_view>

#include "tabrix-core/source/source_connection.hpp"

namespace qvr::connect {

/// `text` without its final run of ";" symbols and whatever follows them (comments, white space):
/// «SELECT 1 ;; -- end» gives «SELECT 1 ». Lexed for `source` (sql_lexer.hpp), so a ";" inside a
/// string, quoted name or comment is no symbol («SELECT $$;$$;» gives «SELECT $$;$$» in
/// PostgreSQL); a lexer error is ignored. A text whose last token other than a comment is not ";"
/// comes back unchanged. Only the trailing run goes: «SELECT 1; SELECT 2;» keeps its first ";",
/// which the statement classifier refuses.
[[nodiscard]] std::string strip_trailing_semicolons(tabrix::core::SourceType source,
                                                    std::string_view text);

}  // namespace qvr::connect
