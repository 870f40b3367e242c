// Saved versions created, deleted and expired, cut at every file operation: the documents read as
// a state of the line, none without its pin in the dataset's pins, the list readable; the dataset's
// clean-up then drops the pins that a cut left without a document (a creation cut before its
// document, a deletion that returned once its document was gone), and the next one is made, after
// which every saved version loads whole.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "durability_support.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/snapshots/saved_versions.hpp"

namespace tabrix::engine::test {
namespace {

constexpr std::uint64_t kPinningReport = 12;

void prepare_pinning_report(CrashLibrary& library) {
  create_sales(library);
  ReportManifest manifest;
  manifest.version = 1;
  manifest.report_id = kPinningReport;
  manifest.name = "Sales";
  manifest.dataset_ids = {kSalesDataset};
  auto made = library.run(commit_report_version(library.store, manifest, marked_definition("Sales", "created"), kTenant,
                                                kPinningReport, std::nullopt));
  ASSERT_TRUE(made) << made.error().to_string();
}

// The saved versions' ids with the ids the dataset's pins hold for saved versions.
struct SavedAndPinned {
  std::vector<SavedVersionEntry> listed;
  std::set<std::uint64_t> pinned;
};

std::expected<SavedAndPinned, std::string> read_saved_and_pinned(CrashLibrary& library) {
  auto listed = library.run(list_saved_versions(*library.engine, kTenant, kPinningReport));
  if (!listed) return std::unexpected("the saved versions fail: " + listed.error().to_string());
  auto pins = library.run(load_dataset_pins(*library.engine, kTenant, kSalesDataset));
  if (!pins) return std::unexpected("the dataset's pins fail: " + pins.error().to_string());
  SavedAndPinned out{std::move(*listed), {}};
  for (const auto& [id, versions] : pins->saved) out.pinned.insert(id);
  for (const SavedVersionEntry& entry : out.listed) {
    if (!out.pinned.contains(entry.doc.saved_version_id))
      return std::unexpected(fmt::format("saved version {} stands without its pin", entry.doc.saved_version_id));
    if (!entry.unavailable_datasets.empty())
      return std::unexpected(fmt::format("saved version {} pins a version that is gone", entry.doc.saved_version_id));
  }
  return out;
}

std::expected<std::string, std::string> observe_saved_versions(CrashLibrary& library) {
  auto read = read_saved_and_pinned(library);
  if (!read) return std::unexpected(read.error());
  std::string state = "saved";
  for (const SavedVersionEntry& entry : read->listed) state += fmt::format(" {} {}", entry.doc.saved_version_id, entry.doc.name);
  return read->listed.empty() ? state + " -" : state;
}

// The dataset's maintenance, which drops the pins a cut left without a saved version; then one
// pin per saved version is left.
std::expected<std::uint64_t, std::string> clean_up_pins(CrashLibrary& library) {
  auto before = read_saved_and_pinned(library);
  if (!before) return std::unexpected(before.error());
  auto removed = clean_up_sales(library);
  if (!removed) return removed;
  auto after = read_saved_and_pinned(library);
  if (!after) return std::unexpected(after.error());
  if (after->pinned.size() != after->listed.size())
    return std::unexpected(fmt::format("the clean-up left {} pins for {} saved versions", after->pinned.size(),
                                       after->listed.size()));
  return before->pinned.size() - after->pinned.size() + *removed;
}

// After the next one is made, each saved version listed loads whole and pins what it pinned, the
// next one newest among them, and the report's history reads.
std::string read_saved_versions_back(CrashLibrary& library, const CrashLedger&, const std::string&) {
  auto read = read_saved_and_pinned(library);
  if (!read) return read.error();
  if (read->listed.empty() || read->listed.back().doc.name != "next") return "the next saved version is not the newest";
  for (const SavedVersionEntry& entry : read->listed) {
    auto loaded = library.run(load_saved_version(*library.engine, kTenant, entry.doc.saved_version_id));
    if (!loaded) return fmt::format("saved version {} does not load: {}", entry.doc.saved_version_id, loaded.error().to_string());
    if (*loaded != entry.doc) return fmt::format("saved version {} loads other than listed", entry.doc.saved_version_id);
  }
  auto history = read_report_history(library, kPinningReport);
  if (!history) return history.error();
  if (*history != std::vector<std::string>{"created"}) return "the report's history reads " + ::testing::PrintToString(*history);
  return {};
}

bool made(CrashLibrary& library, std::string name, std::optional<core::UtcDateTime> expires_at = std::nullopt) {
  SavedVersionRequest request;
  request.name = std::move(name);
  request.expires_at = expires_at;
  return library.run(create_saved_version(*library.engine, kTenant, kPinningReport, std::move(request), kEditor))
      .has_value();
}

TEST(DurabilitySavedVersions, CreateDeleteExpire) {
  expect_durable(stepped_crash_path(SteppedPath{
      .name = "saved-versions",
      .prepare = prepare_pinning_report,
      .prepared_state = "saved -",
      .steps =
          {
              {"save A", [](CrashLibrary& l) { return made(l, "A"); }, "saved 1 A"},
              {"save B", [](CrashLibrary& l) { return made(l, "B"); }, "saved 1 A 2 B"},
              {"delete A",
               [](CrashLibrary& l) { return l.run(delete_saved_version(*l.engine, kTenant, 1)).has_value(); },
               "saved 2 B"},
              {"save C, due now",
               [](CrashLibrary& l) { return made(l, "C", core::UtcDateTime::from_sys_time(crash_library_start())); },
               "saved 2 B 3 C"},
              {"expire C", [](CrashLibrary& l) { return l.run(run_saved_version_expiry(*l.engine, kTenant)).has_value(); },
               "saved 2 B"},
          },
      .observe = observe_saved_versions,
      .next_write = [](CrashLibrary& library, const CrashLedger&) -> std::string {
        SavedVersionRequest request;
        request.name = "next";
        auto next = library.run(create_saved_version(*library.engine, kTenant, kPinningReport, request, kEditor));
        return next ? std::string() : next.error().to_string();
      },
      .read_back = read_saved_versions_back,
      .sweep = clean_up_pins,
  }));
}

}  // namespace
}  // namespace tabrix::engine::test
