#include "qvr-connect/text/sql_lexer.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace qvr::connect {

namespace {

namespace core = tabrix::core;
namespace utf8 = tabrix::core::utf8;
using core::SourceType;
using Kind = SqlTokenKind;

// One character of the text as the lexer classifies it: a malformed byte is a character of its own
// that belongs to no class, so it can be neither white space nor part of a word.
struct SqlChar {
  char32_t c = 0;
  std::size_t size = 0;  ///< bytes; 0 past the end of the text
  bool well_formed = false;
};

SqlChar sql_char_at(std::string_view s, std::size_t at) noexcept {
  if (at >= s.size()) return {};
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) return {b, 1, true};
  const utf8::Unit u = utf8::decode_multibyte(s.substr(at));
  return {u.value, u.size, u.well_formed};
}

constexpr bool is_ascii_letter(char32_t c) noexcept { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
constexpr bool is_ascii_digit(char32_t c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_hex_digit(char32_t c) noexcept {
  return is_ascii_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
}

// Unicode letters and digits, "_", "#" and "$": what may stand inside a word.
bool is_word_char(const SqlChar& ch) noexcept {
  if (!ch.well_formed) return false;
  if (ch.c < 0x80)
    return is_ascii_letter(ch.c) || is_ascii_digit(ch.c) || ch.c == '_' || ch.c == '#' || ch.c == '$';
  return core::is_alphabetic(ch.c) || core::is_numeric_char(ch.c);
}

// A dollar quote's tag: Unicode letters, digits and "_", without the "#" and "$" of words.
bool is_tag_char(const SqlChar& ch) noexcept {
  return is_word_char(ch) && ch.c != '#' && ch.c != '$';
}

bool is_sql_space(const SqlChar& ch) noexcept { return ch.well_formed && core::is_white_space(ch.c); }

// The operators of two and three characters, longest first where one begins another.
constexpr std::array<std::string_view, 13> kOperators = {
    "<=>", "->>", "<>", "!=", "<=", ">=", "||", "::", ":=", "=>", "->", "!<", "!>",
};

struct ScannedString {
  std::size_t end = 0;  ///< byte offset just past the string
  bool terminated = false;
  std::string value;
};

// One quoted string whose opening quote stands at byte `quote`; every string but a dollar-quoted
// one. `prefix` is the token's prefix in upper case.
ScannedString scan_string_literal(SourceType source, std::string_view s, std::size_t quote,
                                  std::string_view prefix) {
  ScannedString out;
  const std::size_t n = s.size();
  if (prefix == "Q") {
    // Alternative quoting: the character after the quote opens; no escapes of any kind.
    const SqlChar open = sql_char_at(s, quote + 1);
    if (open.size == 0) {
      out.end = n;
      return out;
    }
    const std::size_t body = quote + 1 + open.size;
    std::string_view closer = s.substr(quote + 1, open.size);
    if (open.well_formed) {
      switch (open.c) {
        case '(': closer = ")"; break;
        case '<': closer = ">"; break;
        case '[': closer = "]"; break;
        case '{': closer = "}"; break;
        default: break;
      }
    }
    for (std::size_t i = body; i < n;) {
      const SqlChar ch = sql_char_at(s, i);
      if (s.substr(i, ch.size) == closer && i + ch.size < n && s[i + ch.size] == '\'') {
        out.value.assign(s.substr(body, i - body));
        out.end = i + ch.size + 1;
        out.terminated = true;
        return out;
      }
      i += ch.size;
    }
    out.value.assign(s.substr(body));
    out.end = n;
    return out;
  }

  const char q = s[quote];
  const bool backslash = source == SourceType::MySql || prefix == "E";
  const char stops[] = {q, '\\', '\0'};
  const std::string_view stop_set(stops, backslash ? 2 : 1);
  for (std::size_t i = quote + 1;;) {
    const std::size_t j = s.find_first_of(stop_set, i);
    if (j == std::string_view::npos) {
      out.value.append(s.substr(i));
      out.end = n;
      return out;
    }
    out.value.append(s.substr(i, j - i));
    if (s[j] == '\\') {
      if (j + 1 >= n) {
        out.value.push_back('\\');
        out.end = n;
        return out;
      }
      // The escaped byte goes in as it is; the rest of a multi-byte character follows as content.
      out.value.push_back(s[j + 1]);
      i = j + 2;
    } else if (j + 1 < n && s[j + 1] == q) {
      out.value.push_back(q);
      i = j + 2;
    } else {
      out.end = j + 1;
      out.terminated = true;
      return out;
    }
  }
}

class SqlLexer {
 public:
  SqlLexer(SourceType source, std::string_view text) : source_(source), s_(text), n_(text.size()) {
    // Reporting SQL runs to about one token for every five bytes.
    lex_.tokens.reserve(std::min(n_ / 6 + 4, kMaxSqlTokens + 1));
  }

  SqlLex run() && {
    while (p_ < n_) {
      const auto b = static_cast<unsigned char>(s_[p_]);
      if (b < 0x80) {
        if (b == ' ' || (b >= '\t' && b <= '\r')) {
          if (b == '\n') ++line_;
          ++p_;
          ++chars_;
          continue;
        }
        if (full()) break;
        ascii_token(static_cast<char>(b));
        continue;
      }
      const SqlChar ch = sql_char_at(s_, p_);
      if (is_sql_space(ch)) {
        p_ += ch.size;
        ++chars_;
      } else if (full()) {
        break;
      } else if (ch.well_formed && core::is_alphabetic(ch.c)) {
        word(p_ + ch.size);
      } else {
        plain(Kind::Operator, p_ + ch.size);
      }
    }
    return std::move(lex_);
  }

 private:
  char at(std::size_t i) const noexcept { return i < n_ ? s_[i] : '\0'; }

  bool after_word_char(std::size_t i) const noexcept {
    if (i == 0) return false;
    // An ASCII byte before is a whole character: most words follow white space or a symbol.
    if (const auto b = static_cast<unsigned char>(s_[i - 1]); b < 0x80) return is_word_char(SqlChar{b, 1, true});
    const utf8::Unit u = utf8::decode_before(s_, i);
    return is_word_char(SqlChar{u.value, u.size, u.well_formed});
  }

  // Appends the token of bytes [p_, end) and moves past it.
  SqlToken& push(Kind kind, std::size_t end, std::string value) {
    const std::string_view span = s_.substr(p_, end - p_);
    SqlToken& t = lex_.tokens.emplace_back();
    t.text.assign(span);
    t.value = std::move(value);
    t.kind = kind;
    t.line = line_;
    t.start = chars_;
    chars_ += span.size() == 1 || core::is_ascii(span) ? span.size() : core::char_count(span);
    t.end = chars_;
    p_ = end;
    return t;
  }

  // A token that may hold line breaks: strings, quoted names, block comments.
  SqlToken& push_lines(Kind kind, std::size_t end, std::string value) {
    const auto breaks = std::count(s_.begin() + static_cast<std::ptrdiff_t>(p_),
                                   s_.begin() + static_cast<std::ptrdiff_t>(end), '\n');
    SqlToken& t = push(kind, end, std::move(value));
    line_ += static_cast<std::size_t>(breaks);
    return t;
  }

  // A token whose value is its text.
  void plain(Kind kind, std::size_t end) {
    SqlToken& t = push(kind, end, {});
    t.value = t.text;
  }

  void fail(SqlLexErrorKind kind, std::size_t line) { lex_.error = SqlLexError{kind, line}; }

  // The rest of the text as one token, unread.
  void over_bounds() {
    const std::size_t line = line_;
    SqlToken& t = push_lines(Kind::Operator, n_, {});
    t.value = t.text;
    fail(SqlLexErrorKind::TooLarge, line);
  }

  // Whether the token bound is reached, which ends the text here.
  bool full() {
    if (lex_.tokens.size() < kMaxSqlTokens) return false;
    over_bounds();
    return true;
  }

  void ascii_token(char c) {
    const char c2 = at(p_ + 1);
    switch (c) {
      case '-':
        if (c2 == '-' && dashes_start_comment()) return line_comment(2);
        break;
      case '#':
        if (source_ == SourceType::MySql) return line_comment(1);
        if (source_ == SourceType::SqlServer) return word(p_ + 1);
        break;
      case '/':
        if (c2 == '*') return block_comment();
        break;
      case '\'':
        return string_literal(p_, {});
      case '"':
        if (source_ == SourceType::MySql) return string_literal(p_, {});
        return quoted_name('"');
      case '[':
        if (source_ == SourceType::SqlServer) return quoted_name(']');
        break;
      case '`':
        if (source_ == SourceType::MySql) return quoted_name('`');
        break;
      case '$':
        if (source_ == SourceType::PostgreSql && dollar_quote()) return;
        break;
      case '@':
        if (c2 == '@') return system_variable();
        if ((is_ascii_letter(static_cast<unsigned char>(c2)) || c2 == '_') && !after_name_end())
          return parameter();
        break;
      case '.':
        if (is_ascii_digit(static_cast<unsigned char>(c2))) return number();
        return plain(Kind::Punctuation, p_ + 1);
      case '(':
        if (depth_ == kMaxSqlNesting) return over_bounds();
        ++depth_;
        return plain(Kind::Punctuation, p_ + 1);
      case ')':
        if (depth_ > 0) --depth_;
        return plain(Kind::Punctuation, p_ + 1);
      case ',':
      case ';':
        return plain(Kind::Punctuation, p_ + 1);
      case '_':
        return word(p_ + 1);
      default:
        break;
    }
    const auto u = static_cast<unsigned char>(c);
    if (is_ascii_digit(u)) return number();
    if (is_ascii_letter(u)) {
      if (!after_word_char(p_) && prefixed_string(c)) return;
      return word(p_ + 1);
    }
    const std::string_view rest = s_.substr(p_, 3);
    for (const std::string_view op : kOperators) {
      if (rest.starts_with(op)) return plain(Kind::Operator, p_ + op.size());
    }
    plain(Kind::Operator, p_ + 1);
  }

  // MySQL takes "--" as a comment only before white space, a control character or the end.
  bool dashes_start_comment() const noexcept {
    if (source_ != SourceType::MySql) return true;
    const SqlChar next = sql_char_at(s_, p_ + 2);
    if (next.size == 0) return true;
    if (!next.well_formed) return false;
    return core::is_white_space(next.c) || next.c <= 31 || (next.c >= 127 && next.c <= 159);
  }

  void line_comment(std::size_t marker) {
    const std::size_t lf = s_.find('\n', p_ + marker);
    const std::size_t end = lf == std::string_view::npos ? n_ : lf;
    push(Kind::LineComment, end, std::string(s_.substr(p_ + marker, end - p_ - marker)));
  }

  void block_comment() {
    // Depth is a counter: no comment, however deeply nested, costs stack.
    const bool counts_depth = source_ == SourceType::SqlServer || source_ == SourceType::PostgreSql;
    const bool executable = source_ == SourceType::MySql && at(p_ + 2) == '!';
    std::uint64_t depth = 1;
    bool nested = false;
    std::size_t i = p_ + 2;
    std::size_t close = std::string_view::npos;
    while (i + 1 < n_) {
      const char c = s_[i];
      if (c == '*' && s_[i + 1] == '/') {
        i += 2;
        if (--depth == 0) {
          close = i - 2;
          break;
        }
      } else if (c == '/' && s_[i + 1] == '*') {
        nested = true;
        if (counts_depth) ++depth;
        i += 2;
      } else {
        ++i;
      }
    }
    const std::size_t line = line_;
    const bool closed = close != std::string_view::npos;
    const std::size_t end = closed ? close + 2 : n_;
    std::string value(s_.substr(p_ + 2, (closed ? close : n_) - p_ - 2));
    SqlToken& t = push_lines(Kind::BlockComment, end, std::move(value));
    t.nested = nested;
    t.executable = executable;
    if (!closed) fail(SqlLexErrorKind::UnterminatedComment, line);
  }

  // A letter that introduces a string: N'', B'', X'' everywhere, E'' and U&'' in PostgreSQL,
  // q'…' and nq'…' in Oracle.
  bool prefixed_string(char letter) {
    const char up = static_cast<char>(letter & ~0x20);
    const char c2 = at(p_ + 1);
    const char c3 = at(p_ + 2);
    if (source_ == SourceType::PostgreSql && up == 'U' && c2 == '&' && c3 == '\'') {
      string_literal(p_ + 2, "U&");
      return true;
    }
    if (source_ == SourceType::Oracle) {
      if (up == 'Q' && c2 == '\'' && p_ + 2 < n_) {
        string_literal(p_ + 1, "Q");
        return true;
      }
      if (up == 'N' && (c2 | 0x20) == 'q' && c3 == '\'' && p_ + 3 < n_) {
        string_literal(p_ + 2, "Q");
        return true;
      }
    }
    if (c2 != '\'') return false;
    switch (up) {
      case 'N': string_literal(p_ + 1, "N"); return true;
      case 'B': string_literal(p_ + 1, "B"); return true;
      case 'X': string_literal(p_ + 1, "X"); return true;
      case 'E':
        if (source_ != SourceType::PostgreSql) return false;
        string_literal(p_ + 1, "E");
        return true;
      default: return false;
    }
  }

  void string_literal(std::size_t quote, std::string_view prefix) {
    ScannedString scanned = scan_string_literal(source_, s_, quote, prefix);
    const std::size_t line = line_;
    SqlToken& t = push_lines(Kind::StringLiteral, scanned.end, std::move(scanned.value));
    t.prefix = prefix;
    if (!scanned.terminated) fail(SqlLexErrorKind::UnterminatedString, line);
  }

  void quoted_name(char closer) {
    std::string value;
    std::size_t i = p_ + 1;
    std::size_t end = n_;
    bool closed = false;
    while (i < n_) {
      const std::size_t j = s_.find(closer, i);
      if (j == std::string_view::npos) {
        value.append(s_.substr(i));
        break;
      }
      value.append(s_.substr(i, j - i));
      if (j + 1 < n_ && s_[j + 1] == closer) {
        value.push_back(closer);
        i = j + 2;
      } else {
        end = j + 1;
        closed = true;
        break;
      }
    }
    const std::size_t line = line_;
    push_lines(Kind::QuotedName, end, std::move(value));
    if (!closed) fail(SqlLexErrorKind::UnterminatedIdentifier, line);
  }

  // PostgreSQL's $tag$ … $tag$; false when the "$" here opens none ("$1", "a$b").
  bool dollar_quote() {
    if (after_word_char(p_)) return false;
    std::size_t i = p_ + 1;
    for (;;) {
      const SqlChar ch = sql_char_at(s_, i);
      if (ch.size == 0) return false;  // the tag reaches the end of the text
      if (ch.c == '$' && ch.well_formed) break;
      if (!is_tag_char(ch)) return false;
      i += ch.size;
    }
    if (i > p_ + 1 && is_ascii_digit(static_cast<unsigned char>(s_[p_ + 1]))) return false;
    const std::string_view delimiter = s_.substr(p_, i + 1 - p_);
    const std::size_t body = i + 1;
    const std::size_t close = s_.find(delimiter, body);
    const std::size_t line = line_;
    const bool closed = close != std::string_view::npos;
    const std::size_t end = closed ? close + delimiter.size() : n_;
    std::string value(s_.substr(body, (closed ? close : n_) - body));
    SqlToken& t = push_lines(Kind::StringLiteral, end, std::move(value));
    t.prefix = "$";
    if (!closed) fail(SqlLexErrorKind::UnterminatedString, line);
    return true;
  }

  // Where "@" stands right after a name ("x@p", "[a]@p"), it names no parameter.
  bool after_name_end() const noexcept {
    if (p_ == 0) return false;
    const char before = s_[p_ - 1];
    return before == '"' || before == ']' || before == '`' || after_word_char(p_);
  }

  void system_variable() {
    std::size_t i = p_ + 2;
    for (SqlChar ch = sql_char_at(s_, i); ch.size != 0 && is_word_char(ch); ch = sql_char_at(s_, i))
      i += ch.size;
    push(Kind::SystemVariable, i, std::string(s_.substr(p_ + 2, i - p_ - 2)));
  }

  void parameter() {
    std::size_t i = p_ + 1;
    while (i < n_) {
      const auto c = static_cast<unsigned char>(s_[i]);
      if (!is_ascii_letter(c) && !is_ascii_digit(c) && c != '_') break;
      ++i;
    }
    push(Kind::Parameter, i, std::string(s_.substr(p_ + 1, i - p_ - 1)));
  }

  void number() {
    auto digit = [&](std::size_t i) { return is_ascii_digit(static_cast<unsigned char>(at(i))); };
    std::size_t i = p_;
    if (s_[i] == '0' && (at(i + 1) | 0x20) == 'x') {
      i += 2;
      while (is_hex_digit(static_cast<unsigned char>(at(i)))) ++i;
      return plain(Kind::Number, i);
    }
    while (digit(i)) ++i;
    if (at(i) == '.') {
      ++i;
      while (digit(i)) ++i;
    }
    if ((at(i) | 0x20) == 'e') {
      std::size_t j = i + 1;
      if (at(j) == '+' || at(j) == '-') ++j;
      if (digit(j)) {
        while (digit(j)) ++j;
        i = j;
      }
    }
    plain(Kind::Number, i);
  }

  // A word whose first character ends at byte `from`.
  void word(std::size_t from) {
    std::size_t i = from;
    while (i < n_) {
      const auto b = static_cast<unsigned char>(s_[i]);
      if (b < 0x80) {
        if (!is_ascii_letter(b) && !is_ascii_digit(b) && b != '_' && b != '#' && b != '$') break;
        // MySQL reads "#" as the start of a comment wherever it stands; a word that took it would
        // let the checks judge other text than the server runs («a#'» is a word and a comment).
        if (b == '#' && source_ == SourceType::MySql) break;
        ++i;
        continue;
      }
      const SqlChar ch = sql_char_at(s_, i);
      if (!is_word_char(ch)) break;
      i += ch.size;
    }
    plain(Kind::Word, i);
  }

  SourceType source_;
  std::string_view s_;
  std::size_t n_;
  std::size_t p_ = 0;      ///< byte offset of the next character
  std::size_t chars_ = 0;  ///< its character index
  std::size_t line_ = 1;
  std::size_t depth_ = 0;  ///< the "(" still open
  SqlLex lex_;
};

}  // namespace

std::string_view sql_lex_error_word(SqlLexErrorKind kind) noexcept {
  switch (kind) {
    case SqlLexErrorKind::UnterminatedString: return "unterminatedString";
    case SqlLexErrorKind::UnterminatedComment: return "unterminatedComment";
    case SqlLexErrorKind::UnterminatedIdentifier: return "unterminatedIdentifier";
    case SqlLexErrorKind::TooLarge: return "tooLarge";
  }
  return "unterminatedString";
}

SqlLex lex_sql_text(SourceType source, std::string_view text) {
  return SqlLexer(source, text).run();
}

}  // namespace qvr::connect
