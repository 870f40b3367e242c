#pragma once
// The kinds of signed token the Report API takes from outside (report tokens, embed tokens and
// support-copy grants), the rule each kind follows, the validation settings a verification runs
// under, and `TokenError`, the failure of every token check with the text and HTTP answer it
// stands for.
//
// Everything here is constant or computed per call: safe to use from any thread at once.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tabrix::core {
struct Envelope;
namespace json {
class Object;
}
}  // namespace tabrix::core

namespace tabrix::auth {

/// The failure of a token check. Its text (`to_string`, `fmt_token_error`) is what the API sends
/// as the error's message, so a detail must never carry key material or a secret.
struct TokenError {
  /// In this order; each maps to one HTTP answer (`http_status`, `code`).
  enum class Kind : std::uint8_t {
    Missing,     ///< no bearer token and no report session cookie
    Malformed,   ///< the token cannot be taken apart or decoded, or a claim id is not a number
    UnknownKey,  ///< no installed trust key has the token's key id
    Invalid,     ///< the signature, the claims or the kind's rule refuse the token
    Expired,     ///< "exp" lies more than the leeway in the past
    Stale,       ///< issued before a revocation of its user or client
    Cell,        ///< the token's workspace lives in another cell than the one served here
  };

  Kind kind = Kind::Invalid;
  /// The description (Malformed, Invalid, Cell) or the key id (UnknownKey); empty for the others.
  std::string detail;

  [[nodiscard]] static TokenError missing() { return {Kind::Missing, {}}; }
  [[nodiscard]] static TokenError malformed(std::string description) { return {Kind::Malformed, std::move(description)}; }
  [[nodiscard]] static TokenError unknown_key(std::string kid) { return {Kind::UnknownKey, std::move(kid)}; }
  [[nodiscard]] static TokenError invalid(std::string description) { return {Kind::Invalid, std::move(description)}; }
  [[nodiscard]] static TokenError expired() { return {Kind::Expired, {}}; }
  [[nodiscard]] static TokenError stale() { return {Kind::Stale, {}}; }
  [[nodiscard]] static TokenError cell(std::string text) { return {Kind::Cell, std::move(text)}; }

  /// "no report session (cookie) or token", "malformed token: {}", "token signed by unknown key
  /// '{}'", "invalid token: {}", "token expired", "token is stale; fetch a new one", or a Cell's
  /// text alone.
  [[nodiscard]] std::string to_string() const;
  /// 403 for Cell, 401 for every other kind.
  [[nodiscard]] std::uint16_t http_status() const noexcept;
  /// The API error's code: "missing"; "invalid" (Malformed and Invalid alike); "unknownKey";
  /// "expired"; "stale"; "cell".
  [[nodiscard]] std::string_view code() const noexcept;

  friend bool operator==(const TokenError&, const TokenError&) = default;
};

/// The text of `error`, as `TokenError::to_string`.
[[nodiscard]] std::string fmt_token_error(const TokenError& error);

/// The constant rule of one token kind.
struct TokenKindRule {
  /// The largest exp − iat, in seconds, that the kind's verifier accepts; none: no limit.
  std::optional<std::uint64_t> max_lifetime;
  /// The kind's name in messages ("an embed token").
  std::string_view label;
  /// The value the token's "typ" claim must have; empty: no typ, or an empty one.
  std::string_view typ;
  /// Registered claims that must be present.
  std::span<const std::string_view> required_claims;
  /// The token must carry a "jti" that is not blank (the kind's verifier checks it).
  bool requires_jti = false;
  /// "nbf" must be present and is checked.
  bool requires_nbf = false;
};

inline constexpr std::array<std::string_view, 3> kExpIatSub{"exp", "iat", "sub"};

/// Embed tokens: typ "embed", a jti, at most 900 seconds between iat and exp.
inline constexpr TokenKindRule kEmbedTokenRule{900, "an embed token", "embed", kExpIatSub, true, false};
/// Report tokens: no typ.
inline constexpr TokenKindRule kReportTokenRule{std::nullopt, "a report token", "", kExpIatSub, false, false};
/// Support-copy grants: typ "support-copy" and a jti.
inline constexpr TokenKindRule kSupportCopyGrantRule{std::nullopt, "a support copy grant", "support-copy", kExpIatSub,
                                                     true, false};

/// How a verification checks a token's algorithm and registered claims. The audience, issuer and
/// subject are never checked here: the kinds' verifiers read those claims themselves.
struct TokenValidation {
  /// The header "alg" values taken.
  std::vector<std::string> algorithms{"ES256"};
  /// Seconds of clock difference forgiven on "exp" and "nbf".
  std::int64_t leeway_seconds = 5;
  /// Claims that must be present (any JSON value).
  std::vector<std::string> required_claims;
  /// Refuse as expired when now > exp + leeway.
  bool check_exp = true;
  /// Refuse while now < nbf − leeway.
  bool check_nbf = false;

  friend bool operator==(const TokenValidation&, const TokenValidation&) = default;
};

/// The settings for a token of `rule`'s kind: ES256 only, 5 seconds of leeway, the rule's required
/// claims (and "nbf", checked, when the rule requires it), exp checked.
[[nodiscard]] TokenValidation build_token_validation(const TokenKindRule& rule);

/// The registered-claim checks of `validation` on a token's verified claims at `now_seconds` (whole
/// seconds since the Unix epoch), in this order: every required claim present, then "exp", then
/// "nbf" (each only when present and switched on; each must then be a whole number of seconds, not
/// negative). A passed exp gives Expired; every other failure Invalid.
[[nodiscard]] std::expected<void, TokenError> check_registered_claims(const core::json::Object& claims,
                                                                      const TokenValidation& validation,
                                                                      std::int64_t now_seconds);

/// The rule's own checks on the envelope of a token of its kind that has verified, in this order,
/// each failure Invalid:
/// 1. the kind: a rule with a typ wants exactly that typ ("typ '<typ, empty when absent>' is not
///    <label>"); a rule without one wants none or an empty one ("a '<typ>' token is not <label>");
/// 2. the token id, when the rule requires one: a jti that is not blank ("<label> needs a jti");
/// 3. the lifetime, when the rule limits it: exp − iat, taken without overflow, at most the limit
///    ("<label> lives <limit> seconds at most"). The current time plays no part here.
[[nodiscard]] std::expected<void, TokenError> check_token_kind(const TokenKindRule& rule,
                                                               const core::Envelope& envelope);

/// The token's "typ" claim, read without any check, so that a caller can choose the kind's
/// verifier (which checks the typ again): the claims part of the trimmed token, trailing "="
/// dropped, decoded as base64url and read as one JSON object. None when any of that fails or when
/// "typ" is absent or not a text; a typ is cut to its first 64 characters.
[[nodiscard]] std::optional<std::string> peek_token_typ(std::string_view token);

}  // namespace tabrix::auth
