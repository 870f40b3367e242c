// Second statements and comments that cut a statement short.
#include <algorithm>

#include "scan/scan_context.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect::scan_detail {

namespace core = tabrix::core;

namespace {

// The characters of a token's text: the detectors below look at positions inside it.
std::vector<char32_t> statement_scan_chars(std::string_view text) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const core::utf8::Unit unit = core::utf8::decode(text.substr(i));
    // A malformed byte stands for itself as a value that no white space, letter or keyword has.
    chars.push_back(unit.well_formed ? unit.value : 0xFFFFFFFFu);
    i += unit.size;
  }
  return chars;
}

// The marker for a malformed byte becomes the single byte FF, which never occurs in well-formed
// UTF-8, so it equals no real character.
std::string statement_scan_lower(char32_t c) {
  if (c < 0x80) return std::string(1, core::ascii_lower(static_cast<char>(c)));
  if (c > 0x10FFFF) return std::string(1, '\xFF');
  std::string utf8;
  core::utf8::append(utf8, c);
  return core::lower_case(utf8);
}

bool statement_scan_space(char32_t c) noexcept { return c <= 0x10FFFF && core::is_white_space(c); }

std::size_t statement_scan_newlines(std::span<const char32_t> chars, std::size_t end) {
  return static_cast<std::size_t>(std::count(chars.begin(), chars.begin() + static_cast<std::ptrdiff_t>(end), U'\n'));
}

// Compares character by character, then wants the word to end there: for `drop`, "DROP x" matches
// and "dropped" does not. The character before `q` is left to the caller. An empty keyword matches
// nowhere.
bool keyword_at(std::span<const char32_t> chars, std::size_t q, std::string_view keyword) {
  const std::vector<char32_t> wanted = statement_scan_chars(keyword);
  if (wanted.empty() || q + wanted.size() > chars.size()) return false;
  for (std::size_t k = 0; k < wanted.size(); ++k)
    if (statement_scan_lower(chars[q + k]) != statement_scan_lower(wanted[k])) return false;
  const std::size_t after = q + wanted.size();
  return after == chars.size() || chars[after] > 0x10FFFF || !is_letter_or_digit(chars[after]);
}

bool is_condition_name_char(char32_t c) noexcept {
  return c <= 0x10FFFF &&
         (is_letter_or_digit(c) || c == '"' || c == '.' || c == '@' || c == '[' || c == ']' || c == '`');
}

// The first "and" or "or" at a word start that white space, a name, optional white space and then
// <, =, > or != follow. Where each name run and each white-space run ends is found once from the
// right, so a comment of many such words is read in one pass.
std::optional<std::size_t> cut_off_condition_line(const SqlToken& comment) {
  const std::vector<char32_t> u = statement_scan_chars(comment.text);
  const std::size_t n = u.size();
  // Both tables have an entry for position n, so a lookup at the end of the text needs no test.
  // For "or x = 1" the word ends at 2, space_end[2] is 3, name_end[3] is 4 and space_end[4] is 5,
  // where "=" stands, so the line of "or" is returned.
  std::vector<std::size_t> name_end(n + 1, n);
  std::vector<std::size_t> space_end(n + 1, n);
  for (std::size_t i = n; i-- > 0;) {
    name_end[i] = is_condition_name_char(u[i]) ? name_end[i + 1] : i;
    space_end[i] = statement_scan_space(u[i]) ? space_end[i + 1] : i;
  }
  // Setting bit 0x20 folds ASCII letters. Characters outside ASCII stay as they are, so none can
  // turn into a letter of "and" or "or".
  const auto lower_at = [&](std::size_t i) { return u[i] < 0x80 ? (u[i] | 0x20) : u[i]; };
  for (std::size_t p = 0; p < n; ++p) {
    // Only a word start counts: the "or" in "for x = 1" is passed over.
    if (p > 0 && u[p - 1] <= 0x10FFFF && is_letter_or_digit(u[p - 1])) continue;
    std::size_t q = p;
    if (p + 3 <= n && lower_at(p) == 'a' && lower_at(p + 1) == 'n' && lower_at(p + 2) == 'd')
      q += 3;
    else if (p + 2 <= n && lower_at(p) == 'o' && lower_at(p + 1) == 'r')
      q += 2;
    else
      continue;
    // The character after the word must be white space, which is no letter or digit either.
    if (q >= n || !statement_scan_space(u[q])) continue;
    const std::size_t name = space_end[q];
    const std::size_t after = name_end[name];
    if (after == name) continue;
    const std::size_t c = space_end[after];
    if (c >= n) continue;
    if (u[c] == '<' || u[c] == '=' || u[c] == '>' || (u[c] == '!' && c + 1 < n && u[c + 1] == '='))
      return comment.line + statement_scan_newlines(u, p);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> find_hidden_statement(std::span<const std::string> keywords, const SqlToken& token) {
  // A text without a semicolon is dismissed before the costlier decoding into characters.
  if (token.text.find(';') == std::string::npos) return std::nullopt;
  const std::vector<char32_t> chars = statement_scan_chars(token.text);
  for (std::size_t p = 0; p < chars.size(); ++p) {
    if (chars[p] != ';') continue;
    std::size_t q = p + 1;
    while (q < chars.size() && statement_scan_space(chars[q])) ++q;
    // The first semicolon with a keyword behind it decides, so a token gives at most one line:
    // that of the semicolon, not of the keyword.
    for (const std::string& keyword : keywords)
      if (keyword_at(chars, q, keyword)) return token.line + statement_scan_newlines(chars, p);
  }
  return std::nullopt;
}

void detect_stacked_statement(ScanContext& ctx) {
  const Pattern& pattern = ctx.patterns->stacked_statement;
  const std::vector<SqlToken>& tokens = ctx.significant;
  const auto first = std::ranges::find_if(tokens, [](const SqlToken& t) { return is_symbol(t, ";"); });
  // A run of semicolons counts as one: "select 1;;" has nothing after it and records nothing,
  // while "select 1; select 2" records the line of the second `select`.
  auto after = std::find_if(first, tokens.end(), [](const SqlToken& t) { return !is_symbol(t, ";"); });
  if (first != tokens.end() && after != tokens.end()) record_finding(ctx, pattern, after->line);

  const auto hidden = [&](const SqlToken& token) { return find_hidden_statement(pattern.keywords, token); };
  // The search above sees only semicolons that are tokens of their own; these two passes look
  // inside strings and then inside comments.
  for (const std::size_t line : inspect_literals_and_comments(ctx.significant, hidden)) record_finding(ctx, pattern, line);
  for (const std::size_t line : inspect_literals_and_comments(ctx.comments, hidden)) record_finding(ctx, pattern, line);
}

void detect_comment_trick(ScanContext& ctx) {
  const Pattern& pattern = ctx.patterns->comment_trick;
  if (ctx.lex_error && ctx.lex_error->kind == SqlLexErrorKind::UnterminatedComment)
    record_finding(ctx, pattern, ctx.lex_error->line);
  for (const SqlToken& comment : ctx.comments) {
    if (comment.nested) record_finding(ctx, pattern, comment.line);
    if (comment.value.find('\'') != std::string::npos) {
      // `value` is the piece of `text` between the comment marks, so a quote found there is found
      // here too. The position is taken in `text` because `comment.line` is the line where `text`
      // starts.
      const std::size_t quote = comment.text.find('\'');
      record_finding(ctx, pattern,
                     comment.line + static_cast<std::size_t>(std::count(comment.text.begin(),
                                                                        comment.text.begin() +
                                                                            static_cast<std::ptrdiff_t>(quote),
                                                                        '\n')));
      continue;
    }
    if (const auto line = cut_off_condition_line(comment)) record_finding(ctx, pattern, *line);
  }
  const std::vector<SqlToken>& tokens = ctx.significant;
  // A closing mark outside a comment is lexed as two operators, "*" and "/". They count only when
  // they touch, so "* /" is left alone. Comparing `i + 1` with the size keeps an empty list from
  // wrapping below zero.
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i)
    if (is_symbol(tokens[i], "*") && is_symbol(tokens[i + 1], "/") && tokens[i + 1].start == tokens[i].end)
      record_finding(ctx, pattern, tokens[i].line);
}

}  // namespace qvr::connect::scan_detail
