// The Redis client against a real redis-server on a loopback port: replies matched to their
// commands however many are in flight, bytes carried unchanged, the log-in and database set-up, a
// failed connection reopened by the next command, the reply time limit against a frozen server,
// and a subscription's messages, stop and failure. redis-cli is the outside witness.
#include "platform/redis_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/redis_server.hpp"

namespace qvr::platform {
namespace {

using namespace std::chrono_literals;
using tabrix::core::test::RedisServer;
using tabrix::store::test::run_on;

// A macro and not a function, because GTEST_SKIP returns from the function it stands in, and that
// has to be the test body.
#define SKIP_WITHOUT_REDIS()                                                              \
  if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed: skipped"

// Throws on a bad URL because ASSERT macros need a function returning void; GoogleTest reports the
// exception as a failure of the running test.
RedisOptions options_for(const std::string& url, std::chrono::milliseconds timeout = 2000ms) {
  auto endpoint = parse_redis_url(url);
  if (!endpoint) throw std::runtime_error(endpoint.error().to_string());
  return {*endpoint, timeout};
}

// Drives the io_context until the command has its result, so a test that calls this has one
// command in flight at a time. Tests that need several at once spawn the coroutines themselves.
std::expected<RedisReply, RedisError> run_command(asio::io_context& io, const RedisClient& client,
                                                  std::vector<std::string> args) {
  return run_on(io, client.command(std::move(args)));
}

// Whole replies are compared, type included, so a bulk "OK" would not pass for a status "OK".
RedisReply bulk(std::string text) { return {RedisReply::Type::Bulk, std::move(text), 0, {}}; }
RedisReply status(std::string text) { return {RedisReply::Type::Status, std::move(text), 0, {}}; }

TEST(RedisClient, RepliesReachTheirOwnCommandsAndBytesPassUnchanged) {
  SKIP_WITHOUT_REDIS();
  RedisServer server;
  asio::io_context io;
  RedisClient client(io.get_executor(), options_for(server.url()), std::make_shared<ManualClock>());

  // Forty commands in flight at once on the one connection, each with bytes of its own.
  constexpr int kCommands = 40;
  // The length is given because the literal holds a zero byte, where a C string would end. CR LF
  // and '*' are also part of the Redis protocol's own framing, so a reader that looked for them
  // inside a payload would lose its place.
  const std::string awkward("\r\n\0*", 4);
  // The outer optional says whether a command has ended, the expected inside it how it ended. The
  // vector has its full size from the start, so each handler writes its own slot and nothing
  // moves.
  std::vector<std::optional<std::expected<RedisReply, RedisError>>> replies(kCommands);
  for (int i = 0; i < kCommands; ++i) {
    // Spawning only queues the coroutine; none runs before the loop below drives the io_context,
    // so all forty are waiting together. The number in the text ties a reply to its command: slot
    // 7 must hold "#7" and the awkward bytes, and a swapped reply would show.
    asio::co_spawn(io, client.command({"ECHO", "#" + std::to_string(i) + awkward}),
                   [&replies, i](std::exception_ptr, std::expected<RedisReply, RedisError> reply) {
                     replies[i] = std::move(reply);
                   });
  }
  // run_one_for returns 0 when no handler ran within 10 s or no work is left, so a lost reply
  // fails the test instead of looping forever.
  while (std::any_of(replies.begin(), replies.end(), [](const auto& r) { return !r; }))
    ASSERT_GT(io.run_one_for(10s), 0u) << "a command never ended";
  for (int i = 0; i < kCommands; ++i) {
    ASSERT_TRUE(*replies[i]) << (*replies[i]).error().to_string();
    EXPECT_EQ(**replies[i], bulk("#" + std::to_string(i) + awkward));
  }

  // Six bytes, with a line end and a zero byte among them. STRLEN asked through redis-cli shows
  // that the server stored all six, so a fault in sending cannot be hidden by the same fault in
  // reading.
  const std::string binary("a\r\nb\0c", 6);
  EXPECT_EQ(run_command(io, client, {"SET", "k", binary}), status("OK"));
  EXPECT_EQ(server.cli({"STRLEN", "k"}), "6\n");
  // INCR on a value that is no number makes Redis answer with an error. It arrives as a value of
  // type Error; the RedisError side is for failures such as a lost connection or a time-out.
  const auto error = run_command(io, client, {"INCR", "k"});
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, RedisReply::Type::Error) << "an error reply is a reply";
  EXPECT_EQ(run_command(io, client, {"GET", "k"}), bulk(binary)) << "and leaves the connection usable";
}

TEST(RedisClient, LogsInAndSelectsTheDatabaseOnEveryNewConnection) {
  SKIP_WITHOUT_REDIS();
  RedisServer server({"--requirepass", "pw"});
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  // The password and the database number come from the URL alone. The key is then found in
  // database 3 and not in 0, so both log-in and selection took effect before SET ran.
  RedisClient client(io.get_executor(), options_for("redis://:pw@" + address + "/3"), clock);
  EXPECT_EQ(run_command(io, client, {"SET", "where", "db3"}), status("OK"));
  EXPECT_EQ(server.cli({"--no-auth-warning", "-a", "pw", "-n", "3", "GET", "where"}), "db3\n");
  EXPECT_EQ(server.cli({"--no-auth-warning", "-a", "pw", "-n", "0", "EXISTS", "where"}), "0\n");

  RedisClient with_user(io.get_executor(), options_for("redis://default:pw@" + address), clock);
  EXPECT_EQ(run_command(io, with_user, {"PING"}), status("PONG"));

  // AUTH belongs to opening the connection, so its refusal ends the command as a Connect error
  // carrying the server's own text, not as an Error reply to PING.
  RedisClient refused(io.get_executor(), options_for("redis://:wrong@" + address), clock);
  const auto got = run_command(io, refused, {"PING"});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, RedisError::Kind::Connect);
  EXPECT_TRUE(got.error().message.starts_with("redis refused AUTH: WRONGPASS")) << got.error().message;
}

TEST(RedisClient, AFailedConnectionIsReopenedByTheNextCommand) {
  SKIP_WITHOUT_REDIS();
  RedisServer server;
  asio::io_context io;
  RedisClient client(io.get_executor(), options_for(server.url()), std::make_shared<ManualClock>());
  EXPECT_EQ(run_command(io, client, {"PING"}), status("PONG"));
  server.shutdown_nosave();
  // Two kinds are accepted: the client may meet the loss while using the old connection (Io), or
  // may already have dropped it and fail to open another (Connect).
  const auto down = run_command(io, client, {"PING"});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().kind == RedisError::Kind::Io || down.error().kind == RedisError::Kind::Connect)
      << down.error().message;
  // By now the old connection is known to be gone, so this command has to open a new one, and the
  // only possible failure is Connect, with the address in its message.
  const auto refused = run_command(io, client, {"PING"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RedisError::Kind::Connect) << refused.error().message;
  EXPECT_NE(refused.error().message.find("cannot connect to redis at 127.0.0.1:" + std::to_string(server.port())),
            std::string::npos)
      << refused.error().message;
  // The client keeps the port it was given, so the server must come back on the same one. No reset
  // call is needed: the next command reconnects.
  server.restart();
  EXPECT_EQ(run_command(io, client, {"PING"}), status("PONG"));
}

// A closed client opens no connection again: one that did would keep the runtime running after
// its owner shut down. The io_context runs out of work once the close has gone through.
TEST(RedisClient, AClosedClientRefusesEveryLaterCommandAndLeavesNoWork) {
  SKIP_WITHOUT_REDIS();
  RedisServer server;
  asio::io_context io;
  RedisClient client(io.get_executor(), options_for(server.url()), std::make_shared<ManualClock>());
  EXPECT_EQ(run_command(io, client, {"PING"}), status("PONG"));
  client.close();
  // Asked twice, so that a first refusal which quietly reset the closed state would be caught.
  for (int i = 0; i < 2; ++i) {
    const auto refused = run_command(io, client, {"PING"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), RedisError::closed());
  }
  // restart clears the stopped state left by earlier runs; without it run_for would return at once
  // and stopped() would prove nothing. run_for ends early when no work is left, and a read still
  // pending on an open connection would use up the 5 s and leave stopped() false.
  io.restart();
  io.run_for(5s);
  EXPECT_TRUE(io.stopped()) << "a connection is still open";
}

TEST(RedisClient, AFrozenServerCostsACommandTheReplyLimitAndNoMore) {
  SKIP_WITHOUT_REDIS();
  RedisServer server;
  asio::io_context io;
  // The machine's clock, with a short limit: the one place where a real time-out is waited for.
  RedisClient client(io.get_executor(), options_for(server.url(), 100ms), real_clock());
  // Opens the connection while the server still answers, so the time-out below falls on the reply
  // and not on connecting.
  EXPECT_EQ(run_command(io, client, {"PING"}), status("PONG"));
  server.pause();
  const auto start = std::chrono::steady_clock::now();
  const auto frozen = run_command(io, client, {"PING"});
  const auto waited = std::chrono::steady_clock::now() - start;
  // Resumed before the assertions, since a failed ASSERT returns at once and would leave the
  // server process frozen.
  server.resume();
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error(), (RedisError{RedisError::Kind::Timeout, "no reply from redis within 100 ms"}));
  EXPECT_GE(waited, 100ms);
  // The late reply of the timed-out command went with its connection; a new one answers.
  EXPECT_EQ(run_command(io, client, {"ECHO", "after"}), bulk("after"));
}

TEST(RedisSubscription, DeliversPublishedMessagesEndsOnStopAndReportsAFailure) {
  SKIP_WITHOUT_REDIS();
  RedisServer server;
  asio::io_context io;
  auto clock = std::make_shared<ManualClock>();
  auto opened = run_on(io, RedisSubscription::open(io.get_executor(), options_for(server.url()), clock,
                                                   {"news:*", "other:*"}));
  ASSERT_TRUE(opened) << opened.error().to_string();
  // PUBLISH answers with the number of subscribers reached, so 1 means the pattern was already in
  // force.
  EXPECT_EQ(server.cli({"PUBLISH", "news:a", "hello"}), "1\n") << "the subscription was confirmed before open ended";
  auto got = run_on(io, opened->next());
  ASSERT_TRUE(got && *got);
  // A message holds the pattern that matched, the channel and the payload, in that order.
  EXPECT_EQ(**got, (RedisSubscription::Message{"news:*", "news:a", "hello"}));

  std::stop_source stop;
  // The stop is requested before next is called, so no message is needed to wake it. A stop is a
  // success with an empty optional, which keeps it apart from a failure.
  stop.request_stop();
  got = run_on(io, opened->next(stop.get_token()));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::nullopt);

  // The stop ended only that one wait: the same subscription is asked again and now reports the
  // loss of the server.
  server.shutdown_nosave();
  got = run_on(io, opened->next());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), (RedisError{RedisError::Kind::Io, "redis closed the connection"}));
  got = run_on(io, opened->next());
  ASSERT_FALSE(got) << "a failed subscription stays failed";

  // With the server still down, open itself fails, and with Connect, not the Io of a connection
  // lost later.
  const auto none = run_on(io, RedisSubscription::open(io.get_executor(), options_for(server.url()), clock, {"x"}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, RedisError::Kind::Connect);
}

}  // namespace
}  // namespace qvr::platform
