#pragma once
// The query store's test rig: stores on one io_context, stamped from a manual wall clock, their
// Redis clients timed on a manual tick clock; a redis-server per suite, flushed before each test;
// store calls run to their end, and bounded waits for what detached tasks do (a fault fails the
// test, never hangs it). redis-cli is the outside witness of what the store wrote.

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/redis_client.hpp"
#include "query/store.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/redis_server.hpp"

namespace tabrix::api::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::test::RedisServer;

/// The wall clock's start: 2024-03-05 10:00:00 UTC.
inline constexpr std::chrono::sys_seconds kRigStart{std::chrono::sys_days{std::chrono::year{2024} / 3 / 5} + 10h};
inline constexpr std::int64_t kRigStartSeconds = 1'709'632'800;

enum class Backend { InProcess, Redis };

inline auto both_backends() { return ::testing::Values(Backend::InProcess, Backend::Redis); }

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Redis ? "Redis" : "InProcess";
}

/// The redis-server the suites of one test program share in turn: started by a suite's
/// `SetUpTestSuite`, stopped by its `TearDownTestSuite`; none where redis-server is not installed.
struct SuiteRedis {
  static inline std::unique_ptr<RedisServer> server;
  static void start() {
    if (RedisServer::installed()) server = std::make_unique<RedisServer>();
  }
  static void stop() { server.reset(); }
  /// Empties the server before a test; false without one (the test skips).
  static bool fresh() { return server && server->cli({"FLUSHALL"}) == "OK\n"; }
  /// `redis-cli` of the server, its output without the last line end.
  static std::string cli(const std::vector<std::string>& args) {
    std::string out = server->cli(args).value_or("(redis-cli failed)");
    if (out.ends_with('\n')) out.pop_back();
    return out;
  }
};

struct StoreRig {
  asio::io_context io;
  std::shared_ptr<qvr::platform::ManualClock> wall = std::make_shared<qvr::platform::ManualClock>(kRigStart);
  std::shared_ptr<qvr::platform::ManualClock> ticks = std::make_shared<qvr::platform::ManualClock>();
  /// Where the stores' replica names come from: each store of the rig gets a name of its own.
  std::shared_ptr<qvr::platform::Random> random = qvr::platform::entropy_random();
  std::stop_source stop;

  /// Stops the listeners and runs what is left to its end (the stores are gone by now, so their
  /// connections close): an io_context destroyed under an open subscription would tear its
  /// connection down from inside the context's own shutdown.
  ~StoreRig() {
    stop.request_stop();
    io.restart();
    io.run_for(10s);
  }

  qvr::platform::RedisClient client(const std::string& url) {
    qvr::platform::RedisOptions options{*qvr::platform::parse_redis_url(url), 2000ms};
    return qvr::platform::RedisClient(io.get_executor(), options, ticks);
  }

  /// A store on `url` (its own connection; with `listen`, its cancel listener running), or one
  /// without Redis.
  std::shared_ptr<QueryStore> store(const std::optional<std::string>& url, QuerySettings settings = {},
                                    bool listen = false) {
    std::optional<qvr::platform::RedisClient> redis;
    if (url) redis = client(*url);
    std::stop_source none;
    none.request_stop();
    return new_query_store(std::move(redis), settings, wall, *random, listen ? stop.get_token() : none.get_token());
  }

  /// A store whose cancel listener holds its subscription.
  std::shared_ptr<QueryStore> listening_store(const std::string& url, QuerySettings settings = {}) {
    auto made = store(url, settings, true);
    run_until([&] { return made->cancel_listener_subscribed(); });
    return made;
  }

  template <class T>
  T run(asio::awaitable<T> call) {
    return store::test::run_on(io, std::move(call));
  }

  /// Runs the context until `done`, which is asked again each time the handlers that were ready
  /// have run.
  void run_until(const std::function<bool()>& done) {
    io.restart();
    while (!done()) {
      ASSERT_GT(io.run_one_for(10s), 0u) << "nothing happened for 10 s";
      io.poll();
    }
  }
};

/// A refusal as one text, "{status} {code} {message}", to compare it whole.
inline std::string refusal_text(const ApiError& error) {
  return std::to_string(error.status) + " " + std::string(error.code) + " " + error.message;
}

/// A suite whose tests use the suite's redis-server, flushed before each; they skip without one.
class RedisStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SuiteRedis::start(); }
  static void TearDownTestSuite() { SuiteRedis::stop(); }
  void SetUp() override {
    if (!SuiteRedis::fresh()) GTEST_SKIP() << "redis-server is not installed: skipped";
  }
  [[nodiscard]] static std::string url() { return SuiteRedis::server->url(); }
  StoreRig rig;
};

/// A suite run over both back ends: `store` is a new store of the test's back end, without a
/// cancel listener.
class BackendStoreTest : public ::testing::TestWithParam<Backend> {
 protected:
  static void SetUpTestSuite() { SuiteRedis::start(); }
  static void TearDownTestSuite() { SuiteRedis::stop(); }
  void SetUp() override {
    if (redis() && !SuiteRedis::fresh()) GTEST_SKIP() << "redis-server is not installed: skipped";
    open(QuerySettings{});
  }
  [[nodiscard]] bool redis() const { return GetParam() == Backend::Redis; }
  /// Replaces `store` with a new one under `settings`.
  void open(const QuerySettings& settings) {
    store = rig.store(redis() ? std::optional(SuiteRedis::server->url()) : std::nullopt, settings);
  }
  StoreRig rig;
  std::shared_ptr<QueryStore> store;
};

}  // namespace tabrix::api::test
