#include "qvr-connect/query/placeholders.hpp"

#include <fmt/format.h>

#include <array>
#include <unordered_map>

#include "qvr-connect/values/type_words.hpp"

namespace qvr::connect {

namespace core = tabrix::core;

namespace {

// By `SourceValue`'s alternatives, whose order is that of the column kinds before Unsupported.
constexpr std::array<std::string_view, std::variant_size_v<SourceValue>> kPostgresTypes{
    "text", "int8", "numeric", "float8", "boolean", "date", "timestamp", "timestamptz", "time", "uuid"};

std::string_view postgres_kind_name(core::ColumnKind kind) {
  const auto index = static_cast<std::size_t>(kind);
  return index < kPostgresTypes.size() ? kPostgresTypes[index] : std::string_view("text");
}

bool is_placeholder_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char placeholder_closing_quote(char c) {
  switch (c) {
    case '\'':
    case '"':
    case '`': return c;
    case '[': return ']';
    default: return '\0';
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

std::string substitute_named_markers(std::string_view text, char marker,
                                     const std::function<bool(std::string_view name, std::string& out)>& substitute) {
  std::string out;
  out.reserve(text.size());
  // Every character the scan tests is ASCII, and no byte of a multi-byte UTF-8 character is, so
  // going byte by byte reads the text as its characters would.
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (const char close = placeholder_closing_quote(c); close != '\0') {
      std::size_t end = i + 1;
      while (end < text.size()) {
        if (text[end] != close) {
          ++end;
        } else if (end + 1 < text.size() && text[end + 1] == close) {
          end += 2;
        } else {
          ++end;
          break;
        }
      }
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

RewrittenStatement rewrite_named_parameters(std::string_view text, char marker, std::span<const SqlParam> params,
                                            PlaceholderStyle style) {
  std::unordered_map<std::string_view, const ParamValue*> by_name;
  by_name.reserve(params.size());
  for (const SqlParam& param : params) by_name.insert_or_assign(std::string_view(param.name), &param.value);

  RewrittenStatement out;
  out.text = substitute_named_markers(text, marker, [&](std::string_view name, std::string& into) {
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
