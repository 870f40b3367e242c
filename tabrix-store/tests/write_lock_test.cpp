/*
 * Tests the lock files that keep writers of one object apart: their content, waiting for them,
 * breaking those left behind, and releasing them. Two rules decide whether a lock may be broken.
 * Where open-file-description locks work, a lock file that no open file keeps locked is broken at
 * once, and one that is kept locked is waited for until a timeout; where they do not, age decides.
 * The tests set up lock files by hand and run on a manual clock, so waits of 30 seconds take no
 * real time. A set of locks shares one staged file per folder.
 */
#include "tabrix-store/write_lock.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "platform/clock.hpp"
#include "tabrix-testing/store_test_support.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::store {
namespace {

using namespace std::chrono_literals;
using qvr::platform::ManualClock;
using test::read_file;
using test::tree;
using test::write_file;

class WriteLockTest : public ::testing::Test {
 protected:
  test::TempFolder folder;
  // Starts at the real time because files written by the tests get real modification times, which
  // the age rule compares with this clock.
  ManualClock clock{std::chrono::system_clock::now()};
  // Neither the folder nor the object exists at first; taking the lock creates the folder, and
  // release leaves it. Both paths are built from `folder`, which must stay declared above them.
  std::filesystem::path object = folder.path() / "d" / "x.json";
  std::filesystem::path lock = folder.path() / "d" / "x.json.qvrlock";

  // Points at the fixture's clock, so the settings must not outlive it. Passing false selects the
  // age rule.
  WriteLockSettings settings(bool os_file_locks = true) { return {&clock, os_file_locks, nullptr}; }

  // A well-formed lock file of some other writer, with a fixed token that differs from the one a
  // guard draws, and `at` in milliseconds since 1970.
  std::string lock_at(std::chrono::system_clock::time_point at) {
    return write_lock_content("other:1:0", "0123456789abcdef0123456789abcdef", qvr::platform::unix_millis(at));
  }

  void set_mtime(std::chrono::system_clock::time_point t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    // Whole seconds and the remaining nanoseconds go in separately: 1500000000 ns becomes 1 s and
    // 500000000 ns. The remainder must not be negative, so times before 1970 do not work here.
    // Access and modification time are both set.
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
  }

  std::chrono::nanoseconds slept() {
    std::chrono::nanoseconds total{0};
    for (auto s : clock.sleeps()) total += s;
    return total;
  }
};

TEST_F(WriteLockTest, LockFileFormAndRelease) {
  // The quote in the writer's name checks that it is escaped in the file.
  auto guard = acquire_write_lock(object, "desk:12:ab\"c", settings()).value();
  EXPECT_EQ(guard.lock_file(), lock);
  // The time can be matched to the millisecond because the manual clock does not move while the
  // lock is free. The group captures the token for comparison with the guard's.
  std::regex form(R"re(\{"writer":"desk:12:ab\\"c","token":"([0-9a-f]{32})","at":)re" +
                  std::to_string(qvr::platform::unix_millis(clock.wall_now())) + R"re(\})re");
  std::smatch m;
  std::string content = read_file(lock);
  ASSERT_TRUE(std::regex_match(content, m, form)) << content;
  EXPECT_EQ(m[1].str(), guard.token());
  auto token = read_write_lock_token(lock, clock).value();
  EXPECT_EQ(token.token, guard.token());
  EXPECT_EQ(token.age_ms, 0);
  // Nothing but the lock file: the content was staged under a name that is gone again.
  EXPECT_EQ(tree(folder.path()), (std::vector<std::string>{"d", "d/x.json.qvrlock"}));
  guard.release();
  EXPECT_EQ(tree(folder.path()), std::vector<std::string>{"d"});
}

// No live process keeps the lock file locked: its writer stopped, whatever the file says.
TEST_F(WriteLockTest, ALockNoLiveWriterKeepsIsBrokenAtOnce) {
  // A fresh and complete file, an empty one and one cut off mid-write: neither a recent `at` nor
  // unreadable content protects a lock that nobody keeps.
  for (std::string content : {lock_at(clock.wall_now()), std::string(), std::string("{\"wri")}) {
    core::trace::test::CaptureEvents capture;
    write_file(lock, content);
    auto guard = acquire_write_lock(object, "me", settings());
    ASSERT_TRUE(guard.has_value()) << content;
    // No sleep at all shows that the lock was broken on the first try, not after waiting.
    EXPECT_TRUE(clock.sleeps().empty()) << content;
    const auto warnings = capture.events();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, core::trace::Level::Warn);
    EXPECT_EQ(warnings[0].target, "tabrix_store::shared");
    EXPECT_EQ(warnings[0].message, "broke a write lock left by a stopped writer");
    EXPECT_EQ(warnings[0].fields, std::vector<std::string>{"lock"});
    EXPECT_EQ(warnings[0].values, (std::vector<std::variant<std::uint64_t, std::string>>{lock.string()}));
    EXPECT_EQ(read_write_lock_token(lock, clock).value().token, guard->token());
    guard->release();
    EXPECT_EQ(tree(folder.path()), std::vector<std::string>{"d"});
  }
}

// A writer that holds its lock longer than anyone expects is slow, not stopped.
TEST_F(WriteLockTest, ALockALiveWriterKeepsIsNeverBroken) {
  // Both contents look stale: one says three minutes ago, the other is empty, and the modification
  // time is set an hour back below. The lock on the open file must outweigh all of that.
  for (std::string content : {lock_at(clock.wall_now() - 3min), std::string()}) {
    core::trace::test::CaptureEvents capture;
    write_file(lock, content);
    // An open-file-description lock belongs to this open file, not to the process, so it conflicts
    // with the one tried by acquire_write_lock even though both run in this process.
    auto holder = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    // Zeroed throughout, since F_OFD_SETLK requires `l_pid` to be 0.
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(holder, F_OFD_SETLK, &fl), 0);
    set_mtime(clock.wall_now() - 1h);

    auto start = clock.now();
    auto refused = acquire_write_lock(object, "me", settings());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ObjectStoreError::Kind::Generic);
    EXPECT_EQ(refused.error().to_string(), "timed out waiting for the write lock " + lock.string());
    EXPECT_GE(clock.now() - start, 30s);
    // The last pause may begin just before the 30 seconds are up and lasts at most 25 ms; the
    // extra millisecond is slack.
    EXPECT_LT(clock.now() - start, 30s + 25ms + 1ms);
    EXPECT_EQ(read_file(lock), content);
    EXPECT_TRUE(capture.events().empty());
    ::close(holder);
    std::filesystem::remove(lock);
  }
  // Covers both rounds, as they share the clock; the first seven pauses belong to the first round.
  // They double from 1 ms to 16 ms, and the next would be 32 ms but is capped at 25 ms.
  auto sleeps = clock.sleeps();
  ASSERT_GT(sleeps.size(), 7u);
  EXPECT_EQ(std::vector(sleeps.begin(), sleeps.begin() + 7),
            (std::vector<std::chrono::nanoseconds>{1ms, 2ms, 4ms, 8ms, 16ms, 25ms, 25ms}));
}

// Where the file system answers no open-file-description locks, the age of the lock decides.
TEST_F(WriteLockTest, AgeRuleWhereTheFileSystemHasNoLocks) {
  const auto now = clock.wall_now();
  struct Case {
    std::string name;
    std::string content;
    std::chrono::system_clock::time_point modified;
    // A whole-number `at` decides alone: thirty seconds ago is kept although the file was modified
    // an hour ago. If `at` is missing, fractional, text or beyond 64 bits, the modification time
    // decides instead, and 121 seconds is old enough to break. Times in the future count as young.
    bool broken;
  } cases[] = {
      {"at three minutes ago", lock_at(now - 3min), now, true},
      {"at thirty seconds ago", lock_at(now - 30s), now - 1h, false},
      {"at in the future", lock_at(now + 1h), now - 1h, false},
      {"empty, modified long ago", "", now - 121s, true},
      {"empty, modified just now", "", now, false},
      {"empty, modified in the future", "", now + 1h, false},
      {"fractional at, modified long ago", R"({"token":"t","at":1.5})", now - 200s, true},
      {"text at, modified just now", R"({"token":"t","at":"0"})", now, false},
      {"at beyond 64 bits, modified just now", R"({"token":"t","at":9223372036854775808})", now, false},
  };
  for (const auto& c : cases) {
    // A clock per case, because a refused attempt moves it forward by the whole wait and would age
    // the locks of later cases.
    ManualClock case_clock(now);
    WriteLockSettings s{&case_clock, false, nullptr};
    core::trace::test::CaptureEvents capture;
    write_file(lock, c.content);
    set_mtime(c.modified);
    auto guard = acquire_write_lock(object, "me", s);
    EXPECT_EQ(guard.has_value(), c.broken) << c.name;
    // Breaking a lock gives one warning; waiting in vain gives none.
    EXPECT_EQ(capture.events().size(), c.broken ? 1u : 0u) << c.name;
    if (c.broken) {
      EXPECT_TRUE(case_clock.sleeps().empty()) << c.name;
    } else {
      EXPECT_EQ(read_file(lock), c.content) << c.name;
    }
    // Clears the way for the next case, whether the file is the old lock or the new guard's.
    std::filesystem::remove(lock);
  }
}

TEST_F(WriteLockTest, ReleaseLeavesALockRetakenByAnotherWriter) {
  auto guard = acquire_write_lock(object, "me", settings()).value();
  std::string other = lock_at(clock.wall_now());
  std::filesystem::remove(lock);
  // Same name, different token: release must look at what the file now holds, or it would free a
  // lock that another writer relies on.
  write_file(lock, other);
  guard.release();
  EXPECT_EQ(read_file(lock), other);
}

TEST_F(WriteLockTest, TokenAndAgeOfALockFile) {
  // White space after the object is accepted.
  write_file(lock, lock_at(clock.wall_now() - 2500ms) + " \n");
  auto token = read_write_lock_token(lock, clock).value();
  EXPECT_EQ(token.token, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(token.age_ms, 2500);
  write_file(lock, R"({"token":"t","at":-5})");
  // `-5` is 5 ms before 1970, so the age is the present time plus 5 ms, a large positive number.
  EXPECT_GT(read_write_lock_token(lock, clock).value().age_ms, 0);
  // In order: no content, not an object, no token, a token that is not text, and something after
  // the object.
  for (std::string bad : {"", "[]", R"({"at":1})", R"({"token":1,"at":1})", R"({"token":"t","at":1} x)"}) {
    write_file(lock, bad);
    EXPECT_FALSE(read_write_lock_token(lock, clock).has_value()) << bad;
  }
  // A missing file gives no token either, the same outcome as unreadable content.
  EXPECT_FALSE(read_write_lock_token(folder.path() / "none.qvrlock", clock).has_value());
}

// A set's locks of one folder are one file under several names: each is held against every other
// writer, and each goes on its own release, the folder's staged file with the last of them.
TEST_F(WriteLockTest, ASetHoldsTheLocksOfAFolderAsOneFile) {
  const std::filesystem::path d = folder.path() / "d";
  const std::filesystem::path e = folder.path() / "e";
  WriteLockSet locks("me", settings());
  // The returned number is the handle for releasing this one lock later.
  const std::size_t a = locks.acquire(d / "a.json").value();
  const std::size_t b = locks.acquire(d / "b.json").value();
  const std::size_t c = locks.acquire(e / "c.json").value();
  struct stat sa{}, sb{}, sc{};
  ASSERT_EQ(::stat((d / "a.json.qvrlock").c_str(), &sa), 0);
  ASSERT_EQ(::stat((d / "b.json.qvrlock").c_str(), &sb), 0);
  ASSERT_EQ(::stat((e / "c.json.qvrlock").c_str(), &sc), 0);
  // Equal inode numbers mean that both names are links to one file. Folder `e` has a file of its
  // own.
  EXPECT_EQ(sa.st_ino, sb.st_ino);
  EXPECT_NE(sa.st_ino, sc.st_ino);
  const auto token = read_write_lock_token(d / "a.json.qvrlock", clock).value();
  EXPECT_EQ(token.age_ms, 0);
  EXPECT_EQ(read_write_lock_token(d / "b.json.qvrlock", clock).value().token, token.token);

  // Another writer finds each of them held by a live writer: it waits, and breaks none.
  for (const auto& held : {d / "a.json", d / "b.json", e / "c.json"}) {
    core::trace::test::CaptureEvents capture;
    // Each refused attempt waits out its 30 seconds on the shared clock, so the set's locks grow
    // older through this loop and still are not broken.
    auto refused = acquire_write_lock(held, "other", settings());
    ASSERT_FALSE(refused) << held;
    EXPECT_EQ(refused.error().to_string(), "timed out waiting for the write lock " + lock_path_for(held).string());
    EXPECT_TRUE(capture.events().empty()) << held;
  }

  locks.release(a);
  // A second release of the same handle has no effect.
  locks.release(a);
  EXPECT_FALSE(std::filesystem::exists(d / "a.json.qvrlock"));
  EXPECT_TRUE(std::filesystem::exists(d / "b.json.qvrlock"));
  // The name is free again for others although the set still holds `b.json` through the same file.
  auto retaken = acquire_write_lock(d / "a.json", "other", settings());
  ASSERT_TRUE(retaken.has_value());
  retaken->release();

  // A lock broken and retaken by another writer is left to it.
  const std::string other = lock_at(clock.wall_now());
  // Stands in for a break and retake: the name now leads to a different file with another token.
  std::filesystem::remove(e / "c.json.qvrlock");
  write_file(e / "c.json.qvrlock", other);
  locks.release(c);
  EXPECT_EQ(read_file(e / "c.json.qvrlock"), other);
  // The set left this file alone, so it is removed by hand for the folder check at the end.
  std::filesystem::remove(e / "c.json.qvrlock");

  // A new lock in a folder whose staged file went with its last lock stages another.
  const std::size_t f = locks.acquire(e / "f.json").value();
  EXPECT_TRUE(std::filesystem::exists(e / "f.json.qvrlock"));
  // Frees `b.json` and `f.json`, the two still held; the handles released earlier are passed over.
  locks.release_all();
  (void)b;
  (void)f;
  // Only the empty folders are left, so the staged files are gone as well.
  EXPECT_EQ(tree(folder.path()), (std::vector<std::string>{"d", "e"}));
}

// Where only the age rule judges locks, a lock's "at" is what keeps it: a set's lock taken long
// after its folder's file was staged is linked from a fresh one, and is never taken for stale.
TEST_F(WriteLockTest, ASetStagesAFreshFileForALockTakenLongAfterItsFolderWasStaged) {
  const std::filesystem::path d = folder.path() / "d";
  WriteLockSet locks("me", settings(false));
  (void)locks.acquire(d / "a.json").value();
  // Long enough that a link to the file staged for `a.json` would start out with an `at` 100
  // seconds old.
  clock.advance(100s);
  (void)locks.acquire(d / "b.json").value();
  struct stat sa{}, sb{};
  ASSERT_EQ(::stat((d / "a.json.qvrlock").c_str(), &sa), 0);
  ASSERT_EQ(::stat((d / "b.json.qvrlock").c_str(), &sb), 0);
  // Different inodes show that the set did not link the second lock to the first one's file,
  // unlike in the test above where no time had passed.
  EXPECT_NE(sa.st_ino, sb.st_ino);
  EXPECT_EQ(read_write_lock_token(d / "b.json.qvrlock", clock).value().age_ms, 0);
  // The second lock is now 50 seconds old by its own file; sharing the first file would make it
  // 150.
  clock.advance(50s);
  EXPECT_FALSE(break_write_lock_if_stopped(d / "b.json.qvrlock", settings(false)));
  EXPECT_TRUE(std::filesystem::exists(d / "b.json.qvrlock"));
  locks.release_all();
  EXPECT_EQ(tree(folder.path()), std::vector<std::string>{"d"});
}

// Both keys are required, `token` as text and `at` as a whole number that fits 64 bits with sign:
// 9223372036854775807 is read, one more is refused. Key order and extra keys do not matter, and an
// empty token is allowed. The first case is a round trip through the writer with a quote and a
// newline in the token.
TEST(WriteLockContent, TheTokenAndAtOfALockFilesBytes) {
  const struct {
    std::string bytes;
    std::optional<WriteLockContent> read;
  } cases[] = {
      {write_lock_content("m:1:ab", "t\"1\n", 1709647629120), WriteLockContent{"t\"1\n", 1709647629120}},
      {R"( {"at":-5,"extra":[1],"token":"t"} )", WriteLockContent{"t", -5}},
      {R"({"token":"","at":9223372036854775807})", WriteLockContent{"", 9223372036854775807}},
      {R"({"token":"t","at":9223372036854775808})", std::nullopt},
      {R"({"token":"t","at":1.5})", std::nullopt},
      {R"({"token":"t","at":"1"})", std::nullopt},
      {R"({"token":null,"at":1})", std::nullopt},
      {R"({"token":"t"})", std::nullopt},
      {R"(["t",1])", std::nullopt},
      {R"({"token":"t","at":1}{})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_write_lock_content(c.bytes), c.read) << c.bytes;
}

TEST(LockPath, BesideTheObjectFile) {
  EXPECT_EQ(lock_path_for("/r/a/x.json"), std::filesystem::path("/r/a/x.json.qvrlock"));
  // The byte 0xff is not valid UTF-8, and the lock file for this name gets the fixed stem `object`
  // in the same folder.
  EXPECT_EQ(lock_path_for("/r/a/\xff.json"), std::filesystem::path("/r/a/object.qvrlock"));
}

}  // namespace
}  // namespace tabrix::store
