/*
 * Lists, saves and deletes the connections between a workspace's datasets. Reads of connections go
 * through the cached catalog, while writes go to the engine, after which the cached catalog is
 * forgotten so that a later read does not rest on the old one. Permission is checked before each
 * write: edit on both datasets through check_connection_datasets. The listing instead leaves out
 * what the caller may not view. The handlers at the end bind each operation to its query and body
 * types.
 */
#include "routes/workspace/connections.hpp"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "routes/workspace/dataset_edit_check.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/desktop/connection_input.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/access/connection_saves.hpp"
#include "tabrix-engine/access/dataset_connections.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

core::json::Value connection_json(const core::DatasetConnectionSummary& connection,
                                  const std::optional<std::string>& invalid_reason) {
  // Starts from the stored JSON form, so a member added to that form shows up in the answers
  // without a change here. The code relies on that form being an object, as members is used
  // without a null check.
  core::json::Value stored = core::json::write_json_value(connection);
  core::json::Object* members = stored.if_object();
  core::json::Object out;
  // Room for the stored members plus the two validity members put in front of them.
  out.reserve(members->size() + 2);
  out.push_back_unchecked("invalid", core::json::Value(invalid_reason.has_value()));
  out.push_back_unchecked("invalidReason",
                          invalid_reason ? core::json::Value(*invalid_reason) : core::json::Value(nullptr));
  // Moves names and values out of stored, which is left hollow and must not be read afterwards.
  for (core::json::Member& member : *members) out.push_back_unchecked(std::move(member.name), std::move(member.value));
  return core::json::Value(std::move(out));
}

// Named rather than anonymous: the sources of the library compile in batches.
namespace dataset_connection_routes {

constexpr std::string_view kConnectingNeedsEdit = "connecting datasets needs edit permission on both of them";

using Call = DatasetRequest<OwnerQuery>;
using PutCall = DatasetRequest<OwnerQuery, core::ConnectionInput>;

asio::awaitable<std::expected<void, ApiError>> check_connection_datasets(const ApiState& state,
                                                                        const core::Principal& person,
                                                                        std::uint64_t workspace,
                                                                        std::uint64_t from_dataset,
                                                                        std::uint64_t to_dataset) {
  // The check borrows this array as a span, so it must live until the check ends. Awaiting here
  // keeps this coroutine's frame, and the array in it, alive; handing back the inner awaitable
  // unawaited would leave the span dangling.
  const std::uint64_t ends[] = {from_dataset, to_dataset};
  co_return co_await require_edit_on_datasets(state, person, workspace, ends, kConnectingNeedsEdit);
}

// Shared by PUT and DELETE, so both word an unknown connection alike, such as "connection 12".
ApiError connection_not_found(std::uint64_t connection) {
  return ApiError{.status = 404,
                  .code = "notFound",
                  .message = fmt::format("connection {}", connection),
                  .details = std::nullopt};
}

// The connection as the cached catalog holds it, or the route's own 404.
asio::awaitable<std::expected<core::DatasetConnectionSummary, ApiError>> cached_connection(const ApiState& state,
                                                                                         std::uint64_t workspace,
                                                                                         std::uint64_t connection) {
  auto catalog = co_await cached_catalog(state, workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const auto found = (*catalog)->connections.find(connection);
  if (found == (*catalog)->connections.end()) co_return std::unexpected(connection_not_found(connection));
  // Returns a copy, so the caller can keep using it across later awaits when the catalog has been
  // let go.
  co_return found->second;
}

// Why a listed connection no longer matches snapshot dates; none also when a schema does not read,
// since the listing reports no failure of its own per connection.
asio::awaitable<std::optional<std::string>> invalid_reason(const ApiState& state, std::uint64_t workspace,
                                                           const core::DatasetConnectionSummary& connection) {
  // The schemas are loaded one after the other, and the second is not loaded when the first fails.
  auto from = co_await engine::load_dataset_schema(*state.engine, workspace, connection.from_dataset_id);
  if (!from) co_return std::nullopt;
  auto to = co_await engine::load_dataset_schema(*state.engine, workspace, connection.to_dataset_id);
  if (!to) co_return std::nullopt;
  co_return engine::connection_snapshot_problem(connection, *from, *to);
}

// Any error, whatever its status, counts as not viewable. The listing then skips the connection
// instead of failing as a whole.
asio::awaitable<bool> may_view(const ApiState& state, const core::Principal& person, std::uint64_t workspace,
                               std::uint64_t dataset) {
  auto access = co_await authorize_dataset_access(state, person, workspace,
                                                  dataset_target_request(dataset, core::AccessLevel::View));
  co_return access.has_value();
}

asio::awaitable<OperationAnswer> list_connections(const ApiState& state, const Call& call) {
  // Membership is checked first, so a caller who is refused here gets an error and not an empty
  // list.
  if (auto member = co_await authorize_dataset_access(state, call.person, call.workspace, workspace_target_request());
      !member)
    co_return std::unexpected(std::move(member.error()));
  auto catalog = co_await cached_catalog(state, call.workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  // The catalog is shared and immutable; it stays alive through the walk.
  const std::shared_ptr<const core::Catalog> held = std::move(*catalog);
  core::json::Array listed;
  for (const auto& [id, connection] : held->connections) {
    // Both view checks come before invalid_reason, so schemas are loaded only for connections that
    // will be shown, and the second check is spared when the first fails.
    if (!co_await may_view(state, call.person, call.workspace, connection.from_dataset_id)) continue;
    if (!co_await may_view(state, call.person, call.workspace, connection.to_dataset_id)) continue;
    const std::optional<std::string> reason = co_await invalid_reason(state, call.workspace, connection);
    listed.push_back(connection_json(connection, reason));
  }
  co_return core::json::Value(std::move(listed));
}

asio::awaitable<OperationAnswer> put_connection(const ApiState& state, const PutCall& call) {
  if (auto member = co_await authorize_dataset_access(state, call.person, call.workspace, workspace_target_request());
      !member)
    co_return std::unexpected(std::move(member.error()));
  // The datasets named in the body are checked for new and existing connections alike, before the
  // catalog is looked at.
  if (auto allowed = co_await check_connection_datasets(state, call.person, call.workspace,
                                                        call.body.from_dataset_id, call.body.to_dataset_id);
      !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Id 0 asks for a new connection, which has no stored datasets to check. For an existing one
  // both pairs count: if connection 7 joins datasets 1 and 2 and the body names 3 and 4, the
  // caller needs edit on all four. Without this step, edit on 3 and 4 alone would be enough to
  // take the connection away from 1 and 2.
  if (call.id != 0) {
    auto stored = co_await cached_connection(state, call.workspace, call.id);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (auto allowed = co_await check_connection_datasets(state, call.person, call.workspace,
                                                          stored->from_dataset_id, stored->to_dataset_id);
        !allowed)
      co_return std::unexpected(std::move(allowed.error()));
  }
  auto saved = co_await engine::save_dataset_connection(*state.engine, call.workspace, call.id, call.person.user_id,
                                                        call.body);
  // Must stay above the return for a failed save, since a failure does not prove the catalog
  // unchanged.
  state.access->forget_catalog(call.workspace);
  if (!saved) co_return std::unexpected(api_error_from_engine(std::move(saved.error())));
  // No reason is worked out on saving, so the answer shows "invalid" as false; the listing is
  // where the dates are compared.
  co_return connection_json(*saved, std::nullopt);
}

asio::awaitable<OperationAnswer> delete_connection(const ApiState& state, const Call& call) {
  // The request names only the connection, so its datasets must be looked up before edit on them
  // can be checked.
  auto stored = co_await cached_connection(state, call.workspace, call.id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (auto allowed = co_await check_connection_datasets(state, call.person, call.workspace, stored->from_dataset_id,
                                                        stored->to_dataset_id);
      !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto removed = co_await engine::delete_dataset_connection(*state.engine, call.workspace, call.id);
  // As in put_connection, forgotten before the result is looked at, so both outcomes clear the
  // cache.
  state.access->forget_catalog(call.workspace);
  if (!removed) co_return std::unexpected(api_error_from_engine(std::move(removed.error())));
  core::json::Object answer;
  answer.push_back_unchecked("message", core::json::Value("Connection successfully deleted!"));
  co_return core::json::Value(std::move(answer));
}

}  // namespace dataset_connection_routes

namespace handler {

// The type arguments must match the operation's parameter: OwnerQuery alone for Call, with NoBody
// standing for a request without a body.
boost::asio::awaitable<http::Response> get_connections(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &dataset_connection_routes::list_connections>(std::move(state), request);
}

boost::asio::awaitable<http::Response> put_connection(ApiState state, RouteRequest& request) {
  // The body type here is the one PutCall names, which is how call.body reaches put_connection as
  // a ConnectionInput.
  return framed_route<OwnerQuery, core::ConnectionInput, &dataset_connection_routes::put_connection>(
      std::move(state), request);
}

boost::asio::awaitable<http::Response> delete_connection(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &dataset_connection_routes::delete_connection>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
