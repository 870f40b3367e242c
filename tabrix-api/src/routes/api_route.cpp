/*
 * Maps an operation's outcome to a response, taking it by value so that a refusal can be moved
 * onward.
 */
#include "routes/api_route.hpp"

#include <utility>

#include "http/error_response.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::api {

http::Response operation_response(OperationAnswer answer) {
  if (!answer) return api_error_response(std::move(answer.error()));
  return http::text_response(200, "application/json", core::json::to_compact(*answer));
}

}  // namespace tabrix::api
