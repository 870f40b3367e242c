/*
 * Answers a listing of one workspace's run records as JSON, after settling which runs the caller
 * may see. Control goes from the query to a run filter, through the access checks and on to the
 * engine. The filter is shared state: the access step takes it by reference and may rewrite it, so
 * the listing has to come after that step and use the same object.
 */
#include "routes/runs.hpp"

#include <optional>
#include <utility>
#include <vector>

#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "http/error_response.hpp"
#include "tabrix-api/http/params/form.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "routes/route_check.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/live/runs.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kDefaultRunsTop = 100;

// Each check's question is "may see": the unified decision at view level.
asio::awaitable<std::optional<ApiError>> refuse_unless_visible(const ApiState& state, const core::Principal& person,
                                                               std::uint64_t workspace, AccessTarget target) {
  const AccessRequest question{std::nullopt, std::move(target)};
  auto access = co_await authorize_dataset_access(state, person, workspace, question);
  if (!access) co_return std::move(access.error());
  // An empty optional means access was granted, so callers test for a value to find the refusal
  // they must send.
  co_return std::nullopt;
}

// The checks in their order; the filter's report is the link's for a public link.
asio::awaitable<std::optional<ApiError>> check_runs_access(const ApiState& state, const core::Principal& person,
                                                           std::uint64_t workspace, engine::RunFilter& filter) {
  std::vector<AccessTarget> targets;
  if (person.link) {
    // With a link to report 7, `report=9` is refused here, while `report=7` or no report at all
    // goes on with 7.
    if (filter.report && *filter.report != person.link->report_id) co_return forbidden_error(std::string(kLinkRunsOnly));
    // Without this assignment, a link request that names no report would reach the engine with no
    // report restriction.
    filter.report = person.link->report_id;
    if (filter.dataset) targets.emplace_back(access_target::Dataset{*filter.dataset, core::AccessLevel::View});
    targets.emplace_back(access_target::Report{person.link->report_id, core::AccessLevel::View});
  } else {
    targets.emplace_back(access_target::Workspace{});
    if (filter.dataset) targets.emplace_back(access_target::Dataset{*filter.dataset, core::AccessLevel::View});
    if (filter.report) targets.emplace_back(access_target::Report{*filter.report, core::AccessLevel::View});
  }
  // Order matters, as the first refusal is the answer: for a member's `dataset=4&report=9`, a
  // refusal on dataset 4 means report 9 is never asked about.
  for (AccessTarget& target : targets) {
    auto refused = co_await refuse_unless_visible(state, person, workspace, std::move(target));
    if (refused) co_return refused;
  }
  co_return std::nullopt;
}

}  // namespace

namespace handler {

boost::asio::awaitable<http::Response> get_runs(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  auto query = read_query_params<RunsQuery>(request.head.target);
  if (!query) co_return query_rejection_response(query.error());

  // The default replaces only an absent `top`; an explicit 0 still reaches `run_list_limit` as 0,
  // not as 100.
  engine::RunFilter filter{query->dataset, query->report,
                           engine::run_list_limit(query->top.value_or(kDefaultRunsTop))};
  auto refused = co_await check_runs_access(state, call->person, call->workspace, filter);
  if (refused) co_return api_error_response(std::move(*refused));

  auto runs = co_await engine::list_runs(*state.engine, call->workspace, filter);
  if (!runs) co_return api_error_response(api_error_from_engine(std::move(runs.error())));
  co_return http::text_response(200, "application/json", core::json::write_json_text(*runs));
}

}  // namespace handler

}  // namespace tabrix::api
