// The library event folder on a manual clock and a local bus: file names and numbering, what
// travels and what does not, files read once and never read back by their writer, echoes not
// written back (and written again once forgotten), old files deleted, and the stop.
#include "sync.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "tabrix-api/ws/server_msg.hpp"
#include "tabrix-testing/power_loss_file_system.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::local_api {
namespace {

namespace asio = boost::asio;
namespace core = tabrix::core;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kSyncTenant = 7;
constexpr auto kSyncPeriod = 3s;

core::BusMsg sync_lock(std::uint64_t tenant, std::uint64_t report) {
  return core::bus::Lock{tenant, report, core::UserRef{1, "Ann"}, std::string("c-1"), std::nullopt, std::nullopt};
}

std::string sync_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void sync_put_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

/// Syncs on one io_context, one manual clock (at today's wall time, so that files written now have
/// their real ages) and one blocking pool.
struct EventSyncTest : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<platform::ManualClock> clock =
      std::make_shared<platform::ManualClock>(std::chrono::system_clock::now());
  std::shared_ptr<platform::BlockingPool> pool = std::make_shared<platform::BlockingPool>(2);
  tabrix::api::ServerRuntime runtime{io.get_executor(), pool, clock, clock};
  tabrix::core::test::TempFolder temp;
  fs::path events = temp.path() / "library" / "events";

  /// The tests' stop handles are gone by now: the tasks end once they run, before the io_context
  /// that their waits belong to goes.
  ~EventSyncTest() override {
    io.restart();
    io.run();
  }

  /// A sync of `bus` whose reader has made its first tick and waits for the next on `on` (the
  /// fixture's clock unless a test gives each instance its own).
  platform::WatchSender<bool> start(const tabrix::bus::Bus& bus, std::uint64_t seed = 1,
                                    std::shared_ptr<platform::ManualClock> on = nullptr,
                                    std::shared_ptr<platform::FileSystem> files = nullptr) {
    if (!on) on = clock;
    const tabrix::api::ServerRuntime runtime_on{io.get_executor(), pool, on, on};
    const std::size_t parked = on->waiting();
    auto stop = start_event_sync(bus, runtime_on, kSyncTenant, events, kSyncPeriod, platform::seeded_random(seed),
                                 std::move(files));
    EXPECT_TRUE(stop) << stop.error().message();
    run_until([&] { return on->waiting() == parked + 1; });
    return std::move(*stop);
  }
  /// Moves `on` (the fixture's clock by default) one period on and runs the one reader that
  /// ticks on it to its next wait.
  void tick(std::shared_ptr<platform::ManualClock> on = nullptr) {
    if (!on) on = clock;
    ASSERT_EQ(on->waiting(), 1u);
    on->advance(kSyncPeriod);
    // The reader's wait stays parked until it resumes: wait for it to leave and come back.
    run_until([&] { return on->waiting() == 0; });
    run_until([&] { return on->waiting() == 1; });
  }
  void run_until(const std::function<bool()>& done) {
    io.restart();
    while (!done()) ASSERT_GT(io.run_one_for(10s), 0u) << "nothing happened for 10 s";
  }
  void publish(const tabrix::bus::Bus& bus, core::BusMsg msg) {
    bool published = false;
    asio::co_spawn(io, tabrix::bus::publish_bus_message(bus, std::move(msg)), [&](std::exception_ptr) { published = true; });
    run_until([&] { return published; });
  }
  /// The names in the events folder, sorted, without the temporary file of a write under way.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(events)) {
      std::string name = entry.path().filename().string();
      if (name.find(".qvrtmp-") == std::string::npos) out.push_back(std::move(name));
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  /// Runs until the events folder holds `count` entries.
  void run_until_files(std::size_t count) {
    run_until([&] { return fs::exists(events) && names().size() == count; });
  }
  static std::vector<core::BusMsg> drain(platform::BroadcastReceiver<core::BusMsg>& receiver) {
    std::vector<core::BusMsg> out;
    while (auto got = receiver.try_recv()) {
      EXPECT_TRUE(*got);
      if (*got) out.push_back(std::move(**got));
    }
    return out;
  }
};

TEST(EventSyncNames, AreTimeInstanceAndCounterPadded) {
  EXPECT_EQ(event_file_name(1767000000123, "0123456789ab", 1), "1767000000123-0123456789ab-000001.json");
  EXPECT_EQ(event_file_name(5, "0123456789ab", 1234567), "0000000000005-0123456789ab-1234567.json");
}

TEST(EventSyncKinds, OnlyTheFiveKindsOfOneTenantTravel) {
  const struct {
    core::BusMsg msg;
    std::optional<std::uint64_t> tenant;
  } cases[] = {
      {core::bus::Engine{core::events::CatalogChanged{4}}, 4},
      {core::bus::Engine{core::events::ConnectionChanged{5, "pg"}}, 5},
      {core::bus::DatasetEdited{6, 1, {1, "Ann"}, {1, 0, 0}, 2, 3}, 6},
      {sync_lock(7, 9), 7},
      {core::bus::EditRequested{8, 9, "c-1", {1, "Ann"}}, 8},
      {core::bus::Presence{9, 9, "c-1", std::nullopt}, 9},
      {core::bus::Revoked{7}, std::nullopt},
      {core::bus::ClientRevoked{"x"}, std::nullopt},
      {core::bus::RefreshAll{}, std::nullopt},
      {core::bus::TenantDeleted{7}, std::nullopt},
      {core::bus::GrantsRevoked{7, {}}, std::nullopt},
      {core::bus::AccountChanged{7, {1}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relayed_tenant(c.msg), c.tenant) << core::write_bus_msg(c.msg);
}

TEST_F(EventSyncTest, TheWriterNumbersTheFilesItWritesFromOneAndPassesOverTheRest) {
  tabrix::bus::Bus bus = tabrix::bus::new_local_bus();
  auto stop = start(bus);
  publish(bus, sync_lock(8, 1));              // another tenant
  publish(bus, core::bus::TenantDeleted{7});  // a kind that does not travel
  publish(bus, sync_lock(kSyncTenant, 2));
  run_until_files(1);
  publish(bus, sync_lock(kSyncTenant, 3));
  run_until_files(2);
  const std::vector<std::string> written = names();
  const std::regex form("([0-9]{13})-([0-9a-f]{12})-(00000[12])\\.json");
  std::smatch first;
  ASSERT_TRUE(std::regex_match(written[0], first, form)) << written[0];
  EXPECT_EQ(first[1].str(), fmt::format("{:013}", platform::unix_millis(clock->wall_now())));
  EXPECT_EQ(first[3].str(), "000001");
  EXPECT_EQ(written[1], event_file_name(platform::unix_millis(clock->wall_now()), first[2].str(), 2));
  EXPECT_EQ(sync_file_text(events / written[0]), core::write_bus_msg(sync_lock(kSyncTenant, 2)));
  EXPECT_EQ(sync_file_text(events / written[1]), core::write_bus_msg(sync_lock(kSyncTenant, 3)));

  // Another start is another instance.
  auto second = start(bus, 2);
  publish(bus, sync_lock(kSyncTenant, 4));
  run_until_files(4);
  std::vector<std::string> instances;
  for (const std::string& name : names()) instances.push_back(name.substr(14, 12));
  std::sort(instances.begin(), instances.end());
  EXPECT_EQ(std::unique(instances.begin(), instances.end()) - instances.begin(), 2);
}

TEST_F(EventSyncTest, AWrittenFileOutlivesAPowerLossWhole) {
  fs::create_directories(events);
  auto files = std::make_shared<platform::test::PowerLossFileSystem>(temp.path());
  tabrix::bus::Bus bus = tabrix::bus::new_local_bus();
  auto stop = start(bus, 1, nullptr, files);
  publish(bus, sync_lock(kSyncTenant, 2));
  run_until_files(1);
  const std::vector<std::string> written = names();
  files->restart_after_power_loss();
  EXPECT_EQ(names(), written);
  EXPECT_EQ(sync_file_text(events / written[0]), core::write_bus_msg(sync_lock(kSyncTenant, 2)));
}

TEST_F(EventSyncTest, TheReaderPublishesOtherInstancesNewFilesOnceInNameOrder) {
  fs::create_directories(events);
  const std::string before = event_file_name(1, "aaaaaaaaaaaa", 1);
  sync_put_file(events / before, core::write_bus_msg(sync_lock(kSyncTenant, 100)));
  tabrix::bus::Bus bus = tabrix::bus::new_local_bus();
  auto published = bus.subscribe(io.get_executor());
  auto stop = start(bus);
  EXPECT_TRUE(drain(published).empty()) << "a file present at the start is never published";

  const std::uint64_t now = platform::unix_millis(clock->wall_now());
  sync_put_file(events / event_file_name(now, "bbbbbbbbbbbb", 2), core::write_bus_msg(sync_lock(kSyncTenant, 2)));
  sync_put_file(events / event_file_name(now, "bbbbbbbbbbbb", 1), core::write_bus_msg(sync_lock(kSyncTenant, 1)));
  sync_put_file(events / event_file_name(now, "cccccccccccc", 1), "{\"kind\":\"lock\"");
  sync_put_file(events / event_file_name(now, "cccccccccccc", 2), core::write_bus_msg(sync_lock(8, 3)));
  sync_put_file(events / event_file_name(now, "cccccccccccc", 3), core::write_bus_msg(core::bus::RefreshAll{}));
  sync_put_file(events / "notes.json", core::write_bus_msg(sync_lock(kSyncTenant, 4)));
  sync_put_file(events / "notes.txt", core::write_bus_msg(sync_lock(kSyncTenant, 5)));
  tick();
  EXPECT_EQ(drain(published), (std::vector<core::BusMsg>{sync_lock(kSyncTenant, 1), sync_lock(kSyncTenant, 2),
                                                         sync_lock(kSyncTenant, 4)}));
  // Seen once: neither the published files nor the one that did not read come again.
  tick();
  tick();
  EXPECT_TRUE(drain(published).empty());
  // The writer found every published text in the queue: nothing was written back.
  EXPECT_EQ(names().size(), 8u);

  // A name seen before, deleted and made again is new.
  fs::remove(events / "notes.json");
  tick();
  sync_put_file(events / "notes.json", core::write_bus_msg(sync_lock(kSyncTenant, 6)));
  tick();
  EXPECT_EQ(drain(published), std::vector<core::BusMsg>{sync_lock(kSyncTenant, 6)});
}

TEST_F(EventSyncTest, FilesOlderThanAnHourAreDeletedAtTheNextTickPresentAtTheStartOrNot) {
  fs::create_directories(events);
  const auto set_age = [&](const fs::path& path, std::chrono::seconds age) {
    fs::last_write_time(path, std::chrono::file_clock::from_sys(clock->wall_now() - age));
  };
  const fs::path old_at_start = events / event_file_name(1, "aaaaaaaaaaaa", 1);
  sync_put_file(old_at_start, "{}");
  set_age(old_at_start, 61min);
  const fs::path young_at_start = events / event_file_name(2, "aaaaaaaaaaaa", 2);
  sync_put_file(young_at_start, "{}");
  const fs::path temporary = events / "x.qvrtmp-0123";
  sync_put_file(temporary, "{}");
  set_age(temporary, 2h);
  tabrix::bus::Bus bus = tabrix::bus::new_local_bus();
  auto stop = start(bus);
  EXPECT_FALSE(fs::exists(old_at_start)) << "deleted at the first tick";
  EXPECT_TRUE(fs::exists(young_at_start));
  EXPECT_TRUE(fs::exists(temporary)) << "not an event file: left alone";

  const fs::path later = events / event_file_name(3, "bbbbbbbbbbbb", 1);
  sync_put_file(later, "{}");
  // The tick moves the clock a period on before it lists: then exactly an hour old.
  set_age(later, std::chrono::duration_cast<std::chrono::seconds>(kEventFileLifetime - kSyncPeriod));
  tick();
  EXPECT_TRUE(fs::exists(later)) << "an hour old is not more than an hour old";
  set_age(later, 61min - kSyncPeriod);
  tick();
  EXPECT_FALSE(fs::exists(later));
  // The young one ages with the clock.
  clock->advance(3600s);
  tick();
  EXPECT_FALSE(fs::exists(young_at_start));

  // A file stamped in the future is of age zero.
  const fs::path future = events / event_file_name(4, "bbbbbbbbbbbb", 2);
  sync_put_file(future, "{}");
  fs::last_write_time(future, std::chrono::file_clock::from_sys(clock->wall_now() + 5h));
  tick();
  EXPECT_TRUE(fs::exists(future));
}

TEST_F(EventSyncTest, TwoInstancesOnOneFolderRelayEachMessageOnceAndNeverBack) {
  tabrix::bus::Bus bus_a = tabrix::bus::new_local_bus();
  tabrix::bus::Bus bus_b = tabrix::bus::new_local_bus();
  auto clock_b = std::make_shared<platform::ManualClock>(clock->wall_now());
  auto stop_a = start(bus_a, 1);
  auto stop_b = start(bus_b, 2, clock_b);
  const auto tick_both = [&] {
    tick();
    tick(clock_b);
  };
  auto on_a = bus_a.subscribe(io.get_executor());
  auto on_b = bus_b.subscribe(io.get_executor());

  publish(bus_a, sync_lock(kSyncTenant, 1));
  run_until_files(1);
  tick_both();
  EXPECT_EQ(drain(on_b), std::vector<core::BusMsg>{sync_lock(kSyncTenant, 1)}) << "published once on B";
  EXPECT_EQ(drain(on_a), std::vector<core::BusMsg>{sync_lock(kSyncTenant, 1)}) << "A's own publish, nothing read back";
  // B's writer met the echo first: the next file is B's own next message, its first.
  publish(bus_b, sync_lock(kSyncTenant, 2));
  run_until_files(2);
  tick_both();
  tick_both();
  EXPECT_EQ(drain(on_a), std::vector<core::BusMsg>{sync_lock(kSyncTenant, 2)});
  EXPECT_EQ(drain(on_b), std::vector<core::BusMsg>{sync_lock(kSyncTenant, 2)});
  EXPECT_EQ(names().size(), 2u) << "neither wrote the other's message back";
  const std::vector<std::string> written = names();
  EXPECT_NE(written[0].substr(14, 12), written[1].substr(14, 12));
  for (const std::string& name : written) EXPECT_TRUE(name.ends_with("-000001.json")) << name;
}

TEST_F(EventSyncTest, PastFiveHundredTwelveUnansweredTextsTheOldestAreWrittenAgain) {
  fs::create_directories(events);
  tabrix::bus::Bus bus = tabrix::bus::new_local_bus();
  auto stop = start(bus);
  constexpr std::size_t kFiles = kForwardedTextsLimit + 3;
  const std::uint64_t now = platform::unix_millis(clock->wall_now());
  for (std::size_t i = 1; i <= kFiles; ++i)
    sync_put_file(events / event_file_name(now, "bbbbbbbbbbbb", i), core::write_bus_msg(sync_lock(kSyncTenant, i)));
  // One tick publishes them all before the writer meets the first echo.
  tick();
  run_until_files(kFiles + 3);
  std::vector<std::string> again;
  for (const std::string& name : names())
    if (name.find("-bbbbbbbbbbbb-") == std::string::npos) again.push_back(sync_file_text(events / name));
  EXPECT_EQ(again, (std::vector<std::string>{core::write_bus_msg(sync_lock(kSyncTenant, 1)),
                                             core::write_bus_msg(sync_lock(kSyncTenant, 2)),
                                             core::write_bus_msg(sync_lock(kSyncTenant, 3))}));
}

TEST_F(EventSyncTest, AStopSentOrTheHandleDroppedEndsBothTasks) {
  for (const bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "sent");
    tabrix::bus::Bus bus = tabrix::bus::new_local_bus();
    auto published = bus.subscribe(io.get_executor());
    {
      auto stop = start(bus);
      ASSERT_EQ(bus.local()->receiver_count(), 2u);
      if (!drop) stop.send(true);
    }
    run_until([&] { return clock->waiting() == 0 && bus.local()->receiver_count() == 1; });
    const std::size_t before = fs::exists(events) ? names().size() : 0;
    publish(bus, sync_lock(kSyncTenant, 1));
    sync_put_file(events / event_file_name(1, "bbbbbbbbbbbb", 1), core::write_bus_msg(sync_lock(kSyncTenant, 2)));
    clock->advance(kSyncPeriod);
    io.restart();
    io.poll();
    EXPECT_EQ(names().size(), before + 1) << "only the file put there";
    EXPECT_EQ(drain(published), std::vector<core::BusMsg>{sync_lock(kSyncTenant, 1)});
    fs::remove_all(events);
  }
}

TEST_F(EventSyncTest, AFolderThatCannotBeMadeStartsNothing) {
  sync_put_file(temp.path() / "library", "a file where the folder should be");
  tabrix::bus::Bus bus = tabrix::bus::new_local_bus();
  auto stop = start_event_sync(bus, runtime, kSyncTenant, events, kSyncPeriod);
  ASSERT_FALSE(stop);
  EXPECT_EQ(stop.error(), std::make_error_code(std::errc::not_a_directory));
  EXPECT_EQ(bus.local()->receiver_count(), 0u);
}

}  // namespace
}  // namespace qvr::local_api
