#include "drivers/postgres/postgres_copy_text.hpp"

#include <algorithm>
#include <cstddef>

#include "qvr-connect/text/sql_lexer.hpp"
#include "tabrix-core/text/byte_encoding.hpp"

namespace qvr::connect {

namespace {

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The escaped cell that starts at `at` (its first backslash at `slash`), up to the tab or the end
// that closes it, written to `out`; where the cell ends.
std::size_t unescape_cell(std::string_view line, std::size_t at, std::size_t slash, std::string& out) {
  out.assign(line.data() + at, slash - at);
  std::size_t i = slash;
  while (i < line.size() && line[i] != '\t') {
    const char c = line[i++];
    if (c != '\\' || i == line.size()) {
      out.push_back(c);
      continue;
    }
    const char e = line[i++];
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        int value = 0;
        int digits = 0;
        for (int d; digits < 2 && i < line.size() && (d = tabrix::core::hex_digit_value(line[i])) >= 0; ++digits, ++i) value = value * 16 + d;
        if (digits == 0) {
          out.push_back('x');
        } else {
          out.push_back(static_cast<char>(value));
        }
        break;
      }
      default:
        if (is_octal(e)) {
          int value = e - '0';
          for (int digits = 1; digits < 3 && i < line.size() && is_octal(line[i]); ++digits, ++i) {
            value = value * 8 + (line[i] - '0');
          }
          out.push_back(static_cast<char>(value));
        } else {
          out.push_back(e);
        }
    }
  }
  return i;
}

// Only a whole number goes into the statement's text: no byte of it can end a string, a quoted
// name, a dollar quote or a comment, whatever the server takes the text around it to be. Any other
// value stays bound, on the row-by-row path.
bool is_written_value(const std::optional<std::string>& value) {
  if (!value) return true;
  const std::string_view digits = std::string_view(*value).substr(!value->empty() && value->front() == '-' ? 1 : 0);
  return !digits.empty() && digits.size() <= 20 &&
         std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `value` (a whole number, or none) as a literal of type text, in parentheses so that it binds as
// tightly as the placeholder it stands for.
void append_text_literal(std::string& out, const std::optional<std::string>& value) {
  if (!value) {
    out += "(NULL::text)";
    return;
  }
  out += "('";
  out += *value;
  out += "'::text)";
}

// A token outside strings, names and comments that the server may read otherwise than the lexer
// does: the server takes every byte from 0x80 as a letter of names and dollar-quote tags, and a "$"
// that starts no placeholder may open a dollar quote the lexer does not know.
bool is_unsure_code_token(const SqlToken& token) {
  if (token.kind == SqlTokenKind::StringLiteral || token.kind == SqlTokenKind::QuotedName) return false;
  if (token.kind != SqlTokenKind::Word && token.text.find('$') != std::string::npos) return true;
  return std::any_of(token.text.begin(), token.text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

// The number of a placeholder "$n" made of `sign` and `number`, the token right after it; none
// for anything else.
std::optional<std::size_t> placeholder_number(const SqlToken& sign, const SqlToken* number) {
  if (sign.text != "$" || number == nullptr || number->kind != SqlTokenKind::Number || number->start != sign.end) {
    return std::nullopt;
  }
  std::size_t n = 0;
  for (const char c : number->text) {
    if (c < '0' || c > '9' || n > 100000) return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n;
}

}  // namespace

std::optional<std::string> postgres_copy_query(std::string_view sql, std::span<const std::optional<std::string>> params) {
  const SqlLex lex = lex_sql_text(tabrix::core::SourceType::PostgreSql, sql);
  if (lex.error) return std::nullopt;
  std::string out = "COPY (";
  out.reserve(sql.size() + 32);
  bool first = true;
  std::size_t at = 0;  // bytes of `sql` written to `out`
  for (std::size_t t = 0; t < lex.tokens.size(); ++t) {
    const SqlToken& token = lex.tokens[t];
    // The white space before the token goes over as it is.
    std::size_t begin = at;
    while (begin < sql.size() && sql.substr(begin, token.text.size()) != token.text) ++begin;
    out.append(sql.substr(at, begin - at));
    at = begin + token.text.size();
    if (is_comment_token(token.kind)) {
      out += token.text;
      continue;
    }
    if (first) {
      if (token.kind != SqlTokenKind::Word || token.text.size() != 6) return std::nullopt;
      for (std::size_t i = 0; i < 6; ++i) {
        if ((token.text[i] | 0x20) != "select"[i]) return std::nullopt;
      }
      first = false;
    } else if (token.kind == SqlTokenKind::Punctuation && token.text == ";") {
      return std::nullopt;
    }
    const SqlToken* next = t + 1 < lex.tokens.size() ? &lex.tokens[t + 1] : nullptr;
    if (const std::optional<std::size_t> n = placeholder_number(token, next)) {
      if (*n == 0 || *n > params.size() || !is_written_value(params[*n - 1])) return std::nullopt;
      append_text_literal(out, params[*n - 1]);
      ++t;
      at += next->text.size();
      continue;
    }
    if (is_unsure_code_token(token)) return std::nullopt;
    out += token.text;
  }
  if (first) return std::nullopt;
  out.append(sql.substr(std::min(at, sql.size())));
  if (!lex.tokens.empty() && lex.tokens.back().kind == SqlTokenKind::LineComment) out += '\n';
  out += ") TO STDOUT";
  return out;
}

bool parse_postgres_copy_row(std::string_view line, const std::vector<bool>& text_column, TextRow& row) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  row.resize(text_column.size());
  std::size_t at = 0;
  for (std::size_t c = 0; c < text_column.size(); ++c) {
    if (c > 0) {
      if (at >= line.size() || line[at] != '\t') return false;
      ++at;
    }
    std::size_t end = at;
    while (end < line.size() && line[end] != '\t' && line[end] != '\\') ++end;
    std::optional<std::string>& cell = row[c];
    if (end < line.size() && line[end] == '\\') {
      if (end == at && line.substr(at, 2) == "\\N" && (at + 2 == line.size() || line[at + 2] == '\t')) {
        cell.reset();
        at += 2;
        continue;
      }
      std::string text;
      if (cell) text = std::move(*cell);
      end = unescape_cell(line, at, end, text);
      if (text_column[c]) {
        cell = std::move(text);
      } else {
        cell.reset();
      }
    } else if (!text_column[c]) {
      cell.reset();
    } else if (cell) {
      cell->assign(line.data() + at, end - at);
    } else {
      cell.emplace(line.data() + at, end - at);
    }
    at = end;
  }
  return at == line.size();
}

}  // namespace qvr::connect
