// Two built programs on one redis-server sharing one documents folder, as replicas share their
// store, and a socket of either program: shared by the tests of what one program's change shows
// on the other's sockets.
#pragma once

#include <signal.h>

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "program_process.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/redis_server.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/ws_client.hpp"

namespace tabrix::server::test {

/// A clean end well within its bound, sanitizers' exit checks included.
inline constexpr std::chrono::milliseconds kShutdownBound{2000};

/// A socket of the built program. Every subscription in either program sends presence lists to
/// every follower, so what the socket hears is read past them.
class ProgramSocket : public core::test::SocketClient {
 public:
  /// Opens "/v1/ws" on `port` and authenticates with `key`; the `authenticated` text it answered,
  /// or what came instead.
  std::string open_with_key(std::uint16_t port, const std::string& key) {
    if (!open(port)) return "refused: " + std::to_string(refusal.result_int());
    return authenticate(key).shown();
  }
  /// The next text but the presence lists; "timed out" or "closed: reason" when no text came.
  std::string heard() { return next_but("presence").shown(); }
  /// Sends an unreadable text and answers the next text but presence lists, which is its error
  /// when nothing else was queued for this socket before it.
  std::string after_nope() {
    send_text("nope");
    return heard();
  }
};

/// Two programs on one redis-server, each with its data folder of its own (and so its own instance
/// lock) whose documents folder is one shared folder, as replicas share their store; report 1 of
/// the computer's workspace is stored there before they start, since no route makes a report yet.
class TwoProgramsTest : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kComputer = 9'000'000'000'000;

  void SetUp() override {
    if (!core::test::RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed: skipped";
    redis.emplace();
    const std::filesystem::path shared = folder.path() / "shared";
    std::filesystem::create_directories(shared);
    store_report(shared);
    for (const char* name : {"a", "b"}) {
      std::filesystem::create_directories(folder.path() / name);
      std::filesystem::create_directory_symlink(shared, folder.path() / name / "documents");
    }
    a.emplace(std::vector<std::string>{(folder.path() / "a").string(), "--redis", redis->url()}, folder.path() / "a.err");
    b.emplace(std::vector<std::string>{(folder.path() / "b").string(), "--redis", redis->url()}, folder.path() / "b.err");
    on_a = a->started();
    ASSERT_TRUE(on_a) << a->errors();
    on_b = b->started();
    ASSERT_TRUE(on_b) << b->errors();
  }
  void TearDown() override {
    for (auto* server : {&a, &b}) {
      if (!*server) continue;
      (*server)->send(SIGTERM);
      EXPECT_EQ((*server)->exit_within(kShutdownBound), 0) << (*server)->errors();
    }
  }

  static void store_report(const std::filesystem::path& documents) {
    auto pool = std::make_shared<qvr::platform::BlockingPool>(1);
    auto files = store::SharedFileStore::open(documents);
    ASSERT_TRUE(files);
    auto engine = engine::new_engine(store::DocumentStore::routed(std::make_shared<store::TenantRouter>(*files), pool),
                                     engine::EngineSettings(), qvr::platform::real_clock());
    core::ReportManifest manifest;
    manifest.version = 1;
    manifest.report_id = 1;
    const core::json::Value definition{core::json::Object{}};
    boost::asio::io_context io;
    auto committed = store::test::run_on(
        io, engine::commit_report_version(engine->store(), manifest, definition, kComputer, 1, std::nullopt));
    ASSERT_TRUE(committed) << committed.error().to_string();
  }

  /// A socket of the program that printed `started`, authenticated with its launch key and
  /// following report 1, told that nobody holds its lock.
  void follow_report(ProgramSocket& socket, const Started& started) {
    const std::string authenticated = socket.open_with_key(started.port, started.key);
    ASSERT_TRUE(authenticated.starts_with(R"({"authenticated":{"userId":1,)")) << authenticated;
    ASSERT_EQ(socket.connection_id.size(), 36u) << authenticated;
    socket.send_text(R"({"subscribe":{"reportId":1,"ownerId":9000000000000}})");
    ASSERT_EQ(socket.heard(), R"({"lockChanged":{"ownerId":9000000000000,"reportId":1,"holder":null}})")
        << a->errors() << b->errors();
  }

  core::test::TempFolder folder;
  std::optional<core::test::RedisServer> redis;
  std::optional<ProgramProcess> a, b;
  std::optional<Started> on_a, on_b;
};


}  // namespace tabrix::server::test
