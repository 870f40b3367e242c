#include "tabrix-api/routes/api_route.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "tabrix-api/http/error_response.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::api {

void add_api_routes(RouteHandlers& handlers, const ApiState& state, std::span<const ApiRoute> routes) {
  for (const ApiRoute& route : routes) {
    RouteHandler bound = [state, handler = route.handler](RouteRequest& request) {
      return handler(clone_api_state(state), request);
    };
    const auto [at, added] = handlers.try_emplace(RouteKey{route.method, std::string(route.path)}, std::move(bound));
    if (!added) {
      std::fprintf(stderr, "%s %s is registered twice\n", std::string(method_name(route.method)).c_str(),
                   at->first.second.c_str());
      std::abort();
    }
  }
}

http::Response operation_response(OperationAnswer answer) {
  if (!answer) return api_error_response(std::move(answer.error()));
  return http::text_response(200, "application/json", core::json::to_compact(*answer));
}

}  // namespace tabrix::api
