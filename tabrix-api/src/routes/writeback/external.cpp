/*
 * Saves one write action, sent by a service caller, into a dataset's write-back settings beside
 * the actions already stored. The handler settles the path id, then the caller, then the body, and
 * passes the action to a coroutine that checks it, gives it an id when it has none and hands a
 * merge callback to the shared settings store. The callback works on the schema the store passes
 * in, not on the one loaded earlier. The workspace's catalog is forgotten only once the store has
 * succeeded.
 */
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "platform/random.hpp"
#include "routes/route_handlers.hpp"
#include "routes/service_caller.hpp"
#include "routes/steps.hpp"
#include "routes/writeback/save.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/writeback_bodies.hpp"
#include "engine_errors.hpp"
#include "http/error_response.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/dataset/writeback.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace writeback_external_route {

/// `action` stamped as the service's and put in the place of the stored action with its id (its
/// `createdAt` and, for an order of 0, its `order` kept), or added at the end after the largest
/// order.
core::WritebackSettings merged_settings(const core::DatasetSchema& read, core::WriteAction action,
                                        const WritebackServiceCaller& caller, const core::UtcDateTime& now) {
  // Works on a copy, so the schema passed in stays as read; a dataset without settings starts from
  // an empty list.
  core::WritebackSettings settings = read.writeback.value_or(core::WritebackSettings{});
  std::vector<core::WriteAction>& actions = settings.actions;
  const auto replaced = std::ranges::find(actions, action.action_id, &core::WriteAction::action_id);
  action.author_user_id = caller.user_id;
  action.updated_by = caller.user_id;
  action.updated_at = now;
  action.created_at = replaced != actions.end() && replaced->created_at ? replaced->created_at : now;
  // An order of 0 counts as unset. A new action beside stored orders 1 and 4 gets 5, and the first
  // action of an empty list gets 1. Another order is kept as sent, even when a stored action
  // already has it.
  if (action.order == 0) {
    if (replaced != actions.end()) {
      action.order = replaced->order;
    } else {
      std::uint32_t largest = 0;
      for (const core::WriteAction& stored : actions) largest = std::max(largest, stored.order);
      action.order = largest + 1;
    }
  }
  if (replaced != actions.end())
    *replaced = std::move(action);
  else
    actions.push_back(std::move(action));
  return settings;
}

asio::awaitable<OperationAnswer> save_external(const ApiState& state, const WritebackServiceCaller& caller,
                                               std::uint64_t dataset, core::WriteAction action) {
  if (auto id = check_dataset_id(dataset); !id) co_return std::unexpected(std::move(id.error()));
  const std::uint64_t workspace = caller.workspace;
  if (caller.role) {
    const core::Principal principal = service_caller_principal(caller);
    auto access = co_await authorize_dataset_access(state, principal, workspace,
                                                    dataset_target_request(dataset, core::AccessLevel::Edit));
    if (!access) co_return std::unexpected(std::move(access.error()));
  }
  if (std::holds_alternative<core::ReplayTarget>(action.target) ||
      std::holds_alternative<core::QvqlTarget>(action.target))
    co_return std::unexpected(invalid_error("replay and qvql actions are saved with PUT /datasets/{id}/writeback"));
  engine::Engine& engine = *state.engine;
  // Only a failure matters here: a dataset that can't be loaded answers with its error before an
  // id is drawn. The merge gets its schema from the store.
  auto schema = co_await engine::load_dataset_schema(engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  const core::UtcDateTime now = engine::utc_now(engine);
  // The id is settled before the merge, so a merge that is called again places the same action
  // instead of adding one under a fresh id.
  if (action.action_id.empty())
    action.action_id = qvr::platform::random_uuid_hex(engine.random());
  else if (!core::is_hex_digest(action.action_id))
    co_return std::unexpected(invalid_error("an actionId is 32 lowercase hex characters"));

  // Captures by reference, as `action`, `caller` and `now` live in this coroutine until the store
  // has been awaited. The action is copied into each call, so a repeated merge starts from the
  // same values.
  WritebackMerge merge = [&](const core::DatasetSchema& read)
      -> std::expected<std::optional<core::WritebackSettings>, ApiError> {
    return std::optional<core::WritebackSettings>(merged_settings(read, action, caller, now));
  };
  auto stored = co_await store_writeback_settings(state, workspace, dataset, merge);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  state.access->forget_catalog(workspace);
  core::json::Object answer;
  // Without stored settings the key is still present and holds a JSON null.
  answer.push_back_unchecked("writeback", stored->writeback ? core::json::write_json_value(*stored->writeback)
                                                            : core::json::Value());
  co_return core::json::Value(std::move(answer));
}

}  // namespace writeback_external_route

asio::awaitable<http::Response> handler::put_dataset_writeback_external(ApiState state, RouteRequest& request) {
  auto dataset = path_id(request);
  if (!dataset) co_return std::move(dataset.error());
  auto caller = authorize_writeback_service_caller(request);
  if (!caller) co_return api_error_response(std::move(caller.error()));
  auto body = co_await request_body<ExternalBody>(request);
  if (!body) co_return std::move(body.error());
  core::WriteAction action = std::move(body->action);
  co_return operation_response(
      co_await writeback_external_route::save_external(state, *caller, *dataset, std::move(action)));
}

}  // namespace tabrix::api
