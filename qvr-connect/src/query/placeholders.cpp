#include "query/placeholders.hpp"

#include <fmt/format.h>

#include <array>
#include <unordered_map>

#include "values/type_words.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
using core::SourceType;

namespace {

// By `SourceValue`'s alternatives, whose order is that of the column kinds before Unsupported.
constexpr std::array<std::string_view, std::variant_size_v<SourceValue>> kPostgresTypes{
    "text", "int8", "numeric", "float8", "boolean", "date", "timestamp", "timestamptz", "time", "uuid"};

std::string_view postgres_kind_name(connect::ColumnKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kPostgresTypes.size() ? kPostgresTypes[index] : std::string_view("text");
}

bool is_placeholder_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A byte that may stand inside a word before a string prefix or a dollar quote: any byte of a
// multi-byte character counts, so "été$x$" is read as one word as the server reads it.
bool is_word_byte(char c) {
  return is_placeholder_name_char(c) || c == '#' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Just past a run closed by `close` whose content starts at `from`: a doubled closer keeps it open,
// and where `backslash` escapes, a backslash takes the byte after it. The end when never closed.
std::size_t closed_run_end(std::string_view text, std::size_t from, char close, bool backslash) {
  std::size_t i = from;
  while (i < text.size()) {
    const char c = text[i];
    if (backslash && c == '\\') {
      i += 2;
    } else if (c != close) {
      ++i;
    } else if (i + 1 < text.size() && text[i + 1] == close) {
      i += 2;
    } else {
      return i + 1;
    }
  }
  return text.size();
}

std::size_t block_comment_end(SourceType source, std::string_view text, std::size_t from) {
  const bool nests = source == SourceType::SqlServer || source == SourceType::PostgreSql;
  std::uint64_t depth = 1;
  std::size_t i = from;
  while (i + 1 < text.size()) {
    if (text[i] == '*' && text[i + 1] == '/') {
      i += 2;
      if (--depth == 0) return i;
    } else if (text[i] == '/' && text[i + 1] == '*') {
      if (nests) ++depth;
      i += 2;
    } else {
      ++i;
    }
  }
  return text.size();
}

// PostgreSQL's $tag$ … $tag$ opened at `at`; `at` itself when the "$" there opens none.
std::size_t dollar_quote_end(std::string_view text, std::size_t at) {
  if (at > 0 && is_word_byte(text[at - 1])) return at;
  std::size_t i = at + 1;
  while (i < text.size() && text[i] != '$') {
    if (!is_placeholder_name_char(text[i]) && static_cast<unsigned char>(text[i]) < 0x80) return at;
    ++i;
  }
  if (i >= text.size() || (i > at + 1 && text[at + 1] >= '0' && text[at + 1] <= '9')) return at;
  const std::string_view delimiter = text.substr(at, i + 1 - at);
  const std::size_t close = text.find(delimiter, i + 1);
  return close == std::string_view::npos ? text.size() : close + delimiter.size();
}

// Oracle's q'[…]' opened by the quote at `quote`: it ends at the closer followed by a quote.
std::size_t alternative_quote_end(std::string_view text, std::size_t quote) {
  if (quote + 1 >= text.size()) return text.size();
  char close = text[quote + 1];
  switch (close) {
    case '(': close = ')'; break;
    case '<': close = '>'; break;
    case '[': close = ']'; break;
    case '{': close = '}'; break;
    default: break;
  }
  for (std::size_t i = quote + 2; i + 1 < text.size(); ++i) {
    if (text[i] == close && text[i + 1] == '\'') return i + 2;
  }
  return text.size();
}

// Just past the comment or quoted run that begins at `at` under the rules of `source`, or `at`
// when none begins there. Not a parameter is bound inside one: the server would read the
// placeholder as text, and an apostrophe in a comment would otherwise shield the code after it.
std::size_t shielded_run_end(SourceType source, std::string_view text, std::size_t at) {
  const char c = text[at];
  const char next = at + 1 < text.size() ? text[at + 1] : '\0';
  const bool mysql = source == SourceType::MySql;
  const auto line_end = [&](std::size_t from) {
    const std::size_t lf = text.find('\n', from);
    return lf == std::string_view::npos ? text.size() : lf;
  };
  switch (c) {
    case '-': {
      if (next != '-') return at;
      // MySQL reads "--" as a comment only before white space, a control character or the end.
      const auto after = static_cast<unsigned char>(at + 2 < text.size() ? text[at + 2] : ' ');
      if (mysql && after > ' ' && after != 127) return at;
      return line_end(at + 2);
    }
    case '#': return mysql ? line_end(at + 1) : at;
    case '/': return next == '*' ? block_comment_end(source, text, at + 2) : at;
    case '\'': {
      bool backslash = mysql;
      if (at > 0 && (text[at - 1] | 0x20) == 'e' && source == SourceType::PostgreSql)
        backslash = at < 2 || !is_word_byte(text[at - 2]);
      if (source == SourceType::Oracle && at > 0 && (text[at - 1] | 0x20) == 'q' &&
          (at < 2 || !is_word_byte(text[at - 2]) || ((text[at - 2] | 0x20) == 'n' && (at < 3 || !is_word_byte(text[at - 3])))))
        return alternative_quote_end(text, at);
      return closed_run_end(text, at + 1, '\'', backslash);
    }
    case '"': return closed_run_end(text, at + 1, '"', mysql);
    case '`': return closed_run_end(text, at + 1, '`', false);
    case '[':
      return source == SourceType::SqlServer || source == SourceType::Odbc ? closed_run_end(text, at + 1, ']', false)
                                                                            : at;
    case '$': return source == SourceType::PostgreSql ? dollar_quote_end(text, at) : at;
    default: return at;
  }
}

}  // namespace

std::string postgres_type_name(const ParamValue& value) {
  if (const auto* single = std::get_if<SourceValue>(&value)) return std::string(kPostgresTypes[single->index()]);
  if (const auto* null = std::get_if<TypedNull>(&value)) return std::string(postgres_kind_name(null->kind));
  if (std::holds_alternative<DecimalText>(value)) return "numeric";
  return fmt::format("{}[]", postgres_kind_name(std::get<ValueList>(value).kind));
}

std::optional<std::string> postgres_array_text(const ParamValue& value) {
  if (const auto* single = std::get_if<SourceValue>(&value)) return value_type_and_text(*single).text;
  if (const auto* wide = std::get_if<DecimalText>(&value)) return wide->text;
  const auto* list = std::get_if<ValueList>(&value);
  if (list == nullptr) return std::nullopt;
  std::string out = "{";
  for (std::size_t i = 0; i < list->values.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('"');
    for (const char c : value_type_and_text(list->values[i]).text) {
      if (c == '\\' || c == '"') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

std::string substitute_named_markers(SourceType source, std::string_view text, char marker,
                                     const std::function<bool(std::string_view name, std::string& out)>& substitute) {
  std::string out;
  out.reserve(text.size());
  // Every character the scan tests is ASCII, and no byte of a multi-byte UTF-8 character is, so
  // going byte by byte reads the text as its characters would.
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (const std::size_t end = shielded_run_end(source, text, i); end != i) {
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == marker) {
      std::size_t end = i + 1;
      while (end < text.size() && is_placeholder_name_char(text[end])) ++end;
      if (substitute(text.substr(i + 1, end - i - 1), out)) {
        i = end;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

RewrittenStatement rewrite_named_parameters(SourceType source, std::string_view text, char marker,
                                            std::span<const SqlParam> params, PlaceholderStyle style) {
  std::unordered_map<std::string_view, const ParamValue*> by_name;
  by_name.reserve(params.size());
  for (const SqlParam& param : params) by_name.insert_or_assign(std::string_view(param.name), &param.value);

  RewrittenStatement out;
  out.text = substitute_named_markers(source, text, marker, [&](std::string_view name, std::string& into) {
    const auto found = by_name.find(name);
    if (found == by_name.end()) return false;
    const std::size_t n = out.values.size() + 1;
    switch (style) {
      case PlaceholderStyle::SqlServer: fmt::format_to(std::back_inserter(into), "@P{}", n); break;
      case PlaceholderStyle::PostgreSql:
        fmt::format_to(std::back_inserter(into), "${}::text::{}", n, postgres_type_name(*found->second));
        break;
      case PlaceholderStyle::Question: into.push_back('?'); break;
    }
    out.values.push_back(*found->second);
    return true;
  });
  return out;
}

}  // namespace qvr::connect
