/*
 * Runs the shared keep coroutine with the dataset kind, giving it this coroutine's own state and
 * lending it the request until it finishes.
 */
#include "routes/datasets/keep.hpp"

#include <utility>

#include "routes/route_handlers.hpp"
#include "routes/keep_mark.hpp"
#include "tabrix-api/state/api_state.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

asio::awaitable<http::Response> handler::put_dataset_keep(ApiState state, RouteRequest& request) {
  co_return co_await keep_route(std::move(state), request, KeptItem::Dataset);
}

}  // namespace tabrix::api
