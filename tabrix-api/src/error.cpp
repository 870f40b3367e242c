/*
 * Builds API errors and turns them into JSON bodies. The factories fix a status and a code around
 * the caller's message, with_detail adds named extras, and error_body merges the three into the
 * one shape that both body and body_text write. Errors from scripts are mapped to a status here
 * too, and the small text checks return these errors or drop blank input.
 */
#include "tabrix-api/error.hpp"

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::api {

using core::json::Object;
using core::json::Value;

// Creates the details on first use, so an error that never gets one keeps them absent and
// error_body can return early. The returned reference is to this error, for chaining.
ApiError& ApiError::with_detail(std::string name, Value value) {
  if (!details) details.emplace();
  details->insert(std::move(name), std::move(value));
  return *this;
}

core::ApiErrorBody ApiError::error_body() const {
  // Starts from the error's own code and message; a text detail named "error" or "message"
  // replaces them below. For code "invalid" with a detail error="x", the body's error is "x".
  core::ApiErrorBody out{std::string(code), message, std::nullopt, {}};
  if (!details) return out;
  for (const auto& [name, value] : *details) {
    const bool fixed = name == "error" || name == "message";
    const std::optional<std::string_view> text = value.if_text();
    // One such detail is enough to discard what was gathered in out so far, so the untyped body is
    // built again from the full details.
    if (fixed && !text) {
      // A code or sentence that is no text has no member of its own: the whole body is then
      // written as other members, each in the place it has.
      core::ApiErrorBody untyped;
      untyped.rest.insert("error", std::string(code));
      untyped.rest.insert("message", message);
      for (const auto& [detail_name, detail_value] : *details) untyped.rest.insert(detail_name, detail_value);
      return untyped;
    }
    if (!fixed) {
      out.rest.insert(name, value);  // a "detail" too, so that it keeps its place among them
    } else if (name == "error") {
      out.error.emplace(*text);
    } else {
      out.message.emplace(*text);
    }
  }
  return out;
}

Object ApiError::body() const {
  Value written = core::json::write_json_value(error_body());
  // The dereference relies on an ApiErrorBody being written as a JSON object; any other kind of
  // value would leave no object to move from.
  return std::move(*written.if_object());
}

std::string ApiError::body_text() const { return core::json::write_json_text(error_body()); }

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
  // with_detail returns a reference to the temporary, and the by-value return copies from it
  // before the temporary ends.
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

// Timeouts and cancellations share one 503, which also makes retry_after give a wait; a source
// that is gone is 410 and every other number a 400.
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
  // The number is still readable here because only the message was moved out of the error. It is
  // added for every case, so clients can tell apart numbers that share a status.
  out.with_detail("code", error.number);
  return out;
}

std::expected<std::string, ApiError> require_query_text(std::optional<std::string> text) {
  // Only an absent text is refused; an empty one passes.
  if (text) return std::move(*text);
  return std::unexpected(invalid_error("the query text is required"));
}

std::expected<std::string, ApiError> require_name(std::optional<std::string> name) {
  if (name) return std::move(*name);
  return std::unexpected(invalid_error("a name is required"));
}

std::optional<std::string> non_blank_text(std::optional<std::string> text) {
  if (!text || core::is_blank(*text)) return std::nullopt;
  // The text is returned as given, with its surrounding spaces.
  return text;
}

ApiError table_filter_failure(std::string_view failure_text) {
  std::string message = "tableFilter: ";
  message += failure_text;
  // Goes through the script error mapping so that the body carries a numeric code detail as well
  // as the prefixed message.
  return api_error_from_script_error(
      query::ScriptError::make(std::move(message), query::kScriptBadRequest));
}

}  // namespace tabrix::api
