#pragma once
// The authentication error value: why a credential was refused, as one kind and the sentence the
// caller is shown. It is answered as an `ApiError`: status 401 with the kind's name as the code
// ("missing", "unknownKey", "expired", "stale", "invalid"), except a credential for a workspace of
// another cell, which is 403 "cell" with the detail {"code":"cell"}.
//
// A token check's `TokenError` becomes the AuthError of its kind (Malformed and Invalid both
// "invalid") whose sentence is the token error's text.

#include <cstdint>
#include <string>
#include <string_view>

#include "tabrix-api/error.hpp"
#include "tabrix-auth/token_kinds.hpp"

namespace tabrix::api {

struct AuthError {
  enum class Kind : std::uint8_t { Missing, UnknownKey, Expired, Stale, Invalid, Cell };

  Kind kind = Kind::Invalid;
  /// The sentence for the caller.
  std::string sentence;

  [[nodiscard]] static AuthError invalid(std::string sentence) { return {Kind::Invalid, std::move(sentence)}; }

  /// The answer's code: the kind's name ("missing", "unknownKey", "expired", "stale", "invalid",
  /// "cell").
  [[nodiscard]] std::string_view code() const noexcept;
  /// 403 for Cell, 401 for every other kind.
  [[nodiscard]] std::uint16_t http_status() const noexcept;
  /// The API error that answers it, with the sentence as its message.
  [[nodiscard]] ApiError to_api_error() const;

  friend bool operator==(const AuthError&, const AuthError&) = default;
};

/// The refusal a token check's `error` stands for.
[[nodiscard]] AuthError auth_error_from_token_error(const auth::TokenError& error);

/// The API's answer to a failed token check: that refusal as an `ApiError`. Missing is 401
/// "missing" "no report session (cookie) or token"; Malformed and Invalid 401 "invalid" with
/// "malformed token: <text>" or "invalid token: <text>"; UnknownKey, Expired and Stale 401 with
/// their codes and texts; Cell 403 "cell" with its text and {"code":"cell"}. The 401s carry no
/// details.
[[nodiscard]] ApiError token_error_response(const auth::TokenError& error);

}  // namespace tabrix::api
