/*
 * Opens a report's current version for a reader and answers the view built for that reader. Two
 * handlers extract their own path form and then share read_report, which takes a request permit,
 * checks View, loads the report, counts a guest's opening where the rule allows it and builds the
 * view. The handlers differ in where the workspace and report ids come from and in which
 * credentials count as a guest opening.
 */
#include "routes/reports/read.hpp"

#include <boost/asio/this_coro.hpp>

#include <cstdint>
#include <utility>
#include <variant>

#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "tabrix-api/credentials/credential.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "routes/reports/view.hpp"
#include "routes/route_check.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_read_route {

/// Which credentials start the guest-opening task when their principal is a guest there.
enum class GuestCounting : std::uint8_t { PersonOnly, PersonOrEmbed };

// A signed-in person counts under both rules, and an embedded report only under PersonOrEmbed. A
// request without a credential, or with any other kind, does not count.
bool counts_guest_open(const RequestCredential* credential, GuestCounting rule) {
  if (credential == nullptr) return false;
  if (std::holds_alternative<credential::Person>(*credential)) return true;
  return rule == GuestCounting::PersonOrEmbed && std::holds_alternative<credential::EmbeddedReport>(*credential);
}

/// The steps after extraction, for `report` of `workspace`.
asio::awaitable<OperationAnswer> read_report(const ApiState& state, const RouteRequest& request,
                                             const core::Principal& person, std::uint64_t workspace,
                                             std::uint64_t report, GuestCounting guests) {
  // The permit lives in this coroutine's frame, so it is held through the building of the view and
  // given back on every return path.
  auto permit = co_await take_request_permit(state, workspace);
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  auto access = co_await authorize_dataset_access(state, person, workspace,
                                                  report_target_request(report, core::AccessLevel::View));
  if (!access) co_return std::unexpected(std::move(access.error()));
  auto current = co_await engine::load_current_report(state.engine->store(), workspace, report);
  if (!current) co_return std::unexpected(api_error_from_engine(std::move(current.error())));
  // A credential that cannot be read does not fail the request; it only means that no opening is
  // counted.
  const auto credential = credential_from_request(request);
  // Reached only after access was granted and the report loaded, so refused or failed requests are
  // not counted. The call is not awaited; it gets the executor to run its work on, and the view
  // does not wait for it.
  if (counts_guest_open(credential ? *credential : nullptr, guests) &&
      core::membership_level_of(person, workspace) == core::AccountRole::Guest)
    count_guest_open(co_await asio::this_coro::executor, state.engine, workspace, report, person.user_id);
  co_return co_await build_report_view(*current, state, person, workspace, request.scope);
}

/// "/reports/{id}/{report}": the path's `id` is the workspace, then the report; no query.
constexpr PathNumber kWorkspaceReport[] = {{"report"}};
// Refers to the array above, which must keep static storage. Its single entry makes the report id
// arrive as path_ids[0].
constexpr DatasetRequestParts kWorkspaceReportParts{.path_ids = kWorkspaceReport};

}  // namespace report_read_route

asio::awaitable<http::Response> handler::get_report(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await report_read_route::read_report(
      state, request, call->person, call->workspace, call->id, report_read_route::GuestCounting::PersonOrEmbed));
}

asio::awaitable<http::Response> handler::get_workspace_report(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<NoQuery>(request, report_read_route::kWorkspaceReportParts);
  if (!call) co_return std::move(call.error());
  // The ids change places compared with get_report: for "/reports/3/8" call->id is 3, the
  // workspace, and path_ids[0] is 8, the report.
  co_return operation_response(co_await report_read_route::read_report(
      state, request, call->person, call->id, call->path_ids[0], report_read_route::GuestCounting::PersonOnly));
}

}  // namespace tabrix::api
