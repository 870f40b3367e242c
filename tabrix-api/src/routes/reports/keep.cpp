/*
 * Passes a report's keep request on to `keep_route`, which learns from `KeptItem::Report` what
 * kind of item is meant.
 */
#include <utility>

#include "routes/reports/changes.hpp"
#include "routes/route_handlers.hpp"
#include "routes/keep_mark.hpp"
#include "tabrix-api/state/api_state.hpp"

namespace tabrix::api {

boost::asio::awaitable<http::Response> handler::put_report_keep(ApiState state, RouteRequest& request) {
  co_return co_await keep_route(std::move(state), request, KeptItem::Report);
}

}  // namespace tabrix::api
