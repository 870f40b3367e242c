// Several processes on one folder: conditional puts applied exactly once or refused, no torn
// reads, and writers killed at any point leaving whole objects and no stalled locks.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "platform/clock.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/store_test_support.hpp"
#include "tabrix-store/object_version.hpp"
#include "tabrix-store/shared_file_store.hpp"

namespace tabrix::store {
namespace {

using namespace std::chrono_literals;
using qvr::platform::ManualClock;
using Kind = ObjectStoreError::Kind;

using test::ChildProcess;
using test::p;
using test::StartGate;

// A document that shows whether it was read whole: a counter, then 4 KiB of one letter chosen by
// the counter, then an end mark.
std::string make_doc(std::uint64_t n) {
  // The letter repeats every 26 counters, so 1 and 27 both fill with 'b' and differ in the leading
  // number. Consecutive versions differ in both.
  return "n=" + std::to_string(n) + ";" + std::string(4096, static_cast<char>('a' + n % 26)) + ";end";
}

// Takes the number from the front, builds the document that number should give and compares all of
// it, so a front from n=1 followed by text from n=2 yields nullopt. The ";end" check guarantees
// that find meets a semicolon.
std::optional<std::uint64_t> parse_doc(std::string_view doc) {
  if (!doc.starts_with("n=") || !doc.ends_with(";end")) return std::nullopt;
  auto semi = doc.find(';');
  std::uint64_t n = std::stoull(std::string(doc.substr(2, semi - 2)));
  return doc == make_doc(n) ? std::optional(n) : std::nullopt;
}

std::shared_ptr<SharedFileStore> open_store(const std::filesystem::path& root, SharedFileStoreOptions options = {}) {
  return SharedFileStore::open(root, std::move(options)).value();
}

SharedFileStoreOptions with_clock(std::shared_ptr<const qvr::platform::Clock> clock) {
  SharedFileStoreOptions options;
  options.clock = std::move(clock);
  return options;
}

// Adds one to the counter document through update-if-version, as often as it takes.
int add_one(ObjectStore& store, const ObjectPath& path) {
  // The result doubles as a child's exit code: 0 for done, 2 for a failed read, 3 for a document
  // that is not whole, 4 for a put refused for a reason other than the version, 5 when the
  // attempts run out.
  for (int attempt = 0; attempt < 100000; ++attempt) {
    auto read = store.get(path);
    if (!read) return 2;
    auto n = parse_doc(read->bytes);
    if (!n) return 3;
    // The e_tag comes from the same read as n, which ties the new value to the old one. If two
    // writers both read 7, one put stores 8 and the other gets Precondition, reads 8 and stores 9.
    auto written = store.put(path, make_doc(*n + 1), PutMode::update({read->meta.e_tag, std::nullopt}));
    if (written) return 0;
    if (written.error().kind != Kind::Precondition) return 4;
  }
  return 5;
}

std::vector<std::string> listed(ObjectStore& store) {
  std::vector<std::string> out;
  auto all = store.list(ObjectPath()).value();
  for (const auto& m : all) out.push_back(m.location.as_str());
  std::sort(out.begin(), out.end());
  return out;
}

// Looks at the folder itself rather than at list(), so it also finds files that the store keeps
// out of its listings.
bool any_internal_file(const std::filesystem::path& root) {
  for (const auto& entry : test::tree(root))
    if (is_internal_file_name(std::filesystem::path(entry).filename().string())) return true;
  return false;
}

// Each child writes its own index, so the stored number names the winner and can be checked
// against the one child that exited with 0. Every round takes a new path, because a create needs
// an absent object.
TEST(ProcessRace, CreateOnlyHasOneWinner) {
  test::TempFolder folder;
  for (int round = 0; round < 5; ++round) {
    const auto path = p("race/doc" + std::to_string(round) + ".json");
    StartGate gate;
    std::vector<ChildProcess> children;
    for (int i = 0; i < 8; ++i) {
      children.emplace_back(([&, i] {
        // Opened before the gate, so the time spent opening does not spread out the puts that
        // should collide.
        auto store = open_store(folder.path());
        gate.wait_in_child();
        auto created = store->put(path, make_doc(i), PutMode::create());
        if (created) return 0;
        return created.error().kind == Kind::AlreadyExists ? 1 : 2;
      }));
    }
    gate.open();
    std::vector<int> winners;
    for (int i = 0; i < 8; ++i) {
      int code = children[i].wait();
      ASSERT_TRUE(code == 0 || code == 1) << "child " << i << " ended with " << code;
      if (code == 0) winners.push_back(i);
    }
    ASSERT_EQ(winners.size(), 1u);
    auto store = open_store(folder.path());
    EXPECT_EQ(parse_doc(store->get(path).value().bytes), static_cast<std::uint64_t>(winners[0]));
  }
  EXPECT_FALSE(any_internal_file(folder.path()));
}

TEST(ProcessRace, UpdatesAreAppliedExactlyOnceAndReadWhole) {
  test::TempFolder folder;
  const auto path = p("u1/counter.json");
  ASSERT_TRUE(open_store(folder.path())->put(path, make_doc(0), PutMode::create()));
  constexpr int kWriters = 4;
  constexpr int kEach = 25;
  StartGate gate;
  std::vector<ChildProcess> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back(([&] {
      auto store = open_store(folder.path());
      gate.wait_in_child();
      for (int k = 0; k < kEach; ++k)
        if (int rc = add_one(*store, path)) return rc;
      return 0;
    }));
  }
  // Reads alongside the writers until it sees 100, that is 4 writers times 25. Running out of
  // reads also counts as success, since this child checks just that each read succeeds and is
  // whole; the parent checks the final count.
  ChildProcess reader([&] {
    auto store = open_store(folder.path());
    gate.wait_in_child();
    for (int k = 0; k < 200000; ++k) {
      auto read = store->get(path);
      if (!read) return 2;
      auto n = parse_doc(read->bytes);
      if (!n) return 3;  // torn
      if (*n == kWriters * kEach) return 0;
    }
    return 0;
  });
  gate.open();
  for (auto& w : writers) EXPECT_EQ(w.wait(), 0);
  EXPECT_EQ(reader.wait(), 0);
  auto store = open_store(folder.path());
  EXPECT_EQ(parse_doc(store->get(path).value().bytes), static_cast<std::uint64_t>(kWriters * kEach));
  EXPECT_EQ(listed(*store), std::vector<std::string>{"u1/counter.json"});
  EXPECT_FALSE(any_internal_file(folder.path()));
}

// Threads of one process serialize through the lock file exactly as processes do.
TEST(ProcessRace, ThreadsOfOneProcessUpdateExactlyOnce) {
  test::TempFolder folder;
  // The threads share this one store object, unlike the children above, which each open their own.
  // Eight threads adding 10 each must end at 80.
  auto store = open_store(folder.path());
  const auto path = p("counter.json");
  ASSERT_TRUE(store->put(path, make_doc(0), PutMode::create()));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k)
        if (add_one(*store, path) != 0) ++failures;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(parse_doc(store->get(path).value().bytes), 80u);
}

// After a writer is killed anywhere in its puts, every object is whole, listings show no store
// files, and its lock is broken at once (no waiting by the injected clock).
TEST(ProcessCrash, KilledAtRandomPoints) {
  test::TempFolder folder;
  const std::vector<ObjectPath> counters{p("k/0.json"), p("k/1.json"), p("k/2.json")};
  {
    auto store = open_store(folder.path());
    for (const auto& c : counters) ASSERT_TRUE(store->put(c, make_doc(0), PutMode::create()));
  }
  // The fixed seed repeats the same delays on each run, though where a kill lands still depends on
  // scheduling.
  std::mt19937 random(12345);
  // Holds each counter's value after the parent's last step, below which no later kill may take
  // it. If it holds 5 and the child got to 9, the check reads 9, adds one and keeps 10.
  std::vector<std::uint64_t> last(counters.size(), 0);
  for (int round = 0; round < 12; ++round) {
    ChildProcess child([&] {
      auto store = open_store(folder.path());
      // Loops until killed. i starts at 0 in each round, so the created names carry the round as
      // well to stay new.
      for (std::uint64_t i = 0;; ++i) {
        for (const auto& c : counters) (void)add_one(*store, c);
        (void)store->put(p("o/overwritten.json"), make_doc(i), PutMode::overwrite());
        (void)store->put(p("c/" + std::to_string(round) + "-" + std::to_string(i) + ".json"), make_doc(i),
                         PutMode::create());
      }
      return 0;
    });
    std::this_thread::sleep_for(std::chrono::microseconds(500 + random() % 4000));
    ::kill(child.pid(), SIGKILL);
    // wait() reports a death by signal as the negative signal number, so a child that ended by
    // itself fails here.
    ASSERT_EQ(child.wait(), -SIGKILL);

    // Starts at the real time, so a lock left by the child looks fresh. The add_one below has to
    // get past it without age as a reason, and a recorded sleep would show that it waited.
    auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
    auto store = open_store(folder.path(), with_clock(clock));
    for (std::size_t i = 0; i < counters.size(); ++i) {
      auto n = parse_doc(store->get(counters[i]).value().bytes);
      ASSERT_TRUE(n.has_value()) << counters[i].as_str();
      EXPECT_GE(*n, last[i]);
      last[i] = *n;
      ASSERT_EQ(add_one(*store, counters[i]), 0) << counters[i].as_str();
      ++last[i];
    }
    EXPECT_TRUE(clock->sleeps().empty()) << "waited for a dead writer's lock";
    for (const auto& name : listed(*store)) {
      EXPECT_FALSE(is_internal_file_name(std::filesystem::path(name).filename().string())) << name;
      EXPECT_TRUE(parse_doc(store->get(p(name)).value().bytes).has_value()) << name;
    }
  }
  // Whatever the killed writers left is gone once it is old and its folder is written again.
  auto later = std::make_shared<ManualClock>(std::chrono::system_clock::now() + 2h);
  auto store = open_store(folder.path(), with_clock(later));
  // The child writes in the folders k, o and c, so each gets a write here to set off its cleanup.
  for (std::string_view written : {"k/last.json", "o/last.json", "c/last.json"})
    ASSERT_TRUE(store->put(p(written), make_doc(0), PutMode::create())) << written;
  EXPECT_FALSE(any_internal_file(folder.path()));
}

// Kills a writer at two exact points inside put, through the store's hooks, instead of at random
// times. At both points the new document must not be visible yet, so the object must read as
// before and a put based on that earlier state must succeed.
TEST(ProcessCrash, KilledAtTheHookPoints) {
  enum class Point { AfterTempWrite, AfterLockCreated };
  struct Case {
    std::string name;
    PutMode mode;
    Point point;
  };
  const auto old_doc = make_doc(1);
  const std::vector<Case> cases{
      {"overwrite after the temporary write", PutMode::overwrite(), Point::AfterTempWrite},
      {"create after the temporary write", PutMode::create(), Point::AfterTempWrite},
      {"create after the lock file", PutMode::create(), Point::AfterLockCreated},
      {"update after the temporary write", PutMode::update({content_etag(old_doc), std::nullopt}), Point::AfterTempWrite},
      {"update after the lock file", PutMode::update({content_etag(old_doc), std::nullopt}), Point::AfterLockCreated},
  };
  for (const auto& c : cases) {
    test::TempFolder folder;
    const bool creating = std::holds_alternative<PutMode::Create>(c.mode.how);
    const auto path = p("u3/doc.json");
    if (!creating) {
      ASSERT_TRUE(open_store(folder.path())->put(path, old_doc, PutMode::create()));
    }

    ChildProcess child([&] {
      SharedFileStoreOptions options;
      // SIGKILL cannot be caught, so no destructor or cleanup runs and the temporary or lock file
      // stays behind.
      auto die = [](const std::filesystem::path&) { ::kill(::getpid(), SIGKILL); };
      if (c.point == Point::AfterTempWrite) {
        options.hooks.after_temp_write = die;
      } else {
        options.hooks.after_lock_created = die;
      }
      auto store = open_store(folder.path(), options);
      (void)store->put(path, make_doc(2), c.mode);
      // Reached if the hook did not fire; the exit code 9 then fails the check for -SIGKILL.
      return 9;
    });
    ASSERT_EQ(child.wait(), -SIGKILL) << c.name;
    EXPECT_TRUE(any_internal_file(folder.path())) << c.name << ": the hook was not reached";

    auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now());
    auto store = open_store(folder.path(), with_clock(clock));
    if (creating) {
      EXPECT_EQ(store->get(path).error().kind, Kind::NotFound) << c.name;
      EXPECT_TRUE(listed(*store).empty()) << c.name;
      EXPECT_TRUE(store->put(path, make_doc(3), PutMode::create())) << c.name;
    } else {
      EXPECT_EQ(store->get(path).value().bytes, old_doc) << c.name;
      EXPECT_EQ(listed(*store), std::vector<std::string>{"u3/doc.json"}) << c.name;
      EXPECT_TRUE(store->put(path, make_doc(3), PutMode::update({content_etag(old_doc), std::nullopt}))) << c.name;
    }
    EXPECT_TRUE(clock->sleeps().empty()) << c.name << ": waited for a dead writer's lock";
    // Young leftovers may belong to a live writer; once old, the folder's next write removes them.
    clock->advance(1h + 1s);
    EXPECT_TRUE(store->put(p("u3/other.json"), make_doc(4), PutMode::overwrite())) << c.name;
    EXPECT_FALSE(any_internal_file(folder.path())) << c.name;
  }
}

// A writer stopped while holding its lock is slow, not dead: its lock is not broken even when its
// age says stale, and its put completes once it runs again.
TEST(ProcessCrash, AStoppedHolderKeepsItsLock) {
  test::TempFolder folder;
  const auto path = p("u3/doc.json");
  auto first = open_store(folder.path())->put(path, make_doc(1), PutMode::create()).value();
  ChildProcess child([&] {
    SharedFileStoreOptions options;
    options.hooks.after_lock_created = [](const std::filesystem::path&) { ::raise(SIGSTOP); };
    auto store = open_store(folder.path(), options);
    return store->put(path, make_doc(2), PutMode::update({first.e_tag, std::nullopt})) ? 0 : 1;
  });
  int status = 0;
  // WUNTRACED makes waitpid return for a stopped child, so the parent goes on once the lock is
  // held. This does not reap the child, which leaves its exit status for wait() below.
  ASSERT_EQ(::waitpid(child.pid(), &status, WUNTRACED), child.pid());
  ASSERT_TRUE(WIFSTOPPED(status));

  auto clock = std::make_shared<ManualClock>(std::chrono::system_clock::now() + 3min);
  auto store = open_store(folder.path(), with_clock(clock));
  // The e_tag is still current, since the stopped child has not replaced the object. The refusal
  // thus comes from the lock, which looks three minutes old by this store's clock, and the error
  // text confirms it.
  auto refused = store->put(path, make_doc(3), PutMode::update({first.e_tag, std::nullopt}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().to_string().starts_with("timed out waiting for the write lock ")) << refused.error().to_string();

  ::kill(child.pid(), SIGCONT);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(store->get(path).value().bytes, make_doc(2));
  // The child's put has replaced the version by now, so the same e_tag that timed out before fails
  // on the condition instead.
  EXPECT_EQ(store->put(path, make_doc(3), PutMode::update({first.e_tag, std::nullopt})).error().kind, Kind::Precondition);
}

}  // namespace
}  // namespace tabrix::store
