#pragma once
// Reads through a driver's session as the import runs them, beside a consumer that takes rows off
// the row channel, and what the server-backed session tests of every driver compare with.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/bounded_channel.hpp"
#include "qvr-connect/drivers/source_session.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace qvr::connect::test {

/// How a read through the session went, and every row its consumer took, in order.
struct TestSessionRead {
  std::expected<ReadOutcome, ConnectorError> outcome;
  std::vector<TextRow> rows;
};

/// A consumer on `io` that takes up to `keep` rows into `taken` and then drops its end of the
/// channel; `left` is set once it has.
inline void take_rows(boost::asio::io_context& io, RowReceiver receiver, std::size_t keep, std::vector<TextRow>& taken,
                      bool& left) {
  namespace asio = boost::asio;
  asio::co_spawn(
      io,
      [](RowReceiver r, std::size_t n, std::vector<TextRow>& rows, bool& done) -> asio::awaitable<void> {
        while (rows.size() < n) {
          std::optional<TextRow> row = co_await r.recv();
          if (!row) break;
          rows.push_back(std::move(*row));
        }
        done = true;
      }(std::move(receiver), keep, taken, left),
      asio::detached);
}

/// Runs `read` on `session` (which runs on `io`) beside a consumer that takes at most `keep` rows
/// through a channel of `capacity`, and returns once both have ended.
inline TestSessionRead read_through_session(boost::asio::io_context& io, SourceSession& session,
                                            const PreparedRead& read, std::size_t capacity = 16,
                                            std::size_t keep = SIZE_MAX) {
  auto [sender, receiver] = platform::make_bounded<TextRow>(io.get_executor(), capacity);
  TestSessionRead out;
  bool left = false;
  take_rows(io, std::move(receiver), keep, out.rows, left);
  out.outcome = tabrix::store::test::run_on(io, session.run_read(read, std::move(sender)));
  while (!left) io.run_one();
  return out;
}

/// A port of 127.0.0.1 on which nothing listens: bound, read and closed again.
inline std::uint16_t closed_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

/// The error of `kind` with the server's own `code`.
inline ConnectorError coded_error(ConnectorErrorKind kind, std::string code) {
  ConnectorError e = connect_error_from_kind(kind);
  e.code = std::move(code);
  return e;
}

}  // namespace qvr::connect::test
