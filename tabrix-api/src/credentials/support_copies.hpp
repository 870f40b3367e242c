#pragma once
// The support-copy grant check: the first thing the support-copy route does with the grant it is
// handed, before it touches either workspace. A grant is a signed token for one support ticket,
// naming the source workspace, the report and the target workspace; the check turns its text into
// the verified grant, or into the authentication refusal that says what is wrong.
//
// Nothing is stored or changed by the check, apart from the trust store that an unknown key makes
// it reload (see `check_support_copy_grant`); a refused grant leaves no trace.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "credentials/auth_error.hpp"
#include "tabrix-auth/claims.hpp"
#include "tabrix-auth/trust.hpp"

namespace qvr::platform {
class Clock;
}

namespace tabrix::api {

/// What the check works with, from the server state: shared, so that a check may outlive the
/// caller's own handles.
struct SupportCopyGrantState {
  /// The trust keys and revocations; reloaded by the check when a grant names an unknown key.
  std::shared_ptr<auth::TrustStore> trust;
  /// The wall clock the grant's expiry is checked against.
  std::shared_ptr<const qvr::platform::Clock> clock;
  /// The served cell.
  auth::ClaimSettings claims;
  /// Told of what a reload installed, on a task of its own that the check does not wait for; may
  /// be empty.
  auth::TrustAnnouncer announce;
};

/// The verified grant of `grant_text`, or its refusal, by these steps in order (the first refusal
/// ends the check):
/// 1. the text is trimmed of Unicode white space at both ends;
/// 2. the token is verified with the report keys of the trust store under the support-copy grant
///    rule (ES256, its times, the claims exp, iat and sub present); a verification that finds no
///    key for the token's key id reloads the trust blob once (a failed reload is logged: WARN
///    "trust blob read for a support copy grant failed") and verifies again, and that second
///    outcome stands; a failure is the token error's refusal;
/// 3. the claims envelope is read: unreadable, "invalid" with the reader's message;
/// 4. the envelope's typ must be "support-copy" byte for byte: else "invalid", "typ '<typ, empty
///    when absent>' is not a support copy grant";
/// 5. the jti, trimmed, must not be absent or empty: else "invalid", "a support copy grant needs a
///    jti";
/// 6. the grant's claims are read: unreadable, "invalid" with the reader's message;
/// 7. `support_copy_grant_from_claims` completes it (ids, revocation of the user, the served
///    cell); a failure is the token error's refusal.
/// A token error is refused as `auth_error_from_token_error` makes it.
[[nodiscard]] boost::asio::awaitable<std::expected<auth::SupportCopyGrant, AuthError>> check_support_copy_grant(
    SupportCopyGrantState state, std::string grant_text);

}  // namespace tabrix::api
