// Folders created, renamed, moved and removed, and a report moved between them, cut at every file
// operation: the catalog reads as the state after the acknowledged steps (or one more), a removal
// cut half-way shows only what a repeat completes, and the next folder is created, after which
// the folders and the filed report read back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "durability_support.hpp"
#include "tabrix-engine/reports/folders.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::engine::test {
namespace {

// Renders the library as one line of text, so that each step of the drive can be written beside
// the state it should leave. Combinations that no step may show, such as a folder whose parent is
// gone, come back as an error instead of a state. The steps build on each other: the ids 5 and 6
// come from the two creations, and the last removal finds B inside A2 with the report in B.
constexpr std::uint64_t kFiledReport = 12;

// Folders as "id name[ in parent]" in id order, then the report's place.
std::expected<std::string, std::string> observe_folders(CrashLibrary& library) {
  auto catalog = library.run(load_catalog(*library.engine, kTenant));
  if (!catalog) return std::unexpected("the catalog fails: " + catalog.error().to_string());
  std::string state = "folders";
  for (const auto& [id, folder] : catalog->folders) {
    state += fmt::format(" {} {}", id, folder.name);
    if (folder.parent_id) state += fmt::format(" in {}", *folder.parent_id);
    // The parent is looked up in the whole catalog, not among the folders already printed, since a
    // parent may have the higher id.
    if (folder.parent_id && !catalog->folders.contains(*folder.parent_id))
      return std::unexpected(fmt::format("folder {} is in a folder that is gone", id));
    state += ",";
  }
  const auto report = catalog->reports.find(kFiledReport);
  if (report == catalog->reports.end()) return std::unexpected("the report's entry is gone");
  const core::ReportSummary& entry = report->second;
  auto current = library.run(load_current_report(library.store, kTenant, kFiledReport));
  // The documents are consulted only for an entry marked deleted, where they must no longer load.
  // For a live entry the catalog alone decides the text, even when `current` failed.
  if (entry.deleted) {
    if (current) return std::unexpected("the catalog lists the report deleted, its documents do not");
    return state + " report deleted";
  }
  if (entry.folder_id && !catalog->folders.contains(*entry.folder_id))
    return std::unexpected(fmt::format("the live report is in folder {}, which is gone", *entry.folder_id));
  // A report in no folder prints as "report in 0", which matches none of the states below.
  return state + fmt::format(" report in {}", entry.folder_id.value_or(0));
}

// Folder 0 asks for a new folder; another id changes that folder.
bool saved(CrashLibrary& library, std::uint64_t folder, FolderSave save) {
  return library.run(save_folder(*library.engine, kTenant, folder, save, kEditor)).has_value();
}

// `Parent` has two levels: an empty outer optional names no parent, so renaming A leaves its place
// alone, while an engaged outer with an empty inner one moves the folder to the top.
TEST(DurabilityFolders, CreateRenameMoveRemove) {
  using Parent = std::optional<std::optional<std::uint64_t>>;
  expect_durable(stepped_crash_path(SteppedPath{
      .name = "folders",
      .prepare = [](CrashLibrary& library) { ASSERT_TRUE(prepare_report(library, kFiledReport)); },
      .prepared_state = "folders 4 Home, report in 4",
      .steps =
          {
              {"create A", [](CrashLibrary& l) { return saved(l, 0, {"A", Parent()}); },
               "folders 4 Home, 5 A, report in 4"},
              {"create B in A", [](CrashLibrary& l) { return saved(l, 0, {"B", Parent(5)}); },
               "folders 4 Home, 5 A, 6 B in 5, report in 4"},
              {"rename A", [](CrashLibrary& l) { return saved(l, 5, {"A2", Parent()}); },
               "folders 4 Home, 5 A2, 6 B in 5, report in 4"},
              {"move B to the top", [](CrashLibrary& l) { return saved(l, 6, {std::nullopt, Parent(std::in_place, std::nullopt)}); },
               "folders 4 Home, 5 A2, 6 B, report in 4"},
              {"move the report into B",
               [](CrashLibrary& l) { return l.run(move_report(*l.engine, kTenant, kFiledReport, 6)).has_value(); },
               "folders 4 Home, 5 A2, 6 B, report in 6"},
              {"move B into A2", [](CrashLibrary& l) { return saved(l, 6, {std::nullopt, Parent(5)}); },
               "folders 4 Home, 5 A2, 6 B in 5, report in 6"},
              {"remove A2", [](CrashLibrary& l) { return l.run(remove_folder(*l.engine, kTenant, 5, kEditor)).has_value(); },
               "folders 4 Home, report deleted",
               {"folders 4 Home, 5 A2, 6 B in 5, report deleted"}},
          },
      .observe = observe_folders,
      .next_write = [](CrashLibrary& library, const CrashLedger&) -> std::string {
        auto made = library.run(save_folder(*library.engine, kTenant, 0, FolderSave{"next", std::nullopt}, kEditor));
        return made ? std::string() : made.error().to_string();
      },
      .read_back = [](CrashLibrary& library, const CrashLedger&, const std::string& state) -> std::string {
        // The space and comma match a whole top-level entry: "7 next," is found, "7 next in 5," is
        // not.
        if (state.find(" next,") == std::string::npos) return "the next folder is not listed: " + state;
        // An empty string means success, so a state with the report deleted passes without its
        // history being read.
        if (state.ends_with("report deleted")) return {};
        auto history = read_report_history(library, kFiledReport);
        return history ? std::string() : history.error();
      },
  }));
}

}  // namespace
}  // namespace tabrix::engine::test
