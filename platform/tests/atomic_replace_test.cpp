// A replaced file is the old bytes or the new ones whatever happens to its writer: killed at any
// point, failing, or racing other writers on the same temporary name.
#include "platform/atomic_replace.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::platform {
namespace {

using tabrix::core::test::BytePipe;
using tabrix::core::test::ChildProcess;
using tabrix::core::test::TempFolder;

// The kill test needs a replace to last long enough for at least one kill to land inside it.
constexpr std::size_t kReplaceSize = std::size_t{1} << 20;

// A file of `size` bytes that names its version in its first bytes and repeats a byte of it
// after, so that any mix of two versions or a cut is seen.
std::string replace_version_bytes(std::uint64_t version, std::size_t size = kReplaceSize) {
  // Version 27 gives 27 % 26 = 1, so the fill is 'b'. The head is then 20 digits and a newline, 21
  // bytes in all. `size` must be at least 21, or putting in the head would make the string longer
  // than asked.
  std::string bytes(size, static_cast<char>('a' + version % 26));
  const std::string head = fmt::format("{:020}\n", version);
  bytes.replace(0, head.size(), head);
  return bytes;
}

// Gives the version only if the bytes are exactly what `replace_version_bytes` makes for it. The
// size is compared first, so an empty or cut file is turned away before the digits are parsed;
// `std::stoull` would throw on an empty string.
std::optional<std::uint64_t> replace_version_of(const std::string& bytes, std::size_t size = kReplaceSize) {
  if (bytes.size() != size) return std::nullopt;
  const std::uint64_t version = std::stoull(bytes.substr(0, 20));
  if (bytes != replace_version_bytes(version, size)) return std::nullopt;
  return version;
}

// A file that cannot be opened reads as an empty string, which `replace_version_of` then rejects
// by its size.
std::string replace_read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Directory order is unspecified, so the names are sorted. Comparing the whole list also shows
// that no temporary file stayed behind.
std::vector<std::string> replace_folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicReplace, AWriterKilledAtAnyPointLeavesTheOldOrTheNewBytes) {
  TempFolder folder;
  const auto target = folder.path() / "doc.bin";
  const auto temp = folder.path() / "doc.bin.tmp";
  ASSERT_TRUE(atomic_replace(target, temp, replace_version_bytes(0)));
  std::mt19937_64 random(20261229);
  std::uint64_t last = 0;
  int changed = 0;
  int killed_mid_write = 0;
  for (int round = 1; round <= 200; ++round) {
    BytePipe started;
    // Round 3 writes versions 3000, 3001 and so on. A version thus tells which round wrote it, as
    // long as a child makes fewer than 1000 replaces before it is killed.
    const std::uint64_t first = static_cast<std::uint64_t>(round) * 1000;
    ChildProcess child([&] {
      started.close_reading();
      (void)started.send('s');
      // The loop has no end of its own: the parent's kill is what stops the child.
      for (std::uint64_t v = first;; ++v) (void)atomic_replace(target, temp, replace_version_bytes(v));
      return 0;
    });
    // With the parent's writing end closed, a child that dies before sending ends the pipe instead
    // of leaving the parent waiting. The received byte also means the random delay starts once the
    // child is running.
    started.close_writing();
    ASSERT_TRUE(started.receive().has_value());
    // Where the kill lands: anywhere in the first few replaces.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    ::kill(child.pid(), SIGKILL);
    // A negative signal number shows that the kill ended the child, not an exit or a crash of its
    // own.
    ASSERT_EQ(child.wait(), -SIGKILL);
    const auto version = replace_version_of(replace_read_file(target));
    ASSERT_TRUE(version.has_value()) << "round " << round << ": the file is neither the old nor a new version whole";
    // In round 3 the file may hold what round 2 left, if the kill came before the first rename, or
    // a version from 3000 to 3999.
    ASSERT_TRUE(*version == last || (*version >= first && *version < first + 1000)) << "round " << round;
    if (*version != last) ++changed;
    // A temporary file that is still there means the kill came after it was made and before it was
    // renamed. The next round's writer then starts with that leftover in its way.
    if (std::filesystem::exists(temp)) ++killed_mid_write;
    last = *version;
  }
  // Without these two counts the test could pass with each kill landing before the first replace
  // or between two of them.
  EXPECT_GT(changed, 0);
  EXPECT_GT(killed_mid_write, 0) << "no kill landed while the temporary file was written";
  // The next writer takes over what the last killed one left.
  ASSERT_TRUE(atomic_replace(target, temp, replace_version_bytes(7)));
  EXPECT_EQ(replace_version_of(replace_read_file(target)), 7u);
  EXPECT_EQ(replace_folder_names(folder.path()), std::vector<std::string>{"doc.bin"});
}

TEST(AtomicReplace, EightThreadsOnOneTemporaryNameLeaveOneContentWhole) {
  TempFolder folder;
  const auto target = folder.path() / "settings.json";
  const auto temp = folder.path() / "settings.json.tmp";
  constexpr std::size_t kSize = 64 * 1024;
  // Version 100 fills with 'w' and versions 0 to 7 fill with 'a' to 'h', so no two contents in
  // this test share a fill byte and a mix of any two is seen.
  ASSERT_TRUE(atomic_replace(target, temp, replace_version_bytes(100, kSize)));
  std::atomic<int> failures{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (std::uint64_t t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Sharing the temporary name must not make a writer fail either: each of the 160 calls has
        // to succeed.
        if (!atomic_replace(target, temp, replace_version_bytes(t, kSize))) ++failures;
      }
    });
  }
  int reads = 0;
  int torn = 0;
  std::thread reader([&] {
    while (!done) {
      const auto version = replace_version_of(replace_read_file(target), kSize);
      // A whole file must be the starting version 100 or one of the writers' 0 to 7; anything else
      // counts as torn.
      if (!version || (*version >= 8 && *version != 100)) ++torn;
      ++reads;
    }
  });
  // The writers are joined before `done` is set, so the reader keeps reading for as long as they
  // write. `torn` and `reads` are plain integers changed by the reader thread alone, and are
  // looked at here only after it is joined.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(torn, 0) << "of " << reads << " reads";
  const auto version = replace_version_of(replace_read_file(target), kSize);
  ASSERT_TRUE(version.has_value());
  EXPECT_LT(*version, 8u);
  EXPECT_EQ(replace_folder_names(folder.path()), std::vector<std::string>{"settings.json"});
}

TEST(AtomicReplace, AFailedReplaceLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    const char* name;
    bool create_only;
    bool folder_at_target;
    std::errc error;
    bool error_at_target;  // else at the temporary file
  };
  const Case cases[] = {
      {"a folder in the way of the rename", false, true, std::errc::is_a_directory, true},
      {"create-only over a file", true, false, std::errc::file_exists, true},
      {"create-only over a folder", true, true, std::errc::file_exists, true},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    const auto target = folder.path() / "t";
    const auto temp = folder.path() / "t.tmp";
    if (c.folder_at_target) {
      std::filesystem::create_directory(target);
      // The folder is not empty, so it could not be removed by a plain rmdir to make way for the
      // file.
      folder.write("t/inner", "i");
    } else {
      folder.write("t", "old");
    }
    AtomicReplaceOptions options;
    options.create_only = c.create_only;
    auto replaced = atomic_replace(target, temp, "new", options);
    ASSERT_FALSE(replaced) << c.name;
    EXPECT_TRUE(replaced.error().error == c.error) << c.name << ": " << replaced.error().error.message();
    // The error must name the file that the failing step was about, not just any of the two paths.
    EXPECT_EQ(replaced.error().path, c.error_at_target ? target : temp) << c.name;
    EXPECT_FALSE(std::filesystem::exists(temp)) << c.name;
    if (!c.folder_at_target) {
      EXPECT_EQ(replace_read_file(target), "old") << c.name;
    }
  }

  // A folder that is not there: nothing is made.
  TempFolder folder;
  auto missing = atomic_replace(folder.path() / "gone" / "t", folder.path() / "gone" / "t.tmp", "new");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().error == std::errc::no_such_file_or_directory) << missing.error().error.message();
  EXPECT_TRUE(replace_folder_names(folder.path()).empty());
}

// The write itself fails part way (the file size limit stands in for a full disk).
TEST(AtomicReplace, AWriteThatFailsPartWayRemovesTheTemporaryFile) {
  TempFolder folder;
  const auto target = folder.path() / "t";
  const auto temp = folder.path() / "t.tmp";
  folder.write("t", "old");
  // The size limit and the ignored signal apply to a whole process, so they are set in a child and
  // leave the test program as it was.
  ChildProcess child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // The content is 1 MiB, so the write passes 4096 bytes and then fails. With SIGXFSZ ignored
    // the failure comes back as an error; by default the signal would end the process.
    const rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    auto replaced = atomic_replace(target, temp, replace_version_bytes(1));
    // Each check has its own exit code, so the parent's comparison with 0 shows which one failed.
    if (replaced) return 11;
    if (replaced.error().error != std::errc::file_too_large) return 12;
    if (replaced.error().path != temp) return 13;
    return 0;
  });
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(replace_read_file(target), "old");
  EXPECT_EQ(replace_folder_names(folder.path()), std::vector<std::string>{"t"});
}

TEST(AtomicReplace, TakesOverALeftoverTemporaryFileAndNeverFollowsALink) {
  TempFolder folder;
  const auto target = folder.path() / "t";
  const auto temp = folder.path() / "t.tmp";
  // The leftover is longer than the three new bytes and has wider permissions than `options.mode`.
  // Reusing it without cutting it would leave x bytes behind, and keeping its mode would show in
  // the target.
  folder.write("t.tmp", std::string(5000, 'x'));
  ::chmod(temp.c_str(), 0666);
  AtomicReplaceOptions options;
  options.mode = 0600;
  ASSERT_TRUE(atomic_replace(target, temp, "new", options));
  EXPECT_EQ(replace_read_file(target), "new");
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(temp));

  const auto elsewhere = folder.write("elsewhere", "keep");
  // Opening this name in the ordinary way would write through the link into `elsewhere`. The call
  // has to fail at the temporary name with both files unchanged.
  std::filesystem::create_symlink(elsewhere, temp);
  auto linked = atomic_replace(target, temp, "other", options);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().path, temp);
  EXPECT_EQ(replace_read_file(elsewhere), "keep");
  EXPECT_EQ(replace_read_file(target), "new");

  // Create-only makes a target that is not there, and a hook sees the temporary file whole.
  std::string seen;
  AtomicReplaceOptions create;
  create.create_only = true;
  create.after_temp_write = [&](const std::filesystem::path& written) { seen = replace_read_file(written); };
  ASSERT_TRUE(atomic_replace(folder.path() / "c", folder.path() / "c.tmp", "made", create));
  EXPECT_EQ(seen, "made");
  EXPECT_EQ(replace_read_file(folder.path() / "c"), "made");
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "c.tmp"));
}

// A create-only writer killed between its link and its unlink leaves the temporary name as a
// second name of the target: the next writer must not write into that file, which is the target.
TEST(AtomicReplace, ALeftoverTemporaryNameLinkedToTheTargetLeavesTheTargetAlone) {
  struct LinkedTempCase {
    const char* name;
    bool create_only;
    bool succeeds;
  };
  for (const LinkedTempCase& c : {LinkedTempCase{"replace", false, true}, LinkedTempCase{"create-only", true, false}}) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const auto target = folder.write("t", "old");
    const auto temp = folder.path() / "t.tmp";
    // Both names now stand for one file, so truncating or writing through `temp` would change the
    // target in place.
    ASSERT_EQ(::link(target.c_str(), temp.c_str()), 0);
    std::string target_while_written;
    AtomicReplaceOptions options;
    options.create_only = c.create_only;
    // The final content alone could not show a write through the shared file in the replace case,
    // since it is "new" either way. Reading the target from the hook, before the rename, shows
    // whether it was still untouched.
    options.after_temp_write = [&](const std::filesystem::path&) { target_while_written = replace_read_file(target); };
    auto replaced = atomic_replace(target, temp, "new", options);
    EXPECT_EQ(replaced.has_value(), c.succeeds);
    EXPECT_EQ(target_while_written, "old");
    EXPECT_EQ(replace_read_file(target), c.succeeds ? "new" : "old");
    // The leftover name is gone in both cases, also when the create-only call fails because the
    // target exists.
    EXPECT_EQ(replace_folder_names(folder.path()), std::vector<std::string>{"t"});
  }
}

}  // namespace
}  // namespace qvr::platform
