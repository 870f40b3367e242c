/*
 * Holds a request's credential outcome against its route's policy and gives handlers access to
 * what passed. `admit_route_request` moves the outcome through `check_route_credential`, which
 * tests kind, then cell, then workspace binding, and stops at the first refusal. What passes is
 * stored in the request, and its person is copied to the scope's reader cell.
 * `credential_from_request` and `acting_person` read that stored credential, so they depend on
 * admission having run first. `check_scheduler_key` stands apart: it looks only at the settings
 * and the header fields.
 */
#include "routes/route_check.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "credentials/auth_error.hpp"
#include "credentials/request_readers.hpp"
#include "tabrix-api/log_events.hpp"
#include "tabrix-auth/claims.hpp"

namespace tabrix::api {
namespace {

using CheckResult = std::expected<std::optional<RequestCredential>, ApiError>;

// The size test comes first, so `front()` is never called on an empty list. A policy listing the
// scheduler beside another kind does not count and gets the ordinary token refusals.
bool scheduler_only(const CredentialPolicy& policy) {
  return policy.kinds.size() == 1 && policy.kinds.front().kind == CredentialKind::Scheduler;
}

// An empty key must count as none: otherwise an empty "x-scheduler-key" header would match it,
// zero bytes against zero.
bool has_scheduler_key(const ServerSettings& settings) {
  return settings.scheduler_key && !settings.scheduler_key->empty();
}

// What a request without the scheduler's key is answered.
ApiError scheduler_key_refusal(const ServerSettings& settings) {
  if (!has_scheduler_key(settings)) return ApiError{404, "notFound", "no such route", {}};
  return forbidden_error("the scheduler key is missing or wrong");
}

// `entry.service` is compared as it stands, so a policy must list the canonical name. A route open
// to several services needs an entry for each.
bool entry_matches(const PolicyEntry& entry, const RequestCredential& credential) {
  if (entry.kind != credential_kind(credential)) return false;
  if (const auto* grant = std::get_if<credential::NamedServiceGrant>(&credential))
    return entry.service == canonical_service_name(grant->service);
  return true;
}

// Step 5: the refusal of a kind the policy does not list.
ApiError kind_refusal(const RequestCredential& credential, const CredentialPolicy& policy) {
  switch (credential_kind(credential)) {
    case CredentialKind::PublicLink: return forbidden_error("a public link can only view its report");
    case CredentialKind::EmbeddedReport: return forbidden_error("an embedded report can only read itself and its rows");
    case CredentialKind::AskToken:
      return delegation_forbidden_error("an Ask Quorvia token can only read data through the query routes");
    case CredentialKind::WritebackDelegation:
      return writeback_forbidden_error("a write-back token can only run or record a dataset's write actions");
    case CredentialKind::NamedServiceGrant:
      return grant_forbidden_error(fmt::format("a service grant for '{}' is not for this route",
                                               std::get<credential::NamedServiceGrant>(credential).service));
    default: break;
  }
  ApiError refusal{403, policy.code, std::string(policy.message), {}};
  if (policy.code != "forbidden") refusal.with_detail("code", std::string(policy.code));
  return refusal;
}

// Step 7: the workspace a workspace-bound credential must be used in.
std::optional<ApiError> binding_refusal(const RequestCredential& credential, std::optional<std::uint64_t> workspace) {
  // An absent workspace never equals a number, so leaving it out is refused even when `own` is 0.
  // With `own` 7 and no owner in the target, the answer tells the caller to send ?owner=7.
  if (const auto* ask = std::get_if<credential::AskToken>(&credential)) {
    const std::uint64_t own = ask->principal.ask ? ask->principal.ask->tenant_id : 0;
    if (workspace == own) return std::nullopt;
    return delegation_forbidden_error(fmt::format("{0} works only in workspace {1}: send ?owner={1}",
                                                  ask->local ? "a local Ask" : "an Ask Quorvia token", own));
  }
  if (const auto* run = std::get_if<credential::WritebackDelegation>(&credential)) {
    const std::uint64_t own = run->claims.tenant_id;
    if (workspace == own) return std::nullopt;
    return writeback_forbidden_error(
        fmt::format("this write-back delegation works only in workspace {0}: send ?owner={0}", own));
  }
  // Unlike the two kinds above, a grant may leave the workspace out; only a differing one is
  // refused.
  if (const auto* grant = std::get_if<credential::NamedServiceGrant>(&credential))
    if (workspace && *workspace != grant->workspace)
      return grant_forbidden_error("the service grant is for another workspace");
  return std::nullopt;
}

}  // namespace

CheckResult check_route_credential(const CredentialServices& services, const CredentialPolicy& policy,
                                   CredentialOutcome outcome, std::string_view target) {
  // Points into `outcome`, which must stay unmoved until the credential is moved out on return.
  auto* credential = std::get_if<RequestCredential>(&outcome);
  // This has to precede the matching below, where an empty list would match nothing. It also skips
  // the cell and binding checks.
  if (policy.kinds.empty()) {
    if (credential) return std::optional<RequestCredential>(std::move(*credential));
    return std::optional<RequestCredential>();
  }
  // Order matters: a scheduler-only route answers about its key before any refusal held in the
  // outcome can be returned.
  if (!credential) {
    if (policy.self_authenticating) return std::optional<RequestCredential>();
    if (scheduler_only(policy)) return std::unexpected(scheduler_key_refusal(*services.settings));
    if (auto* refused = std::get_if<ApiError>(&outcome)) return std::unexpected(std::move(*refused));
    return std::unexpected(token_error_response(auth::TokenError::missing()));
  }
  const bool listed = std::ranges::any_of(policy.kinds, [&](const PolicyEntry& e) { return entry_matches(e, *credential); });
  if (!listed) {
    // Only an unlisted kind is dropped here. A listed credential goes on to the cell and binding
    // checks and can still be refused on a self-authenticating route.
    if (policy.self_authenticating) return std::optional<RequestCredential>();
    return std::unexpected(kind_refusal(*credential, policy));
  }
  const std::optional<std::uint64_t> workspace = workspace_param(target);
  if (const core::Principal* person = credential_person(*credential); person && workspace)
    if (auto cell = auth::check_token_cell(services.claims, *person, *workspace); !cell)
      return std::unexpected(token_error_response(cell.error()));
  if (auto refused = binding_refusal(*credential, workspace)) return std::unexpected(std::move(*refused));
  return std::optional<RequestCredential>(std::move(*credential));
}

std::optional<ApiError> admit_route_request(const CredentialServices& services, RouteRequest& request,
                                            CredentialOutcome outcome) {
  auto checked = check_route_credential(services, request.policy, std::move(outcome), request.head.target);
  if (!checked) return std::move(checked.error());
  // Stored before the person is looked up, so `person` points into the request's own credential. A
  // refusal returns earlier and leaves the request unchanged.
  request.credential = std::move(*checked);
  if (request.credential)
    if (const core::Principal* person = credential_person(*request.credential))
      set_request_principal(request.scope, *person);
  return std::nullopt;
}

// False also when the scope has no reader cell. `admit_route_request` ignores the result, so a
// cell already filled does not stop admission.
bool set_request_principal(const engine::ReadScope& scope, const core::Principal& person) {
  return scope.reader && scope.reader->set_once(std::make_shared<const core::Principal>(person));
}

// The pointer is into `request` and holds only while its credential is not replaced.
std::expected<const RequestCredential*, ApiError> credential_from_request(const RouteRequest& request) {
  if (!request.credential) return std::unexpected(token_error_response(auth::TokenError::missing()));
  return &*request.credential;
}

std::expected<core::Principal, ApiError> acting_person(const RouteRequest& request) {
  auto credential = credential_from_request(request);
  if (!credential) return std::unexpected(std::move(credential.error()));
  if (const core::Principal* person = credential_person(**credential)) return *person;
  return std::unexpected(route_credentials_mismatch("person to act as"));
}

ApiError route_credentials_mismatch(std::string_view what) {
  log_events::route_credentials_mismatch(what);
  return ApiError{500, "internal", fmt::format("this route has no {}", what), {}};
}

std::expected<void, ApiError> check_scheduler_key(const ServerSettings& settings, const http::Fields& fields) {
  if (!has_scheduler_key(settings)) return std::unexpected(scheduler_key_refusal(settings));
  const std::string& key = *settings.scheduler_key;
  const auto given = fields.first("x-scheduler-key");
  // Lengths are compared first because `CRYPTO_memcmp` reads `key.size()` bytes from both sides; a
  // 31-byte header against a 32-byte key is refused without being read past its end.
  if (given && given->size() == key.size() && CRYPTO_memcmp(given->data(), key.data(), key.size()) == 0) return {};
  return std::unexpected(scheduler_key_refusal(settings));
}

}  // namespace tabrix::api
