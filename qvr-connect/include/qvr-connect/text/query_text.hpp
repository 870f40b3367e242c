#pragma once
// Small services over query texts that other code relies on for exact results: the trailing
// semicolons a driver takes off before it wraps a text in a statement of its own, and the SHA-256
// digest in lower-case hexadecimal that approvals of query texts and certificate fingerprints
// compare.
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <span>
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

/// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits, high half of each byte
/// first. Of a text, the digest of its UTF-8 bytes.
[[nodiscard]] std::string sha256_hex(std::span<const std::uint8_t> bytes);
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace qvr::connect
