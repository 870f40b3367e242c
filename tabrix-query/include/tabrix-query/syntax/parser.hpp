#pragma once
// Entry points of the QVQL parser: whole scripts (cut into GO batches), one-batch texts, a char
// range of a script, and standalone formulas.
//
// Parsing is a pure function of the text: no state survives a call, no lock is taken, and any
// thread may call. The first error of a batch ends that batch's parse; batches are parsed
// independently. Nesting deeper than `kMaxNesting` levels (parentheses, prefix operators, call
// arguments, subqueries) is refused with a syntax error rather than exhausting the stack.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "tabrix-query/script_error.hpp"
#include "tabrix-query/syntax/source_text.hpp"
#include "tabrix-query/syntax/tree.hpp"

namespace tabrix::query {

/// How deeply expressions and queries may nest before the parser refuses the text.
inline constexpr std::size_t kMaxNesting = 200;

/// One GO-separated part of a script.
struct Batch {
  std::uint64_t start = 0;  ///< UTF-16 offset of the batch's first char
  std::uint64_t end = 0;    ///< UTF-16 offset of its end
  std::expected<std::vector<Statement>, ScriptError> result;
};

/// The script cut into batches, each parsed; an empty or blank script gives no batch.
[[nodiscard]] std::vector<Batch> parse_script(std::string_view text);

/// The whole text parsed as one batch (a GO line is no separator here).
[[nodiscard]] std::expected<std::vector<Statement>, ScriptError> parse_script_text(
    std::string_view text);

/// The statements of chars [first, end) of `source`.
[[nodiscard]] std::expected<std::vector<Statement>, ScriptError> parse_statements(
    const SourceText& source, std::size_t first, std::size_t end);

/// One expression that must make up the whole text ("Enter a formula" for a text without
/// tokens, "Unexpected text after the formula" for anything left over).
[[nodiscard]] std::expected<Expr, ScriptError> parse_query_formula(std::string_view text);

/// Whether `word` is one of the sixty reserved words, ignoring ASCII case.
[[nodiscard]] bool is_reserved_word(std::string_view word) noexcept;

}  // namespace tabrix::query
