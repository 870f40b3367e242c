/*
 * Sets the rule by which grants add up in one workspace. The handler parses the request,
 * `set_grant_rule` checks membership and then the role, writes the rule into the catalog and drops
 * the cached copy. The answer repeats the rule from the request; the catalog is not read again for
 * it.
 */
#include "routes/workspace/grant_rule.hpp"

#include <string>
#include <utility>

#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/workspace_bodies.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace workspace_grant_rule_route {

constexpr std::string_view kNotAdmin = "only the owner or an admin changes how access adds up";

asio::awaitable<OperationAnswer> set_grant_rule(const ApiState& state,
                                                const DatasetRequest<OwnerQuery, GrantRuleBody>& call) {
  const std::uint64_t workspace = call.workspace;
  auto access = co_await authorize_dataset_access(state, call.person, workspace, workspace_target_request());
  if (!access) co_return std::unexpected(std::move(access.error()));
  // Membership alone is not enough: the role found by the check above decides, and a refusal
  // leaves the catalog untouched.
  if (auto allowed = require_role(*access, &is_admin_or_owner, kNotAdmin); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  const core::GrantRule rule = call.body.grant_rule;
  // The change can run again on a newer catalog after a lost race. It captures `rule` by value and
  // assigns it outright, so a repeat gives the same result and keeps what others changed.
  auto updated = co_await engine::update_catalog(
      *state.engine, workspace, engine::CatalogChange([rule](core::Catalog& catalog) -> std::expected<void, engine::EngineError> {
        catalog.grant_rule = rule;
        return {};
      }));
  if (!updated) co_return std::unexpected(api_error_from_engine(std::move(updated.error())));
  // Without this, access checks could go on using the old rule from the cache.
  state.access->forget_catalog(workspace);
  core::json::Object answer;
  answer.push_back_unchecked("grantRule", core::json::write_json_value(rule));
  co_return core::json::Value(std::move(answer));
}

}  // namespace workspace_grant_rule_route

asio::awaitable<http::Response> handler::put_workspace_grant_rule(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, GrantRuleBody>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await workspace_grant_rule_route::set_grant_rule(state, *call));
}

}  // namespace tabrix::api
