// Two built programs, each with its data folder and its own redis-server, open one library folder
// at their start: what one program's bus carries about the library reaches the other's bus once
// through the library's events folder, and neither sends it back nor reads its own files again.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "program_process.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-testing/redis_server.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::server::library_events_program_test {
namespace {

namespace fs = std::filesystem;
using core::test::ProcessSetup;
using core::test::RedisServer;
using test::ProgramProcess;

/// How long a relay may take at most: a few of the programs' 3-second polls on a busy machine.
constexpr int kRelayBoundSeconds = 90;
constexpr std::uint64_t kLibrary = 7;

/// Settings signing in a profile of workspace 7, whose library lies in `library` and refreshes on
/// a schedule, so the program opens it at its start.
std::string library_events_settings(const fs::path& library) {
  char now[32];
  const std::time_t t = std::time(nullptr);
  std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return std::string(R"({"identity":{"userId":42,"name":"Ann","workspaces":[)"
                     R"({"workspaceId":7,"name":"Sales","role":"owner","ownerId":42,"saveAsDataset":false}]},)"
                     R"("signedInAt":")") +
         now + R"(","scheduledLibraries":[7],"libraryFolders":{"7":")" + library.string() + R"("}})";
}

/// A lock message of the library's report `report`, as the bus writes it.
std::string library_lock_text(std::uint64_t report) {
  core::bus::Lock lock;
  lock.tenant = kLibrary;
  lock.report_id = report;
  lock.holder = core::UserRef{42, "Ann"};
  lock.holder_connection = "http";
  return core::write_bus_msg(core::BusMsg{lock});
}

/// A redis-cli following every scope key of `redis`, ended after the relay bound so that a
/// message that never comes fails the test instead of hanging it.
class LibraryBusWatcher {
 public:
  explicit LibraryBusWatcher(const RedisServer& redis)
      : cli_({"timeout", std::to_string(kRelayBoundSeconds), "redis-cli", "-p", std::to_string(redis.port()),
              "PSUBSCRIBE", "tabrix:*"},
             ProcessSetup{.piped = true}) {}

  /// Whether the subscription is confirmed.
  bool subscribed() { return cli_.line() == "psubscribe" && cli_.line() == "tabrix:*" && cli_.line() == "1"; }

  /// The payload of the next message, after checking its channel is the library's report's; what
  /// came instead otherwise.
  std::string next(std::uint64_t report) {
    const auto kind = cli_.line();
    const auto pattern = cli_.line();
    const auto channel = cli_.line();
    const auto payload = cli_.line();
    if (!kind || !pattern || !channel || !payload) return "nothing within the bound";
    const std::string expected_channel = "tabrix:rp:7:" + std::to_string(report);
    if (*kind != "pmessage" || *channel != expected_channel) return *kind + " on " + *channel + ": " + *payload;
    return *payload;
  }

 private:
  core::test::ServerProcess cli_;
};

/// Whether `redis` has `count` pattern subscriptions within the bound: the watcher's and the
/// program's own, after which what is published there reaches the program.
bool has_pattern_subscribers(const RedisServer& redis, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kRelayBoundSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto numpat = redis.cli({"PUBSUB", "NUMPAT"});
    if (numpat && std::stoi("0" + *numpat) == count) return true;
  }
  return false;
}

/// The event files in `folder`, sorted: name, then content.
std::vector<std::pair<std::string, std::string>> library_event_files(const fs::path& folder) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.ends_with(".json")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace_back(name, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  std::sort(files.begin(), files.end());
  return files;
}

/// The writer's instance id in an event file's name "{millis}-{instance}-{counter}.json".
std::string library_event_instance(const std::string& name) { return name.substr(14, 12); }

TEST(LibraryEventsPrograms, AMessageOnOnesBusIsPublishedOnceOnTheOthersNeverSentBackNorReadBack) {
  if (!RedisServer::installed()) GTEST_SKIP() << "redis-server is not installed: skipped";
  if (!core::test::has_program("timeout")) GTEST_SKIP() << "timeout is missing";
  RedisServer redis_a, redis_b;
  LibraryBusWatcher on_a(redis_a), on_b(redis_b);
  ASSERT_TRUE(on_a.subscribed());
  ASSERT_TRUE(on_b.subscribed());

  core::test::TempFolder folder;
  const fs::path library = folder.path() / "library";
  fs::create_directories(library);
  std::ofstream(library / "library.json")
      << R"({"formatVersion":1,"workspaceId":7,"workspaceName":"Sales","createdAt":"2026-01-02T03:04:05Z"})";
  for (const char* name : {"a", "b"}) {
    fs::create_directories(folder.path() / name);
    std::ofstream(folder.path() / name / "settings.json") << library_events_settings(library);
  }
  ProgramProcess a({(folder.path() / "a").string(), "--redis", redis_a.url()}, folder.path() / "a.err");
  ASSERT_TRUE(a.started()) << a.errors();
  ProgramProcess b({(folder.path() / "b").string(), "--redis", redis_b.url()}, folder.path() / "b.err");
  ASSERT_TRUE(b.started()) << b.errors();
  // Until its own subscription holds, a program may see its publishes twice; each has it first.
  ASSERT_TRUE(has_pattern_subscribers(redis_a, 2)) << a.errors();
  ASSERT_TRUE(has_pattern_subscribers(redis_b, 2)) << b.errors();

  const std::string lock = library_lock_text(1);
  ASSERT_EQ(redis_a.cli({"PUBLISH", "tabrix:rp:7:1", lock}), "2\n");
  EXPECT_EQ(on_a.next(1), lock);
  EXPECT_EQ(on_b.next(1), lock) << "B publishes what A wrote into the folder" << b.errors();

  // A message of B's is written after A's file: once A has published it, A has listed its own.
  const std::string from_b = library_lock_text(2);
  ASSERT_EQ(redis_b.cli({"PUBLISH", "tabrix:rp:7:2", from_b}), "2\n");
  EXPECT_EQ(on_b.next(2), from_b);
  EXPECT_EQ(on_a.next(2), from_b) << "A relays B's message and never its own file" << a.errors();
  // B's writer met the lock's echo before B's own message, so a write-back would lie there now.
  const fs::path events = library / "events";
  auto files = library_event_files(events);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].second, lock);
  EXPECT_EQ(files[1].second, from_b);
  EXPECT_NE(library_event_instance(files[0].first), library_event_instance(files[1].first));
  EXPECT_TRUE(files[0].first.ends_with("-000001.json")) << files[0].first;
  EXPECT_TRUE(files[1].first.ends_with("-000001.json")) << files[1].first;

  // One more from A: B's next publish is it, so B's later polls published the lock no more, and
  // A's writer, which met B's message's echo before it, wrote that echo nowhere.
  const std::string again = library_lock_text(3);
  ASSERT_EQ(redis_a.cli({"PUBLISH", "tabrix:rp:7:3", again}), "2\n");
  EXPECT_EQ(on_a.next(3), again);
  EXPECT_EQ(on_b.next(3), again) << b.errors();
  files = library_event_files(events);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[2].second, again);
  EXPECT_EQ(library_event_instance(files[2].first), library_event_instance(files[0].first));
  EXPECT_TRUE(files[2].first.ends_with("-000002.json")) << files[2].first;

  for (ProgramProcess* program : {&a, &b}) {
    program->send(SIGTERM);
    EXPECT_EQ(program->exit_within(std::chrono::seconds(11)), 0) << program->errors();
  }
}

}  // namespace
}  // namespace tabrix::server::library_events_program_test
