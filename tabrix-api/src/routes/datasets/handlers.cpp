/*
 * Connects the HTTP routes that change a dataset to the operations that do the work. The two PUT
 * routes share `json_dataset_route`, which extracts the request, optionally refuses dataset 0,
 * runs a small adapter that builds the operation's arguments, and turns the answer into a
 * response. The import follows the same order by hand, because its body is handed on as a metered
 * stream instead of being parsed first. `DatasetCall` keeps the services, the caller and the
 * request together in the route's coroutine while the operation runs.
 */
#include "routes/datasets/handlers.hpp"

#include <utility>

#include "routes/api_route.hpp"
#include "routes/datasets/append.hpp"
#include "routes/datasets/binding.hpp"
#include "routes/datasets/commit.hpp"
#include "routes/datasets/keep.hpp"
#include "routes/datasets/put.hpp"
#include "http/error_response.hpp"
#include "routes/datasets/incremental.hpp"
#include "http/params/records.hpp"
#include "routes/datasets/state_services.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/source/dataset_binding.hpp"

namespace tabrix::api {
namespace {

using boost::asio::awaitable;
using Answer = OperationAnswer;

/// A request taken apart by the route steps, with the services and the caller record the built
/// operations take.
template <class Query, class Body>
struct DatasetCall {
  StateDatasetServices services;
  RequestCaller caller;
  DatasetRequest<Query, Body> request;
};

template <class Query, class Body = NoBody>
awaitable<std::expected<DatasetCall<Query, Body>, http::Response>> read_dataset_call(const ApiState& state,
                                                                                     RouteRequest& request) {
  auto taken = co_await extract_dataset_request<Query, Body>(request);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  // Braced members are made in order: the services and the caller copy the person before it moves.
  co_return DatasetCall<Query, Body>{StateDatasetServices(state, taken->person),
                                     request_caller_of(taken->person, taken->query.owner), std::move(*taken)};
}

/// A route whose body is one JSON record: `run` (state, call) answers once the request is read.
/// `checks_id`: dataset 0 is refused before the operation runs.
template <class Query, class Body, class Run>
awaitable<http::Response> json_dataset_route(const ApiState& state, RouteRequest& request, bool checks_id, Run run) {
  auto call = co_await read_dataset_call<Query, Body>(state, request);
  if (!call) co_return std::move(call.error());
  if (checks_id)
    if (auto id = check_dataset_id(call->request.id); !id) co_return api_error_response(std::move(id.error()));
  // `call` lives in this coroutine's frame, so the reference `run` receives stays valid across its
  // suspensions, and `run` may move parts out because nothing reads them afterwards.
  Answer answer = co_await run(state, *call);
  co_return operation_response(std::move(answer));
}

/// The append and incremental forms of the import, as their routes build them.
class BuiltImportModes final : public ImportModes {
 public:
  awaitable<Answer> append_rows(ImportModeRequest request) override {
    co_return co_await append_rows_from_request(std::move(request));
  }
  awaitable<Answer> incremental_import(ImportModeRequest request) override {
    co_return co_await handle_incremental_import(std::move(request));
  }
};

awaitable<Answer> run_put_dataset(const ApiState& state, DatasetCall<DatasetSaveQuery, core::DatasetInput>& call) {
  DatasetRequest<DatasetSaveQuery, core::DatasetInput>& r = call.request;
  // The field list and the body are moved into the operation's request, so `r` must not be read
  // for them after this line.
  PutDatasetRequest put{r.id, r.workspace, std::move(r.query.fields), std::move(r.body)};
  co_return co_await handle_put_dataset(*state.engine, call.services, call.caller, std::move(put));
}

awaitable<Answer> run_put_binding(const ApiState& state, DatasetCall<PreviewQuery, core::DatasetBinding>& call) {
  DatasetRequest<PreviewQuery, core::DatasetBinding>& r = call.request;
  // The workspace comes from the resolved request and not from the query's owner, which may be
  // empty.
  const BindingQuery query{r.workspace, r.query.preview};
  co_return co_await handle_put_binding(state.engine, call.services, call.caller, query, r.id, std::move(r.body));
}

awaitable<http::Response> put_dataset(ApiState state, RouteRequest& request) {
  // False lets dataset 0 reach the operation, where the binding and the import answer 404 before
  // theirs runs.
  co_return co_await json_dataset_route<DatasetSaveQuery, core::DatasetInput>(state, request, false, run_put_dataset);
}

awaitable<http::Response> put_binding(ApiState state, RouteRequest& request) {
  co_return co_await json_dataset_route<PreviewQuery, core::DatasetBinding>(state, request, true, run_put_binding);
}

awaitable<http::Response> post_import(ApiState state, RouteRequest& request) {
  // No body type is named, so `NoBody` applies and `request.body` is left to be read chunk by
  // chunk below.
  auto call = co_await read_dataset_call<ImportQuery>(state, request);
  if (!call) co_return std::move(call.error());
  DatasetRequest<ImportQuery, NoBody>& r = call->request;
  if (auto id = check_dataset_id(r.id); !id) co_return api_error_response(std::move(id.error()));
  // `body` and `modes` are borrowed by the operation, so they have to be locals of this coroutine,
  // which outlive the awaited call.
  MeteredImportBody body(request.body, route_byte_pool(state), r.workspace);
  BuiltImportModes modes;
  // The owner is overwritten with the workspace already resolved, so the operation works on the
  // same tenant that the byte permits are counted against, even when the query named no owner.
  // This must come before the query is moved.
  r.query.owner = r.workspace;
  Answer answer = co_await handle_import_request(state.engine, call->services, call->caller, std::move(r.query),
                                                 r.id, body, &modes);
  co_return operation_response(std::move(answer));
}

}  // namespace

namespace handler {

// Not a coroutine itself: it returns the inner awaitable, whose frame takes over `state` by move.
// `request` stays a reference, so it must live until that awaitable has finished.
boost::asio::awaitable<http::Response> put_dataset(ApiState state, RouteRequest& request) {
  return api::put_dataset(std::move(state), request);
}

boost::asio::awaitable<http::Response> put_dataset_binding(ApiState state, RouteRequest& request) {
  return put_binding(std::move(state), request);
}

boost::asio::awaitable<http::Response> post_dataset_import(ApiState state, RouteRequest& request) {
  return post_import(std::move(state), request);
}

}  // namespace handler

awaitable<std::expected<std::optional<std::string>, std::string>> MeteredImportBody::next_chunk() {
  // Giving the permits back comes first for two reasons: none are held while a slow client is
  // awaited, and the body never waits on itself. With a pool of 100 and two chunks of 60 bytes,
  // keeping the first 60 while asking for the next 60 would wait forever.
  held_.release();
  auto chunk = co_await body_.next_chunk();
  // Permits are taken only for a chunk that carries bytes; a read error, the end of the body and
  // an empty chunk pass through with none held. The chunk is already in memory here, so the wait
  // delays its storing and the reading of the next one.
  if (limits_ && chunk && *chunk && !(*chunk)->empty())
    held_ = co_await limits_->take_byte_permits(tenant_, (*chunk)->size());
  co_return chunk;
}

}  // namespace tabrix::api
