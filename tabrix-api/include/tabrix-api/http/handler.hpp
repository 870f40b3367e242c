#pragma once
// What the HTTP server (server.hpp) serves: the API's application (app.hpp), or any other handler
// of requests that a program puts on a loopback port of its own.
//
// A handler is shared by every connection of its server and called from any number of threads at
// once; it must outlive the server's last connection, which the server's shared reference sees to.

#include <boost/asio/awaitable.hpp>

#include "tabrix-api/http/message.hpp"
#include "tabrix-api/http/request_body.hpp"

namespace tabrix::api {
struct ServerSettings;
}  // namespace tabrix::api

namespace tabrix::api::http {

class Handler {
 public:
  virtual ~Handler() = default;

  /// The time limits and the connection cap the server keeps to; fixed for the handler's life.
  [[nodiscard]] virtual const ServerSettings& settings() const = 0;

  /// One request; `request` and `body` are borrowed until the returned coroutine ends. Never
  /// throws out of the coroutine: a failure is an answer.
  virtual boost::asio::awaitable<Response> serve(const Request& request, RequestBody& body) const = 0;
};

}  // namespace tabrix::api::http
