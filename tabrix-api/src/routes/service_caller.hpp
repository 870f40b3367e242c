#pragma once
// Who calls a route that only the write-back service may call, and for which workspace: the
// write-back service grant (here the desktop's launch key without a narrowing header) names the
// workspace it acts for in `?owner=` and proves it is the service's own front end with
// "x-requested-with: qzd"; the role it acts with is what its principal holds there.
//
// `authorize_writeback_service_caller`, in this order, the first refusal answering:
// 1. the credential that passed the route check (`credential_from_request`: 401 "missing");
// 2. a service grant: `owner` (`query_param_u64`) absent or no number: 403 "writeback" "send
//    ?owner= the workspace"; then "x-requested-with" not exactly "qzd": 403 "writeback" "a local
//    write-back service call needs x-requested-with: qzd"; then the role: with a link claim,
//    viewer of the link's workspace only; else the first membership of `owner`; else editor when
//    `tenants` lists it; else 403 "writeback" "that workspace isn't one of yours";
// 3. any other kind, a named service grant included (the policies of the routes that ask this
//    admit none): `route_credentials_mismatch("write-back service caller")`, 500 "internal".
//
// Pure over the request; any number of requests at once.

#include <cstdint>
#include <expected>
#include <optional>

#include "tabrix-api/error.hpp"
#include "tabrix-api/routes/route_request.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

/// The write-back service as one request presents it.
struct WritebackServiceCaller {
  std::uint64_t workspace = 0;
  /// The user recorded as the author of what the call saves; 0 for none.
  std::uint64_t user_id = 0;
  /// The role the call acts with in `workspace`; none skips the dataset access check.
  std::optional<core::AccountRole> role;
  friend bool operator==(const WritebackServiceCaller&, const WritebackServiceCaller&) = default;
};

/// The caller of `request`, or its refusal, as the header says.
[[nodiscard]] std::expected<WritebackServiceCaller, ApiError> authorize_writeback_service_caller(
    const RouteRequest& request);

/// The principal the dataset access check judges the caller as: its user id, its workspace as the
/// only one listed, and one membership of it with the caller's role (guest when it has none).
[[nodiscard]] core::Principal service_caller_principal(const WritebackServiceCaller& caller);

}  // namespace tabrix::api
