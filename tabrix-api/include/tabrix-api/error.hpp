#pragma once
// The error value of the HTTP API: a handler returns it instead of its result, and the responder
// turns it into the status, the JSON body and the headers of the answer.

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "tabrix-core/api/error_body.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-query/script_error.hpp"

namespace tabrix::api {

struct ApiError {
  std::uint16_t status = 400;
  /// Short camel-case code; always a text fixed in the program.
  std::string_view code;
  /// The sentence for the user; may be empty.
  std::string message;
  /// Extra members for the client, in insertion order.
  std::optional<core::json::Object> details;

  /// Sets one extra member (a present name keeps its place).
  ApiError& with_detail(std::string name, core::json::Value value);

  /// The answer's body: "error" (the code), "message", then every member of `details` in order; a
  /// detail named "error" or "message" replaces that member's value in place.
  [[nodiscard]] core::ApiErrorBody error_body() const;
  /// `error_body` as a JSON object and as compact text.
  [[nodiscard]] core::json::Object body() const;
  [[nodiscard]] std::string body_text() const;

  /// The "retry-after" header's value: "1" for statuses 503 and 429, nothing otherwise.
  [[nodiscard]] std::optional<std::string_view> retry_after() const;
};

[[nodiscard]] ApiError invalid_error(std::string message);    ///< 400 "invalid"
[[nodiscard]] ApiError forbidden_error(std::string message);  ///< 403 "forbidden"
/// 403 "origin": a request from a browser origin the server does not allow, or a browser write
/// without the front end's header; the sentence is the refusing rule's.
[[nodiscard]] ApiError origin_forbidden_error(std::string message);
/// 403 "grant": a service grant presented where it is not accepted.
[[nodiscard]] ApiError grant_forbidden_error(std::string message);
/// 400 "invalidArgs": a replay dataset's arguments that do not read or do not fit its inputs.
[[nodiscard]] ApiError invalid_args_error(std::string message);
/// 403 "cell" with the detail {"code":"cell"}: the token places the workspace in another cell.
[[nodiscard]] ApiError cell_error(std::string message);
/// 403 "delegation" with the detail {"code":"delegation"}: a request under an Ask credential asks
/// for what its delegation does not allow, or lacks what it requires. The sentence is the refusing
/// check's, taken over unchanged (it may be empty).
[[nodiscard]] ApiError delegation_forbidden_error(std::string message);
/// 403 "writeback" with the detail {"code":"writeback"}: a write-back credential, or a route that
/// only one takes, refused. The sentence is taken over unchanged, fixed or formatted alike.
[[nodiscard]] ApiError writeback_forbidden_error(std::string message);

/// 503 "timeout" for script errors 50004 and 50008, 410 "unavailable" for 50005, 400 "invalid"
/// for any other number; the message is the script error's, and the detail "code" its number.
[[nodiscard]] ApiError api_error_from_script_error(query::ScriptError error);

[[nodiscard]] std::expected<std::string, ApiError> require_query_text(std::optional<std::string> text);
[[nodiscard]] std::expected<std::string, ApiError> require_name(std::optional<std::string> name);

/// The rows of a selection copy; "a selection copy needs its rows" when absent.
template <typename Rows>
std::expected<Rows, ApiError> require_selection_rows(std::optional<Rows> rows) {
  if (rows) return std::move(*rows);
  return std::unexpected(invalid_error("a selection copy needs its rows"));
}

/// The text unchanged when it holds a character other than White_Space; otherwise nothing.
[[nodiscard]] std::optional<std::string> non_blank_text(std::optional<std::string> text);

/// An error with a text form: a `to_string()` member or a text itself.
template <typename E>
concept TextError = requires(const E& e) {
  { e.to_string() } -> std::convertible_to<std::string>;
} || std::convertible_to<const E&, std::string_view>;

/// "tableFilter: " + the failure's text as script error 50006, answered as that script error is.
[[nodiscard]] ApiError table_filter_failure(std::string_view failure_text);

/// A table filter's read or check outcome as the API answers it: success passes through, a failure
/// becomes 400 "invalid" with "tableFilter: <text>" and the detail "code": 50006.
template <typename T, TextError E>
std::expected<T, ApiError> table_filter_error(std::expected<T, E> outcome) {
  if (outcome) {
    if constexpr (std::is_void_v<T>)
      return {};
    else
      return std::move(*outcome);
  }
  if constexpr (requires { outcome.error().to_string(); })
    return std::unexpected(table_filter_failure(outcome.error().to_string()));
  else
    return std::unexpected(table_filter_failure(std::string_view(outcome.error())));
}

}  // namespace tabrix::api
