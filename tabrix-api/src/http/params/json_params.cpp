/*
 * Turns the JSON carried by two query parameters into values, and a failed read into the route's
 * own refusal. A bad records filter keeps the JSON reader's message, while bad replay arguments
 * get one fixed message whichever step failed.
 */
#include "http/params/json_params.hpp"

#include <string>

#include "tabrix-api/http/params/form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/base64url.hpp"

namespace tabrix::api {

std::expected<core::ValueRule, ApiError> read_records_filter(std::string_view text) {
  auto filter = core::json::read_json_text<core::ValueRule>(text);
  if (!filter) return std::unexpected(invalid_error("filter: " + filter.error().to_string()));
  return std::move(*filter);
}

std::expected<std::optional<core::ValueRule>, ApiError> read_target_records_filter(std::string_view target) {
  const std::optional<std::string> bytes = query_value_bytes(target_query(target), "filter");
  if (!bytes) return std::nullopt;
  return read_records_filter(*bytes);
}

// "e30=" loses its "=" and decodes to "{}", an empty object. A text of "=" alone becomes empty,
// which is no JSON object and ends in the refusal below.
std::expected<core::json::Object, ApiError> decode_replay_args(std::string_view args) {
  while (!args.empty() && args.back() == '=') args.remove_suffix(1);
  if (auto bytes = core::decode_base64url(args)) {
    if (auto object = core::json::read_json_text<core::json::Object>(*bytes)) return std::move(*object);
  }
  return std::unexpected(invalid_args_error("args is base64url (no padding) of a JSON object"));
}

}  // namespace tabrix::api
