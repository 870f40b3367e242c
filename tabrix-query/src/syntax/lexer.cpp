/*
 * Turns script text into tokens in stages: the UTF-8 bytes are decoded to an array of code points,
 * that array can be cut into batches at GO lines, and a range of it is read token by token.
 * Positions passed between the functions are indexes into the code points, with ranges that
 * exclude their end, while tokens and errors also carry UTF-16 offsets looked up from those
 * indexes. The reader keeps its place and its parenthesis depth between calls, so tokens have to
 * be taken in order. The first lexical error ends the reading, and the tokens before it are
 * dropped.
 */
#include <charconv>
#include <cstdlib>
#include <string>

#include "syntax/token_reader.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace tabrix::query {

// Bytes that are not well-formed UTF-8 become U+FFFD instead of failing, so every input yields a
// source text. Reserving one char per byte is enough, because a char takes at least one byte.
SourceText build_source_text(std::string_view text) {
  SourceText out;
  out.chars.reserve(text.size());
  std::vector<std::size_t> wide;
  for (std::size_t p = 0; p < text.size();) {
    const core::utf8::Unit unit = core::utf8::decode(text.substr(p));
    const char32_t c = unit.well_formed ? unit.value : U'\uFFFD';
    // The index is noted before the char is appended, so the size is still that char's own place.
    // For "a", U+1F600, "b" the list is [1]: three chars that take four UTF-16 units.
    if (c >= 0x10000) wide.push_back(out.chars.size());
    out.chars.push_back(c);
    p += unit.size;
  }
  out.utf16_offsets = Utf16Offsets(out.chars.size(), std::move(wide));
  return out;
}

// The way back from a UTF-16 offset to a char index: each wide char before the offset takes one
// unit more than its index shows, so their count is subtracted. With three chars of which char 1
// is wide, offset 3 has one wide char before it and gives index 2, while offset 2 falls inside
// that char and gives none.
std::optional<std::size_t> Utf16Offsets::char_at(std::uint64_t at) const noexcept {
  // Wide char j starts at UTF-16 offset wide_[j] + j; count those that start before `at`.
  std::size_t low = 0, high = wide_.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (wide_[mid] + mid < at) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low > 0 && wide_[low - 1] + low == at) return std::nullopt;  // its second unit
  // An offset equal to the text's length passes and gives the char count, so the end of a range
  // can be converted too.
  if (at - low > char_count_) return std::nullopt;
  return static_cast<std::size_t>(at - low);
}

std::string char_range_text(const SourceText& source, std::size_t first, std::size_t end) {
  // The end is clamped first and the start then against it, so a range that is reversed or past
  // the source gives an empty string.
  end = std::min(end, source.size());
  first = std::min(first, end);
  std::string out;
  out.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) core::utf8::append(out, source.chars[i]);
  return out;
}

// Equality of meaning, not of place: offsets are ignored. Numbers compare by value, so 1.0 equals
// 1, and operators by the spelling the reader gives them, so != equals <>. Words compare with
// their case.
bool token_equals(const Token& a, const Token& b) noexcept {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::NumberLit:
      return a.number == b.number;
    case TokenKind::TextLit:
      // 'T'[x] and 'T' [x] have the same text but differ in this flag, so their text tokens are
      // not equal.
      return a.text == b.text && a.before_bracket == b.before_bracket;
    case TokenKind::Word:
    case TokenKind::BracketName:
    case TokenKind::TempName:
    case TokenKind::VarName:
    case TokenKind::Operator:
      return a.text == b.text;
    default:
      return true;
  }
}

// On success the list ends with its single EndOfInput token, so it is never empty and a consumer
// can stop at that kind instead of checking the size.
std::expected<std::vector<Token>, ScriptError> tokenize(const SourceText& source,
                                                        std::size_t first, std::size_t end) {
  detail::TokenReader reader(source, first, end);
  std::vector<Token> tokens;
  tokens.reserve(detail::expected_token_count(source, first, end));
  for (;;) {
    auto token = reader.next();
    if (!token) return std::unexpected(std::move(token.error()));
    const bool last = token->kind == TokenKind::EndOfInput;
    tokens.push_back(std::move(*token));
    if (last) return tokens;
  }
}

// A separator is a line holding only GO, in either case, with white space allowed around it. The
// separator line belongs to no batch: "a\nGO\nb" gives the ranges 0 to 2 and 5 to 6.
std::vector<BatchRange> split_batches(const SourceText& source) {
  const std::u32string& chars = source.chars;
  std::vector<BatchRange> batches;
  std::size_t batch_start = 0;
  std::size_t line_start = 0;
  while (line_start <= chars.size()) {
    std::size_t line_end = chars.find(U'\n', line_start);
    if (line_end == std::u32string::npos) line_end = chars.size();
    std::size_t a = line_start;
    std::size_t b = line_end;
    while (a < b && core::is_white_space(chars[a])) ++a;
    while (b > a && core::is_white_space(chars[b - 1])) --b;
    if (b - a == 2 && (chars[a] | 0x20) == U'g' && (chars[a + 1] | 0x20) == U'o') {
      batches.emplace_back(batch_start, line_start);
      // A GO on the last line has no newline to step over; without the clamp the last range would
      // start past the end of the source.
      batch_start = std::min(line_end + 1, chars.size());
    }
    if (line_end == chars.size()) break;
    line_start = line_end + 1;
  }
  batches.emplace_back(batch_start, chars.size());
  // Ranges that are empty or only white space are dropped, such as those between two GO lines or
  // after a final one, so the result may be empty.
  std::erase_if(batches, [&](const BatchRange& r) {
    for (std::size_t i = r.first; i < r.second; ++i)
      if (!core::is_white_space(chars[i])) return false;
    return true;
  });
  return batches;
}

namespace detail {

std::size_t expected_token_count(const SourceText& source, std::size_t first, std::size_t end) {
  // Scripts run to about one token for every three or four chars; reserving that much saves the
  // copies of a growing list, which dominate the lexing of a long script.
  end = std::min(end, source.size());
  return first < end ? (end - first) / 3 + 2 : 2;
}

// Finds the same end as `read_quoted` without building the value; the two must keep the same rule
// for doubled quotes, or a token's range would depend on whether payloads are read. `first` must
// be the opening quote.
std::optional<std::size_t> quoted_end(const SourceText& source, std::size_t first,
                                     std::size_t end) {
  const std::u32string& s = source.chars;
  const char32_t q = s[first];
  for (std::size_t i = first + 1; i < end; ++i) {
    if (s[i] != q) continue;
    if (i + 1 < end && s[i + 1] == q) {
      ++i;
    } else {
      return i + 1;
    }
  }
  return std::nullopt;
}

// The char at `first` sets the quote, and only that char closes the text or is doubled inside it:
// 'it''s' gives it's, with `after` 7. None means that `end` came before a closing quote.
std::optional<QuotedText> read_quoted(const SourceText& source, std::size_t first,
                                      std::size_t end) {
  const std::u32string& s = source.chars;
  const char32_t q = s[first];
  QuotedText out;
  for (std::size_t i = first + 1; i < end; ++i) {
    if (s[i] != q) {
      core::utf8::append(out.value, s[i]);
    } else if (i + 1 < end && s[i + 1] == q) {
      core::utf8::append(out.value, q);
      ++i;
    } else {
      out.after = i + 1;
      return out;
    }
  }
  return std::nullopt;
}

// # and @ may only begin a word, and digits may only continue one, so this differs from
// `continues_word`. For ASCII, setting bit 0x20 folds capitals onto small letters, so one range
// test covers both cases.
bool starts_word(char32_t c) noexcept {
  if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_' || c == '#' || c == '@';
  return core::is_alphabetic(c);
}

bool continues_word(char32_t c) noexcept {
  if (c < 0x80)
    return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || (c >= '0' && c <= '9') || c == '_';
  return core::is_alphabetic(c) || core::is_numeric_char(c);
}

// The whole range must be one number, with an optional leading minus; the error value carries no
// detail. `end` must not exceed the source, as it is not clamped here.
std::expected<double, bool> decimal_value(const SourceText& source, std::size_t first,
                                          std::size_t end) {
  std::string digits;
  digits.reserve(end - first);
  for (std::size_t i = first; i < end; ++i) {
    const char32_t c = source.chars[i];
    // Refused before the cast to char, which would cut a wider code point down to some other
    // character.
    if (c >= 0x80) return std::unexpected(false);
    digits.push_back(static_cast<char>(c));
  }
  // from_chars wants a digit or "-" first; ".5" and "-.5" are numbers here as well.
  std::string_view body = digits;
  const bool negative = !body.empty() && body.front() == '-';
  if (negative) body.remove_prefix(1);
  // `from_chars` takes a minus itself, so without this test "--5" would be read as -5 and then
  // negated to 5.
  if (body.empty() || body.front() == '-' || body.front() == '+') return std::unexpected(false);
  double value = 0;
  const auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Checked before the range error: for a number that is too large or too small, `from_chars`
  // still reports where its digits end, so trailing characters are refused in that case as well.
  if (ptr != body.data() + body.size()) return std::unexpected(false);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double: strtod rounds to infinity or to zero, as correct rounding does.
    value = std::strtod(std::string(body).c_str(), nullptr);
  } else if (ec != std::errc()) {
    return std::unexpected(false);
  }
  return negative ? -value : value;
}

// Both bounds are clamped, so a range past the source reads as empty. A `depth` above 0 starts the
// reader as if inside parentheses, which changes what a semicolon means.
TokenReader::TokenReader(const SourceText& source, std::size_t first, std::size_t end,
                         std::uint32_t depth) noexcept
    : source_(&source), pos_(0), end_(std::min(end, source.size())), depth_(depth) {
  // Set in the body, when `end_` surely has its value whatever order the members are declared in.
  pos_ = std::min(first, end_);
}

Token TokenReader::make(TokenKind kind, std::size_t first, std::size_t end) const {
  Token t;
  t.kind = kind;
  t.start = source_->utf16_offsets[first];
  t.end = source_->utf16_offsets[end];
  t.first_char = first;
  t.end_char = end;
  return t;
}

ScriptError TokenReader::error(std::string message, std::uint32_t number, std::size_t first,
                               std::size_t end) const {
  return ScriptError::at(std::move(message), number, source_->utf16_offsets[first],
                         source_->utf16_offsets[end]);
}

// White space and comments are skipped first, then the char at the front picks the reader of the
// token. At the end of the range every further call gives an empty EndOfInput token again.
std::expected<Token, ScriptError> TokenReader::next() {
  const std::u32string& s = source_->chars;
  for (;;) {
    if (pos_ >= end_) return make(TokenKind::EndOfInput, end_, end_);
    const char32_t c = s[pos_];
    const char32_t c2 = pos_ + 1 < end_ ? s[pos_ + 1] : 0;
    if (core::is_white_space(c)) {
      ++pos_;
      continue;
    }
    // Comments must be tried before the operators, as - and / are operators of their own: in a--b
    // everything from the dashes to the line's end is skipped.
    if (c == '-' && c2 == '-') {
      while (pos_ < end_ && s[pos_] != '\n') ++pos_;
      continue;
    }
    if (c == '/' && c2 == '*') {
      std::size_t i = pos_ + 2;
      while (i + 1 < end_ && !(s[i] == '*' && s[i + 1] == '/')) ++i;
      if (i + 1 >= end_) return std::unexpected(error("The comment is missing its closing */", kScriptSyntax, pos_, end_));
      pos_ = i + 2;
      continue;
    }
    break;
  }
  const std::size_t first = pos_;
  const char32_t c = s[first];
  const char32_t c2 = first + 1 < end_ ? s[first + 1] : 0;
  // Needs to come before the single-char tokens: a dot followed by a digit starts a number, as in
  // .5, and any other dot that starts a token is a Dot.
  if ((c >= '0' && c <= '9') || (c == '.' && c2 >= '0' && c2 <= '9')) return number(first);
  if (c == '\'' || c == '"') return text(first);
  if (c == '[') return bracket_name(first);
  if (starts_word(c)) return word(first);

  auto single = [&](TokenKind kind) {
    pos_ = first + 1;
    return make(kind, first, first + 1);
  };
  switch (c) {
    case '(':
      ++depth_;
      return single(TokenKind::OpenParen);
    case ')':
      // A stray closing parenthesis leaves the depth at 0, so a semicolon after it still separates
      // statements.
      if (depth_ > 0) --depth_;
      return single(TokenKind::CloseParen);
    case ',':
      return single(TokenKind::Comma);
    case '.':
      return single(TokenKind::Dot);
    case ';':
      // Inside parentheses a semicolon separates arguments, so MOD(a; b) gives the same kinds of
      // tokens as MOD(a, b).
      return single(depth_ > 0 ? TokenKind::Comma : TokenKind::Semicolon);
    default:
      break;
  }

  struct OperatorEntry {
    char32_t a, b;
    const char* text;
  };
  // The first match wins, so the two-char entries must stay ahead of their one-char beginnings, or
  // <= would be read as < and then =. The text is one spelling per operator: != gives <> and ==
  // gives =, while the token's range still covers what was written.
  static constexpr OperatorEntry kOperators[] = {
      {'<', '>', "<>"}, {'<', '=', "<="}, {'>', '=', ">="}, {'!', '=', "<>"}, {'=', '=', "="},
      {'+', 0, "+"},    {'-', 0, "-"},    {'*', 0, "*"},    {'/', 0, "/"},    {'^', 0, "^"},
      {'&', 0, "&"},    {'=', 0, "="},    {'<', 0, "<"},    {'>', 0, ">"},
  };
  for (const OperatorEntry& op : kOperators) {
    if (c != op.a || (op.b != 0 && c2 != op.b)) continue;
    const std::size_t end = first + (op.b != 0 ? 2 : 1);
    Token t = make(TokenKind::Operator, first, end);
    t.text = op.text;
    pos_ = end;
    return t;
  }
  if (c == '%')
    return std::unexpected(
        error("QVQL has no % operator. Use MOD(a, b)", kScriptOtherDialect, first, first + 1));
  std::string message = "Unexpected character \"";
  core::utf8::append(message, c);
  message += '"';
  return std::unexpected(error(std::move(message), kScriptSyntax, first, first + 1));
}

// No sign is taken here; a minus in front is an operator token of its own. Digits on either side
// of the dot may be missing, so 1. is one number.
std::expected<Token, ScriptError> TokenReader::number(std::size_t first) {
  const std::u32string& s = source_->chars;
  auto digit = [&](std::size_t i) { return i < end_ && s[i] >= '0' && s[i] <= '9'; };
  std::size_t i = first;
  while (digit(i)) ++i;
  if (i < end_ && s[i] == '.') {
    ++i;
    while (digit(i)) ++i;
  }
  if (i < end_ && (s[i] == 'e' || s[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < end_ && (s[j] == '+' || s[j] == '-')) ++j;
    // An e belongs to the number only when digits follow it, after an optional sign: 2e5 is one
    // token, while 2em is the number 2 and the word em.
    if (digit(j)) {
      while (digit(j)) ++j;
      i = j;
    }
  }
  Token t = make(TokenKind::NumberLit, first, i);
  if (payloads_) t.number = decimal_value(*source_, first, i).value_or(0);
  pos_ = i;
  return t;
}

std::expected<Token, ScriptError> TokenReader::text(std::size_t first) {
  const std::u32string& s = source_->chars;
  std::optional<QuotedText> quoted;
  // Without payloads only the closing quote is looked for, and the token keeps an empty text; its
  // kind, range and flag come out the same.
  if (payloads_) {
    quoted = read_quoted(*source_, first, end_);
  } else if (const auto after = quoted_end(*source_, first, end_)) {
    quoted = QuotedText{{}, *after};
  }
  if (!quoted)
    return std::unexpected(error("Text is missing its closing quote", kScriptSyntax, first, end_));
  const std::size_t end = quoted->after;
  Token t = make(TokenKind::TextLit, first, end);
  t.text = std::move(quoted->value);
  t.before_bracket = s[first] == '\'' && end < end_ && s[end] == '[';
  pos_ = end;
  return t;
}

// Reads the name in two passes: the first finds the closing bracket, the second copies the trimmed
// name. For [a]]b] the first pass steps over the pair and stops at the last bracket, and the text
// becomes a]b.
std::expected<Token, ScriptError> TokenReader::bracket_name(std::size_t first) {
  const std::u32string& s = source_->chars;
  std::size_t i = first + 1;
  while (i < end_ && core::is_white_space(s[i])) ++i;
  // Quotes shield brackets only when the name begins with one, after white space: ['a]b'] is one
  // name, while the apostrophe in [it's] is an ordinary char. The quotes stay in the token's text.
  const bool quote_aware = i < end_ && (s[i] == '\'' || s[i] == '"');
  char32_t open_quote = 0;
  // "]]" outside quotes stands for one "]" of the name, so that every name can be written in
  // brackets; a lone "]" after a bracketed name is no token, so no script read otherwise before.
  bool escapes = false;
  for (i = first + 1; i < end_; ++i) {
    const char32_t c = s[i];
    if (open_quote != 0) {
      if (c == open_quote) open_quote = 0;
    } else if (quote_aware && (c == '\'' || c == '"')) {
      open_quote = c;
    } else if (c == ']') {
      if (i + 1 >= end_ || s[i + 1] != ']') break;
      escapes = true;
      ++i;
    }
  }
  if (i >= end_)
    return std::unexpected(
        error("The field name is missing its closing ]", kScriptSyntax, first, end_));
  std::size_t a = first + 1;
  std::size_t b = i;
  while (a < b && core::is_white_space(s[a])) ++a;
  while (b > a && core::is_white_space(s[b - 1])) --b;
  Token t = make(TokenKind::BracketName, first, i + 1);
  // The copy starts from the same quote state as the search did, since trimming removed only white
  // space; both passes must treat quotes alike, or a pair of brackets inside quotes would be
  // halved.
  open_quote = 0;
  for (std::size_t k = a; payloads_ && k < b; ++k) {
    const char32_t c = s[k];
    if (open_quote != 0) {
      if (c == open_quote) open_quote = 0;
    } else if (quote_aware && (c == '\'' || c == '"')) {
      open_quote = c;
    } else if (escapes && c == ']') {
      ++k;  // the second "]" of the pair
    }
    core::utf8::append(t.text, c);
  }
  pos_ = i + 1;
  return t;
}

std::expected<Token, ScriptError> TokenReader::word(std::size_t first) {
  const std::u32string& s = source_->chars;
  std::size_t i = first + 1;
  while (i < end_ && continues_word(s[i])) ++i;
  const char32_t lead = s[first];
  // The sign alone is an error, but a digit may follow it directly: #1 is a temp name.
  if ((lead == '#' || lead == '@') && i == first + 1)
    return std::unexpected(error(lead == '#' ? "Expected a temp table name after #"
                                             : "Expected a variable name after @",
                                 kScriptSyntax, first, first + 1));
  const TokenKind kind = lead == '#'   ? TokenKind::TempName
                         : lead == '@' ? TokenKind::VarName
                                       : TokenKind::Word;
  Token t = make(kind, first, i);
  // The leading # or @ is left out of the text, as the kind already tells it, but stays in the
  // token's range.
  for (std::size_t k = kind == TokenKind::Word ? first : first + 1; payloads_ && k < i; ++k)
    core::utf8::append(t.text, s[k]);
  pos_ = i;
  return t;
}

}  // namespace detail
}  // namespace tabrix::query
