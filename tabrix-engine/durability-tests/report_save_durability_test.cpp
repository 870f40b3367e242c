// Report saves cut at every file operation: each acknowledged save is one version of the history,
// the current version loads whole, the catalog entry tells of every acknowledged version, and the
// next save after the reopen is taken.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "durability_support.hpp"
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
  auto again = library.run(load_current_report(library.store, kTenant, kSavedReport));
  if (!again || mark_of(again->definition) != "next") return "the next save does not read back";
  auto catalog = library.run(load_catalog(*library.engine, kTenant));
  if (!catalog || catalog->reports.at(kSavedReport).version != saved->manifest.version)
    return "the catalog does not tell of the next save";
  return {};
}

TEST(DurabilityReports, SavesAndTheirVersionList) {
  expect_durable(CrashPath{
      .name = "report-save",
      .prepare = [](CrashLibrary& library) { ASSERT_TRUE(prepare_report(library, kSavedReport)); },
      .drive = drive_saves,
      .check = check_saves,
      .next_write = save_next,
  });
}

}  // namespace
}  // namespace tabrix::engine::test
