/*
 * Applies the rules of a token kind to claims that are already decoded, and turns a refusal into
 * text, an HTTP status and a short code. check_token_kind compares the envelope's typ, jti and
 * lifetime with the rule. build_token_validation derives settings from the same rule, and
 * check_registered_claims applies them to the raw claims and the current time. No signature is
 * checked here, and peek_token_typ in particular reads a typ that proves nothing about the token.
 */
#include "tabrix-auth/token_kinds.hpp"

#include <fmt/format.h>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-core/workspace/token_claims.hpp"

namespace tabrix::auth {
namespace {

constexpr std::size_t kPeekedTypChars = 64;

// A time claim's value as whole seconds; issuers write them as non-negative JSON integers, and
// anything else is refused rather than rounded.
std::expected<std::uint64_t, TokenError> claim_seconds(const core::json::Value& value, std::string_view name) {
  // A fraction such as 1.5, a negative number or a quoted "10" ends in the error below.
  if (const std::uint64_t* seconds = value.if_unsigned()) return *seconds;
  return std::unexpected(TokenError::invalid(fmt::format("claim {} is not a whole number of seconds", name)));
}

}  // namespace

std::string TokenError::to_string() const {
  switch (kind) {
    case Kind::Missing: return "no report session (cookie) or token";
    case Kind::Malformed: return fmt::format("malformed token: {}", detail);
    case Kind::UnknownKey: return fmt::format("token signed by unknown key '{}'", detail);
    case Kind::Invalid: return fmt::format("invalid token: {}", detail);
    case Kind::Expired: return "token expired";
    case Kind::Stale: return "token is stale; fetch a new one";
    case Kind::Cell: return detail;
  }
  // Reached only if kind holds a value outside the enumerators; the switch has no default.
  return detail;
}

// By HTTP's meaning, 401 says that valid credentials are lacking and 403 that the request is
// refused despite them.
std::uint16_t TokenError::http_status() const noexcept { return kind == Kind::Cell ? 403 : 401; }

std::string_view TokenError::code() const noexcept {
  switch (kind) {
    case Kind::Missing: return "missing";
    // Malformed and Invalid share one code, so only the text from to_string tells them apart.
    case Kind::Malformed:
    case Kind::Invalid: return "invalid";
    case Kind::UnknownKey: return "unknownKey";
    case Kind::Expired: return "expired";
    case Kind::Stale: return "stale";
    case Kind::Cell: return "cell";
  }
  return "invalid";
}

std::string fmt_token_error(const TokenError& error) { return error.to_string(); }

// Returns the first rule broken, in the order typ, jti, lifetime. The lifetime is exp minus iat
// and may equal the limit: with a max_lifetime of 3600 and an iat of 1000, an exp of 4600 passes
// and 4601 is refused.
std::expected<void, TokenError> check_token_kind(const TokenKindRule& rule, const core::Envelope& envelope) {
  // An absent typ and an empty one are treated alike from here on.
  const std::string_view typ = envelope.typ ? std::string_view(*envelope.typ) : std::string_view();
  if (!rule.typ.empty() && typ != rule.typ)
    return std::unexpected(TokenError::invalid(fmt::format("typ '{}' is not {}", typ, rule.label)));
  // A rule without a typ accepts only tokens without one. Together with the test above, this keeps
  // a token of one typ from passing as another kind.
  if (rule.typ.empty() && !typ.empty())
    return std::unexpected(TokenError::invalid(fmt::format("a '{}' token is not {}", typ, rule.label)));
  if (rule.requires_jti && (!envelope.jti || core::is_blank(*envelope.jti)))
    return std::unexpected(TokenError::invalid(fmt::format("{} needs a jti", rule.label)));
  // Both times are the issuer's: their difference is taken in 128 bits so that no pair wraps.
  if (rule.max_lifetime && static_cast<__int128>(envelope.exp) - envelope.iat > *rule.max_lifetime)
    return std::unexpected(
        TokenError::invalid(fmt::format("{} lives {} seconds at most", rule.label, *rule.max_lifetime)));
  return {};
}

TokenValidation build_token_validation(const TokenKindRule& rule) {
  TokenValidation validation;
  validation.algorithms = {"ES256"};
  validation.leeway_seconds = 5;
  validation.required_claims.assign(rule.required_claims.begin(), rule.required_claims.end());
  // Both settings are needed: the list refuses a token that has no nbf, and the flag has its value
  // compared with the clock.
  if (rule.requires_nbf) {
    validation.required_claims.emplace_back("nbf");
    validation.check_nbf = true;
  }
  validation.check_exp = true;
  return validation;
}

std::expected<void, TokenError> check_registered_claims(const core::json::Object& claims,
                                                        const TokenValidation& validation, std::int64_t now_seconds) {
  // Only presence is tested here. The value of exp or nbf is examined below, where a claim that is
  // absent and not required is skipped.
  for (const std::string& name : validation.required_claims) {
    if (claims.find(name) == nullptr)
      return std::unexpected(TokenError::invalid(fmt::format("missing required claim {}", name)));
  }
  // 128 bits: neither a claim near 2^64 nor a clock near either end of 64 bits may wrap around.
  const __int128 now = now_seconds;
  const __int128 leeway = validation.leeway_seconds;
  if (validation.check_exp) {
    if (const core::json::Value* exp = claims.find("exp")) {
      auto seconds = claim_seconds(*exp, "exp");
      if (!seconds) return std::unexpected(std::move(seconds.error()));
      // The leeway extends the token's life and its last second still counts: with an exp of 1000
      // and a leeway of 5, 1005 passes and 1006 is expired.
      if (now > static_cast<__int128>(*seconds) + leeway) return std::unexpected(TokenError::expired());
    }
  }
  if (validation.check_nbf) {
    if (const core::json::Value* nbf = claims.find("nbf")) {
      auto seconds = claim_seconds(*nbf, "nbf");
      if (!seconds) return std::unexpected(std::move(seconds.error()));
      // Here the leeway admits a token early: with an nbf of 1000 and a leeway of 5, 995 passes
      // and 994 is refused.
      if (now < static_cast<__int128>(*seconds) - leeway)
        return std::unexpected(TokenError::invalid("token is not valid yet (nbf)"));
    }
  }
  return {};
}

// Gives nullopt at the first step that fails, so the caller cannot tell a broken token from one
// without a text typ.
std::optional<std::string> peek_token_typ(std::string_view token) {
  token = core::trim_white_space(token);
  std::string_view claims_part;
  // Takes what lies between the first and second dots: "a.b.c" gives "b". With a single dot the
  // rest of the token is taken, and with none the part stays empty, which is not valid JSON and so
  // yields nullopt.
  if (const std::size_t first = token.find('.'); first != std::string_view::npos) {
    claims_part = token.substr(first + 1);
    claims_part = claims_part.substr(0, claims_part.find('.'));
  }
  while (!claims_part.empty() && claims_part.back() == '=') claims_part.remove_suffix(1);
  const std::optional<std::string> bytes = core::decode_base64url(claims_part);
  if (!bytes) return std::nullopt;
  const auto value = core::json::parse_value(*bytes);
  if (!value) return std::nullopt;
  const core::json::Object* object = value->if_object();
  if (object == nullptr) return std::nullopt;
  const core::json::Value* typ = object->find("typ");
  if (typ == nullptr) return std::nullopt;
  const std::optional<std::string_view> text = typ->if_text();
  if (!text) return std::nullopt;
  // The text comes from an unverified token, so its length is capped. The cut is made by
  // characters, not bytes, to avoid splitting a UTF-8 sequence.
  return std::string(core::utf8::first_chars(*text, kPeekedTypChars));
}

}  // namespace tabrix::auth
