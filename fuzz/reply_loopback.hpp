#pragma once
// What the HTTP client's fuzz targets answer through: one listener on 127.0.0.1 for the process,
// and an exchange that runs a call of the client beside a connection task that reads the request's
// head, writes the fuzzed answer, ends its side and waits for the client to close.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <functional>
#include <string>
#include <utility>

namespace tabrix::fuzz {

struct ReplyLoopback {
  boost::asio::io_context context;
  boost::asio::ip::tcp::acceptor acceptor{context,
                                          {boost::asio::ip::make_address("127.0.0.1"), 0}};
  /// The URL of a request to the listener.
  std::string url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/fuzz";
};

/// The process's listener, made on first use and kept for every later input.
inline ReplyLoopback& reply_loopback() {
  static auto* one = new ReplyLoopback();
  return *one;
}

inline boost::asio::awaitable<void> answer_one_connection(boost::asio::ip::tcp::acceptor& acceptor, std::string answer) {
  namespace asio = boost::asio;
  constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
  auto [accept_error, socket] = co_await acceptor.async_accept(kTuple);
  if (accept_error) co_return;
  asio::streambuf request;
  auto [read_error, n] = co_await asio::async_read_until(socket, request, "\r\n\r\n", kTuple);
  if (read_error) co_return;
  co_await asio::async_write(socket, asio::buffer(answer), kTuple);
  boost::system::error_code ignored;
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  std::array<char, 512> rest;
  for (;;) {
    auto [error, got] = co_await socket.async_read_some(asio::buffer(rest), kTuple);
    if (error) break;
  }
}

/// Runs `call`, given the listener's URL, beside one connection answered with `answer`, until
/// both have ended.
inline void exchange_on_loopback(std::string answer,
                                 const std::function<boost::asio::awaitable<void>(const std::string& url)>& call) {
  ReplyLoopback& l = reply_loopback();
  boost::asio::co_spawn(l.context, answer_one_connection(l.acceptor, std::move(answer)), boost::asio::detached);
  boost::asio::co_spawn(l.context, call(l.url), boost::asio::detached);
  l.context.run();
  l.context.restart();
}

}  // namespace tabrix::fuzz
