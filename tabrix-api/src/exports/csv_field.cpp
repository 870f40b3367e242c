/*
 * Writes JSON values as CSV cells. append_csv_field puts the raw text straight into the output,
 * looks at just that tail, and rewrites it in quotes when needed; csv_field is the same call on an
 * empty string.
 */
#include "exports/csv_field.hpp"

#include <optional>
#include <string_view>

#include "tabrix-core/json/write.hpp"

namespace tabrix::api {
namespace {

bool needs_csv_quotes(std::string_view text) {
  // front and back may not be called on an empty view.
  if (text.empty()) return false;
  if (text.front() == ' ' || text.back() == ' ') return true;
  return text.find_first_of(",\"\r\n") != std::string_view::npos;
}

}  // namespace

void append_csv_field(std::string& out, const core::json::Value& value) {
  if (value.is_null()) return;
  const std::size_t start = out.size();
  if (const std::optional<std::string_view> text = value.if_text()) {
    out += *text;
  } else {
    core::json::write_compact(out, value);
  }
  if (!needs_csv_quotes(std::string_view(out).substr(start))) return;
  // Copied because the tail is about to be cut off and rewritten in place: a"b becomes "a""b".
  const std::string text = out.substr(start);
  out.resize(start);
  out += '"';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string csv_field(const core::json::Value& value) {
  std::string out;
  append_csv_field(out, value);
  return out;
}

}  // namespace tabrix::api
