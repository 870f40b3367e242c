// The TLS client socket against Asio's own TLS server stream over loopback: every byte of many
// writes (small buffers gathered, large ones cut into records, held ones sent by the flush) in
// order; held records kept off the socket until the flush or until they fill their bound; a
// gathered write sealed as one record, as the raw bytes on the server's socket show; a socket
// write that fails failing that write or flush and every later one; and the ends of the stream
// told apart as Asio's TLS stream tells them (the peer's TLS close, or a cut). The plain stream
// against a bare socket: the same writes, holds and failures, a write behind a flush under way
// done only once its own bytes are written, and a stream read in pieces of every size whole and
// in order up to its end. Both: records (bytes) sealed apart and sent later keep their place among
// the writes, even when sealed while a send waits for the peer.

#include "tls_socket.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::platform::tls_socket_test {
namespace {

namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using tabrix::core::test::TestCertificates;
using tabrix::store::test::run_on;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using ServerStream = ssl::stream<tcp::socket>;

/// Plaintext of `size` bytes that differs from position to position, so that a byte out of
/// place shows.
std::string pattern(std::size_t size, char salt) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251 + salt) & 0xff);
  return out;
}

/// Each write a sequence of buffers; the sizes straddle a record (16 KiB) and the most one write
/// takes (256 KiB).
const std::vector<std::vector<std::size_t>> kWrites = {
    {1}, {7, 1024, 2}, {16384}, {16385, 3}, {2, 40000, 2}, {100, 16384, 16384, 5}, {300000}, {0, 9, 0}};

/// Writes `kWrites` on `client` (held through them all, then flushed, when `held`) and gives
/// every byte sent.
template <class Client>
asio::awaitable<std::string> write_each(Client& client, bool held) {
  std::string sent;
  char salt = 0;
  client.hold_sends(held);
  for (const auto& sizes : kWrites) {
    std::vector<std::string> parts;
    for (std::size_t size : sizes) parts.push_back(pattern(size, ++salt));
    std::vector<asio::const_buffer> buffers;
    for (const std::string& part : parts) {
      buffers.push_back(asio::buffer(part));
      sent += part;
    }
    auto [ec, n] = co_await asio::async_write(client, buffers, kTuple);
    EXPECT_FALSE(ec) << ec.message();
  }
  if (held) {
    client.hold_sends(false);
    auto [ec] = co_await client.async_flush(kTuple);
    EXPECT_FALSE(ec) << ec.message();
  }
  EXPECT_FALSE(client.has_waiting_records());
  co_return sent;
}

/// Writes held frames of 2000 bytes on `client` while what waits stays below the bound, checking
/// that nothing reaches `peer` (the server's socket), then the frame that fills the bound; gives
/// the bytes sent, all of which are on their way.
template <class Client>
asio::awaitable<std::string> fill_the_bound(Client& client, const tcp::socket& peer) {
  const std::size_t frame = 2000;
  std::string sent;
  client.hold_sends(true);
  // Below the bound nothing goes out: each write is done without a socket write.
  while (sent.size() + frame + 100 < tls_socket::kHeldBytes) {
    const std::string bytes = pattern(frame, static_cast<char>(sent.size()));
    sent += bytes;
    auto [ec, n] = co_await asio::async_write(client, asio::buffer(bytes), kTuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(client.has_waiting_records());
  }
  EXPECT_EQ(peer.available(), 0u);
  // The write that fills the bound sends what waited with its own bytes, still held.
  const std::string filling = pattern(frame, 99);
  sent += filling;
  auto [ec, n] = co_await asio::async_write(client, asio::buffer(filling), kTuple);
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(client.has_waiting_records());
  co_return sent;
}

/// Writes on `client`, whose peer reset the connection: a write that is not held fails, a held one
/// is done and its flush fails, and every later write and flush fails.
template <class Client>
asio::awaitable<void> fail_writes(Client& client, bool held) {
  const std::string bytes = pattern(5000, 4);
  client.hold_sends(held);
  auto [first, n] = co_await asio::async_write(client, asio::buffer(bytes), kTuple);
  if (held) {
    EXPECT_FALSE(first) << "a held write is done before any socket write";
    client.hold_sends(false);
    auto [flushed] = co_await client.async_flush(kTuple);
    EXPECT_TRUE(flushed);
  } else {
    EXPECT_TRUE(first);
  }
  auto [later, m] = co_await asio::async_write(client, asio::buffer(bytes), kTuple);
  EXPECT_TRUE(later);
  auto [flushed_again] = co_await client.async_flush(kTuple);
  EXPECT_TRUE(flushed_again);
  // Sealing needs no socket; sending what it sealed fails as a write would.
  std::string records;
  EXPECT_FALSE(client.seal(asio::buffer(bytes), records));
  auto [sealed_sent] = co_await client.async_send_records(records, kTuple);
  EXPECT_TRUE(sealed_sent);
}

/// Writes, then sends records sealed apart (the second sealed while the first's send waits for
/// the peer to read 8 MiB), then writes again, while the server's `stream` reads it all: every
/// byte arrives in that order, a seal takes a buffer of any size whole (above `kWriteBytes`), and
/// each send leaves its records empty and nothing waiting.
template <class Client, class Stream>
asio::awaitable<void> seal_among_writes(Client& client, Stream& stream) {
  using namespace asio::experimental::awaitable_operators;
  const std::vector<std::string> parts = {pattern(5000, 1), pattern(8U << 20U, 2), pattern(300000, 3),
                                          pattern(70000, 4)};
  std::string sent;
  for (const std::string& part : parts) sent += part;
  std::string got(sent.size(), '\0');
  const auto writer = [&]() -> asio::awaitable<void> {
    auto [before, n] = co_await asio::async_write(client, asio::buffer(parts[0]), kTuple);
    EXPECT_FALSE(before) << before.message();
    std::string first;
    std::string second;
    EXPECT_FALSE(client.seal(asio::buffer(parts[1]), first));
    const auto send_first = [&]() -> asio::awaitable<void> {
      auto [ec] = co_await client.async_send_records(first, kTuple);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(first.empty());
    };
    const auto seal_second = [&]() -> asio::awaitable<void> {
      EXPECT_FALSE(client.seal(asio::buffer(parts[2]), second));
      // Its records are its own, not among the stream's waiting bytes, and all of them.
      EXPECT_GE(second.size(), parts[2].size());
      co_return;
    };
    co_await (send_first() && seal_second());
    auto [ec] = co_await client.async_send_records(second, kTuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_TRUE(second.empty());
    auto [after, m] = co_await asio::async_write(client, asio::buffer(parts[3]), kTuple);
    EXPECT_FALSE(after) << after.message();
    EXPECT_FALSE(client.has_waiting_records());
  };
  const auto reader = [&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(got), kTuple);
    EXPECT_FALSE(ec) << ec.message();
  };
  co_await (writer() && reader());
  EXPECT_TRUE(got == sent) << "the bytes arrived out of order or changed";
}

/// Reads exactly `size` bytes (plaintext, over TLS) from the server's `stream`.
template <class Stream>
std::string read_exactly(asio::io_context& io, Stream& stream, std::size_t size) {
  std::string got(size, '\0');
  run_on(io, [&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(got), kTuple);
    EXPECT_FALSE(ec) << ec.message();
    got.resize(n);
  }());
  return got;
}

/// Every byte of `kWrites`, held or not, reaches the server's `stream` in order.
template <class Client, class Stream>
void expect_writes_arrive(asio::io_context& io, Client& client, Stream& stream) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "not held");
    std::string sent;
    run_on(io, [&]() -> asio::awaitable<void> { sent = co_await write_each(client, held); }());
    EXPECT_EQ(read_exactly(io, stream, sent.size()), sent);
  }
}

/// A client and a server over loopback with TLS 1.3 alone (so that a record's size is exact),
/// both handshakes done.
class TlsSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed";
    const auto& certificates = TestCertificates::get();
    server_context_.use_certificate_chain_file(certificates.server().cert_path.string());
    server_context_.use_private_key_file(certificates.server().key_path.string(), ssl::context::pem);
    client_context_.load_verify_file(certificates.ca().cert_path.string());
    client_context_.set_verify_mode(ssl::verify_peer);
    for (ssl::context* context : {&server_context_, &client_context_})
      SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_3_VERSION);
    connect();
  }

  /// A new connection in place of the one there was.
  void reconnect() {
    client_.reset();
    connect();
  }

  void connect() {
    // Made once the context has its certificate: a stream takes the context's settings as it is made.
    server_.emplace(io_, server_context_);
    run_on(io_, [this]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
      tcp::socket socket(io_);
      co_await (acceptor.async_accept(server_->next_layer(), asio::use_awaitable) &&
                socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
      client_.emplace(std::move(socket), client_context_);
      const auto client = [&]() -> asio::awaitable<boost::system::error_code> {
        auto [ec] = co_await client_->async_handshake(ssl::stream_base::client, kTuple);
        co_return ec;
      };
      const auto server = [&]() -> asio::awaitable<boost::system::error_code> {
        auto [ec] = co_await server_->async_handshake(ssl::stream_base::server, kTuple);
        co_return ec;
      };
      auto [client_done, server_done] = co_await (client() && server());
      if (client_done || server_done)
        throw std::runtime_error("the handshake failed: " + client_done.message() + " / " + server_done.message());
    }());
  }

  std::string server_reads(std::size_t size) { return read_exactly(io_, *server_, size); }

  asio::io_context io_;
  ssl::context server_context_{ssl::context::tls_server};
  ssl::context client_context_{ssl::context::tls_client};
  std::optional<ServerStream> server_;
  std::optional<TlsSocket> client_;
};

TEST_F(TlsSocketTest, EveryByteOfManyWritesArrivesInOrderWhetherHeldOrNot) {
  expect_writes_arrive(io_, *client_, *server_);
}

TEST_F(TlsSocketTest, HeldRecordsWaitUntilTheFlushOrUntilTheyFillTheirBound) {
  std::string sent;
  run_on(io_, [&]() -> asio::awaitable<void> { sent = co_await fill_the_bound(*client_, server_->next_layer()); }());
  EXPECT_EQ(server_reads(sent.size()), sent);
  // Records held below the bound leave with the flush.
  const std::string last = pattern(2000, 7);
  run_on(io_, [&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(*client_, asio::buffer(last), kTuple);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(client_->has_waiting_records());
    client_->hold_sends(false);
    auto [flushed] = co_await client_->async_flush(kTuple);
    EXPECT_FALSE(flushed);
  }());
  EXPECT_EQ(server_reads(last.size()), last);
}

TEST_F(TlsSocketTest, AWriteOfSmallBuffersIsSealedAsOneRecord) {
  // A WebSocket frame: its header, its payload and (here) a second small piece.
  const std::string header = pattern(10, 1);
  const std::string payload = pattern(1000, 2);
  const std::string tail = pattern(3, 3);
  run_on(io_, [&]() -> asio::awaitable<void> {
    const std::vector<asio::const_buffer> frame = {asio::buffer(header), asio::buffer(payload), asio::buffer(tail)};
    auto [ec, n] = co_await client_->async_write_some(frame, kTuple);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(n, 1013u);
    // The record's header on the wire: application data, and the plaintext with TLS 1.3's content
    // type byte and 16-byte tag.
    unsigned char record[5] = {};
    auto [read_ec, got] = co_await asio::async_read(server_->next_layer(), asio::buffer(record), kTuple);
    EXPECT_FALSE(read_ec);
    EXPECT_EQ(record[0], 23);
    EXPECT_EQ((record[3] << 8) | record[4], 1013 + 17);
  }());
}

TEST_F(TlsSocketTest, RecordsSealedApartLeaveInTheirOrderAmongWritesEvenWhileASendRuns) {
  run_on(io_, seal_among_writes(*client_, *server_));
}

TEST_F(TlsSocketTest, AFailedSocketWriteFailsThatWriteOrFlushAndEveryLaterOne) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "not held");
    reconnect();
    // The server's side goes with a reset, so the client's next socket write fails.
    server_->next_layer().set_option(tcp::socket::linger(true, 0));
    server_->next_layer().close();
    run_on(io_, fail_writes(*client_, held));
  }
}

TEST_F(TlsSocketTest, TheServersTlsCloseEndsReadsWithEndOfFileAndACutWithTruncation) {
  struct Case {
    const char* name;
    bool tls_close;
    boost::system::error_code expected;
  };
  const std::vector<Case> cases = {{"TLS close", true, asio::error::eof},
                                   {"cut", false, ssl::error::stream_truncated}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reconnect();
    const std::string last = pattern(70000, 5);
    run_on(io_, [&]() -> asio::awaitable<void> {
      auto [written, n] = co_await asio::async_write(*server_, asio::buffer(last), kTuple);
      EXPECT_FALSE(written);
      if (c.tls_close) {
        // The server's close goes out; its wait for the client's close is left behind.
        server_->async_shutdown([](boost::system::error_code) {});
      } else {
        server_->next_layer().shutdown(tcp::socket::shutdown_send);
      }
      std::string got(last.size() + 10, '\0');
      auto [ec, read] = co_await asio::async_read(*client_, asio::buffer(got), kTuple);
      EXPECT_EQ(ec, c.expected) << ec.message();
      got.resize(read);
      EXPECT_EQ(got, last);
    }());
    // The client goes, which ends the server's wait for its close.
    client_.reset();
    io_.restart();
    io_.run();
  }
}

TEST_F(TlsSocketTest, TheClientsTlsCloseIsReadByTheServerAsTheEndAndEndsWithTheServersClose) {
  run_on(io_, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    const auto server = [&]() -> asio::awaitable<bool> {
      std::string got(10, '\0');
      auto [ec, n] = co_await asio::async_read(*server_, asio::buffer(got), kTuple);
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      auto [closed] = co_await server_->async_shutdown(kTuple);
      EXPECT_FALSE(closed) << closed.message();
      co_return true;
    };
    const auto client = [&]() -> asio::awaitable<bool> {
      auto [closed] = co_await client_->async_shutdown(kTuple);
      EXPECT_FALSE(closed) << closed.message();
      co_return true;
    };
    (void)co_await (client() && server());
  }());
}


/// The plain stream's client and a bare server socket over loopback.
class BufferedSocketTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(); }

  void connect() {
    client_.reset();
    server_.emplace(io_);
    run_on(io_, [this]() -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
      tcp::socket socket(io_);
      co_await (acceptor.async_accept(*server_, asio::use_awaitable) &&
                socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable));
      client_.emplace(std::move(socket));
    }());
  }

  std::string server_reads(std::size_t size) { return read_exactly(io_, *server_, size); }

  asio::io_context io_;
  std::optional<tcp::socket> server_;
  std::optional<BufferedSocket> client_;
};

TEST_F(BufferedSocketTest, EveryByteOfManyWritesArrivesInOrderWhetherHeldOrNot) {
  expect_writes_arrive(io_, *client_, *server_);
}

TEST_F(BufferedSocketTest, HeldBytesWaitUntilTheFlushOrUntilTheyFillTheirBound) {
  std::string sent;
  run_on(io_, [&]() -> asio::awaitable<void> { sent = co_await fill_the_bound(*client_, *server_); }());
  EXPECT_EQ(server_reads(sent.size()), sent);
  const std::string last = pattern(10, 7);
  run_on(io_, [&]() -> asio::awaitable<void> {
    auto [ec, n] = co_await asio::async_write(*client_, asio::buffer(last), kTuple);
    EXPECT_FALSE(ec);
    EXPECT_EQ(server_->available(), 0u);
    client_->hold_sends(false);
    auto [flushed] = co_await client_->async_flush(kTuple);
    EXPECT_FALSE(flushed);
  }());
  EXPECT_EQ(server_reads(last.size()), last);
}

TEST_F(BufferedSocketTest, BytesSealedApartLeaveInTheirOrderAmongWritesEvenWhileASendRuns) {
  run_on(io_, seal_among_writes(*client_, *server_));
}

TEST_F(BufferedSocketTest, AFailedSocketWriteFailsThatWriteOrFlushAndEveryLaterOne) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "not held");
    connect();
    server_->set_option(tcp::socket::linger(true, 0));
    server_->close();
    run_on(io_, fail_writes(*client_, held));
  }
}

TEST_F(BufferedSocketTest, AWriteBehindAFlushUnderWayIsDoneOnlyOnceItsOwnBytesAreWritten) {
  // The flush's bytes fill the socket until the server reads them; the write waits meanwhile, and
  // the flush, once its own bytes are out, goes on to send the write's, so that the write is
  // written (or fails) only when the flush is done.
  const std::string big = pattern(4U << 20U, 1);
  const std::string tail = pattern(100, 2);
  run_on(io_, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    client_->hold_sends(true);
    for (std::size_t at = 0; at < big.size(); at += tls_socket::kWriteBytes)
      EXPECT_FALSE(client_->write_now(std::string_view(big).substr(at, tls_socket::kWriteBytes)));
    client_->hold_sends(false);
    bool flushed = false;
    const auto flush = [&]() -> asio::awaitable<void> {
      auto [ec] = co_await client_->async_flush(kTuple);
      EXPECT_FALSE(ec) << ec.message();
      flushed = true;
    };
    const auto write = [&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await asio::async_write(*client_, asio::buffer(tail), kTuple);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_TRUE(flushed) << "the write was done while its bytes were still on their way";
    };
    const auto read = [&]() -> asio::awaitable<std::string> {
      std::string got(big.size() + tail.size(), '\0');
      auto [ec, n] = co_await asio::async_read(*server_, asio::buffer(got), kTuple);
      EXPECT_FALSE(ec) << ec.message();
      co_return got;
    };
    const std::string got = co_await (flush() && write() && read());
    EXPECT_TRUE(got == big + tail);
  }());
}

TEST_F(BufferedSocketTest, ReadsOfEverySizeGiveTheStreamWholeAndInOrderThenItsEnd) {
  // More than the buffer takes at once (64 KiB), read in pieces smaller than a frame's header, a
  // WebSocket's 1.5 KiB, and larger than the buffer.
  const std::string stream = pattern(300000, 9);
  const std::vector<std::size_t> pieces = {1, 1536, 7, 70000, 2, 1536, 200000};
  std::string got;
  run_on(io_, [&]() -> asio::awaitable<void> {
    auto [written, n] = co_await asio::async_write(*server_, asio::buffer(stream), kTuple);
    EXPECT_FALSE(written);
    server_->shutdown(tcp::socket::shutdown_send);
    for (std::size_t i = 0;; ++i) {
      std::string piece(pieces[i % pieces.size()], '\0');
      auto [ec, read] = co_await client_->async_read_some(asio::buffer(piece), kTuple);
      EXPECT_LE(read, piece.size());
      got.append(piece, 0, read);
      if (ec) {
        EXPECT_EQ(ec, asio::error::eof) << ec.message();
        break;
      }
      EXPECT_GT(read, 0u);
    }
  }());
  EXPECT_EQ(got.size(), stream.size());
  EXPECT_TRUE(got == stream);
}

}  // namespace
}  // namespace qvr::platform::tls_socket_test
