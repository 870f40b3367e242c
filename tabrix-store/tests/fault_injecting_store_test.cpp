/*
 * Checks a store wrapper that makes chosen writes fail, wait, stop or end the process, by writing
 * through the wrapper and then looking at the inner store behind it. Faults come from a write
 * budget or from named hooks, which pick a write by path pattern after skipping a set number of
 * matches and act before or after it reaches the inner store. A blocking hook needs a second
 * thread: one writes while the other waits for the hook, looks, and releases it. The
 * process-ending and stopping hooks run in a forked child over a shared folder, so that the parent
 * can see what was left on disk.
 */
#include "tabrix-store/fault_injecting_store.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tabrix-store/memory_store.hpp"
#include "tabrix-store/shared_file_store.hpp"

#include "tabrix-testing/store_test_support.hpp"

namespace tabrix::store {
namespace {

using test::p;

TEST(FaultInjectingStore, WritesFailOnceTheBudgetIsSpent) {
  auto inner = std::make_shared<InMemoryStore>();
  FaultInjectingStore store(inner);
  // No value means no limit, which is how a new wrapper starts.
  EXPECT_EQ(store.writes_left(), std::nullopt);
  ASSERT_TRUE(store.put(p("u7/a.json"), "1", PutMode::overwrite()));

  // The create spends one and the rename two, which brings the budget to exactly zero.
  store.set_write_budget(3);
  ASSERT_TRUE(store.put(p("u7/b.json"), "2", PutMode::create()));
  // A rename is a copy and a delete: it spends two writes.
  ASSERT_TRUE(store.rename(p("u7/b.json"), p("u7/c.json"), CopyMode::Create));
  EXPECT_EQ(store.writes_left(), 0u);

  auto put = store.put(p("u7/a.json"), "x", PutMode::overwrite());
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind, ObjectStoreError::Kind::Generic);
  EXPECT_EQ(put.error().to_string(), "injected fault on write to u7/a.json");
  // A copy is a write to its destination, so the error names d.json and not the source.
  EXPECT_EQ(store.copy(p("u7/a.json"), p("u7/d.json"), CopyMode::Overwrite).error().to_string(),
            "injected fault on write to u7/d.json");
  auto deleted = store.delete_stream({p("u7/a.json")});
  EXPECT_EQ(deleted.at(0).error().to_string(), "injected fault on write to u7/a.json");

  // Reads and listings are not writes; the inner store kept what it had.
  EXPECT_EQ(store.get(p("u7/a.json")).value().bytes, "1");
  // a.json and c.json: the rename moved b.json away, and the refused copy added nothing.
  EXPECT_EQ(store.list(p("u7")).value().size(), 2u);
  EXPECT_FALSE(inner->get(p("u7/d.json")));

  // Clearing the budget lifts the limit again, even after it was spent.
  store.set_write_budget(std::nullopt);
  EXPECT_TRUE(store.put(p("u7/a.json"), "x", PutMode::overwrite()));
}

TEST(FaultInjectingStore, ADeleteStreamFailsFromTheFirstPathBeyondTheBudget) {
  auto inner = std::make_shared<InMemoryStore>();
  FaultInjectingStore store(inner);
  // Seeded through the inner store, so these puts cost the wrapper nothing.
  for (auto path : {"a", "b", "c"}) ASSERT_TRUE(inner->put(p(path), "1", PutMode::overwrite()));
  store.set_write_budget(2);
  // "a" spends the first write and "missing" the second, although it ends in NotFound, so "c" is
  // the first path beyond the budget and stays in the inner store.
  auto results = store.delete_stream({p("a"), p("missing"), p("c")});
  EXPECT_EQ(results[0].value(), p("a"));
  EXPECT_EQ(results[1].error().kind, ObjectStoreError::Kind::NotFound);
  EXPECT_EQ(results[2].error().to_string(), "injected fault on write to c");
  EXPECT_TRUE(inner->get(p("c")));
}

TEST(FaultInjectingStore, HookPatternsMatchWholePaths) {
  struct Case {
    std::string_view pattern;
    std::string_view path;
    bool matches;
  };
  const Case cases[] = {
      {"u1/datasets/7/pins.json", "u1/datasets/7/pins.json", true},
      {"u1/datasets/7/pins.json", "u1/datasets/7/pins.json.x", false},
      {"*/pins.json", "u1/datasets/7/pins.json", true},
      {"*/manifests/*", "u1/datasets/7/manifests/00000000000000000002.json", true},
      {"*/manifests/*", "u1/datasets/7/manifests", false},
      {"*gen*/index/*", "u1/datasets/7/gen1/index/3/1/postings.bin", true},
      {"*", "", true},
      {"", "a", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyyd", false},
      {"**x", "abx", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hook_pattern_matches(c.pattern, c.path), c.matches) << c.pattern << " / " << c.path;
}

// A writer held at a point before its write has written nothing yet; one held after it has.
TEST(FaultInjectingStore, ABlockingHookHoldsTheWriterUntilReleased) {
  for (const auto when : {HookPoint::When::Before, HookPoint::When::After}) {
    auto inner = std::make_shared<InMemoryStore>();
    FaultInjectingStore store(inner);
    // The final 1 lets one matching write through first. Writes that do not match leave that count
    // alone, so the hook fires on the second pins.json put, not on other.json.
    store.add_hook({"second-pins", "*/pins.json", when, HookPoint::Action::Block, 1});
    ASSERT_TRUE(store.put(p("u1/d/pins.json"), "1", PutMode::overwrite()));  // skipped
    ASSERT_TRUE(store.put(p("u1/d/other.json"), "x", PutMode::overwrite()));  // no match
    // A zero timeout merely asks whether the hook was reached; so far it was not.
    EXPECT_FALSE(store.wait_for_hook("second-pins", std::chrono::milliseconds(0)));

    // On a thread of its own, because this put does not return until the hook is released.
    std::thread writer([&] { ASSERT_TRUE(store.put(p("u1/d/pins.json"), "2", PutMode::overwrite())); });
    // Once this returns true the writer is parked at the hook, so the read of the inner store
    // below does not race with it.
    ASSERT_TRUE(store.wait_for_hook("second-pins", std::chrono::seconds(10)));
    EXPECT_EQ(inner->get(p("u1/d/pins.json")).value().bytes, when == HookPoint::When::Before ? "1" : "2");
    // Must come before join, which would otherwise wait for a writer that is still held.
    store.release_hook("second-pins");
    writer.join();
    EXPECT_EQ(inner->get(p("u1/d/pins.json")).value().bytes, "2");
    // Spent: later writes pass.
    ASSERT_TRUE(store.put(p("u1/d/pins.json"), "3", PutMode::overwrite()));
    // Skipped, unmatched, held and later writes count once each: "1", "x", "2" and "3".
    EXPECT_EQ(store.writes_seen(), 4u);
  }
}

// Only the matched write fails, once; before it the inner store never sees it, after it the bytes
// landed and only the answer is lost.
TEST(FaultInjectingStore, AFailingHookFailsOneWriteAndLetsTheRestPass) {
  for (const auto when : {HookPoint::When::Before, HookPoint::When::After}) {
    auto inner = std::make_shared<InMemoryStore>();
    FaultInjectingStore store(inner);
    store.add_hook({"second-put", "u1/*", when, HookPoint::Action::Fail, 1});
    ASSERT_TRUE(store.put(p("u1/a.json"), "1", PutMode::create()));  // skipped
    auto failed = store.put(p("u1/b.json"), "2", PutMode::create());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().to_string(), "injected fault on write to u1/b.json");
    // A failing hook also counts as reached, and the put has already returned, so no waiting is
    // needed.
    EXPECT_TRUE(store.wait_for_hook("second-put", std::chrono::milliseconds(0)));
    EXPECT_EQ(inner->get(p("u1/b.json")).has_value(), when == HookPoint::When::After);
    ASSERT_TRUE(store.put(p("u1/c.json"), "3", PutMode::create()));
    // Hooks work apart from the budget: a failure injected by one leaves the writes unlimited.
    EXPECT_EQ(store.writes_left(), std::nullopt);

    // A copy is matched by its destination path; with a skip of 0 the first match fails.
    store.add_hook({"copy", "u1/d.json", when, HookPoint::Action::Fail, 0});
    EXPECT_EQ(store.copy(p("u1/a.json"), p("u1/d.json"), CopyMode::Create).error().to_string(),
              "injected fault on write to u1/d.json");
    EXPECT_EQ(inner->get(p("u1/d.json")).has_value(), when == HookPoint::When::After);
    store.add_hook({"delete", "u1/c.json", when, HookPoint::Action::Fail, 0});
    // Hooks see the paths of a delete stream one by one: a.json goes, c.json reports the fault.
    // With After, c.json is gone although its result is an error.
    auto deleted = store.delete_stream({p("u1/a.json"), p("u1/c.json")});
    EXPECT_TRUE(deleted.at(0));
    EXPECT_EQ(deleted.at(1).error().to_string(), "injected fault on write to u1/c.json");
    EXPECT_EQ(inner->get(p("u1/c.json")).has_value(), when == HookPoint::When::Before);
  }
}

TEST(FaultInjectingStore, AnExitHookEndsTheProcessAtTheWrite) {
  for (const auto when : {HookPoint::When::Before, HookPoint::When::After}) {
    test::TempFolder folder;
    auto files = SharedFileStore::open(folder.path()).value();
    // A child process, because the hook ends whichever process makes the write. The child opens
    // the folder anew, and the parent reads it through its own store.
    const pid_t child = ::fork();
    if (child == 0) {
      FaultInjectingStore store(SharedFileStore::open(folder.path()).value());
      store.add_hook({"die", "u1/*", when, HookPoint::Action::Exit, 0});
      (void)store.put(p("u1/a.json"), "a", PutMode::create());
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // Tells the hook's exit apart from the child's own _exit(0), which would mean that the put had
    // returned.
    EXPECT_EQ(WEXITSTATUS(status), 137);
    EXPECT_EQ(files->get(p("u1/a.json")).has_value(), when == HookPoint::When::After);
  }
}

TEST(FaultInjectingStore, AStopHookFreezesTheProcessUntilContinued) {
  test::TempFolder folder;
  auto files = SharedFileStore::open(folder.path()).value();
  const pid_t child = ::fork();
  if (child == 0) {
    FaultInjectingStore store(SharedFileStore::open(folder.path()).value());
    // Held before the write, so the parent must find no object while the child is stopped.
    store.add_hook({"freeze", "u1/*", HookPoint::When::Before, HookPoint::Action::Stop, 0});
    ::_exit(store.put(p("u1/a.json"), "a", PutMode::create()) ? 0 : 1);
  }
  int status = 0;
  // WUNTRACED makes waitpid return for a stopped child too; without it the parent would wait for
  // an exit that cannot come before its own SIGCONT.
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status));
  EXPECT_FALSE(files->get(p("u1/a.json")).has_value());
  ::kill(child, SIGCONT);
  // The second wait collects the real exit; status 0 says the put went through once the child was
  // continued.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(files->get(p("u1/a.json")).value().bytes, "a");
}

}  // namespace
}  // namespace tabrix::store
