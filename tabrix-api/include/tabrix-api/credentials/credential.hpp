#pragma once
// The credential of one request, and what authentication leaves for the route layer.
//
// A `RequestCredential` (also called `auth::Credential`) is one of nine kinds; its position in the
// variant is its `CredentialKind`, the number a route's policy lists (credential_policy.hpp).
// `Person`, `PublicLink`, `EmbeddedReport`, `ServiceGrant`, `AskToken` and `WritebackDelegation`
// always carry the principal the request acts as; a `NamedServiceGrant` carries one only when the
// grant names a person; `Unattributed` and `Scheduler` carry nobody. This listener's
// authentication makes the first six only: the other three exist so that the one route check
// serves listeners that issue them.
//
// A `CredentialOutcome` is what authentication found: nothing presented, a credential that failed
// (its refusal already built, to be answered only by a route that needs a credential), or a
// credential. The route layer consumes it once per request.
//
// Plain values: copies are deep (the principal and the claims are copied), so a handler may keep
// one as long as it likes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "tabrix-api/credentials/credential_policy.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-core/workspace/token_claims.hpp"

namespace tabrix::api {

namespace credential {
/// A signed-in person (a report token without a link).
struct Person {
  core::Principal principal;
  friend bool operator==(const Person&, const Person&) = default;
};
/// A public link (a report or embed token with a link scope).
struct PublicLink {
  core::Principal principal;
  friend bool operator==(const PublicLink&, const PublicLink&) = default;
};
/// An embedded report (an embed token without a link), its principal carrying the embed scope.
struct EmbeddedReport {
  core::Principal principal;
  friend bool operator==(const EmbeddedReport&, const EmbeddedReport&) = default;
};
/// A service grant; here the desktop's own front end presenting its launch key, as the desktop
/// principal.
struct ServiceGrant {
  core::Principal principal;
  friend bool operator==(const ServiceGrant&, const ServiceGrant&) = default;
};
/// An Ask delegation: the principal's `ask` holds its scope (none counts as workspace 0).
struct AskToken {
  core::Principal principal;
  /// Made from the launch key and "x-qvr-ask" rather than from a signed token.
  bool local = false;
  friend bool operator==(const AskToken&, const AskToken&) = default;
};
/// A delegated write-back run.
struct WritebackDelegation {
  core::Principal principal;
  core::WritebackDelegation claims;
  /// Made from the launch key and "x-qvr-writeback" rather than from a signed token.
  bool local = false;
  friend bool operator==(const WritebackDelegation&, const WritebackDelegation&) = default;
};
/// A grant for one named service, for one workspace, perhaps acting for a person.
struct NamedServiceGrant {
  /// The service as the grant names it (not reduced to a known name).
  std::string service;
  std::uint64_t workspace = 0;
  std::optional<core::Principal> person;
  friend bool operator==(const NamedServiceGrant&, const NamedServiceGrant&) = default;
};
struct Unattributed {
  friend bool operator==(const Unattributed&, const Unattributed&) = default;
};
struct Scheduler {
  friend bool operator==(const Scheduler&, const Scheduler&) = default;
};
}  // namespace credential

/// The alternatives in kind order: index N is `CredentialKind` N.
using RequestCredential = std::variant<credential::Person, credential::PublicLink, credential::EmbeddedReport,
                                credential::ServiceGrant, credential::AskToken, credential::WritebackDelegation,
                                credential::NamedServiceGrant, credential::Unattributed, credential::Scheduler>;

[[nodiscard]] CredentialKind credential_kind(const RequestCredential& credential) noexcept;

/// The person the credential acts for: the principal of `Person` to `WritebackDelegation`, a named
/// grant's person when it names one; null otherwise. Points into `credential`.
[[nodiscard]] const core::Principal* credential_person(const RequestCredential& credential) noexcept;

/// Nothing was presented: no bearer token and no report session cookie.
struct NoCredential {
  friend bool operator==(const NoCredential&, const NoCredential&) = default;
};

/// What authentication found for one request.
using CredentialOutcome = std::variant<NoCredential, ApiError, RequestCredential>;

/// The known service scopes of named grants: "runs", "reports", "query-datasets", "writeback",
/// "zororuds", "support-copies", "directory". A grant's scope text matched exactly, case and all,
/// gives that name; any other text "?", which no policy entry names. (Also called
/// `service_grant_scope`.)
[[nodiscard]] std::string_view canonical_service_name(std::string_view scope) noexcept;

}  // namespace tabrix::api
