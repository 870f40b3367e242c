#pragma once
// Verifying the signed tokens that stand for a person or an embedded report: report tokens (sent
// as a bearer token or kept in the report-session cookie) and embed tokens (typ "embed"). Both are
// one check run with the kind's rule (tabrix-auth's `TokenKindRule`), in this order, the first
// failure returned:
// 1. the token text is trimmed of white space at both ends;
// 2. its signature and times are verified with the report keys of the trust store under the
//    rule's settings (ES256 only, 5 seconds of leeway on "exp", "exp", "iat" and "sub" present);
//    Malformed, UnknownKey, Invalid and Expired come from here as they are;
// 3. the envelope (typ, jti, iat, exp) is read from the claims: Invalid with the reader's text;
// 4. the rule's kind, token-id and lifetime checks (`check_token_kind`);
// 5. the claims are read as `ReportClaims`: Invalid with the reader's text;
// 6. the kind's own finish (below), which gives the principal.
// The caller chooses the kind (by the payload's "typ") and makes the credential of the principal.
//
// Nothing is logged and nothing changes; reloading the trust blob for an unknown key is the
// caller's. Any number of checks may run at once: the trust store is read under its lock for one
// key lookup and each revocation test.

#include <expected>
#include <string_view>

#include "tabrix-auth/claims.hpp"
#include "tabrix-auth/token_kinds.hpp"
#include "tabrix-auth/trust.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace qvr::platform {
class Clock;
}

namespace tabrix::api {

/// What the checks read of the API state: the trust keys and revocations, the served cell and the
/// wall clock expiry is checked against. Every referenced object must outlive the check.
struct TokenCheckState {
  const auth::TrustStore& trust;
  const auth::ClaimSettings& claims;
  const qvr::platform::Clock& clock;
};

/// A report token's principal. The finish: claims that carry an embed claim are Invalid "an embed
/// claim is carried only by an embed token (typ embed)"; otherwise `principal_from_report_claims`
/// without an Ask scope. The principal has a link scope exactly when the token opens a public link.
[[nodiscard]] std::expected<core::Principal, auth::TokenError> verify_report_token(const TokenCheckState& state,
                                                                                 std::string_view token);

/// An embed token's principal, by `principal_from_embed_claims`: narrowed to the embed's workspace,
/// or a public link's principal when the token carries a link claim.
[[nodiscard]] std::expected<core::Principal, auth::TokenError> verify_embed_token(const TokenCheckState& state,
                                                                                std::string_view token);

}  // namespace tabrix::api
