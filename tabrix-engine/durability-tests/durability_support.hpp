#pragma once
// What the engine's durability suites share: a report of tenant 3 laid out as every report path
// starts from, the marks their definitions carry, and the check of a path's crash run.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/maintenance/dataset_cleanup.hpp"
#include "tabrix-engine/reports/edit_locks.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-testing/crash_points.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine::test {

inline constexpr std::uint64_t kTenant = 3;
/// The user who saves, holding the edit lock of every prepared report.
inline constexpr std::uint64_t kEditor = 5;
/// The folder every prepared report starts in.
inline constexpr std::uint64_t kHomeFolder = 4;

/// A definition named `name` carrying `mark`, the change a check reads back from it.
inline core::json::Value marked_definition(std::string_view name, std::string_view mark) {
  return core::json::parse_value(fmt::format(R"({{"reportName":"{}","mark":"{}"}})", name, mark)).value();
}

/// The mark of a stored definition; nothing when it has none.
inline std::optional<std::string> mark_of(const core::json::Value& definition) {
  const auto* object = definition.if_object();
  if (object == nullptr) return std::nullopt;
  const auto text = object->find_text("mark");
  if (!text) return std::nullopt;
  return std::string(*text);
}

/// Lays out, on an empty library: folder `kHomeFolder` "Home" and report `report`'s first version
/// (marked "created") in it, saved by `kEditor`, who then takes its edit lock. Gives whether all
/// of it was written.
inline bool prepare_report(CrashLibrary& library, std::uint64_t report) {
  auto folder = library.run(update_catalog(*library.engine, kTenant, CatalogChange([report](core::Catalog& c) {
    core::FolderSummary home;
    home.folder_id = kHomeFolder;
    home.name = "Home";
    c.folders.emplace(kHomeFolder, home);
    c.next_folder_id = std::max<std::uint64_t>(c.next_folder_id, kHomeFolder + 1);
    c.next_report_id = std::max(c.next_report_id, report);
    return std::expected<void, EngineError>{};
  })));
  if (!folder) return false;
  auto saved = library.run(
      save_report(*library.engine, kTenant, 0, 0, kEditor, kHomeFolder, marked_definition("Q1", "created")));
  if (!saved || saved->manifest.report_id != report) return false;
  auto locked = library.run(acquire_report_lock(*library.engine, kTenant, report, kEditor, "Ana", "c1", false));
  return locked && std::holds_alternative<LockAttempt::Acquired>(locked->outcome);
}

/// Report `report`'s history as a reader meets it: the version list, each version it lists loaded
/// whole (manifest and definition, the manifest the one listed), the newest the one the pointer
/// names. The marks of the listed versions, newest first ("-" for a version without one), or what
/// does not read.
inline std::expected<std::vector<std::string>, std::string> read_report_history(CrashLibrary& library,
                                                                                std::uint64_t report) {
  auto pointer = library.run(read_report_pointer(library.store, kTenant, report));
  if (!pointer) return std::unexpected(fmt::format("report {}'s pointer fails: {}", report, pointer.error().to_string()));
  if (!*pointer) return std::unexpected(fmt::format("report {} has no pointer", report));
  auto versions = library.run(list_report_versions(library.store, kTenant, report, 1'000));
  if (!versions) return std::unexpected(fmt::format("report {}'s version list fails: {}", report, versions.error().to_string()));
  if (versions->empty() || versions->front().version != (*pointer)->manifest)
    return std::unexpected(fmt::format("report {}'s newest listed version is not its current {}", report, (*pointer)->manifest));
  std::vector<std::string> marks;
  for (const ReportManifest& manifest : *versions) {
    auto version = library.run(load_reached_report_version(library.store, kTenant, report, manifest.version));
    if (!version)
      return std::unexpected(fmt::format("report {}'s listed version {} fails: {}", report, manifest.version, version.error().to_string()));
    if (version->manifest != manifest)
      return std::unexpected(fmt::format("report {}'s version {} loads another manifest than listed", report, manifest.version));
    marks.push_back(mark_of(version->definition).value_or("-"));
  }
  return marks;
}

/// The first dataset of a fresh catalog.
inline constexpr std::uint64_t kSalesDataset = 1;

/// Creates dataset `kSalesDataset` "Sales", one text field "Region", on a library without datasets.
inline void create_sales(CrashLibrary& library) {
  core::DatasetInput input;
  input.name = "Sales";
  input.fields = {{"Region", core::FieldType::Text}};
  auto made = library.run(create_dataset(*library.engine, kTenant, 0, kEditor, input));
  ASSERT_TRUE(made) << made.error().to_string();
  ASSERT_EQ(made->dataset_id, kSalesDataset);
}

/// The maintenance of dataset `kSalesDataset`: its clean-up (pins of saved versions that are
/// gone, files no kept manifest names) and the store's sweep of what stopped writers left. A
/// second clean-up right after must find nothing: the first removed all it ever would. How many
/// files and pins went, or what failed.
inline std::expected<std::uint64_t, std::string> clean_up_sales(CrashLibrary& library) {
  auto clean = [&]() -> std::expected<DatasetCleanup, std::string> {
    auto saved = library.run(saved_version_ids(*library.engine, kTenant));
    if (!saved) return std::unexpected("the saved versions fail: " + saved.error().to_string());
    auto cleaned = library.run(clean_up_dataset(*library.engine, kTenant, kSalesDataset, *saved));
    if (!cleaned) return std::unexpected("the clean-up fails: " + cleaned.error().to_string());
    if (cleaned->busy) return std::unexpected("the clean-up found the dataset's lease held");
    return *cleaned;
  };
  auto first = clean();
  if (!first) return std::unexpected(first.error());
  auto swept = library.run(library.store.remove_leftovers("", std::chrono::seconds(0)));
  if (!swept) return std::unexpected(swept.error().to_string());
  auto second = clean();
  if (!second) return std::unexpected(second.error());
  if (*second != DatasetCleanup{}) return std::unexpected("a second clean-up still finds files to remove");
  const DatasetCleanup& c = *first;
  return c.removed_versions + c.removed_live_results + c.removed_generations + c.removed_files + c.removed_receipts +
         c.removed_leftovers + *swept;
}

/// Runs `path` over the crash points of `settings` (by default the environment's) and expects it
/// clean, showing the first failed points.
inline void expect_durable(const CrashPath& path, const CrashSettings& settings = CrashSettings::from_environment()) {
  // A writer stopped with its lock file in place is broken out by the next one, with a warning
  // each time: thousands of lines that say nothing here.
  core::trace::test::CaptureLog quiet(std::nullopt);
  const CrashTally tally = run_crash_points(path, settings);
  EXPECT_EQ(tally.points, settings.points);
  EXPECT_GT(tally.acknowledged, 0u);
  EXPECT_TRUE(tally.clean()) << path.name << ": " << crash_counts(tally) << "; the first failed points:\n"
                             << ::testing::PrintToString(tally.failures);
}

/// Each of the first 300 file operations of `path` failing alone (EIO), the drive going on, then a
/// power loss: for a path whose writers must not count done a write that failed, even where the
/// failed write left its change in place. Its counts stay out of the summary lines.
inline void expect_durable_past_failures(const CrashPath& path) {
  CrashSettings settings;
  settings.points = 300;
  settings.failures_in_order = true;
  settings.print_summary = false;
  expect_durable(path, settings);
}

}  // namespace tabrix::engine::test
