#include "tabrix-api/routes/datasets/handlers.hpp"

#include <utility>

#include "tabrix-api/routes/api_route.hpp"
#include "tabrix-api/routes/datasets/append.hpp"
#include "tabrix-api/routes/datasets/binding.hpp"
#include "tabrix-api/credentials/route_check.hpp"
#include "tabrix-api/routes/datasets/put.hpp"
#include "tabrix-api/http/error_response.hpp"
#include "tabrix-api/routes/datasets/incremental.hpp"
#include "tabrix-api/http/params/form.hpp"
#include "tabrix-api/http/params/records.hpp"
#include "tabrix-api/routes/datasets/state_services.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/source/dataset_binding.hpp"

namespace tabrix::api {
namespace {

using boost::asio::awaitable;
using Answer = OperationAnswer;

/// What every dataset route reads before the rest of its request (who acts, the query string as
/// the route's record and the dataset of the path), with the services and the caller it makes.
template <class Query>
struct DatasetCall {
  StateDatasetServices services;
  RequestCaller caller;
  Query query;
  std::uint64_t dataset = 0;
};

template <class Query>
std::expected<DatasetCall<Query>, http::Response> read_dataset_call(const ApiState& state,
                                                                    const RouteRequest& request) {
  auto person = acting_person(request);
  if (!person) return std::unexpected(api_error_response(std::move(person.error())));
  auto query = read_query_params<Query>(request.head.target);
  if (!query) return std::unexpected(query_rejection_response(query.error()));
  auto dataset = path_id(request);
  if (!dataset) return std::unexpected(std::move(dataset.error()));
  RequestCaller caller = request_caller_of(*person);
  return DatasetCall<Query>{StateDatasetServices(state, std::move(*person)), std::move(caller), std::move(*query),
                            *dataset};
}

/// A route whose body is one JSON record: `run` (call, body) answers once both are read.
template <class Query, class Body, class Run>
awaitable<http::Response> json_dataset_route(const ApiState& state, RouteRequest& request, Run run) {
  auto call = read_dataset_call<Query>(state, request);
  if (!call) co_return std::move(call.error());
  auto body = co_await request.json_body<Body>();
  if (!body) co_return body_rejection_response(std::move(body.error()));
  Answer answer = co_await run(state, *call, std::move(*body));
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

awaitable<Answer> run_put_dataset(const ApiState& state, DatasetCall<DatasetSaveQuery>& call,
                                  core::DatasetInput body) {
  PutDatasetRequest put{call.dataset, call.query.owner, std::move(call.query.fields), std::move(body)};
  co_return co_await handle_put_dataset(*state.engine, call.services, call.caller, std::move(put));
}

awaitable<Answer> run_put_binding(const ApiState& state, DatasetCall<PreviewQuery>& call,
                                  core::DatasetBinding body) {
  const BindingQuery query{call.query.owner, call.query.preview};
  co_return co_await handle_put_binding(state.engine, call.services, call.caller, query, call.dataset, std::move(body));
}

awaitable<http::Response> put_dataset(ApiState state, RouteRequest& request) {
  co_return co_await json_dataset_route<DatasetSaveQuery, core::DatasetInput>(state, request, run_put_dataset);
}

awaitable<http::Response> put_binding(ApiState state, RouteRequest& request) {
  co_return co_await json_dataset_route<PreviewQuery, core::DatasetBinding>(state, request, run_put_binding);
}

awaitable<http::Response> post_import(ApiState state, RouteRequest& request) {
  auto call = read_dataset_call<ImportQuery>(state, request);
  if (!call) co_return std::move(call.error());
  MeteredImportBody body(request.body, *state.limits, request_workspace(call->caller, call->query.owner));
  BuiltImportModes modes;
  Answer answer = co_await handle_import_request(state.engine, call->services, call->caller, std::move(call->query),
                                                 call->dataset, body, &modes);
  co_return operation_response(std::move(answer));
}

}  // namespace

void add_dataset_routes(RouteHandlers& handlers, const ApiState& state) {
  static constexpr ApiRoute kDatasetRoutes[] = {
      {Method::Put, "/datasets/{id}", &put_dataset},
      {Method::Put, "/datasets/{id}/binding", &put_binding},
      {Method::Post, "/datasets/{id}/import", &post_import},
  };
  add_api_routes(handlers, state, kDatasetRoutes);
}

std::expected<std::uint64_t, http::Response> path_id(const RouteRequest& request, std::string_view name) {
  const std::string_view text = request.capture(name).value_or(std::string_view());
  std::uint64_t out = 0;
  if (auto read = read_param_text(text, out); !read) {
    std::string why = "Failed to deserialize the path: `" + std::string(name) + "`: " + std::string(read.error());
    return std::unexpected(http::text_response(400, http::kPlainText, std::move(why)));
  }
  return out;
}

awaitable<std::expected<std::optional<std::string>, std::string>> MeteredImportBody::next_chunk() {
  held_.release();
  auto chunk = co_await body_.next_chunk();
  if (chunk && *chunk && !(*chunk)->empty()) held_ = co_await limits_.take_byte_permits(tenant_, (*chunk)->size());
  co_return chunk;
}

}  // namespace tabrix::api
