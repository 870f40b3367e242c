// Text spelled so that a reader cannot see what it says.
#include <algorithm>

#include "scan/scan_context.hpp"
#include "tabrix-core/text/byte_encoding.hpp"

namespace qvr::connect::scan_detail {

namespace {

bool is_hex_digit(char c) noexcept { return tabrix::core::hex_digit_value(c) >= 0; }

bool is_hex_number(const SqlToken& t) noexcept {
  return t.kind == SqlTokenKind::Number && t.text.size() > 2 && t.text[0] == '0' && (t.text[1] | 0x20) == 'x';
}

bool joins_char_calls(const SqlToken& t) noexcept {
  return is_symbol(t, "+") || is_symbol(t, ",") || is_symbol(t, "||");
}

// Whether the two characters at the end of tokens[i] are hexadecimal digits. Tokens and the white
// space between them make up the text, so the characters there are those of the tokens that
// follow without a gap; a gap is white space or a comment, neither a digit.
bool hex_escape_follows(std::span<const SqlToken> tokens, std::size_t i) noexcept {
  std::size_t found = 0;
  std::size_t at = tokens[i].end;
  for (std::size_t k = i + 1; k < tokens.size() && tokens[k].start == at && found < 2; ++k) {
    for (const char c : tokens[k].text) {
      if (!is_hex_digit(c)) return false;
      if (++found == 2) return true;
    }
    at = tokens[k].end;
  }
  return false;
}

}  // namespace

bool hex_spells_text(std::string_view digits, std::uint64_t min_bytes) noexcept {
  if (digits.size() % 2 != 0 || digits.size() / 2 < min_bytes) return false;
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    if (!is_hex_digit(digits[i]) || !is_hex_digit(digits[i + 1])) return false;
    const int byte = tabrix::core::hex_digit_value(digits[i]) * 16 + tabrix::core::hex_digit_value(digits[i + 1]);
    if (byte < 0x20 || byte > 0x7E) return false;
  }
  return true;
}

bool is_char_call(std::span<const SqlToken> tokens, const WordList& names, std::ptrdiff_t i) noexcept {
  if (i < 0 || static_cast<std::size_t>(i) + 3 >= tokens.size()) return false;
  const auto at = static_cast<std::size_t>(i);
  return word_in_list(tokens[at], names) && is_symbol(tokens[at + 1], "(") &&
         tokens[at + 2].kind == SqlTokenKind::Number && is_symbol(tokens[at + 3], ")");
}

void detect_obfuscation(ScanContext& ctx) {
  const Pattern& pattern = ctx.patterns->obfuscation;
  const std::uint64_t min_hex = pattern.min_hex_text.value_or(4);
  const std::uint64_t min_run = pattern.min_char_run.value_or(3);
  // The rest of a text past the lexer's bounds is one token that no detector can read.
  if (ctx.lex_error && ctx.lex_error->kind == SqlLexErrorKind::TooLarge) record_finding(ctx, pattern, ctx.lex_error->line);
  const std::vector<SqlToken>& tokens = ctx.significant;
  const WordList& names = ctx.patterns->char_functions;
  const std::size_t n = tokens.size();
  std::vector<bool> open;  // per "(" not yet closed: whether a conversion function opened it
  for (std::size_t i = 0; i < n; ++i) {
    const SqlToken& t = tokens[i];
    const auto si = static_cast<std::ptrdiff_t>(i);
    if (t.kind == SqlTokenKind::Word && is_char_call(tokens, names, si) && !is_char_call(tokens, names, si - 5)) {
      std::uint64_t length = 1;
      std::size_t current = i;
      while (current + 4 < n && joins_char_calls(tokens[current + 4]) &&
             is_char_call(tokens, names, static_cast<std::ptrdiff_t>(current + 5))) {
        ++length;
        current += 5;
      }
      if (length >= min_run) record_finding(ctx, pattern, t.line);
    }
    if (is_hex_number(t) && hex_spells_text(std::string_view(t.text).substr(2), min_hex))
      record_finding(ctx, pattern, t.line);
    if (t.kind == SqlTokenKind::StringLiteral && t.prefix == "X" && hex_spells_text(t.value, min_hex))
      record_finding(ctx, pattern, t.line);
    if (t.kind == SqlTokenKind::Word && word_in_list(t, ctx.patterns->obfuscation_words)) record_finding(ctx, pattern, t.line);
    if (is_symbol(t, "(")) {
      // A hexadecimal number directly inside a conversion's own parentheses is a finding.
      open.push_back(i > 0 && word_in_list(tokens[i - 1], ctx.patterns->cast_functions));
    } else if (is_symbol(t, ")")) {
      if (!open.empty()) open.pop_back();
    } else if (!open.empty() && open.back() && is_hex_number(t)) {
      record_finding(ctx, pattern, t.line);
    }
    if (is_symbol(t, "%") && i + 1 < n && tokens[i + 1].start == t.end && hex_escape_follows(tokens, i))
      record_finding(ctx, pattern, t.line);
  }

  // A keyword split by a block comment: a word ends where the comment starts and another starts
  // where it ends. No significant token lies inside a comment, so its neighbours in the whole
  // token list are found among the significant tokens by position.
  for (const SqlToken& comment : ctx.comments) {
    if (comment.kind != SqlTokenKind::BlockComment) continue;
    const auto next = std::ranges::lower_bound(tokens, comment.start, {}, &SqlToken::start);
    if (next == tokens.begin() || next == tokens.end()) continue;
    const SqlToken& before = *(next - 1);
    if (before.kind == SqlTokenKind::Word && before.end == comment.start && next->kind == SqlTokenKind::Word &&
        next->start == comment.end)
      record_finding(ctx, pattern, comment.line);
  }
}

}  // namespace qvr::connect::scan_detail
