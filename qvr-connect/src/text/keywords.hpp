#pragma once
// Keyword tests over lexed SQL tokens, one comparison for every caller: the statement classifier,
// the injection scanner and the write checks. Only a bare word (`SqlTokenKind::Word`) can be a
// keyword; a quoted name such as [TRAN] or "select", a string or a comment never is, so quoting a
// word is always a way to use it as a plain name.
//
// The comparison folds the ASCII letters A-Z to a-z on both sides and compares every other byte
// exactly: a word that holds a letter outside ASCII never equals an ASCII keyword, so no locale or
// Unicode folding can make an unusual spelling pass for a keyword or hide one.
//
// Everything here is pure and safe to call from any thread.

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

#include "qvr-connect/text/sql_lexer.hpp"
#include "tabrix-core/text/text.hpp"

namespace qvr::connect {

/// Whether `token` is the bare word `keyword`, ignoring ASCII letter case ("select" is "SELECT";
/// "selects" and [SELECT] are not).
/// Inline because the scanner asks it of every word many times, and nearly every ask fails on the
/// kind or the length before a byte is compared.
[[nodiscard]] inline bool token_is_keyword(const SqlToken& token, std::string_view keyword) noexcept {
  if (token.kind != SqlTokenKind::Word || token.text.size() != keyword.size()) return false;
  for (std::size_t i = 0; i < keyword.size(); ++i)
    if (tabrix::core::ascii_lower(token.text[i]) != tabrix::core::ascii_lower(keyword[i])) return false;
  return true;
}

/// Whether `token` is the bare word of any of `keywords`.
[[nodiscard]] bool token_is_any_keyword(const SqlToken& token, std::initializer_list<std::string_view> keywords) noexcept;
[[nodiscard]] bool token_is_any_keyword(const SqlToken& token, std::span<const std::string_view> keywords) noexcept;

/// DISTRIBUTED, TRANSACTION or TRAN: the words after BEGIN that make it a transaction.
[[nodiscard]] bool is_transaction_word(const SqlToken& token) noexcept;

/// ALL, UNION, EXCEPT or INTERSECT: the words after which a second SELECT continues a statement.
[[nodiscard]] bool is_set_operator_word(const SqlToken& token) noexcept;

/// Whether any token of `tokens` is MERGE, DELETE, UPDATE or INSERT, wherever it stands (inside
/// parentheses and common table expressions too).
[[nodiscard]] bool has_write_keyword(std::span<const SqlToken> tokens) noexcept;

/// The first token of `tokens` that is INTO, at any parenthesis depth; none when there is none.
[[nodiscard]] const SqlToken* find_into_keyword(std::span<const SqlToken> tokens) noexcept;

}  // namespace qvr::connect
