/*
 * Maps a failed token check to an AuthError, and an AuthError to the ApiError sent to the caller.
 * token_error_response chains the two steps, and code and http_status supply the parts of the
 * answer.
 */
#include "credentials/auth_error.hpp"

namespace tabrix::api {

std::string_view AuthError::code() const noexcept {
  switch (kind) {
    case Kind::Missing: return "missing";
    case Kind::UnknownKey: return "unknownKey";
    case Kind::Expired: return "expired";
    case Kind::Stale: return "stale";
    case Kind::Invalid: return "invalid";
    case Kind::Cell: return "cell";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a new kind
  // needs its own case here.
  return "invalid";
}

std::uint16_t AuthError::http_status() const noexcept { return kind == Kind::Cell ? 403 : 401; }

ApiError AuthError::to_api_error() const {
  // Cell leaves through cell_error, so the answer built below is a 401 with empty details.
  if (kind == Kind::Cell) return cell_error(sentence);
  return ApiError{http_status(), code(), sentence, {}};
}

AuthError auth_error_from_token_error(const auth::TokenError& error) {
  using Token = auth::TokenError::Kind;
  // Invalid is also the fallback for a kind that the switch does not name.
  AuthError::Kind kind = AuthError::Kind::Invalid;
  switch (error.kind) {
    case Token::Missing: kind = AuthError::Kind::Missing; break;
    case Token::Malformed:
    case Token::Invalid: kind = AuthError::Kind::Invalid; break;
    case Token::UnknownKey: kind = AuthError::Kind::UnknownKey; break;
    case Token::Expired: kind = AuthError::Kind::Expired; break;
    case Token::Stale: kind = AuthError::Kind::Stale; break;
    case Token::Cell: kind = AuthError::Kind::Cell; break;
  }
  return {kind, error.to_string()};
}

ApiError token_error_response(const auth::TokenError& error) {
  return auth_error_from_token_error(error).to_api_error();
}

}  // namespace tabrix::api
