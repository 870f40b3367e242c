#pragma once
// Two ends of a WebSocket over the loopback interface, both of the platform's own: a listener of
// the test's on 127.0.0.1 reads the opening handshake as an HTTP server does and hands the socket
// to `accept_websocket`, while `connect_websocket` opens the client's end. For tests of what runs
// over sockets (the client, the relay) that drive both ends from one coroutine on one io_context.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/websocket.hpp"
#include "platform/websocket_client.hpp"

namespace tabrix::core::test {

/// What the server's end saw of the handshake, and both ends.
struct WebSocketPair {
  std::shared_ptr<qvr::platform::WebSocketConnection> server;
  std::shared_ptr<qvr::platform::WebSocketConnection> client;
  /// The handshake request's target and headers, as the server read them.
  std::string target;
  std::vector<qvr::platform::HttpHeader> request_fields;
};

class WebSocketListener {
 public:
  explicit WebSocketListener(const boost::asio::any_io_executor& executor)
      : acceptor_(executor, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}

  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] std::string url(std::string_view path = "/socket") const {
    return "ws://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

  /// The server's end of the next connection, and what its handshake asked.
  boost::asio::awaitable<WebSocketPair> accept_one(std::vector<qvr::platform::HttpHeader> answer_fields = {}) {
    namespace http = boost::beast::http;
    auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    co_await http::async_read(socket, buffer, request, boost::asio::use_awaitable);
    WebSocketPair pair;
    pair.target = std::string(request.target());
    for (const auto& field : request) pair.request_fields.push_back({std::string(field.name_string()), std::string(field.value())});
    auto accepted = co_await qvr::platform::accept_websocket(std::move(socket), pair.target, pair.request_fields,
                                                            answer_fields);
    if (!accepted) throw std::runtime_error(accepted.error().message);
    pair.server = std::move(*accepted);
    co_return pair;
  }

  /// Both ends of a connection of the platform's client to `url` (this listener's) with `headers`.
  boost::asio::awaitable<WebSocketPair> open(std::string url, std::vector<qvr::platform::HttpHeader> headers = {},
                                             qvr::platform::HttpClientOptions options = {}) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [pair, client] = co_await (accept_one() && qvr::platform::connect_websocket(url, std::move(headers), options));
    if (!client) throw std::runtime_error(client.error().message);
    pair.client = std::move(*client);
    co_return pair;
  }
  boost::asio::awaitable<WebSocketPair> open() { return open(url()); }

 private:
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace tabrix::core::test
