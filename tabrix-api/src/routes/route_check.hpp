#pragma once
// The route check: each request's credential outcome held against its route's policy before the
// handler runs, and what handlers read back of the credential that passed.
//
// `check_route_credential`, in this order:
// 1. A policy that lists no kinds (self-authenticating routes) takes everything: a credential
//    passes unchanged; nothing, or a refused credential, reaches the handler as no credential.
// 2. Nothing presented: no credential for a self-authenticating policy; a scheduler-only policy
//    answers as step 7; otherwise 401 "missing" "no report session (cookie) or token".
// 3. A refused credential: dropped for a self-authenticating policy; a scheduler-only policy as
//    step 7; otherwise the refusal unchanged.
// 4. A credential matches the first entry of its kind; a named service grant only an entry of
//    `NamedServiceGrant` whose service is the grant's `canonical_service_name`.
// 5. No entry matches: dropped for a self-authenticating policy; otherwise 403, in the words of
//    the credential's kind: a public link "forbidden" "a public link can only view its report"; an
//    embedded report "forbidden" "an embedded report can only read itself and its rows"; an Ask
//    token "delegation" "an Ask Quorvia token can only read data through the query routes"; a
//    write-back delegation "writeback" "a write-back token can only run or record a dataset's
//    write actions"; a named grant "grant" "a service grant for '<service as the grant names it>'
//    is not for this route"; the other kinds the policy's code and message. "delegation" and
//    "writeback", and a policy code other than "forbidden", are repeated as the detail "code".
// 6. The workspace the request names: the raw first "owner", else "tenant" (`workspace_param`).
//    With one, a credential that carries a person passes the cell rule for it
//    (`check_token_cell`), else its token error (403 "cell").
// 7. Workspace binding: an Ask token must name its scope's workspace (0 without a scope), else 403
//    "delegation" "<a local Ask | an Ask Quorvia token> works only in workspace <id>: send
//    ?owner=<id>"; a write-back delegation its delegation's, else 403 "writeback" "this write-back
//    delegation works only in workspace <id>: send ?owner=<id>"; a named grant that names another
//    workspace than its own is 403 "grant" "the service grant is for another workspace".
// 8. Scheduler-only policy without a usable credential: what `check_scheduler_key` answers a
//    request without the key; the header itself is the handler's to check.
//
// Nothing here logs except `route_credentials_mismatch`. Pure over its arguments: any number of
// requests at once.

#include <expected>
#include <optional>
#include <string_view>

#include "tabrix-api/credentials/credential.hpp"
#include "tabrix-api/credentials/request_credentials.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-api/state/server_settings.hpp"
#include "tabrix-engine/live/read_scope.hpp"

namespace tabrix::api {

/// The credential to hand to the handler (none for no credential) or the refusal, as the header's
/// steps decide for `outcome` (consumed) on a route of `policy`, whose request target is `target`.
[[nodiscard]] std::expected<std::optional<RequestCredential>, ApiError> check_route_credential(
    const CredentialServices& services, const CredentialPolicy& policy, CredentialOutcome outcome,
    std::string_view target);

/// The route layer of one request: `check_route_credential` on the request's policy and target;
/// on a pass, the credential's person (if any) fills the request scope's reader cell
/// (`set_request_principal`) and the credential goes into `request.credential`. Gives the refusal
/// to answer instead of running the handler, or nothing.
[[nodiscard]] std::optional<ApiError> admit_route_request(const CredentialServices& services,
                                                          RouteRequest& request, CredentialOutcome outcome);

/// Fills `scope`'s reader cell with a copy of `person` unless it holds a reader already (the
/// engine's `ReaderCell::set_once`); gives whether it was taken.
bool set_request_principal(const engine::ReadScope& scope, const core::Principal& person);

/// The credential that passed the route check, or 401 "missing" when the request has none.
[[nodiscard]] std::expected<const RequestCredential*, ApiError> credential_from_request(const RouteRequest& request);

/// A copy of the person the request acts for: `credential_from_request`'s refusal as it is; the
/// principal of `Person` to `WritebackDelegation`; a named grant's person; otherwise (a grant
/// without a person, `Unattributed`, `Scheduler`) `route_credentials_mismatch("person to act as")`.
[[nodiscard]] std::expected<core::Principal, ApiError> acting_person(const RouteRequest& request);

/// A route whose policy admits a kind that its handler cannot serve: logs ERROR
/// `tabrix_api::auth` "a route's declared credentials don't match its handler" (field `what`) and
/// gives 500 "internal" "this route has no <what>".
[[nodiscard]] ApiError route_credentials_mismatch(std::string_view what);

/// The scheduler's key check: without a configured key (absent or empty) 404 "notFound" "no such
/// route"; otherwise "x-scheduler-key" must be the key, byte for byte, compared in time that does
/// not depend on where they differ, else 403 "forbidden" "the scheduler key is missing or wrong".
[[nodiscard]] std::expected<void, ApiError> check_scheduler_key(const ServerSettings& settings,
                                                                const http::Fields& fields);

}  // namespace tabrix::api
