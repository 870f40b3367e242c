// A read whose receiver leaves cancels its query: the cancel request must be bounded by the
// session's cancel time limit, and one that a server holds unanswered must keep no other session's
// read (nor its cancel) waiting. A proxy in front of the real server passes every connection
// through, but holds the cancel requests that come to it.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "drivers/postgres/postgres_test_session.hpp"
#include "platform/bounded_channel.hpp"
#include "qvr-connect/drivers/postgres/postgres_session.hpp"
#include "tabrix-testing/loopback_socket.hpp"
#include "tabrix-testing/postgresql_server.hpp"

namespace qvr::connect {
namespace pg_cancel_test {

namespace asio = boost::asio;
using tabrix::core::test::PostgreSqlServer;

std::uint32_t big_endian_u32(const std::uint8_t* at) {
  return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// Passes each connection to 127.0.0.1:`target` byte for byte, except one that opens with a cancel
// request: that one is read and held, unanswered, until `release` (which passes the request on
// and closes the connection once the server has) or the proxy's end (which closes it). Runs on
// threads of its own, one per connection.
class CancelHoldingProxy {
 public:
  explicit CancelHoldingProxy(std::uint16_t target) : target_(target) {
    std::tie(listener_, port_) = tabrix::core::test::listen_on_loopback();
    accepter_ = std::thread([this] { accept_all(); });
  }
  CancelHoldingProxy(const CancelHoldingProxy&) = delete;
  CancelHoldingProxy& operator=(const CancelHoldingProxy&) = delete;
  ~CancelHoldingProxy() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    accepter_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads = std::move(threads_);
    }
    for (std::thread& t : threads) t.join();
    ::close(listener_);
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }

  /// Waits until `count` cancel requests have come; false when they did not within `limit`.
  bool wait_held(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_ >= count; });
  }

  /// Passes every cancel request held, and every later one, on to the server.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  void accept_all() {
    for (;;) {
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(client);
        return;
      }
      open_.insert(client);
      threads_.emplace_back([this, client] { serve(client); });
    }
  }

  int connect_target() {
    const int fd = tabrix::core::test::connect_to_loopback(target_);
    if (fd >= 0) {
      std::lock_guard lock(mutex_);
      open_.insert(fd);
    }
    return fd;
  }

  void close_open(int fd) {
    {
      std::lock_guard lock(mutex_);
      open_.erase(fd);
    }
    ::close(fd);
  }

  void serve(int client) {
    std::array<std::uint8_t, 16> head{};
    if (::recv(client, head.data(), 8, MSG_WAITALL) == 8) {
      constexpr std::uint32_t kCancelRequestCode = 80877102;
      if (big_endian_u32(head.data()) == 16 && big_endian_u32(head.data() + 4) == kCancelRequestCode) {
        if (::recv(client, head.data() + 8, 8, MSG_WAITALL) == 8) hold(head);
      } else if (const int server = connect_target(); server >= 0) {
        if (::send(server, head.data(), 8, MSG_NOSIGNAL) == 8) pump(client, server);
        close_open(server);
      }
    }
    close_open(client);
  }

  void hold(const std::array<std::uint8_t, 16>& request) {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_ || stopping_; });
    if (stopping_) return;
    lock.unlock();
    if (const int server = connect_target(); server >= 0) {
      std::uint8_t byte = 0;
      if (::send(server, request.data(), request.size(), MSG_NOSIGNAL) == 16) {
        while (::recv(server, &byte, 1, 0) > 0) {
        }
      }
      close_open(server);
    }
  }

  // Both directions until both have ended; an end on one side ends the sending to the other.
  static void pump(int a, int b) {
    std::array<pollfd, 2> fds{{{a, POLLIN, 0}, {b, POLLIN, 0}}};
    std::array<char, 65536> buffer{};
    int open_directions = 2;
    while (open_directions > 0) {
      if (::poll(fds.data(), fds.size(), -1) < 0) return;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const int to = i == 0 ? b : a;
        const ssize_t got = ::recv(fds[i].fd, buffer.data(), buffer.size(), 0);
        if (got <= 0) {
          ::shutdown(to, SHUT_WR);
          fds[i].fd = -1;
          --open_directions;
          continue;
        }
        if (!tabrix::core::test::send_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) return;
      }
    }
  }

  std::uint16_t target_;
  std::uint16_t port_ = 0;
  int listener_ = -1;
  std::thread accepter_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> threads_;
  std::set<int> open_;
  std::size_t held_ = 0;
  bool released_ = false;
  bool stopping_ = false;
};

// A result far larger than any read here takes: drained rather than cancelled, it would take
// minutes.
const PreparedRead& huge_read() {
  static const PreparedRead read = test::text_columns_read(
      "SELECT g, g AS q FROM (SELECT generate_series(1, 100000000) AS g) AS t", {"g", "q"}, UINT64_MAX);
  return read;
}

// A read of `huge_read()` on `session`, started on `io`, beside a consumer that takes one row and
// then drops its end of the channel; `outcome` is set when the read ends.
void start_read_leaving_after_a_row(asio::io_context& io, PostgresSession& session,
                                    std::optional<std::expected<ReadOutcome, ConnectorError>>& outcome) {
  auto [sender, receiver] = platform::make_bounded<TextRow>(io.get_executor(), 4);
  asio::co_spawn(
      io,
      [](RowReceiver r) -> asio::awaitable<void> {
        std::optional<TextRow> row = co_await r.recv();
        (void)row;
      }(std::move(receiver)),
      asio::detached);
  asio::co_spawn(
      io,
      [](PostgresSession& s, RowSender rows,
         std::optional<std::expected<ReadOutcome, ConnectorError>>& out) -> asio::awaitable<void> {
        out = co_await s.run_read(huge_read(), std::move(rows));
      }(session, std::move(sender), outcome),
      asio::detached);
}

// Runs `io` until `outcome` is set or `limit` has passed; whether it was set.
bool run_until_ended(asio::io_context& io, const std::optional<std::expected<ReadOutcome, ConnectorError>>& outcome,
                     std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!outcome && std::chrono::steady_clock::now() < until) io.run_for(std::chrono::milliseconds(20));
  return outcome.has_value();
}

void expect_session_answers(asio::io_context& io, PostgresSession& session) {
  auto answered = tabrix::store::test::run_on(io, query_text_rows(session.client(), "SELECT 'yes'", {}));
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(*answered, std::vector<TextRow>{TextRow{"yes"}});
}

TEST(PostgresCancel, ACancelHeldUnansweredKeepsNoOtherSessionsReadWaiting) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  CancelHoldingProxy proxy(server.port());
  asio::io_context io;
  auto held = test::open_test_postgres_session(io, server, "postgres", false, {}, proxy.port());
  auto other = test::open_test_postgres_session(io, server, "postgres", false);

  std::optional<std::expected<ReadOutcome, ConnectorError>> held_read;
  start_read_leaving_after_a_row(io, *held, held_read);
  bool cancel_held = false;
  for (int i = 0; i < 1500 && !cancel_held; ++i) {
    io.run_for(std::chrono::milliseconds(20));
    cancel_held = proxy.wait_held(1, std::chrono::milliseconds(0));
  }
  ASSERT_TRUE(cancel_held);

  // The other session's read stops and cancels meanwhile, twice.
  for (int round = 0; round < 2; ++round) {
    std::optional<std::expected<ReadOutcome, ConnectorError>> other_read;
    start_read_leaving_after_a_row(io, *other, other_read);
    ASSERT_TRUE(run_until_ended(io, other_read, std::chrono::seconds(10)));
    ASSERT_TRUE(*other_read) << other_read->error().message;
    expect_session_answers(io, *other);
  }
  EXPECT_FALSE(held_read.has_value());

  // Taken at last, the held cancel stops its query, and its session goes on.
  proxy.release();
  ASSERT_TRUE(run_until_ended(io, held_read, std::chrono::seconds(30)));
  ASSERT_TRUE(*held_read) << held_read->error().message;
  expect_session_answers(io, *held);
}

TEST(PostgresCancel, ACancelNeverAnsweredEndsTheReadAtItsLimitAndClosesTheConnection) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  PostgreSqlServer& server = PostgreSqlServer::tls();
  CancelHoldingProxy proxy(server.port());
  asio::io_context io;
  PostgresOpenOptions options;
  options.cancel_timeout = std::chrono::milliseconds(300);
  auto session = test::open_test_postgres_session(io, server, "postgres", false, options, proxy.port());

  std::optional<std::expected<ReadOutcome, ConnectorError>> read;
  const auto started = std::chrono::steady_clock::now();
  start_read_leaving_after_a_row(io, *session, read);
  ASSERT_TRUE(run_until_ended(io, read, std::chrono::seconds(30)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_TRUE(proxy.wait_held(1, std::chrono::milliseconds(0)));
  ASSERT_FALSE(*read);
  EXPECT_EQ(read->error().kind, ConnectorErrorKind::timeout);

  // The connection is gone: a later operation says so at once.
  auto later = tabrix::store::test::run_on(io, query_text_rows(session->client(), "SELECT 'yes'", {}));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, ConnectorErrorKind::timeout);
}

}  // namespace pg_cancel_test
}  // namespace qvr::connect
