/*
 * Changes the settings of a report's public link and answers with the stored link and the datasets
 * that block public viewing. The handler extracts the query and body, and set_public checks for
 * Manage, refuses a past end date, stores the settings through the engine and drops the cached
 * catalog. Only then is the catalog read again, so the blocking datasets are worked out from the
 * state after the change.
 */
#include <optional>
#include <utility>
#include <vector>

#include "routes/reports/sharing.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/report_bodies.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/error.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/public_link.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/report_settings.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_public_route {

asio::awaitable<OperationAnswer> set_public(const ApiState& state, const DatasetRequest<OwnerQuery, PublicBody>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t report = call.id;
  auto access = co_await authorize_dataset_access(state, call.person, workspace,
                                                  report_target_request(report, core::AccessLevel::Manage));
  if (!access) co_return std::unexpected(std::move(access.error()));
  // The date test that follows uses the engine's clock and counts an end date equal to the current
  // moment as passed; a body without an end date skips it.
  engine::Engine& engine = *state.engine;
  // Checked here too, for the route's bare sentence; the engine checks again at its own now.
  if (call.body.expires_at && *call.body.expires_at <= engine::utc_now(engine))
    co_return std::unexpected(invalid_error("the end date has already passed"));

  // The fields are filled by position, so their order must match PublicLinkSettings. The caller's
  // user id goes along with the body's values.
  const engine::PublicLinkSettings settings{call.body.enabled, call.body.expires_at, call.body.group_id,
                                            call.person.user_id};
  auto summary = co_await engine::set_public_link(engine, workspace, report, settings);
  if (!summary) co_return std::unexpected(api_error_from_engine(std::move(summary.error())));
  // Must come between the write and the cached read below, or that read could return the catalog
  // from before the change.
  state.access->forget_catalog(workspace);
  auto catalog = co_await cached_catalog(state, workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));

  core::json::Array blocked;
  for (const std::uint64_t dataset : core::public_blocked_by(**catalog, report)) blocked.push_back(dataset);
  core::json::Object answer;
  answer.reserve(4);
  answer.push_back_unchecked("ownerId", workspace);
  answer.push_back_unchecked("reportId", report);
  // A summary without a public link answers null here, so the member is present in both cases.
  answer.push_back_unchecked("publicLink", summary->public_link ? core::json::write_json_value(*summary->public_link)
                                                                : core::json::Value());
  answer.push_back_unchecked("publicBlockedBy", std::move(blocked));
  co_return core::json::Value(std::move(answer));
}

}  // namespace report_public_route

asio::awaitable<http::Response> handler::put_report_public(ApiState state, RouteRequest& request) {
  // A failed extraction already holds a finished response, which is returned as it is and not
  // wrapped by operation_response.
  auto call = co_await extract_dataset_request<OwnerQuery, PublicBody>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await report_public_route::set_public(state, *call));
}

}  // namespace tabrix::api
