// The desktop's own writes (settings, report files, library markers, moves and removals, recovery
// copies, carried connections) under a power loss or a kill at every one of their file operations:
// what a write reported done is there after the restart, an atomic write is never seen half done,
// and the user's next write over whatever the cut left is taken and reads back with fresh objects.
// Each write is cut at every operation under both restarts, then at random ones up to the points
// of the durability settings, and prints its summary line.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include "desktop/fake_library_host.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "qvr-desktop-core/desktop/library_folders.hpp"
#include "qvr-desktop-core/desktop/library_open.hpp"
#include "qvr-desktop-core/desktop/recovery_copies.hpp"
#include "qvr-desktop-core/documents/report_save.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/forwarding_file_system.hpp"
#include "tabrix-testing/power_loss_file_system.hpp"
#include "tabrix-testing/step_crash_check.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace qvr::desktop::desktop_power_loss_test {
namespace {

namespace fs = std::filesystem;
using platform::test::DurabilityCounts;
using platform::test::folder_contents;
using platform::test::PowerLossFileSystem;

platform::Clock::wall_time_point desktop_wall() {
  return *tabrix::core::parse_rfc3339_utc("2025-05-06T07:08:09Z")->to_sys_time();
}

// Stands still, so it may be shared by every case.
const platform::ManualClock& desktop_clock() {
  static const platform::ManualClock clock(desktop_wall());
  return clock;
}

std::shared_ptr<DesktopState> desktop_over(const fs::path& data, std::shared_ptr<platform::FileSystem> files = nullptr) {
  DesktopStateOptions options{data, "http://app.localhost", std::make_shared<testing::FakeLibraryHost>(),
                              std::make_shared<platform::ManualClock>(desktop_wall())};
  if (files) options.file_system = std::move(files);
  return DesktopState::open(std::move(options));
}

// What the folder's files hold, one "path=bytes" a line.
std::string tree_text(const fs::path& folder) {
  std::error_code ignored;
  if (!fs::exists(folder, ignored)) return "absent";
  std::string out;
  for (const auto& [name, bytes] : folder_contents(folder)) out += name + "=" + bytes + "\n";
  return out;
}

struct DesktopWrite {
  const char* name;
  const char* path_name;  ///< in the summary line
  /// Lays out what was there before, with the machine's own file system.
  std::function<void(const fs::path& data)> before;
  /// The write, over the layer: whether it reported success.
  std::function<bool(DesktopState& state, platform::FileSystem& files, const fs::path& data)> write;
  /// What a fresh reader makes of the folder.
  std::function<std::string(const fs::path& data)> observe;
  /// Seen only as before or as after, whatever call it stopped at.
  bool atomic;
  /// The user's next write after the restart, with fresh objects over the machine's own files, and
  /// a fresh reading of it: empty when it was taken and reads back, else what failed.
  std::function<std::string(const fs::path& data)> next;
};

const fs::path kLibrary = "libraries/7";

void library_files(const fs::path& data) {
  ASSERT_TRUE(ensure_library_marker(data / kLibrary, 7, "Sales", desktop_clock()));
  std::ofstream(data / kLibrary / "catalog.json") << "catalog";
  fs::create_directories(data / kLibrary / "u7/datasets/1");
  std::ofstream(data / kLibrary / "u7/datasets/1/schema.json") << "schema";
}

std::string recovered(const fs::path& data) {
  auto bytes = recovery_read(*desktop_over(data), "doc-1");
  return bytes ? *bytes : "none";
}

std::expected<void, connect::CmdError> save_recovery(const DesktopState& state, std::string bytes = "copy bytes") {
  return recovery_save(state, CommandRequest{{{"x-qvr-id", "doc-1"}}, true, std::move(bytes)});
}

bool save_report(DesktopState& state, const fs::path& destination, std::string bytes = "the new file") {
  boost::asio::io_context io;
  platform::BlockingPool pool{1};
  return tabrix::store::test::run_on(io, save_report_file(state, pool, destination, std::move(bytes))).has_value();
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "absent";
}

// Empty when `seen` is what was wanted, else what was read.
std::string read_as(const std::string& seen, const std::string& wanted) {
  return seen == wanted ? std::string() : "the next write reads back as " + seen;
}

// Lists a folder's names sorted, as some file systems do and a memory one does not: a removal that
// went in listing order would meet the marker before the store.
class SortedListing final : public platform::test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  std::expected<std::vector<std::string>, int> list_folder(const fs::path& folder) override {
    auto names = inner().list_folder(folder);
    if (names) std::ranges::sort(*names);
    return names;
  }
};

// Whatever a removal stopped at left, the next removal finishes it, and an open of the workspace
// there then finds nothing of the library it removed: no store without its marker is taken for an
// empty folder.
std::string remove_again(const fs::path& data) {
  const fs::path library = data / kLibrary;
  std::string wrong;
  auto removed = remove_library_folder(library, {});
  std::error_code ignored;
  if (!removed && fs::exists(library, ignored)) wrong = "a second removal fails: " + removed.error().message + "; ";
  if (ensure_library_marker(library, 7, "Sales", desktop_clock())) {
    const auto left = folder_contents(library);
    if (left.size() != 1 || !left.contains("library.json")) wrong += "an open takes what is left: " + tree_text(library);
  }
  return wrong;
}

const DesktopWrite kDesktopWrites[] = {
    {"a report file saved", "desktop-report-file", [](const fs::path& data) { std::ofstream(data / "Sales.qvrr") << "the old file"; },
     [](DesktopState& state, platform::FileSystem&, const fs::path& data) {
       return save_report(state, data / "Sales.qvrr");
     },
     [](const fs::path& data) { return file_text(data / "Sales.qvrr"); }, true,
     [](const fs::path& data) {
       if (!save_report(*desktop_over(data), data / "Sales.qvrr", "the next file")) return std::string("the next save fails");
       return read_as(file_text(data / "Sales.qvrr"), "the next file");
     }},
    {"a settings save", "desktop-settings", [](const fs::path&) {},
     [](DesktopState& state, platform::FileSystem&, const fs::path&) {
       state.set_scheduled_library(7, true);
       return state.is_scheduled_library(7);
     },
     [](const fs::path& data) {
       const LoadedSettings loaded = read_settings_file(data / kSettingsFileName);
       if (loaded.state == SettingsFileState::Missing) return std::string("missing");
       if (loaded.state == SettingsFileState::Unreadable) return std::string("unreadable");
       return "scheduled " + std::to_string(loaded.settings.scheduled_libraries.size());
     },
     true,
     [](const fs::path& data) {
       desktop_over(data)->set_scheduled_library(8, true);
       const LoadedSettings loaded = read_settings_file(data / kSettingsFileName);
       if (loaded.state != SettingsFileState::Read || !loaded.settings.scheduled_libraries.contains(8))
         return std::string("the next settings save does not read back");
       return std::string();
     }},
    {"a library marker in new folders", "desktop-library-marker", [](const fs::path&) {},
     [](DesktopState&, platform::FileSystem& files, const fs::path& data) {
       return ensure_library_marker(data / kLibrary, 7, "Sales", desktop_clock(), &files).has_value();
     },
     [](const fs::path& data) {
       auto marker = read_library_marker(data / kLibrary);
       return marker ? marker->workspace_name : std::string("none");
     },
     true,
     [](const fs::path& data) {
       auto again = ensure_library_marker(data / kLibrary, 7, "Sales", desktop_clock());
       if (!again) return "the library does not open again: " + again.error().to_string();
       auto marker = read_library_marker(data / kLibrary);
       return read_as(marker ? marker->workspace_name : "none", "Sales");
     }},
    {"a library move's copy", "desktop-library-move", library_files,
     [](DesktopState&, platform::FileSystem& files, const fs::path& data) {
       return move_library_files(data / kLibrary, data / "moved/lib", &files).has_value();
     },
     [](const fs::path& data) { return tree_text(data / "moved/lib"); }, false,
     // A move that did not finish leaves the library where it was, whole: the user moves it again
     // elsewhere.
     [](const fs::path& data) {
       auto again = move_library_files(data / kLibrary, data / "moved/again");
       if (!again) return "the next move fails: " + again.error().to_string();
       return read_as(tree_text(data / "moved/again"), tree_text(data / kLibrary));
     }},
    {"a library removal", "desktop-library-removal", library_files,
     [](DesktopState&, platform::FileSystem& files, const fs::path& data) {
       SortedListing sorted(std::shared_ptr<platform::FileSystem>(std::shared_ptr<void>(), &files));
       return remove_library_folder(data / kLibrary, {}, &sorted).has_value();
     },
     [](const fs::path& data) { return tree_text(data / kLibrary); }, false, remove_again},
    {"a recovery copy in a new folder", "desktop-recovery-copy", [](const fs::path&) {},
     [](DesktopState& state, platform::FileSystem&, const fs::path&) { return save_recovery(state).has_value(); },
     recovered, true,
     [](const fs::path& data) {
       if (!save_recovery(*desktop_over(data), "next bytes")) return std::string("the next recovery copy fails");
       return read_as(recovered(data), "next bytes");
     }},
    {"a recovery copy discarded", "desktop-recovery-discard",
     [](const fs::path& data) { ASSERT_TRUE(save_recovery(*desktop_over(data))); },
     [](DesktopState& state, platform::FileSystem&, const fs::path&) {
       return recovery_discard(state, "doc-1").has_value();
     },
     recovered, true,
     [](const fs::path& data) {
       if (!recovery_discard(*desktop_over(data), "doc-1")) return std::string("the next discard fails");
       return read_as(recovered(data), "none");
     }},
    {"a carried connection noted", "desktop-carried-connection", [](const fs::path&) {},
     [](DesktopState& state, platform::FileSystem&, const fs::path&) {
       state.carried_connections().note(7, "c1");
       return state.carried_connections().is_listed(7, "c1");
     },
     [](const fs::path& data) {
       return std::to_string(desktop_over(data)->carried_connections().entries().size()) + " carried";
     },
     true,
     [](const fs::path& data) {
       desktop_over(data)->carried_connections().note(7, "c2");
       return desktop_over(data)->carried_connections().is_listed(7, "c2") ? std::string()
                                                                          : "the next carried connection is not listed";
     }},
};

struct DesktopRun {
  bool returned = false;
  bool stopped = false;
  std::string seen;
  /// What the next write found wrong.
  std::string next;
  std::vector<std::string> calls;
};

// Lays the folder out, runs the write over a fresh layer stopped at call `k` (0: never), restarts
// as `power_loss` says, observes, and makes the next write.
DesktopRun run_desktop_write(const DesktopWrite& write, std::uint64_t k, bool power_loss) {
  tabrix::core::test::TempFolder folder;
  const fs::path data = folder.path() / "data";
  fs::create_directories(data);
  write.before(data);
  auto layer = std::make_shared<PowerLossFileSystem>(folder.path());
  layer->stop_at(k);
  DesktopRun run;
  {
    auto state = desktop_over(data, layer);
    run.returned = write.write(*state, *layer, data);
  }
  run.stopped = layer->stopped();
  run.calls = layer->journal();
  power_loss ? layer->restart_after_power_loss() : layer->restart_after_kill();
  run.seen = write.observe(data);
  run.next = write.next(data);
  return run;
}

TEST(DurabilityDesktop, EveryCrashPointLeavesWhatTheWriteReported) {
  // The stopped writers' failures are logged as warnings.
  tabrix::core::trace::test::CaptureLog quiet(std::nullopt);
  const platform::test::DurabilitySettings settings = platform::test::durability_settings();
  for (const auto& write : kDesktopWrites) {
    // What a reader saw before the write, and after it with no crash.
    std::string before;
    {
      tabrix::core::test::TempFolder folder;
      write.before(folder.path());
      before = write.observe(folder.path());
    }
    const DesktopRun clean = run_desktop_write(write, 0, true);
    SCOPED_TRACE(write.name);
    ASSERT_TRUE(clean.returned);
    EXPECT_NE(clean.seen, before);
    EXPECT_EQ(clean.next, "");
    DurabilityCounts counts;
    bool failed = false;
    const auto cuts = platform::test::run_cut_points(
        settings,
        [&](std::uint64_t k, bool power_loss) {
          SCOPED_TRACE(power_loss ? "power loss" : "kill");
          const DesktopRun run = run_desktop_write(write, k, power_loss);
          const bool finished = run.returned && !run.stopped;
          const bool sound = (finished ? run.seen == clean.seen
                                       : !write.atomic || run.seen == before || run.seen == clean.seen) &&
                             run.next.empty();
          EXPECT_TRUE(sound) << run.seen << "; " << run.next << " after " << ::testing::PrintToString(run.calls);
          if (finished) ++counts.acknowledged;
          if (!sound) ++(finished ? counts.lost : counts.torn);
          failed = failed || !sound;
          return run.stopped;
        },
        [&] { return failed; });
    counts.points = cuts.points;
    EXPECT_GE(cuts.in_order_after_power_loss, 3u);
    EXPECT_GE(cuts.in_order_after_kill, 3u);
    platform::test::expect_counted(write.path_name, counts);
  }
}

}  // namespace
}  // namespace qvr::desktop::desktop_power_loss_test
