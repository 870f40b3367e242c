/*
 * Reads the version a client expects; blanks are trimmed before the quotes, so blanks inside the
 * quotes stay part of the value, and a quoted star counts as a bare one.
 */
#include "routes/if_match.hpp"

namespace tabrix::api {

std::optional<std::string> if_match_value(const http::Fields& fields) {
  return if_match_value(fields.first("if-match"));
}

std::optional<std::string> if_match_value(std::optional<std::string_view> header) {
  if (!header || !http::is_visible_ascii(*header)) return std::nullopt;
  std::string_view value = http::trim_ows(*header);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  if (value.empty() || value == "*") return std::nullopt;
  return std::string(value);
}

}  // namespace tabrix::api
