// Opening libraries in new folders through the local API, cut at every file operation (the folders,
// the exclusive-creation probe, the marker, the store) and restarted after a power loss or a kill:
// a library whose open was acknowledged keeps its marker whole, and opening it again succeeds and
// leaves no probe behind.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/blocking_pool.hpp"
#include "qvr-desktop-core/desktop/library_folders.hpp"
#include "qvr-local-api/local_api.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/step_crash_check.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::local_api::library_open_power_loss_test {
namespace {

namespace fs = std::filesystem;
using platform::FileStatus;
using platform::FileSystem;

// The file system of the crash point being run, behind the one the local API was started with.
class SwitchedFileSystem final : public FileSystem {
 public:
  // Called at the start of a run, before the first step. The API started once keeps this one
  // object, so swapping what stands behind it changes the disk under a running API without a
  // restart.
  void use(std::shared_ptr<FileSystem> files) {
    std::lock_guard lock(mutex_);
    files_ = std::move(files);
  }

  std::expected<int, int> open(const fs::path& path, int flags, unsigned mode) override {
    return current()->open(path, flags, mode);
  }
  int close(int fd) noexcept override { return current()->close(fd); }
  int write_all(int fd, std::string_view bytes) override { return current()->write_all(fd, bytes); }
  int write_all_at(int fd, std::uint64_t offset, std::string_view bytes) override {
    return current()->write_all_at(fd, offset, bytes);
  }
  std::expected<std::size_t, int> read_at(int fd, std::uint64_t offset, std::span<char> into) override {
    return current()->read_at(fd, offset, into);
  }
  std::expected<std::uint64_t, int> copy_all(int from, int to) override { return current()->copy_all(from, to); }
  int truncate(int fd, std::uint64_t size) override { return current()->truncate(fd, size); }
  int sync(int fd) override { return current()->sync(fd); }
  int sync_data(int fd) override { return current()->sync_data(fd); }
  std::expected<FileStatus, int> status(int fd) override { return current()->status(fd); }
  std::expected<FileStatus, int> status(const fs::path& path, bool follow_links) override {
    return current()->status(path, follow_links);
  }
  std::expected<std::vector<std::string>, int> list_folder(const fs::path& folder) override {
    return current()->list_folder(folder);
  }
  int make_folder(const fs::path& folder, unsigned mode) override { return current()->make_folder(folder, mode); }
  int rename(const fs::path& from, const fs::path& to) override { return current()->rename(from, to); }
  int link(const fs::path& from, const fs::path& to) override { return current()->link(from, to); }
  int unlink(const fs::path& path) override { return current()->unlink(path); }
  int remove_folder(const fs::path& folder) override { return current()->remove_folder(folder); }
  int sync_folder(const fs::path& folder) override { return current()->sync_folder(folder); }

 private:
  // Copies the pointer under the lock and makes the file call outside it. Pool threads are thus
  // not held up by one another's disk work, and the copy keeps a layer alive through a call even
  // if use() replaces it meanwhile.
  std::shared_ptr<FileSystem> current() {
    std::lock_guard lock(mutex_);
    return files_;
  }

  std::mutex mutex_;
  // Starts on the real disk because start_local_api runs before any crash point has supplied a
  // layer.
  std::shared_ptr<FileSystem> files_ = platform::real_file_system();
};

constexpr std::size_t kLibrariesOpened = 8;

fs::path opened_folder(const fs::path& root, std::size_t step) { return root / "libraries" / std::to_string(step); }

// Sums up the disk as one text that can be compared between runs. After two acknowledged opens it
// reads "1 Workspace 1;2 Workspace 2;" followed by six times "-;".
std::string opened_reading(const fs::path& root) {
  std::string text;
  for (std::size_t step = 0; step < kLibrariesOpened; ++step) {
    std::error_code ec;
    const fs::path folder = opened_folder(root, step);
    // A folder without a marker is an open that did not get that far, which differs from a marker
    // that exists but cannot be read. The latter reads "unreadable;", so a torn marker shows up in
    // the text.
    if (!fs::exists(folder / "library.json", ec)) {
      text += "-;";
      continue;
    }
    auto marker = desktop::read_library_marker(folder);
    text += marker ? std::to_string(marker->workspace_id) + " " + marker->workspace_name + ";" : "unreadable;";
  }
  return text;
}

// The time the local API's clock stands at.
const platform::Clock::wall_time_point kOpenedAt{std::chrono::seconds(1'900'000'000)};

// Probes of a stopped open, an hour old by the local API's clock once the restart is over.
void age_probes(const fs::path& root) {
  std::error_code ec;
  // If the root does not exist, the constructor sets the error code and the loop body does not
  // run.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // The file clock may count from another epoch than the system clock, so the time goes through
    // from_sys. It is taken from kOpenedAt, where the manual clock stands, and not from the
    // machine's time.
    if (it->path().filename().string().starts_with(".probe-"))
      fs::last_write_time(it->path(), fs::file_time_type::clock::from_sys(kOpenedAt - std::chrono::hours(1)),
                          ec);
  }
}

TEST(DurabilityLibraryOpen, EveryCutLeavesAcknowledgedLibrariesWholeAndOpenable) {
  boost::asio::io_context io;
  auto pool = std::make_shared<platform::BlockingPool>(2);
  auto clock = std::make_shared<platform::ManualClock>(kOpenedAt);
  tabrix::core::test::TempFolder folder;
  auto files = std::make_shared<SwitchedFileSystem>();

  LocalApiConfig config;
  config.server.data_folder = folder.path() / "data";
  config.file_system = files;
  // Gives a stop handle without starting any task, so no sync adds file operations of its own to
  // those being cut.
  config.start_sync = [](LocalApi&, std::uint64_t, fs::path) -> std::expected<platform::WatchSender<bool>, std::string> {
    return platform::WatchSender<bool>(false);
  };
  config.run_maintenance = [](std::chrono::nanoseconds, platform::WatchReceiver<bool>,
                              std::weak_ptr<LocalApi>) -> boost::asio::awaitable<void> { co_return; };
  auto started = tabrix::store::test::run_on(
      io, start_local_api(std::move(config), tabrix::api::ServerRuntime{io.get_executor(), pool, clock}));
  ASSERT_TRUE(started) << started.error().to_string();
  const std::shared_ptr<LocalApi> api = *started;

  // The check gets a way to build a writer on a given layer, the number of steps, the reading to
  // compare and a hook that ages probes. The lambdas hold references to locals of this test, so
  // the path must not outlive it.
  const platform::test::StepPath path{
      "library-open",
      kLibrariesOpened,
      nullptr,
      [&](std::shared_ptr<FileSystem> layer, const fs::path& root) -> platform::test::StepWriter {
        files->use(std::move(layer));
        // The root is copied because it is a reference parameter and the step function is called
        // after this lambda has returned. The rest is captured by reference from the test body.
        return [&, root](std::size_t step) {
          // The ids run 1, 2, 3, 1, 2, 3, 1, 2 while each step has its own folder. From step 3 on,
          // an open therefore also replaces a library of the same workspace that is open
          // elsewhere.
          const auto id = static_cast<std::uint64_t>(step % 3 + 1);
          auto opened = tabrix::store::test::run_on(
              io, api->open_library("Workspace " + std::to_string(id), opened_folder(root, step), id));
          // True counts as the acknowledgement: from here on the marker has to survive a cut.
          return opened.has_value();
        };
      },
      opened_reading,
      age_probes,
  };
  platform::test::expect_every_cut_sound(std::span(&path, 1));

  // The layer of the last crash point is still in place, so the real disk goes back before the
  // shutdown does its own file work.
  files->use(platform::real_file_system());
  (void)tabrix::store::test::run_on(io, shutdown_local_api(api));
  // An io_context that ran out of work stays stopped, and run() would return at once without
  // restart(). This last run lets handlers left by the shutdown finish while the objects they use
  // still exist.
  io.restart();
  io.run();
}

}  // namespace
}  // namespace qvr::local_api::library_open_power_loss_test
