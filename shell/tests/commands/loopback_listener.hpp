#pragma once
// A listener of the test's own on 127.0.0.1, for commands that must or must not reach a server:
// it serves at most one connection, and tells whether one came.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>

namespace qvr::shell::test {

class LoopbackListener {
 public:
  using Serve = std::function<void(boost::asio::ip::tcp::socket&)>;
  explicit LoopbackListener(Serve serve) : serve_(std::move(serve)) {}
  ~LoopbackListener() {
    if (!thread_.joinable()) return;
    // A client that never came leaves the thread in its accept: one connection of our own ends it.
    if (!accepted_) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket wake(io_);
      wake.connect(acceptor_.local_endpoint(), ec);
    }
    thread_.join();
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  /// Serves the next connection on a thread of its own, which ends when `serve` returns.
  void serve_one() {
    thread_ = std::thread([this] {
      boost::asio::ip::tcp::socket socket = acceptor_.accept();
      accepted_ = true;
      serve_(socket);
    });
  }
  /// Whether `serve_one`'s connection came.
  [[nodiscard]] bool accepted() const { return accepted_; }
  /// Whether a connection is waiting to be accepted (for a listener that was never served).
  [[nodiscard]] bool connection_waiting() {
    acceptor_.non_blocking(true);
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket socket = acceptor_.accept(ec);
    return !ec;
  }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.1"), 0}};
  Serve serve_;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

/// Reads PostgreSQL's TLS request, declines it with "N" and waits for the client to close.
inline void decline_tls(boost::asio::ip::tcp::socket& socket) {
  std::array<char, 8> request{};
  boost::system::error_code ec;
  boost::asio::read(socket, boost::asio::buffer(request), ec);
  boost::asio::write(socket, boost::asio::buffer(std::string_view("N")), ec);
  std::array<char, 64> rest{};
  while (!ec) socket.read_some(boost::asio::buffer(rest), ec);
}

}  // namespace qvr::shell::test
