// The crash tests' power-loss file system keeps exactly what syncs made durable, stops a writer at
// the very call it is told to, and so tells a sound write from one that renames too early.
#include "tabrix-testing/power_loss_file_system.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/atomic_replace.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::platform::test {
namespace {

using tabrix::core::test::TempFolder;
using Contents = std::map<std::string, std::string>;

// The calls of a hand-built sequence, each expected to succeed.
struct Calls {
  PowerLossFileSystem& fs;
  std::filesystem::path root;

  int create(const std::string& name) {
    auto fd = fs.open(root / name, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    EXPECT_TRUE(fd.has_value()) << name;
    return fd.value_or(-1);
  }
  void write(int fd, std::string_view bytes) { EXPECT_EQ(fs.write_all(fd, bytes), 0); }
  void sync(int fd) { EXPECT_EQ(fs.sync(fd), 0); }
  void sync_all(std::vector<int> fds) { EXPECT_EQ(fs.sync_all(fds), 0); }
  void close(int fd) { EXPECT_EQ(fs.close(fd), 0); }
  void rename(const std::string& from, const std::string& to) { EXPECT_EQ(fs.rename(root / from, root / to), 0); }
  void link(const std::string& from, const std::string& to) { EXPECT_EQ(fs.link(root / from, root / to), 0); }
  void unlink(const std::string& name) { EXPECT_EQ(fs.unlink(root / name), 0); }
  void make_folder(const std::string& name) { EXPECT_EQ(fs.make_folder(root / name, 0755), 0); }
  void sync_folder(const std::string& name) { EXPECT_EQ(fs.sync_folder(root / name), 0); }
  // A new file with `bytes`, synced and closed.
  void synced_file(const std::string& name, std::string_view bytes) {
    const int fd = create(name);
    write(fd, bytes);
    sync(fd);
    close(fd);
  }
  // The new folders x and x/y with a synced file in x/y, each folder synced but the root.
  void nested_folders_synced() {
    make_folder("x");
    make_folder("x/y");
    synced_file("x/y/f", "bytes");
    sync_folder("x/y");
    sync_folder("x");
  }
};

void lay_out(const std::filesystem::path& root, const Contents& files) {
  for (const auto& [name, bytes] : files) {
    const std::filesystem::path path = root / name;
    if (name.ends_with('/')) {
      std::filesystem::create_directories(path);
      continue;
    }
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
}

struct PowerLossCase {
  const char* name;
  Contents before;  ///< on disk, durable, before the layer stands over the folder
  std::function<void(Calls&)> calls;
  Contents after;  ///< what the folder holds after the power loss
};

const PowerLossCase kPowerLossCases[] = {
    {"rename without a folder sync is undone", {{"a", "old"}},
     [](Calls& c) {
       c.synced_file("a.tmp", "new");
       c.rename("a.tmp", "a");
     },
     {{"a", "old"}}},
    {"rename with its folder synced is kept", {{"a", "old"}},
     [](Calls& c) {
       c.synced_file("a.tmp", "new");
       c.rename("a.tmp", "a");
       c.sync_folder(".");
     },
     {{"a", "new"}}},
    {"written and renamed but never synced comes back empty", {{"a", "old"}},
     [](Calls& c) {
       const int fd = c.create("a.tmp");
       c.write(fd, "new");
       c.close(fd);
       c.rename("a.tmp", "a");
       c.sync_folder(".");
     },
     {{"a", ""}}},
    {"written and renamed with nothing synced is absent", {},
     [](Calls& c) {
       const int fd = c.create("a.tmp");
       c.write(fd, "new");
       c.close(fd);
       c.rename("a.tmp", "a");
     },
     {}},
    {"a synced file in a synced folder survives", {},
     [](Calls& c) {
       c.synced_file("f", "bytes");
       c.sync_folder(".");
     },
     {{"f", "bytes"}}},
    {"bytes written after the last sync are lost", {},
     [](Calls& c) {
       const int fd = c.create("f");
       c.write(fd, "one");
       c.sync(fd);
       c.write(fd, "two");
       c.close(fd);
       c.sync_folder(".");
     },
     {{"f", "one"}}},
    {"unlink without a folder sync is undone", {{"a", "old"}}, [](Calls& c) { c.unlink("a"); }, {{"a", "old"}}},
    {"unlink with its folder synced is kept", {{"a", "old"}},
     [](Calls& c) {
       c.unlink("a");
       c.sync_folder(".");
     },
     {}},
    {"nested new folders with only the innermost synced are absent", {}, [](Calls& c) { c.nested_folders_synced(); },
     {}},
    {"nested new folders with every parent synced survive", {},
     [](Calls& c) {
       c.nested_folders_synced();
       c.sync_folder(".");
     },
     {{"x/", ""}, {"x/y/", ""}, {"x/y/f", "bytes"}}},
    {"a new folder synced into its parent but not itself comes back empty", {},
     [](Calls& c) {
       c.make_folder("x");
       c.synced_file("x/f", "bytes");
       c.sync_folder(".");
     },
     {{"x/", ""}}},
    {"a name removed without its folder's sync keeps its own bytes", {{"d/a", "old"}},
     [](Calls& c) {
       c.unlink("d/a");
       c.synced_file("b", "B");
       c.sync_folder(".");
     },
     {{"b", "B"}, {"d/", ""}, {"d/a", "old"}}},
    {"files synced together each keep their bytes", {},
     [](Calls& c) {
       const int a = c.create("a");
       const int b = c.create("b");
       c.write(a, "A");
       c.write(b, "B");
       c.sync_all({a, b});
       c.write(b, "after");
       c.close(a);
       c.close(b);
       c.sync_folder(".");
     },
     {{"a", "A"}, {"b", "B"}}},
    {"a link made durable keeps the bytes under both names", {},
     [](Calls& c) {
       c.synced_file("t", "x");
       c.link("t", "a");
       c.sync_folder(".");
       c.unlink("t");
     },
     {{"a", "x"}, {"t", "x"}}},
};

TEST(PowerLossFileSystem, LeavesOnlyWhatSyncsMadeDurable) {
  for (const auto& test : kPowerLossCases) {
    SCOPED_TRACE(test.name);
    TempFolder folder;
    lay_out(folder.path(), test.before);
    PowerLossFileSystem fs(folder.path());
    Calls calls{fs, folder.path()};
    test.calls(calls);
    fs.restart_after_power_loss();
    EXPECT_EQ(folder_contents(folder.path()), test.after);
    // Restarted, the folder is all durable: a second power loss changes nothing.
    fs.restart_after_power_loss();
    EXPECT_EQ(folder_contents(folder.path()), test.after);
  }
}

TEST(PowerLossFileSystem, KeepsWhatIsSyncedThroughItWhenItsRootIsNamedThroughALink) {
  TempFolder folder;
  std::filesystem::create_directory(folder.path() / "real");
  std::filesystem::create_directory_symlink(folder.path() / "real", folder.path() / "link");
  const std::filesystem::path root = folder.path() / "link";
  PowerLossFileSystem fs(root);
  // Made behind the layer's back, then written and synced through it: the system names its
  // descriptor by the resolved path.
  std::ofstream(root / "f") << "";
  auto fd = fs.open(root / "f", O_WRONLY, 0);
  ASSERT_TRUE(fd);
  ASSERT_EQ(fs.write_all(*fd, "bytes"), 0);
  ASSERT_EQ(fs.sync(*fd), 0);
  (void)fs.close(*fd);
  ASSERT_EQ(fs.sync_folder(root), 0);
  fs.restart_after_power_loss();
  EXPECT_EQ(folder_contents(root), (Contents{{"f", "bytes"}}));
}

// The five counted calls of a replacement done right, numbered as the layer counts them.
std::vector<int> replace_by_hand(PowerLossFileSystem& fs, const std::filesystem::path& root) {
  std::vector<int> results;
  auto fd = fs.open(root / "a.tmp", O_CREAT | O_WRONLY | O_TRUNC, 0644);
  results.push_back(fd ? 0 : fd.error());
  results.push_back(fs.write_all(fd.value_or(-1), "new"));
  results.push_back(fs.sync(fd.value_or(-1)));
  if (fd) (void)fs.close(*fd);
  results.push_back(fs.rename(root / "a.tmp", root / "a"));
  results.push_back(fs.sync_folder(root));
  return results;
}

TEST(PowerLossFileSystem, StopsTheWriterAtTheKthCountedCall) {
  struct StopCase {
    std::uint64_t k;
    Contents after_kill;
    Contents after_power_loss;
  };
  const StopCase cases[] = {
      {1, {}, {}},
      {2, {{"a.tmp", ""}}, {}},
      {3, {{"a.tmp", "new"}}, {}},
      {4, {{"a.tmp", "new"}}, {}},
      {5, {{"a", "new"}}, {}},
      {6, {{"a", "new"}}, {{"a", "new"}}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.k);
    TempFolder folder;
    PowerLossFileSystem fs(folder.path());
    fs.stop_at(test.k);
    const std::vector<int> results = replace_by_hand(fs, folder.path());
    for (std::uint64_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], i + 1 < test.k ? 0 : EIO) << i + 1;
    const bool reached = test.k <= results.size();
    EXPECT_EQ(fs.stopped(), reached);
    EXPECT_EQ(fs.operations(), reached ? test.k : results.size());
    EXPECT_EQ(fs.journal().size(), test.k - 1);
    // A stopped writer reads nothing more either.
    auto looked = fs.status(folder.path(), true);
    EXPECT_EQ(looked ? 0 : looked.error(), reached ? EIO : 0);

    fs.restart_after_kill();
    EXPECT_EQ(folder_contents(folder.path()), test.after_kill);
    EXPECT_FALSE(fs.stopped());
    EXPECT_EQ(fs.operations(), 0u);
    fs.restart_after_power_loss();
    EXPECT_EQ(folder_contents(folder.path()), test.after_power_loss);
  }
}

TEST(PowerLossFileSystem, ASyncOfSeveralFilesCountsOneSyncPerFile) {
  // Stopped at the second file's sync, the first file is durable and the second is not.
  TempFolder folder;
  PowerLossFileSystem fs(folder.path());
  Calls calls{fs, folder.path()};
  const int a = calls.create("a");
  const int b = calls.create("b");
  calls.write(a, "A");
  calls.write(b, "B");
  calls.sync_folder(".");
  fs.stop_at(fs.operations() + 2);
  const std::vector<int> both{a, b};
  EXPECT_EQ(fs.sync_all(both), EIO);
  EXPECT_EQ(fs.journal().back(), "sync a");
  calls.close(a);
  calls.close(b);
  fs.restart_after_power_loss();
  EXPECT_EQ(folder_contents(folder.path()), (Contents{{"a", "A"}, {"b", ""}}));
}

TEST(PowerLossFileSystem, FailsTheKthCountedCallAloneWithTheGivenError) {
  TempFolder folder;
  PowerLossFileSystem fs(folder.path());
  fs.fail_at(3, ENOSPC);
  EXPECT_EQ(replace_by_hand(fs, folder.path()), (std::vector<int>{0, 0, ENOSPC, 0, 0}));
  EXPECT_FALSE(fs.stopped());
  EXPECT_EQ(fs.journal(),
            (std::vector<std::string>{"create a.tmp", "write a.tmp", "rename a.tmp a", "sync folder ."}));
  // The failed sync made nothing durable: the name is, the bytes are not.
  fs.restart_after_power_loss();
  EXPECT_EQ(folder_contents(folder.path()), (Contents{{"a", ""}}));
}

// A writer that replaces the file `target` in `root` with "new".
using Replacer = std::function<void(PowerLossFileSystem&, const std::filesystem::path& target)>;

struct ReplacerCase {
  const char* name;
  Replacer replace;
  bool sound;  ///< every crash point leaves the old bytes or the new ones
};

const ReplacerCase kReplacers[] = {
    {"atomic replace",
     [](PowerLossFileSystem& fs, const std::filesystem::path& target) {
       AtomicReplaceOptions options;
       options.file_system = &fs;
       (void)atomic_replace(target, target.parent_path() / "settings.json.tmp", "new", options);
     },
     true},
    {"rename before the file's sync",
     [](PowerLossFileSystem& fs, const std::filesystem::path& target) {
       const std::filesystem::path temp = target.parent_path() / "settings.json.tmp";
       auto fd = fs.open(temp, O_CREAT | O_WRONLY | O_TRUNC, 0644);
       if (!fd) return;
       (void)fs.write_all(*fd, "new");
       (void)fs.rename(temp, target);
       (void)fs.sync_folder(target.parent_path());
       (void)fs.sync(*fd);
       (void)fs.close(*fd);
     },
     false},
};

// Cuts power, or kills the writer, at every counted call of `replace` in turn, and at none: what
// the settings file held each time.
struct CrashPoints {
  std::uint64_t points = 0;
  std::uint64_t torn = 0;      ///< neither the old bytes nor the new ones
  std::uint64_t lost = 0;      ///< the writer returned, yet the old bytes came back
  std::vector<std::string> first_torn;  ///< the calls carried out before the first torn point
};

CrashPoints cut_at_every_call(const Replacer& replace, bool power_loss) {
  CrashPoints out;
  for (std::uint64_t k = 1;; ++k) {
    TempFolder folder;
    lay_out(folder.path(), {{"settings.json", "old"}});
    PowerLossFileSystem fs(folder.path());
    fs.stop_at(k);
    replace(fs, folder.path() / "settings.json");
    const bool finished = !fs.stopped();
    const std::vector<std::string> calls = fs.journal();
    power_loss ? fs.restart_after_power_loss() : fs.restart_after_kill();
    ++out.points;
    const Contents now = folder_contents(folder.path());
    const auto at = now.find("settings.json");
    const std::string held = at == now.end() ? "<absent>" : at->second;
    if (held != "old" && held != "new") {
      if (out.torn++ == 0) out.first_torn = calls;
    } else if (finished && held != "new") {
      ++out.lost;
    }
    if (finished) return out;
  }
}

TEST(PowerLossFileSystem, CrashPointsTellASoundReplaceFromARenameBeforeTheSync) {
  for (const auto& test : kReplacers) {
    for (const bool power_loss : {true, false}) {
      SCOPED_TRACE(std::string(test.name) + (power_loss ? ", power loss" : ", kill"));
      const CrashPoints seen = cut_at_every_call(test.replace, power_loss);
      EXPECT_GE(seen.points, 6u);
      EXPECT_EQ(seen.lost, 0u);
      // A killed writer's bytes stay with the system, so only a power loss tears the broken one.
      if (test.sound || !power_loss) {
        EXPECT_EQ(seen.torn, 0u) << ::testing::PrintToString(seen.first_torn);
      } else {
        EXPECT_GT(seen.torn, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace qvr::platform::test
