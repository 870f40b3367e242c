#pragma once
// Replicas of the API for tests of what replicas share through Redis: each an API state of its own
// (bus, replay guard, hub, throttle) on one route world's stores and clocks, its bus and Redis
// connection on one redis-server, served on a port of its own. Their Redis connections run on a
// runtime of their own, on a thread until it goes; the redis-server is the suite's (`SuiteRedis`).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "routes/route_world.hpp"
#include "tabrix-api/server/api_state_build.hpp"

namespace tabrix::api::test {

/// A runtime for the replicas' Redis connections and buses, running on a thread until it goes.
class ReplicaRuntime {
 public:
  ReplicaRuntime() : thread_([this] { io.run(); }) {}
  ~ReplicaRuntime() {
    stop.request_stop();
    work_.reset();
    thread_.join();
  }
  ReplicaRuntime(const ReplicaRuntime&) = delete;
  ReplicaRuntime& operator=(const ReplicaRuntime&) = delete;

  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(io, std::move(work), boost::asio::use_future).get();
  }

  boost::asio::io_context io;
  std::stop_source stop;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io);
  std::thread thread_;
};

/// One replica: the world's stores, clocks and desktop, everything else its own, with the bus on
/// the redis-server at `url`.
struct RedisReplica {
  RedisReplica(RouteWorld& world, ReplicaRuntime& runtime, const std::string& url) {
    using namespace std::chrono_literals;
    qvr::platform::RedisOptions options{*qvr::platform::parse_redis_url(url), 2000ms};
    redis.emplace(runtime.io.get_executor(), options, world.platform_clock);
    state.emplace(build_api_state(ApiStateInputs{
        .settings = route_world_settings(),
        .engine_store = world.documents,
        .trust_store = world.trust_documents,
        .bus = bus::new_redis_bus(runtime.io.get_executor(), *redis, runtime.stop.get_token()),
        .executor = runtime.io.get_executor(),
        .engine_clock = world.engine_clock,
        .hub = nullptr,
        .stop = runtime.stop.get_token(),
        .clock = world.platform_clock}));
    auto loaded = runtime.run(auth::reload_trust_blob(*state->trust));
    EXPECT_TRUE(loaded && *loaded) << "the trust blob did not load";
    auto built = build_app({state->settings, world.desktop, api_route_handlers(*state), state->trust,
                            world.engine_clock, std::make_shared<TrustReloadThrottle>(world.platform_clock),
                            state->bus, state->engine});
    EXPECT_TRUE(built) << (built ? "" : built.error());
    server.emplace(*built);
  }
  ~RedisReplica() {
    server.reset();
    clear_live_runner(*state);
    redis->close();
  }
  RedisReplica(const RedisReplica&) = delete;
  RedisReplica& operator=(const RedisReplica&) = delete;

  /// The request over real HTTP to this replica, on a connection of its own.
  core::test::HttpAnswer http(std::string method, std::string target, const Headers& headers = {},
                              std::string body = {}) {
    core::test::HttpClient client(server->port());
    auto answer = client.exchange({std::move(method), std::move(target), headers, std::move(body)});
    return answer ? std::move(*answer) : core::test::HttpAnswer{};
  }

  std::optional<qvr::platform::RedisClient> redis;
  std::optional<ApiState> state;
  std::optional<LoopbackServer> server;
};

}  // namespace tabrix::api::test
