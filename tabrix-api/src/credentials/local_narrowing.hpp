#pragma once
// How the desktop's own front end narrows its launch key. A request whose bearer token is the
// launch key acts as the desktop principal; with the header "x-qvr-ask" it acts instead as a local
// Ask (one asked question, one workspace), and with "x-qvr-writeback" as a local write-back run.
// The authentication layer calls these checks once the key has matched and turns their results
// into the request's credential; a refusal becomes the request's credential error.
//
// Both headers hold JSON in URL-safe base64 (trailing "=" allowed). Each check also wants the
// front end's "x-requested-with: qzd" and the workspace named again as "?owner=<id>", read raw as
// the route check reads it (request_readers.hpp), and the workspace must be one of the desktop
// person's: the link's when the person came through a link (as a viewer), else one they have a
// membership of (its role) or that their `tenants` list (editor).
//
// Pure: the principal handed in is the request's own copy, so nothing published changes.

#include <expected>
#include <string_view>

#include "credentials/request_readers.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-core/workspace/token_claims.hpp"

namespace tabrix::api {

/// The desktop person `desktop` narrowed by the "x-qvr-ask" value `header` (a value that is not
/// tab and visible ASCII counts as empty). Each refusal is `delegation_forbidden_error`, in order:
/// 1. the value, without trailing "=", is not base64url of one JSON `AskScope` (white space may
///    follow) whose `zororudId` and `tenantId` are not 0: "the local Ask scope doesn't read";
/// 2. the first "x-requested-with" is not exactly "qzd": "a local Ask needs x-requested-with: qzd";
/// 3. "owner" is not the scope's workspace: "a local Ask works only in tenant <id>: send
///    ?owner=<id>";
/// 4. the workspace is not one of the person's: "a local Ask's tenant isn't one of yours".
/// The person gains a membership of the workspace at the role found when they have none, and the
/// scope as their `ask`.
[[nodiscard]] std::expected<core::Principal, ApiError> local_ask_scope(const RequestHead& head,
                                                                        core::Principal desktop,
                                                                        std::string_view header);

/// The write-back run that the "x-qvr-writeback" value `header` (read as above) delegates to the
/// desktop person. Each refusal is `writeback_forbidden_error`, in order:
/// 1. the value is not base64url of one JSON `WritebackDelegation` whose four ids are not 0 and
///    whose `actionId` is 32 lower-case hexadecimal digits: "the local write-back claim doesn't
///    read";
/// 2. no "x-requested-with: qzd": "a local write-back run needs x-requested-with: qzd";
/// 3. "owner" is not the claim's workspace: "this local write-back run works only in workspace
///    <id>: send ?owner=<id>";
/// 4. the workspace is not one of the person's: "a local write-back run's tenant isn't one of
///    yours".
/// The person is not changed.
[[nodiscard]] std::expected<core::WritebackDelegation, ApiError> local_writeback_claim(const RequestHead& head,
                                                                                       const core::Principal& desktop,
                                                                                       std::string_view header);

}  // namespace tabrix::api
