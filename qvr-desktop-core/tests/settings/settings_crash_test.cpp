// Saves of the settings under crashes and contention: a writer killed at any point, and many
// threads changing and saving at once while a reader reads the file.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/fake_library_host.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/settings/settings.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::desktop::settings_crash_test {
namespace {

namespace fs = std::filesystem;
namespace core = tabrix::core;
using core::test::ChildProcess;
using core::test::TempFolder;

/// Generation `n` of a document large enough that a write of it takes several system calls'
/// worth of bytes: twenty recent files and a computer id that both name `n`.
Settings crash_generation(std::uint64_t n) {
  Settings settings;
  // The parent parses the number behind "gen/" back out of the file to learn which generation a
  // killed child left behind.
  settings.computer_id = "gen/" + std::to_string(n);
  // Each entry repeats its own letter 200 times, 'a' for 0 up to 't' for 19, so the paths differ
  // and together pass 4,000 bytes.
  for (int i = 0; i < 20; ++i)
    settings.recent.push_back({"/documents/" + std::string(200, 'a' + static_cast<char>(i)) + std::to_string(n),
                               "report " + std::to_string(i),
                               *core::UtcDateTime::from_unix_seconds(1'700'000'000 + static_cast<std::int64_t>(n))});
  settings.scheduled_libraries = {n, n + 1};
  return settings;
}

std::shared_ptr<DesktopState> crash_state(const fs::path& folder) {
  return DesktopState::open({folder, "http://app.localhost", std::make_shared<testing::FakeLibraryHost>()});
}

// Each round starts a child that saves rising generations without end, kills it, then reads the
// file as a later start would. A torn write would show as an unreadable file, and a mixed one as a
// document unequal to the generation its id names.
TEST(SettingsCrashTest, AKilledSaveLeavesAWholeOldOrNewDocument) {
  TempFolder folder;
  const fs::path path = folder.path() / "settings.json";
  std::uint64_t generation = 0;
  for (int kill = 0; kill < 200; ++kill) {
    SCOPED_TRACE(kill);
    core::test::BytePipe ready;
    const std::uint64_t first = generation + 1;
    ChildProcess child([&] {
      ready.close_reading();
      const auto state = crash_state(folder.path());
      for (std::uint64_t n = first;; ++n) {
        state->with_settings([&](Settings& settings) { settings = crash_generation(n); });
        state->save_settings();
        // Killed once one to three saves are whole: the kill falls anywhere in the ones after.
        if (n == first + static_cast<std::uint64_t>(kill % 3)) ready.send('1');
      }
      return 0;
    });
    // Each side closes the pipe end it does not use, so a child that dies before sending ends the
    // wait below instead of blocking it.
    ready.close_writing();
    ASSERT_TRUE(ready.receive());
    ::kill(child.pid(), SIGKILL);
    // Death by the signal is expected. A plain exit would mean that the child had stopped saving
    // before the kill.
    EXPECT_EQ(child.wait(), -SIGKILL);

    const LoadedSettings loaded = read_settings_file(path);
    ASSERT_EQ(loaded.state, SettingsFileState::Read) << "the file is a whole document";
    const std::string id = loaded.settings.computer_id;
    ASSERT_EQ(id.rfind("gen/", 0), 0u) << id;
    const std::uint64_t found = std::stoull(id.substr(4));
    // For kill 5 the byte is sent after generation first + 2 is saved, so nothing older than that
    // may be found.
    EXPECT_GE(found, first + static_cast<std::uint64_t>(kill % 3));
    EXPECT_EQ(loaded.settings, crash_generation(found)) << "not a mix of two generations";
    // The gap keeps rounds apart: if 7 is found, the next child starts at 1008, and a file left
    // from this round fails the lower bound.
    generation = found + 1000;
  }
}

TEST(SettingsCrashTest, ConcurrentChangesAllLandAndTheFileAlwaysReads) {
  TempFolder folder;
  const auto host = std::make_shared<testing::FakeLibraryHost>();
  const auto state = DesktopState::open({folder.path(), "http://app.localhost", host});
  const fs::path path = folder.path() / "settings.json";
  // The file has to exist before the reader starts, because a missing file also counts as
  // unreadable there.
  state->save_settings();

  std::atomic<bool> done{false};
  std::atomic<std::size_t> reads{0};
  std::atomic<std::size_t> unreadable{0};
  std::thread reader([&] {
    while (!done.load()) {
      if (read_settings_file(path).state != SettingsFileState::Read) ++unreadable;
      ++reads;
    }
  });

  constexpr int kThreads = 8;
  constexpr int kChangesEach = 1250;  // 10,000 in all
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kChangesEach; ++i) {
        // Unique over all threads: thread 3 at step 7 gives 3 * 1250 + 7 = 3757.
        const auto n = static_cast<std::uint64_t>(t * kChangesEach + i);
        switch (i % 4) {
          case 0:
            state->identity_set(core::Identity{n, "user " + std::to_string(n), {}});
            break;
          case 1:
            // Only steps with i % 4 == 1 come here, so i % 8 is 1 or 5 and the first flag
            // alternates. Step 1249, the last of each thread, lands here with no save_settings
            // after it.
            state->change_background_settings({i % 8 == 1, i % 3 == 0, std::nullopt});
            break;
          case 2:
            state->with_settings([&](Settings& settings) {
              note_recent_file(settings.recent, "/r/" + std::to_string(n), "r", *core::UtcDateTime::from_unix_seconds(0));
            });
            state->save_settings();
            break;
          default:
            // 1250 is a multiple of 50, so n % 50 equals i % 50 and all threads switch the same
            // library ids on and off.
            state->set_scheduled_library(n % 50, i % 8 == 3);
            break;
        }
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  // Set only once the writers have joined, so the reader keeps reading for as long as changes are
  // made.
  done = true;
  reader.join();

  EXPECT_EQ(unreadable.load(), 0u) << "of " << reads.load() << " reads";
  // Without at least one read, a count of zero unreadable ones would prove nothing.
  EXPECT_GT(reads.load(), 0u);
  const LoadedSettings loaded = read_settings_file(path);
  ASSERT_EQ(loaded.state, SettingsFileState::Read);
  EXPECT_EQ(loaded.settings, state->settings()) << "the last change landed last";
  EXPECT_FALSE(fs::exists(folder.path() / "settings.json.tmp"));
}

}  // namespace
}  // namespace qvr::desktop::settings_crash_test
