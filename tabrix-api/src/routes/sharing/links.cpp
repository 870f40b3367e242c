/*
 * Hands out, dates and resets a report's public link. The three routes go the same way: the
 * handler frames the request, the caller's access to the report is checked, the engine acts on the
 * link, the workspace's cached catalog is dropped and the link is answered as JSON. An error at
 * any step ends the request there, so the cache is dropped only once the engine call has
 * succeeded. Asking for the link needs view on the report; setting its end date or resetting it
 * needs manage.
 */
#include "routes/sharing/links.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/report_bodies.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/public_links.hpp"
#include "tabrix-engine/reports/sharing.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_link_route {

// An empty `role` gives false just as `Guest` does, so a caller without a role is held to a
// guest's limits; any other role passes.
bool above_guest(std::optional<core::AccountRole> role) noexcept {
  return role && *role != core::AccountRole::Guest;
}

// View on the report is not enough here: the role that comes with the access is tested as well, so
// a guest who may open the report is still refused, and before the engine is asked for a token.
asio::awaitable<OperationAnswer> get_link(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t report = call.id;
  auto access = co_await authorize_dataset_access(state, call.person, workspace,
                                                  report_target_request(report, core::AccessLevel::View));
  if (!access) co_return std::unexpected(std::move(access.error()));
  if (auto member = require_role(*access, &above_guest, "a guest cannot hand out a report's link"); !member)
    co_return std::unexpected(std::move(member.error()));
  engine::Engine& engine = *state.engine;
  auto link = co_await engine::ensure_link_token(engine, workspace, report, call.person.user_id, engine::utc_now(engine));
  if (!link) co_return std::unexpected(api_error_from_engine(std::move(link.error())));
  // Dropped whether or not a token had to be written, so that a later cached read cannot miss a
  // new one.
  state.access->forget_catalog(workspace);
  co_return core::json::write_json_value(*link);
}

// Works in two steps: `ensure_link_token` first, so that there is a link to carry the end date,
// then an `update_catalog` that writes the date. Both rest on the one `now` taken at the start, as
// do the check of the date and the answered view.
asio::awaitable<OperationAnswer> set_expiry(const ApiState& state, const DatasetRequest<OwnerQuery, ExpiryBody>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t report = call.id;
  auto access = co_await authorize_dataset_access(state, call.person, workspace,
                                                  report_target_request(report, core::AccessLevel::Manage));
  if (!access) co_return std::unexpected(std::move(access.error()));
  engine::Engine& engine = *state.engine;
  const core::UtcDateTime now = engine::utc_now(engine);
  const std::optional<core::UtcDateTime>& expires_at = call.body.expires_at;
  // An end equal to now is refused too: at 12:00:00 an end of 12:00:00 fails and one of 12:00:01
  // passes. Without an end date the check is skipped, and the change below clears a stored one.
  if (expires_at && *expires_at <= now)
    co_return std::unexpected(api_error_from_engine(engine::EngineError::invalid("the end date has already passed")));

  const std::uint64_t caller = call.person.user_id;
  if (auto ensured = co_await engine::ensure_link_token(engine, workspace, report, caller, now); !ensured)
    co_return std::unexpected(api_error_from_engine(std::move(ensured.error())));

  // Copied out inside the change and read only after `update_catalog` has succeeded, so the answer
  // shows the link as this change left it.
  core::PublicLink saved;
  // The captures are references into this coroutine, which stays suspended until `update_catalog`
  // is done. The report is looked up in the catalog handed in, since it may have gone between the
  // two steps.
  engine::CatalogChange change = [&](core::Catalog& catalog) -> std::expected<void, engine::EngineError> {
    const auto found = catalog.reports.find(report);
    if (found == catalog.reports.end() || found->second.deleted)
      return std::unexpected(engine::EngineError::not_found(fmt::format("report {}", report)));
    // Removed since the token was ensured: the end date still lands, on an empty link.
    std::optional<core::PublicLink>& link = found->second.public_link;
    if (!link) link.emplace();
    link->expires_at = expires_at;
    link->set_by = caller;
    link->set_at = now;
    saved = *link;
    return {};
  };
  if (auto updated = co_await engine::update_catalog(engine, workspace, std::move(change)); !updated)
    co_return std::unexpected(api_error_from_engine(std::move(updated.error())));
  state.access->forget_catalog(workspace);
  co_return core::json::write_json_value(engine::public_link_view(saved, workspace, report, now));
}

asio::awaitable<OperationAnswer> reset(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t report = call.id;
  auto access = co_await authorize_dataset_access(state, call.person, workspace,
                                                  report_target_request(report, core::AccessLevel::Manage));
  if (!access) co_return std::unexpected(std::move(access.error()));
  engine::Engine& engine = *state.engine;
  auto link = co_await engine::reset_link(engine, workspace, report, call.person.user_id, engine::utc_now(engine));
  if (!link) co_return std::unexpected(api_error_from_engine(std::move(link.error())));
  state.access->forget_catalog(workspace);
  co_return core::json::write_json_value(*link);
}

}  // namespace report_link_route

namespace handler {

// Not a coroutine itself: it passes on the awaitable of `framed_route`. `request` is a reference,
// so it has to outlive the awaiting of the response.
boost::asio::awaitable<http::Response> get_report_link(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &report_link_route::get_link>(std::move(state), request);
}

// The query and body types named here must match the `DatasetRequest` that `set_expiry` takes.
boost::asio::awaitable<http::Response> put_report_link_expiry(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, ExpiryBody, &report_link_route::set_expiry>(std::move(state), request);
}

boost::asio::awaitable<http::Response> post_report_link_reset(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &report_link_route::reset>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
