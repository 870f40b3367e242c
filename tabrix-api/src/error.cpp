#include "tabrix-api/error.hpp"

#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::api {

using core::json::Object;
using core::json::Value;

ApiError& ApiError::with_detail(std::string name, Value value) {
  if (!details) details.emplace();
  details->insert(std::move(name), std::move(value));
  return *this;
}

Object ApiError::body() const {
  Object out;
  out.reserve(2 + (details ? details->size() : 0));
  out.push_back_unchecked("error", std::string(code));
  out.push_back_unchecked("message", message);
  if (details)
    for (const auto& [name, value] : *details) out.insert(name, value);
  return out;
}

std::string ApiError::body_text() const { return core::json::to_compact(body()); }

std::optional<std::string_view> ApiError::retry_after() const {
  if (status == 503 || status == 429) return "1";
  return std::nullopt;
}

ApiError invalid_error(std::string message) { return {400, "invalid", std::move(message), {}}; }

ApiError forbidden_error(std::string message) { return {403, "forbidden", std::move(message), {}}; }

ApiError origin_forbidden_error(std::string message) { return {403, "origin", std::move(message), {}}; }

ApiError grant_forbidden_error(std::string message) { return {403, "grant", std::move(message), {}}; }

ApiError invalid_args_error(std::string message) { return {400, "invalidArgs", std::move(message), {}}; }

namespace {
// The 403s whose client reads the code from the details too.
ApiError coded_forbidden_error(std::string_view code, std::string message) {
  return ApiError{403, code, std::move(message), {}}.with_detail("code", std::string(code));
}
}  // namespace

ApiError cell_error(std::string message) { return coded_forbidden_error("cell", std::move(message)); }

ApiError delegation_forbidden_error(std::string message) {
  return coded_forbidden_error("delegation", std::move(message));
}

ApiError writeback_forbidden_error(std::string message) {
  return coded_forbidden_error("writeback", std::move(message));
}

ApiError api_error_from_script_error(query::ScriptError error) {
  ApiError out;
  switch (error.number) {
    case query::kScriptTimedOut:
    case query::kScriptCancelled:
      out = {503, "timeout", std::move(error.message), {}};
      break;
    case query::kScriptSourceGone:
      out = {410, "unavailable", std::move(error.message), {}};
      break;
    default:
      out = invalid_error(std::move(error.message));
      break;
  }
  out.with_detail("code", error.number);
  return out;
}

std::expected<std::string, ApiError> require_query_text(std::optional<std::string> text) {
  if (text) return std::move(*text);
  return std::unexpected(invalid_error("the query text is required"));
}

std::expected<std::string, ApiError> require_name(std::optional<std::string> name) {
  if (name) return std::move(*name);
  return std::unexpected(invalid_error("a name is required"));
}

std::optional<std::string> non_blank_text(std::optional<std::string> text) {
  if (!text || core::is_blank(*text)) return std::nullopt;
  return text;
}

ApiError table_filter_failure(std::string_view failure_text) {
  std::string message = "tableFilter: ";
  message += failure_text;
  return api_error_from_script_error(
      query::ScriptError::make(std::move(message), query::kScriptBadRequest));
}

}  // namespace tabrix::api
