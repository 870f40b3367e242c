#include "tabrix-api/exports/csv_field.hpp"

#include <optional>
#include <string_view>

#include "tabrix-core/json/write.hpp"

namespace tabrix::api {
namespace {

bool needs_csv_quotes(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == ' ' || text.back() == ' ') return true;
  return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

}  // namespace

std::string csv_field(const core::json::Value& value) {
  if (value.is_null()) return {};
  const std::optional<std::string_view> text_view = value.if_text();
  std::string text = text_view ? std::string(*text_view) : core::json::to_compact(value);
  if (!needs_csv_quotes(text)) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted.push_back('"');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

}  // namespace tabrix::api
