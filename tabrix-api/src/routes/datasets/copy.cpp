/*
 * Duplicates a dataset inside its workspace and answers with the new dataset's schema and figures.
 * `route` extracts the request, `make_copy` checks the caller and does the work, and
 * `operation_response` turns its value or error into the response. Once the engine has made the
 * copy, the remaining steps only drop a cache and read what the answer needs.
 */
#include "routes/datasets/copy.hpp"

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
#include "tabrix-engine/datasets/dataset_copy.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::api {

// Named rather than anonymous: the sources of the library compile in batches.
namespace dataset_copy_route {

namespace asio = boost::asio;

using CopyRequest = DatasetRequest<OwnerQuery, DatasetCopyBody>;

// The request is taken by value because the body's name is moved into the engine call. `state` may
// stay a reference, since `route` owns it and awaits this coroutine to its end.
asio::awaitable<OperationAnswer> make_copy(const ApiState& state, CopyRequest call) {
  if (auto id = check_dataset_id(call.id); !id) co_return std::unexpected(std::move(id.error()));
  auto member = co_await authorize_dataset_access(state, call.person, call.workspace, workspace_target_request());
  if (!member) co_return std::unexpected(std::move(member.error()));
  if (auto allowed = co_await require_full_dataset_edit(state, call.person, call.workspace, call.id); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Read fresh, not from the schema cache: a source deleted a moment ago is not found here.
  auto source = co_await engine::load_dataset_schema(*state.engine, call.workspace, call.id);
  if (!source) co_return std::unexpected(api_error_from_engine(std::move(source.error())));

  // The permit is a local of the coroutine, so it covers the copy and the reads after it. Requests
  // refused further up never take one.
  auto permit = co_await take_request_permit(state, call.workspace);
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  auto copied = co_await engine::copy_dataset(state.engine, call.workspace, call.id, std::move(call.body.name),
                                              call.person.user_id);
  if (!copied) co_return std::unexpected(api_error_from_engine(std::move(copied.error())));
  const std::uint64_t copy = copied->dataset_id;
  // This must come straight after the copy and not at the end: an error from the reads below does
  // not undo the copy, and the cached catalog would then still lack it.
  state.access->forget_catalog(call.workspace);

  auto manifest = co_await engine::current_manifest(*state.engine, call.workspace, copy, std::nullopt);
  if (!manifest) co_return std::unexpected(api_error_from_engine(std::move(manifest.error())));
  auto schema = co_await schema_reply_json(state, call.person, *copied, call.workspace, copy);
  if (!schema) co_return std::unexpected(std::move(schema.error()));

  core::json::Object answer;
  answer.reserve(4);
  answer.push_back_unchecked("schema", std::move(*schema));
  answer.push_back_unchecked("generation", manifest->generation);
  answer.push_back_unchecked("manifestVersion", manifest->version);
  answer.push_back_unchecked("recordCount", manifest->record_count);
  co_return core::json::Value(std::move(answer));
}

asio::awaitable<http::Response> route(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, DatasetCopyBody>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await make_copy(state, std::move(*call)));
}

}  // namespace dataset_copy_route

namespace handler {

boost::asio::awaitable<http::Response> post_dataset_copy(ApiState state, RouteRequest& request) {
  // Hands back the coroutine without awaiting it. `state` moves into its frame, but `request` is
  // only referenced, so the caller must keep it alive until the awaitable has finished.
  return dataset_copy_route::route(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
