/*
 * Replaces a dataset's display settings, its folder or its Ask settings, each as a whole. A
 * request passes through the id check, the access check and then the engine, which stores the
 * value; the first step that fails ends it with that step's error. After a successful store the
 * workspace's cached catalog is dropped, and the answer is built from what the engine returned,
 * not from the body that was sent. The handlers at the end only bind these coroutines to
 * `framed_route` with their query and body types.
 */
#include "routes/datasets/settings.hpp"

#include <optional>
#include <string>
#include <utility>

#include "routes/datasets/change_helpers.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/dataset_bodies.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/ask.hpp"
#include "tabrix-core/dataset/display.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/folder.hpp"
#include "tabrix-engine/datasets/dataset_folder.hpp"
#include "tabrix-engine/datasets/dataset_settings.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace dataset_settings_routes {

asio::awaitable<OperationAnswer> put_dataset_display(const ApiState& state,
                                                     const DatasetRequest<OwnerQuery, core::Display>& call) {
  if (auto id = check_dataset_id(call.id); !id) co_return std::unexpected(std::move(id.error()));
  if (auto allowed = co_await require_full_dataset_edit(state, call.person, call.workspace, call.id); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // The job sync is handed to the engine as an argument instead of being called here after the
  // store; the Ask route does the same, and the folder route passes none.
  auto stored = co_await engine::set_dataset_display(*state.engine, call.workspace, call.id, call.body,
                                                     engine::sync_dataset_jobs);
  if (!stored) co_return std::unexpected(api_error_from_engine(std::move(stored.error())));
  // Has to follow the store: if the entry were dropped first, a request running in between could
  // cache the old catalog again and it would stay there.
  state.access->forget_catalog(call.workspace);
  co_return core::json::write_json_value(stored->display);
}

asio::awaitable<OperationAnswer> put_dataset_folder(const ApiState& state,
                                                    const DatasetRequest<OwnerQuery, DatasetFolderBody>& call) {
  if (auto id = check_dataset_id(call.id); !id) co_return std::unexpected(std::move(id.error()));
  // Plain edit is enough for a move, so `access` is tested for failure and its role is not looked
  // at.
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  dataset_target_request(call.id, core::AccessLevel::Edit));
  if (!access) co_return std::unexpected(std::move(access.error()));
  // The name is checked before the engine is called, and the checked form is what gets stored. A
  // refusal is wrapped as an engine error so that it takes the same mapping to a response as the
  // engine's own refusals.
  auto folder = core::check_folder_name(call.body.folder);
  if (!folder) co_return std::unexpected(api_error_from_engine(engine::EngineError::invalid(std::move(folder.error()))));
  auto moved = co_await engine::set_dataset_folder(*state.engine, call.workspace, call.id, std::move(*folder));
  if (!moved) co_return std::unexpected(api_error_from_engine(std::move(moved.error())));
  state.access->forget_catalog(call.workspace);
  core::json::Object answer;
  answer.reserve(3);
  answer.push_back_unchecked("datasetId", call.id);
  answer.push_back_unchecked("name", std::move(moved->name));
  // A dataset at the top level answers with an explicit null, so the member is present in both
  // cases: a move to "Sales" gives "Sales", a blank name gives null.
  answer.push_back_unchecked("folder", moved->folder ? core::json::Value(std::move(*moved->folder)) : core::json::Value());
  co_return core::json::Value(std::move(answer));
}

asio::awaitable<OperationAnswer> put_dataset_ask(const ApiState& state,
                                                 const DatasetRequest<OwnerQuery, core::AskSettings>& call) {
  if (auto id = check_dataset_id(call.id); !id) co_return std::unexpected(std::move(id.error()));
  // The access record is kept because its role is needed twice below: for the gate on a changed
  // policy and for the engine's own check while writing.
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  dataset_target_request(call.id, core::AccessLevel::Edit));
  if (!access) co_return std::unexpected(std::move(access.error()));
  engine::Engine& engine = *state.engine;
  auto schema = co_await engine::load_dataset_schema(engine, call.workspace, call.id);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  // As sent, before any key is matched to a field: a key in other letter case is a change.
  const core::AiFieldPolicies none;
  // Both branches are named objects, so the reference binds without a copy. `none` and `schema`
  // must therefore outlive the comparison below.
  const core::AiFieldPolicies& stored_policy = schema->ask ? schema->ask->field_policy : none;
  // Only a changed policy needs the higher role. With nothing stored, an editor who sends an empty
  // policy passes; the same editor naming one withheld field meets the gate.
  if (call.body.field_policy != stored_policy) {
    if (auto gate = require_role(*access, is_admin_or_owner, engine::kAskPolicyChangeRefused); !gate)
      co_return std::unexpected(std::move(gate.error()));
  }
  // The role goes along because the stored policy can change between the read above and this
  // write; the engine repeats the comparison against what is stored at that moment.
  auto stored = co_await engine::set_dataset_ask(engine, call.workspace, call.id, call.body,
                                                 is_admin_or_owner(access->role), engine::sync_dataset_jobs);
  // Tested before the general mapping so that the engine's refusal is built by `forbidden_error`
  // with the engine's own sentence.
  if (!stored && stored.error().kind == engine::EngineError::Kind::Forbidden)
    co_return std::unexpected(forbidden_error(std::move(stored.error().text)));
  if (!stored) co_return std::unexpected(api_error_from_engine(std::move(stored.error())));
  state.access->forget_catalog(call.workspace);
  // When the engine reports no Ask settings, default ones are written, so the answer does not
  // depend on a value being there.
  co_return core::json::write_json_value(stored->ask.value_or(core::AskSettings{}));
}

}  // namespace dataset_settings_routes

namespace handler {

// No coroutine itself: it returns the awaitable of `framed_route` and passes the caller's
// `request` on, which therefore has to live until that awaitable has finished.
boost::asio::awaitable<http::Response> put_dataset_display(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, core::Display, &dataset_settings_routes::put_dataset_display>(
      std::move(state), request);
}

boost::asio::awaitable<http::Response> put_dataset_ask(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, core::AskSettings, &dataset_settings_routes::put_dataset_ask>(
      std::move(state), request);
}

boost::asio::awaitable<http::Response> put_dataset_folder(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, DatasetFolderBody, &dataset_settings_routes::put_dataset_folder>(
      std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
