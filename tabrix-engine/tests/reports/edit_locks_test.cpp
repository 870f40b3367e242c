// Report edit locks on a manual clock: taking, renewing, taking over, releasing and breaking as
// one sequence of steps; the rounds an acquisition spends on writers that keep slipping in; and
// two processes taking a free lock at the same moment.
#include "tabrix-engine/reports/edit_locks.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>

#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::engine {
namespace {

using namespace std::chrono_literals;
using core::LockBlob;
using core::LockDoc;

constexpr std::uint64_t kLockTenant = 1;
constexpr std::uint64_t kLockReport = 5;

class EditLockTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  // Instants are shown as the time since the test began, "300s" or "300.250000000s". Counted in
  // seconds and nanoseconds, so that expiries past the years of a 64-bit nanosecond count show too.
  std::string since_start(const core::UtcDateTime& at) const {
    const std::int64_t seconds = at.unix_seconds() - start_.unix_seconds();
    const std::uint32_t nanos = at.wall().nanosecond();
    return nanos == 0 ? fmt::format("{}s", seconds) : fmt::format("{}.{:09}s", seconds, nanos);
  }
  std::string shown(const LockDoc& holder) const {
    return fmt::format("{} {} {} until {}", holder.user_id, holder.name, holder.connection_id,
                       since_start(holder.expires_at));
  }
  std::string shown(const std::expected<LockAttempt, EngineError>& attempt) const {
    if (!attempt) return attempt.error().to_string();
    if (const auto* held = std::get_if<LockAttempt::HeldBy>(&attempt->outcome)) return "held by " + shown(held->holder);
    const auto& acquired = std::get<LockAttempt::Acquired>(attempt->outcome);
    return "acquired " + shown(acquired.holder) + (acquired.replaced ? ", replacing " + shown(*acquired.replaced) : "");
  }

  std::function<std::string()> acquire(std::uint64_t user, std::string name, std::string connection, bool take_over) {
    return [=, this] {
      return shown(run(acquire_report_lock(*engine, kLockTenant, kLockReport, user, name, connection, take_over)));
    };
  }
  std::function<std::string()> release(std::uint64_t user, std::optional<std::string> connection) {
    return [=, this] {
      auto released = run(release_report_lock(*engine, kLockTenant, kLockReport, user, connection));
      return released ? fmt::format("{}", *released) : released.error().to_string();
    };
  }
  std::function<std::string()> break_lock() {
    return [this] {
      auto broken = run(break_report_lock(*engine, kLockTenant, kLockReport));
      if (!broken) return broken.error().to_string();
      return *broken ? shown(**broken) : std::string("none");
    };
  }
  std::function<std::string()> read() {
    return [this] {
      auto live = run(read_report_lock(*engine, kLockTenant, kLockReport));
      if (!live) return live.error().to_string();
      return *live ? shown(**live) : std::string("none");
    };
  }

  const std::string path_ = report_lock_path(kLockTenant, kLockReport);
  const core::UtcDateTime start_ = utc_now(*engine);  // whole seconds
};

TEST_F(EditLockTest, TakeRenewTakeOverReleaseAndBreakInOneLockLife) {
  struct Step {
    std::string label;
    std::chrono::nanoseconds advance;
    std::function<std::string()> op;
    std::string result;
    bool writes;  ///< whether the stored document changes
  };
  const Step steps[] = {
      {"nothing stored yet", 0s, read(), "none", false},
      {"no document: nothing to break, and nothing is written", 0s, break_lock(), "none", false},
      {"no document: nothing to release", 0s, release(7, std::nullopt), "false", false},
      {"Ann takes the free lock", 0s, acquire(7, "Ann", "c1", false), "acquired 7 Ann c1 until 300s", true},
      {"Bob is told who holds it, and nothing is written", 10s, acquire(8, "Bob", "b1", false),
       "held by 7 Ann c1 until 300s", false},
      {"Ann renews from another socket: new expiry, name and connection", 90s, acquire(7, "Ann B", "c2", false),
       "acquired 7 Ann B c2 until 400s", true},
      {"Bob cannot release Ann's lock", 0s, release(8, std::nullopt), "false", false},
      {"nor can Ann through the connection that no longer holds it", 0s, release(7, "c1"), "false", false},
      {"a nanosecond before its expiry the lock is live", 300s - 1ns, read(), "7 Ann B c2 until 400s", false},
      {"Bob is still refused then", 0s, acquire(8, "Bob", "b1", false), "held by 7 Ann B c2 until 400s", false},
      {"at its expiry instant it has lapsed", 1ns, read(), "none", false},
      {"Bob takes the lapsed lock; a lapsed holder is not reported as replaced", 0s,
       acquire(8, "Bob", "b1", false), "acquired 8 Bob b1 until 700s", true},
      {"Ann takes it over", 5s, acquire(7, "Ann", "c1", true),
       "acquired 7 Ann c1 until 705s, replacing 8 Bob b1 until 700s", true},
      {"taking over one's own lock renews it and replaces nobody", 5s, acquire(7, "Ann", "c3", true),
       "acquired 7 Ann c3 until 710s", true},
      {"Ann releases through the connection that holds it", 0s, release(7, "c3"), "true", true},
      {"released: no lock", 0s, read(), "none", false},
      {"nothing left to release", 0s, release(7, std::nullopt), "false", false},
      {"Bob takes the cleared lock", 0s, acquire(8, "Bob", "b1", false), "acquired 8 Bob b1 until 710s", true},
      {"a break clears whoever holds it and names the holder", 0s, break_lock(), "8 Bob b1 until 710s", true},
      {"Ann takes it again", 0s, acquire(7, "Ann", "c1", false), "acquired 7 Ann c1 until 710s", true},
      {"it lapses", 301s, read(), "none", false},
      {"her lapsed lock is still hers to release", 0s, release(7, std::nullopt), "true", true},
      // Same bytes again, so the stored version stays too.
      {"a cleared lock can still be broken: the document is there", 0s, break_lock(), "none", false},
      {"Ann takes it once more", 0s, acquire(7, "Ann", "c1", false), "acquired 7 Ann c1 until 1011s", true},
      {"breaking it once it lapsed names nobody, yet clears the document", 300s, break_lock(), "none", true},
  };
  for (const Step& step : steps) {
    clock->advance(step.advance);
    const auto before = run(store.get_object(path_)).value();
    EXPECT_EQ(step.op(), step.result) << step.label;
    const auto after = run(store.get_object(path_)).value();
    EXPECT_EQ(before != after, step.writes) << step.label;
  }
  // Released and broken locks stay as a document without a holder.
  EXPECT_EQ(bytes(path_), R"({"holder":null})");
}

TEST_F(EditLockTest, TheStoredDocumentIsTheLockBlobOfTheHolder) {
  clock->advance(250ms);
  ASSERT_EQ(acquire(7, "Ann", "c1", false)(), "acquired 7 Ann c1 until 300.250000000s");
  auto stored = run(store::get_json<LockBlob>(store, path_)).value();
  ASSERT_TRUE(stored);
  const core::UtcDateTime expiry = core::UtcDateTime::from_sys_time(*start_.to_sys_time() + 300250ms);
  EXPECT_EQ(stored->document, (LockBlob{LockDoc{7, "Ann", "c1", expiry}}));
  EXPECT_EQ(*bytes(path_), store::encode_json(LockBlob{LockDoc{7, "Ann", "c1", expiry}}));
}

TEST_F(EditLockTest, TheLifetimeIsTheEnginesEditLockTtl) {
  EngineSettings settings;
  settings.edit_lock_ttl = 90s;
  engine = std::make_shared<Engine>(store, settings, clock);
  EXPECT_EQ(acquire(7, "Ann", "c1", false)(), "acquired 7 Ann c1 until 90s");
  // A negative lifetime would give locks that lapsed before they were taken.
  settings.edit_lock_ttl = -1s;
  EXPECT_EQ(edit_lock_lifetime(settings), 300s);
  // The longest lifetime a setting can hold is far beyond a count of nanoseconds since 1970 from
  // now on, and still gives an expiry rather than an overflow.
  settings.edit_lock_ttl = std::chrono::nanoseconds::max();
  engine = std::make_shared<Engine>(store, settings, clock);
  EXPECT_EQ(acquire(7, "Ann", "c1", false)(),
            "acquired 7 Ann c1 until 9223372036.854775807s");
}

TEST_F(EditLockTest, WritersSlippingInBetweenReadAndWriteCostARoundEachAndTheTenthLossFails) {
  // After each read of the lock another process writes it: a lapsed holder, each time another, so
  // that every write of ours finds the document changed (created, the first time).
  int rival_writes = 0;
  racing->watched = path_;
  racing->after_read = [&](store::ObjectStore& inner) {
    const LockBlob rival{LockDoc{9, "Rival", fmt::format("r{}", ++rival_writes), utc_now(*engine)}};
    ASSERT_TRUE(inner.put(store::ObjectPath::parse(path_).value(), store::encode_json(rival),
                          store::PutMode::overwrite()));
  };
  struct Case {
    std::string label;
    bool lock_taken_first;  ///< Ann holds the lock before the races begin
    int races;
    std::function<std::string()> op;
    std::string result;
  };
  const Case cases[] = {
      {"nine lost rounds, the tenth wins", false, 9, acquire(8, "Bob", "b1", false), "acquired 8 Bob b1 until 300s"},
      {"ten lost rounds", false, 10, acquire(8, "Bob", "b1", false), "concurrent update: lock on report 5"},
      {"a release that loses its one round", true, 1, release(7, std::nullopt), "false"},
      {"a break that loses its one round", true, 1, break_lock(), "concurrent update: lock on report 5"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(run(store.delete_object(path_)));
    if (c.lock_taken_first) {
      ASSERT_EQ(acquire(7, "Ann", "c1", false)(), "acquired 7 Ann c1 until 300s");
    }
    rival_writes = 0;
    racing->races = c.races;
    EXPECT_EQ(c.op(), c.result) << c.label;
    EXPECT_EQ(rival_writes, c.races) << c.label;
    racing->races = 0;
  }
}

TEST_F(EditLockTest, ADocumentThatIsNoLockIsAStoreErrorForEveryOperation) {
  ASSERT_TRUE(run(store.put_object(path_, R"({"holder":{"userId":7}})")));
  const std::function<std::string()> ops[] = {read(), acquire(7, "Ann", "c1", false), release(7, std::nullopt),
                                              break_lock()};
  for (const auto& op : ops) {
    const std::string result = op();
    EXPECT_TRUE(result.starts_with("store: corrupt json at u1/reports/5/lock")) << result;
  }
  EXPECT_EQ(bytes(path_), R"({"holder":{"userId":7}})");
}

// One process of the race below: waits at the gate, then tries to take the free lock once.
// Exit status 0 for Acquired, 1 for HeldBy, 2 for an error.
int take_lock_when_released(const std::filesystem::path& root, core::test::StartGate& gate, std::uint64_t user) {
  ::alarm(60);  // never outlive a parent that went away
  gate.wait_in_child();
  boost::asio::io_context io;
  auto engine = test::folder_engine(root);
  if (!engine) return 2;
  auto attempt = test::run_on(io, acquire_report_lock(*engine, kLockTenant, kLockReport, user,
                                                      fmt::format("user {}", user), fmt::format("c{}", user), false));
  if (!attempt) return 2;
  return std::holds_alternative<LockAttempt::Acquired>(attempt->outcome) ? 0 : 1;
}

TEST(EditLockAcrossProcesses, TwoProcessesTakingAFreeLockAtOnceGetOneAcquiredAndOneHeldBy) {
  test::TempFolder folder;
  core::test::StartGate gate;
  // Forked before this process starts any thread of its own.
  core::test::ChildProcess seven([&] { return take_lock_when_released(folder.path(), gate, 7); });
  core::test::ChildProcess eight([&] { return take_lock_when_released(folder.path(), gate, 8); });
  gate.open();
  const int seven_status = seven.wait();
  const int eight_status = eight.wait();
  std::array<int, 2> statuses{seven_status, eight_status};
  std::sort(statuses.begin(), statuses.end());
  ASSERT_EQ(statuses, (std::array<int, 2>{0, 1}));

  boost::asio::io_context io;
  auto engine = test::folder_engine(folder.path());
  ASSERT_TRUE(engine);
  auto holder = test::run_on(io, read_report_lock(*engine, kLockTenant, kLockReport));
  ASSERT_TRUE(holder && *holder);
  EXPECT_EQ((*holder)->user_id, seven_status == 0 ? 7u : 8u);
}

}  // namespace
}  // namespace tabrix::engine
