/*
 * Verifies report and embed tokens through one shared sequence of checks and yields the principal
 * they stand for. Each public function supplies a profile that holds its kind's rule, the
 * validation settings built from it, and the last step that turns claims into a principal. The
 * sequence stops at the first error, so that last step sees only claims whose signature, times and
 * kind have passed.
 */
#include "credentials/token_checks.hpp"

#include "tabrix-auth/verify.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/workspace/token_claims.hpp"

namespace tabrix::api {
namespace {

using auth::TokenError;
using PrincipalResult = std::expected<core::Principal, TokenError>;

// A kind's rule, the settings its verification runs under (made once) and its finish.
struct TokenProfile {
  // Held by reference inside a static profile, so the rule must live as long as the program; both
  // profiles bind to constants of the auth library.
  const auth::TokenKindRule& rule;
  auth::TokenValidation validation;
  PrincipalResult (*finish)(core::ReportClaims claims, const TokenCheckState& state);
};

PrincipalResult check_token(const TokenCheckState& state, std::string_view token, const TokenProfile& profile) {
  auto verified = auth::verify_token_with_trust_keys(state.trust, core::trim_white_space(token), profile.validation,
                                                     auth::KeyUse::Report, state.clock);
  if (!verified) return std::unexpected(std::move(verified.error()));
  // The verified object is moved into a JSON value because the envelope and the claims are both
  // read from it, one after the other.
  const core::json::Value payload(std::move(*verified));
  auto envelope = core::read_token_claims<core::Envelope>(payload);
  if (!envelope) return std::unexpected(TokenError::invalid(std::move(envelope.error())));
  if (auto kind = auth::check_token_kind(profile.rule, *envelope); !kind)
    return std::unexpected(std::move(kind.error()));
  auto claims = core::read_token_claims<core::ReportClaims>(payload);
  if (!claims) return std::unexpected(TokenError::invalid(std::move(claims.error())));
  return profile.finish(std::move(*claims), state);
}

PrincipalResult finish_report(core::ReportClaims claims, const TokenCheckState& state) {
  // The kind check looks at the envelope alone, so a report token carrying an embed claim would
  // get past it; it is refused here, before a principal is made.
  if (claims.embed)
    return std::unexpected(TokenError::invalid("an embed claim is carried only by an embed token (typ embed)"));
  // The nullopt is the Ask scope, which a report token does not carry.
  return auth::principal_from_report_claims(std::move(claims), std::nullopt, state.trust, state.claims);
}

PrincipalResult finish_embed(core::ReportClaims claims, const TokenCheckState& state) {
  return auth::principal_from_embed_claims(std::move(claims), state.trust, state.claims);
}

}  // namespace

PrincipalResult verify_report_token(const TokenCheckState& state, std::string_view token) {
  // Built on the first call and reused after that. Initialising a local static is thread-safe, and
  // later calls only read it, so concurrent checks can share it.
  static const TokenProfile kReport{auth::kReportTokenRule, auth::build_token_validation(auth::kReportTokenRule),
                                    finish_report};
  return check_token(state, token, kReport);
}

PrincipalResult verify_embed_token(const TokenCheckState& state, std::string_view token) {
  static const TokenProfile kEmbed{auth::kEmbedTokenRule, auth::build_token_validation(auth::kEmbedTokenRule),
                                   finish_embed};
  return check_token(state, token, kEmbed);
}

}  // namespace tabrix::api
