#pragma once
// Verifying a signed token with the installed trust keys: the one place where a token in the JWS
// compact form (header, claims and signature, each base64url without padding, joined by dots) is
// taken apart, its key found and its ES256 signature and registered claims checked.
//
// What the token means is left to the callers: its "typ", kind and lifetime, "jti", the
// revocations, tenants and cells are theirs to check on the claims returned here. Nothing here
// logs, touches the store or waits; any number of verifications may run at once on any threads.

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "tabrix-auth/token_kinds.hpp"
#include "tabrix-auth/trust.hpp"
#include "tabrix-core/json/value.hpp"

namespace qvr::platform {
class Clock;
}

namespace tabrix::auth {

/// The "alg" values a token header may name; any other makes the token malformed.
inline constexpr std::array<std::string_view, 12> kJwsAlgorithms{
    "HS256", "HS384", "HS512", "ES256", "ES384", "RS256", "RS384", "RS512", "PS256", "PS384", "PS512", "EdDSA"};

/// The claims of `token` (its payload's JSON object) once it has passed, in this order:
/// 1. shape: at least two dots; the header is everything before the second-to-last dot and the
///    signature everything after the last (else Malformed);
/// 2. header: base64url, a JSON object with a known "alg" and a text "kid" when any (else
///    Malformed);
/// 3. "alg" is "ES256" (else Invalid "alg {} is not ES256"), before any key is looked up;
/// 4. the key of the header's "kid" (the empty id when it has none) is installed in the set of
///    `key_set` (else UnknownKey with the id as the header gave it);
/// 5. `verify_token_with_key` with that key at the wall time of `clock`.
/// The key is looked up under the trust store's read lock and then held by shared reference, so
/// an installation that replaces the key sets meanwhile does not disturb this verification.
[[nodiscard]] std::expected<core::json::Object, TokenError> verify_token_with_trust_keys(
    const TrustStore& trust, std::string_view token, const TokenValidation& validation, KeyUse key_set,
    const qvr::platform::Clock& clock);

/// Steps 1 and 2 above (Malformed on failure), then under `key`: "alg" among the accepted
/// algorithms of `validation`, the signature (the 64 bytes of R and S) valid for the header and
/// claims parts as written, the claims part a JSON object, and `check_registered_claims` at
/// `now_seconds` (seconds since the Unix epoch). A passed expiry is Expired; every other failure
/// of these is Invalid.
[[nodiscard]] std::expected<core::json::Object, TokenError> verify_token_with_key(const VerificationKey& key,
                                                                                 std::string_view token,
                                                                                 const TokenValidation& validation,
                                                                                 std::int64_t now_seconds);

}  // namespace tabrix::auth
