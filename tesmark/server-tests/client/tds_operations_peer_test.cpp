// The requests of a ready connection against the scripted peer: an answer left unread is stopped
// with an attention and dropped by the next request with one warning per packet, and an execute adds up the row counts of its
// answer's DONE, DONEINPROC and DONEPROC tokens.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <optional>
#include <string>

#include "../peer/peer_io.hpp"
#include "tabrix-testing/tds_peer.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/trace_capture.hpp"
#include "tesmark/client/connection.hpp"
#include "tesmark/client/operations.hpp"

namespace tds_operations_peer {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tabrix::core::test::TdsPeer;
using tabrix::core::test::TdsPeerOptions;
using tabrix::core::test::TempFolder;
using namespace tesmark;

// Drives `op` to completion on the calling thread. The coroutine writes into the local `out`, and
// `run_until` keeps turning `io` until it is filled. `detached` discards an exception thrown
// inside `op`, so such a failure leaves `out` empty and shows up as the same "did not answer"
// error once the time limit has passed.
template <typename T>
T operations_run(asio::io_context& io, asio::awaitable<T> op) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
  if (!tds_peer_io::run_until(io, [&] { return out.has_value(); })) throw std::runtime_error("the peer did not answer");
  return std::move(*out);
}

// The TCP connect blocks, then the handshake runs as a coroutine. `NotSupported` has to agree with
// the "encryption" member of the conversations below. A failed login throws because gtest's ASSERT
// macros cannot be used in a function that returns a value.
Connection operations_connect(asio::io_context& io, const TdsPeer& peer) {
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), peer.port()));
  Config config;
  config.host = "127.0.0.1";
  config.encryption = EncryptionMode::NotSupported;
  config.sign_in = SqlServerLogin{"bob", qvr::platform::SecretBytes("x")};
  auto connection = operations_run(io, establish_connection(std::move(config), std::move(socket)));
  if (!connection) throw std::runtime_error(connection.error().display());
  return std::move(*connection);
}

// Each row ends in a comma, so the text can be placed right before the DONE object of an answer.
// With n = 0 it is empty and the surrounding JSON still parses.
std::string operations_rows(int n) {
  std::string rows;
  for (int i = 0; i < n; ++i) rows += fmt::format(R"({{"token": "ROW", "values": [{}, "row number {}"]}},)", i, i);
  return rows;
}

TEST(TdsOperationsPeer, ABatchAfterAnUnreadAnswerWarnsOncePerPacketLeft) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  const std::string conversation = fmt::format(
      R"({{"version": 1, "encryption": "NotSupported", "statements": [
      {{"text": "SELECT many", "delivery": {{"packet_size": 512}}, "answer": [
        {{"token": "COLMETADATA", "columns": [{{"name": "id", "type": "int"}}, {{"name": "t", "type": "nvarchar", "length": 50}}]}},
        {}
        {{"token": "DONE", "status": 16, "rows": 200}}]}},
      {{"text": "SELECT 1", "answer": [{{"token": "COLMETADATA", "columns": [{{"name": "one", "type": "int"}}]}},
        {{"token": "ROW", "values": [1]}}, {{"token": "DONE", "status": 16, "rows": 1}}]}}]}})",
      operations_rows(200));
  TempFolder folder;
  TdsPeer peer(folder.write("conversation.json", conversation));
  asio::io_context io;
  Connection connection = operations_connect(io, peer);
  {
    // The inner block limits the life of the stream: it has to be gone before the next request,
    // with most of the 200 rows still unread.
    auto first = operations_run(io, batch_query(connection, "SELECT many"));
    ASSERT_TRUE(first) << first.error().display();
  }  // released at its first result set: one packet read
  // Capturing starts only now, so the count below covers what the second request logs and nothing
  // from the login or the first batch.
  tabrix::core::trace::test::CaptureEvents events;
  // The closure is a temporary that lives until this full expression ends. `operations_run`
  // finishes the coroutine within it, so the captured reference to `connection` stays valid;
  // keeping the awaitable for later would not allow that.
  auto second = operations_run(io, [&]() -> asio::awaitable<std::expected<std::size_t, TdsError>> {
    auto stream = co_await batch_query(connection, "SELECT 1");
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    auto sets = co_await collect_result_sets(*stream);
    if (!sets) co_return std::unexpected(std::move(sets.error()));
    co_return (*sets)[0].size();
  }());
  ASSERT_TRUE(second) << second.error().display();
  EXPECT_EQ(*second, 1u);
  ASSERT_TRUE(peer.wait_for("answer", 3));
  // The slice drops the first two outgoing packets and the last. If the large answer took 39
  // packets, `sent` is 40 with the acknowledgement; 38 unread ones plus the acknowledgement make
  // 39 warnings, which is `sent - 1`.
  const int sent = std::stoi(peer.select(
      "len([e for e in events if e['event'] == 'packet' and e['direction'] == 'out'][2:-1])"));
  // More than two means the large answer took at least two packets, so at least one of its own was
  // left unread.
  ASSERT_GT(sent, 2);
  int warnings = 0;
  for (const auto& e : events.events()) {
    warnings += e.message == "Flushing unhandled packet from the wire. Please consume your streams!" ? 1 : 0;
  }
  // The answers out: PRELOGIN's, the login's and the small one a packet each, around the large
  // one's packets, of which one was read, and the attention's acknowledgement.
  EXPECT_EQ(warnings, sent - 1);
  // The unfinished answer was stopped with an attention, and the second batch went out after it
  // as the next message.
  EXPECT_EQ(peer.select("[[e['type'], e['id']] for e in events if e['event'] == 'packet' and e['direction'] == 'in']"),
            "[[18,0],[16,1],[1,2],[6,3],[1,4]]");
}

TEST(TdsOperationsPeer, AnExecuteAddsTheCountsOfItsDoneTokens) {
  if (!TdsPeer::installed()) GTEST_SKIP() << TdsPeer::missing_message();
  struct Case {
    const char* answer;
    std::optional<std::uint64_t> rows;  // nothing: the server's error
  };
  // Only counts whose status includes 16 are added: 3 + 4 = 7 leaves out the 9 under status 0, and
  // 2 + 1 = 3 leaves out the 5 under status 1.
  const Case cases[] = {
      {R"([{"token": "DONEINPROC", "status": 17, "rows": 3}, {"token": "DONEINPROC", "status": 17, "rows": 4},
           {"token": "RETURNSTATUS", "value": 0}, {"token": "DONEPROC", "status": 0, "rows": 9}])", 7},
      {R"([{"token": "DONEPROC", "status": 16, "rows": 2}, {"token": "DONE", "status": 1, "rows": 5},
           {"token": "DONE", "status": 16, "rows": 1}])", 3},
      {R"([{"token": "ERROR", "number": 547, "class": 16, "message": "conflict"}, {"token": "DONE", "status": 2}])",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    TempFolder folder;
    // Plain concatenation, unlike the `fmt::format` above, so the braces stay single. The closing
    // "}]}" ends the statement, the list and the whole conversation.
    TdsPeer peer(folder.write("conversation.json",
                              std::string(R"({"version": 1, "encryption": "NotSupported", "statements": [)"
                                          R"({"text": "UPDATE t SET a = @P1", "rpc": true, "answer": )") +
                                  c.answer + "}]}"));
    asio::io_context io;
    Connection connection = operations_connect(io, peer);
    std::vector<ColumnValue> values;
    values.push_back(ColumnValue::of<std::int32_t>(5));
    auto rows = operations_run(io, execute(connection, "UPDATE t SET a = @P1", std::move(values)));
    if (c.rows) {
      ASSERT_TRUE(rows) << rows.error().display();
      EXPECT_EQ(*rows, *c.rows);
    } else {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().kind(), TdsError::Kind::Server);
    }
    ASSERT_TRUE(peer.wait_for("rpc"));
    // The outer list must hold exactly one call. The `int32_t` given above appears twice in it, as
    // the declared type "@P1 int" and as the value 5.
    EXPECT_EQ(peer.select("[[e['proc_id'], [[p['name'], p['value']] for p in e['params']]] for e in events if "
                          "e['event'] == 'rpc']"),
              R"([[10,[["stmt","UPDATE t SET a = @P1"],["params","@P1 int"],["@P1",5]]]])");
  }
}

}  // namespace tds_operations_peer
