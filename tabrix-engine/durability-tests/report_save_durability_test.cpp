// Report saves cut at every file operation: each acknowledged save is one version of the history,
// the current version loads whole, the catalog entry tells of every acknowledged version, and the
// next save after the reopen is taken, after which the whole history reads back in order.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "durability_support.hpp"
#include "tabrix-testing/forwarding_file_system.hpp"
#include "tabrix-testing/power_loss_file_system.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::engine::test {
namespace {

constexpr std::uint64_t kSavedReport = 12;
constexpr int kSaves = 3;

std::string save_mark(int n) { return fmt::format("save {}", n); }

void drive_saves(CrashLibrary& library, CrashLedger& ledger) {
  std::uint64_t base = 1;
  for (int n = 1; n <= kSaves; ++n) {
    ledger.attempt(save_mark(n));
    auto saved = library.run(save_report(*library.engine, kTenant, kSavedReport, base, kEditor, std::nullopt,
                                         marked_definition("Q1", save_mark(n))));
    if (!saved) return;
    ledger.acknowledge(save_mark(n));
    base = saved->manifest.version;
  }
}

void check_saves(CrashLibrary& library, const CrashLedger& ledger, CrashFindings& findings) {
  auto versions = library.run(list_report_versions(library.store, kTenant, kSavedReport, 1'000));
  if (!versions) return findings.torn("the version list fails: " + versions.error().to_string());
  // The version each mark was saved at, newest first as listed.
  std::map<std::string, std::uint64_t> saved_at;
  for (const ReportManifest& manifest : *versions) {
    auto version = library.run(load_reached_report_version(library.store, kTenant, kSavedReport, manifest.version));
    if (!version) return findings.torn(fmt::format("listed version {} fails: {}", manifest.version, version.error().to_string()));
    const auto mark = mark_of(version->definition);
    if (!mark) return findings.torn(fmt::format("version {} has no mark", manifest.version));
    if (*mark == "created") continue;
    findings.saw(*mark);
    saved_at.emplace(*mark, manifest.version);
  }
  auto current = library.run(load_current_report(library.store, kTenant, kSavedReport));
  if (!current) return findings.torn("the current version fails: " + current.error().to_string());
  if (versions->empty() || current->manifest.version != versions->front().version)
    findings.torn(fmt::format("the current version {} is not the newest listed", current->manifest.version));
  auto catalog = library.run(load_catalog(*library.engine, kTenant));
  if (!catalog) return findings.torn("the catalog fails: " + catalog.error().to_string());
  const auto entry = catalog->reports.find(kSavedReport);
  if (entry == catalog->reports.end() || entry->second.deleted)
    return findings.torn("the catalog lost the report's entry");
  if (entry->second.version > current->manifest.version)
    findings.torn(fmt::format("the catalog tells of version {} past the current {}", entry->second.version,
                              current->manifest.version));
  for (const std::string& mark : ledger.acknowledged()) {
    const auto at = saved_at.find(mark);
    if (at != saved_at.end() && entry->second.version < at->second)
      findings.lost(fmt::format("the catalog tells of version {}, before {} at version {}", entry->second.version,
                                mark, at->second));
  }
}

std::string save_next(CrashLibrary& library, const CrashLedger&) {
  auto current = library.run(load_current_report(library.store, kTenant, kSavedReport));
  if (!current) return current.error().to_string();
  auto saved = library.run(save_report(*library.engine, kTenant, kSavedReport, current->manifest.version, kEditor,
                                       std::nullopt, marked_definition("Q1", "next")));
  if (!saved) return saved.error().to_string();
  return {};
}

// The whole history after the next save: oldest first the prepared version, the saves in order
// (each acknowledged one, and the one the cut took where it landed), then the next save, current
// and told of by the catalog.
std::string read_saves_back(CrashLibrary& library, const CrashLedger& ledger) {
  auto marks = read_report_history(library, kSavedReport);
  if (!marks) return marks.error();
  const std::vector<std::string> oldest_first(marks->rbegin(), marks->rend());
  std::vector<std::string> line = {"created"};
  for (std::size_t n = 1; n + 2 <= oldest_first.size(); ++n) line.push_back(save_mark(static_cast<int>(n)));
  line.push_back("next");
  const std::size_t saves = line.size() - 2;
  if (oldest_first != line || saves < ledger.acknowledged().size() || saves > ledger.attempted().size())
    return "the history reads " + ::testing::PrintToString(oldest_first);
  auto current = library.run(load_current_report(library.store, kTenant, kSavedReport));
  if (!current || mark_of(current->definition) != "next") return "the next save is not the current version";
  auto catalog = library.run(load_catalog(*library.engine, kTenant));
  if (!catalog) return "the catalog fails: " + catalog.error().to_string();
  const auto entry = catalog->reports.find(kSavedReport);
  if (entry == catalog->reports.end() || entry->second.deleted || entry->second.version != current->manifest.version ||
      entry->second.folder_id != kHomeFolder)
    return "the catalog does not tell of the next save in its folder";
  return {};
}

CrashPath report_save_path() {
  return CrashPath{
      .name = "report-save",
      .prepare = [](CrashLibrary& library) { ASSERT_TRUE(prepare_report(library, kSavedReport)); },
      .drive = drive_saves,
      .check = check_saves,
      .next_write = save_next,
      .read_back = read_saves_back,
  };
}

TEST(DurabilityReports, SavesAndTheirVersionList) { expect_durable(report_save_path()); }

// A writer that makes a file's name durable before its bytes: each file sync is held back until
// the next folder sync has returned, so a rename or link reaches the disk while the bytes behind
// it may not. Everything else goes to the layer as it is asked.
class NameBeforeBytes final : public qvr::platform::test::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  ~NameBeforeBytes() override {
    for (const int fd : held_) ::close(fd);
  }

  int sync(int fd) override { return hold(fd); }
  int sync_data(int fd) override { return hold(fd); }
  int sync_folder(const std::filesystem::path& folder) override {
    const int failed = inner().sync_folder(folder);
    std::vector<int> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
    }
    int late = 0;
    for (const int fd : held) {
      if (const int err = inner().sync(fd); err != 0 && late == 0) late = err;
      ::close(fd);
    }
    return failed != 0 ? failed : late;
  }

 private:
  int hold(int fd) {
    const int copy = ::dup(fd);
    if (copy < 0) return errno;
    std::lock_guard lock(mutex_);
    held_.push_back(copy);
    return 0;
  }

  std::mutex mutex_;
  std::vector<int> held_;
};

TEST(DurabilityReports, ANameMadeDurableBeforeItsBytesIsFound) {
  core::trace::test::CaptureLog quiet(std::nullopt);
  // The budget a path gets in the test command, from the fixed seed: whatever a long run asks for,
  // this is what the test command must find it with.
  CrashSettings settings;
  settings.print_summary = false;
  settings.wrap = [](std::shared_ptr<qvr::platform::test::PowerLossFileSystem> layer) {
    return std::make_shared<NameBeforeBytes>(std::move(layer));
  };
  const CrashTally tally = run_crash_points(report_save_path(), settings);
  EXPECT_GT(tally.torn + tally.lost, 0u) << crash_counts(tally);
  ASSERT_FALSE(tally.failures.empty());
  EXPECT_NE(tally.failures.front().find("torn: "), std::string::npos) << tally.failures.front();
}

// A file call that a loaded machine makes slower than the harness's idle tenth of a second is not
// a wait: the clock stays, or a lease could run out in the middle of a write that a live program
// finishes in time.
TEST(DurabilityHarness, ASlowFileCallDoesNotMoveTheClock) {
  core::test::TempFolder folder;
  CrashLibrary library(folder.path(), nullptr, EngineSettings{}, 1);
  const auto before = library.clock->now();
  auto slow = [](std::shared_ptr<qvr::platform::BlockingPool> pool) -> boost::asio::awaitable<bool> {
    auto done = co_await pool->run([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      return true;
    });
    co_return done.value_or(false);
  };
  EXPECT_TRUE(library.run(slow(library.pool)));
  EXPECT_EQ(library.clock->now(), before);
}

}  // namespace
}  // namespace tabrix::engine::test
