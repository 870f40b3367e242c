// Saves of one report from real processes on one folder: a save killed between its first write and
// the pointer must not wedge the report (the next save steps over the number it left taken, and the
// history leaves it out), a hundred saves killed at random writes leave every acknowledged one
// listed and readable, and two processes saving the same report over and over must leave every
// save they were told succeeded complete, the pointer on the last of them, the history exactly
// those saves, and no failure but the lost race.
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/store_test_support.hpp"

namespace tabrix::engine {
namespace report_process_test {
namespace {

using store::HookPoint;
using store::test::run_on;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kReport = 7;

// One process's own way to the folder: hook points in front of the shared file store, routed.
struct ReportProcess {
  explicit ReportProcess(const std::filesystem::path& root)
      : faults(std::make_shared<store::FaultInjectingStore>(store::SharedFileStore::open(root).value())),
        store(store::DocumentStore::routed(std::make_shared<store::TenantRouter>(faults), pool)) {}
  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(1);
  std::shared_ptr<store::FaultInjectingStore> faults;
  store::DocumentStore store;
};

core::json::Value definition_named(const std::string& name) {
  core::json::Object o;
  o.insert("name", core::json::Value(name));
  return core::json::Value(std::move(o));
}

struct SaveOutcome {
  std::uint64_t asked = 0;  // the number the save asked for: one past the pointer it read
  std::expected<std::uint64_t, EngineError> committed;
};

// A save as the editor's makes it: read the pointer, commit the next number from it.
SaveOutcome save_once(ReportProcess& p, const std::string& name) {
  auto pointer = run_on(p.io, read_report_pointer(p.store, kTenant, kReport));
  if (!pointer) return {0, std::unexpected(std::move(pointer.error()))};
  const std::uint64_t next = *pointer ? (*pointer)->manifest + 1 : 1;
  std::optional<store::ObjectVersion> expected;
  if (*pointer) expected = (*pointer)->version;
  ReportManifest manifest;
  manifest.version = next;
  manifest.report_id = kReport;
  manifest.name = name;
  manifest.saved_by = 1;
  return {next, run_on(p.io, commit_report_version(p.store, manifest, definition_named(name), kTenant, kReport,
                                                   expected))};
}

std::string stored_text(ReportProcess& p, const std::string& path) {
  auto got = run_on(p.io, p.store.get_object(path));
  if (!got || !*got) return "(none)";
  return (*got)->bytes;
}

std::vector<std::uint64_t> versions_of(const std::vector<ReportManifest>& manifests) {
  std::vector<std::uint64_t> out;
  for (const ReportManifest& m : manifests) out.push_back(m.version);
  return out;
}

// Saves versions 1 and 2, then dies with `_exit(137)` right after the write that `dies_after`
// matches in the save of version 3. 2: the first saves failed; 3: the save came through alive.
int save_until_killed(const std::filesystem::path& root, const std::string& dies_after) {
  ::alarm(60);  // never outlive a parent that went away
  ReportProcess p(root);
  if (!save_once(p, "one").committed || !save_once(p, "two").committed) return 2;
  p.faults->add_hook(HookPoint{"kill", dies_after, HookPoint::When::After, HookPoint::Action::Exit, 0});
  (void)save_once(p, "dies");
  return 3;
}

TEST(ReportSaveProcesses, ASaveKilledBeforeThePointerMovesDoesNotWedgeTheReport) {
  struct Case {
    const char* label;
    const char* dies_after;
    bool manifest_left;
  };
  const Case cases[] = {
      {"after the definition", "*reports/7/versions/*", false},
      {"after the manifest", "*reports/7/manifests/*", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    store::test::TempFolder folder;
    core::test::ChildProcess child([&] { return save_until_killed(folder.path(), c.dies_after); });
    ASSERT_EQ(child.wait(), 137);

    ReportProcess p(folder.path());
    EXPECT_EQ(stored_text(p, report_current_path(kTenant, kReport)), R"({"manifest":2})");
    EXPECT_EQ(stored_text(p, report_version_path(kTenant, kReport, 3)), R"({"name":"dies"})");
    EXPECT_EQ(stored_text(p, report_manifest_path(kTenant, kReport, 3)) != "(none)", c.manifest_left);

    const SaveOutcome next = save_once(p, "after");
    EXPECT_EQ(next.asked, 3u);
    ASSERT_TRUE(next.committed) << next.committed.error().to_string();
    EXPECT_EQ(*next.committed, 4u);
    auto current = run_on(p.io, load_current_report(p.store, kTenant, kReport));
    ASSERT_TRUE(current) << current.error().to_string();
    EXPECT_EQ(current->manifest.version, 4u);
    EXPECT_EQ(current->manifest.name, "after");
    EXPECT_EQ(current->definition, definition_named("after"));
    // What the dead save left is still there, unnamed, and still not a version anyone reads.
    EXPECT_EQ(stored_text(p, report_version_path(kTenant, kReport, 3)), R"({"name":"dies"})");
    auto listed = run_on(p.io, list_report_versions(p.store, kTenant, kReport, 200));
    ASSERT_TRUE(listed) << listed.error().to_string();
    EXPECT_EQ(versions_of(*listed), (std::vector<std::uint64_t>{4, 2, 1}));
    auto unlisted = run_on(p.io, load_reached_report_version(p.store, kTenant, kReport, 3));
    ASSERT_FALSE(unlisted);
    EXPECT_EQ(unlisted.error().to_string(), "not found: report 7 version 3");
  }
}

// One save from the current version that dies (`_exit(137)`) right after the `write`-th write of
// the report's documents matching `dies_after` when that is not empty; 3 when it came through, 2
// when it failed.
int save_or_die(const std::filesystem::path& root, const std::string& name, const std::string& dies_after) {
  ::alarm(60);
  ReportProcess p(root);
  if (!dies_after.empty())
    p.faults->add_hook(HookPoint{"kill", dies_after, HookPoint::When::After, HookPoint::Action::Exit, 0});
  return save_once(p, name).committed ? 3 : 2;
}

TEST(ReportSaveProcesses, SavesKilledAtRandomWritesLeaveEveryAcknowledgedVersionListed) {
  constexpr int kRounds = 150;
  const char* const moments[] = {"*reports/7/versions/*", "*reports/7/manifests/*", "*reports/7/current", ""};
  std::mt19937 random(20261230);
  store::test::TempFolder folder;
  std::map<std::uint64_t, std::string> acknowledged;  // version → the save's name
  {
    // The first version: without a saved one to tell a dead save from a rival, a new report's
    // number is never stepped over (a new report takes a fresh id instead).
    ReportProcess first(folder.path());
    const SaveOutcome saved = save_once(first, "first");
    ASSERT_TRUE(saved.committed) << saved.committed.error().to_string();
    acknowledged.emplace(*saved.committed, "first");
  }
  int kills = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = fmt::format("r{}", round);
    const std::string dies_after = moments[random() % 4];
    core::test::ChildProcess child([&] { return save_or_die(folder.path(), name, dies_after); });
    const int exit = child.wait();
    if (exit == 137) {
      ++kills;
      continue;
    }
    ASSERT_EQ(exit, 3) << "round " << round << ": the save after the kills failed";
    ReportProcess p(folder.path());
    auto pointer = run_on(p.io, read_report_pointer(p.store, kTenant, kReport));
    ASSERT_TRUE(pointer && *pointer);
    acknowledged.emplace((*pointer)->manifest, name);
  }
  EXPECT_GE(kills, 100);

  ReportProcess p(folder.path());
  auto listed = run_on(p.io, list_report_versions(p.store, kTenant, kReport, 1000));
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<std::uint64_t> versions = versions_of(*listed);
  for (const auto& [version, name] : acknowledged) {
    EXPECT_NE(std::find(versions.begin(), versions.end(), version), versions.end()) << version << " not listed";
    auto stored = run_on(p.io, load_reached_report_version(p.store, kTenant, kReport, version));
    ASSERT_TRUE(stored) << version << ": " << stored.error().to_string();
    EXPECT_EQ(stored->manifest.name, name);
    EXPECT_EQ(stored->definition, definition_named(name));
  }
  for (const ReportManifest& m : *listed) {
    auto stored = run_on(p.io, load_reached_report_version(p.store, kTenant, kReport, m.version));
    EXPECT_TRUE(stored) << m.version << " is listed but does not read";
  }
  const SaveOutcome next = save_once(p, "last");
  ASSERT_TRUE(next.committed) << next.committed.error().to_string();
}

// Saves the report `saves` times, each from the pointer as it then stands, and writes one line per
// save on `out`: "S {version} {name}" for a commit, "C" for the lost race with its exact text,
// "E {text}" for anything else.
int save_repeatedly(const std::filesystem::path& root, int which, int saves, int out, core::test::StartGate& gate) {
  ::alarm(120);
  ReportProcess p(root);
  gate.wait_in_child();
  for (int i = 0; i < saves; ++i) {
    const std::string name = fmt::format("p{}-{}", which, i);
    const SaveOutcome saved = save_once(p, name);
    std::string line;
    if (saved.committed) {
      line = fmt::format("S {} {}\n", *saved.committed, name);
    } else if (saved.committed.error().to_string() ==
               fmt::format("version conflict: report {} version {} was saved by someone else", kReport, saved.asked)) {
      line = "C\n";
    } else {
      line = fmt::format("E {}\n", saved.committed.error().to_string());
    }
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
  }
  return 0;
}

TEST(ReportSaveProcesses, TwoProcessesSavingOneReportLeaveEveryReportedSaveComplete) {
  constexpr int kSaves = 200;
  store::test::TempFolder folder;
  const auto reports = core::test::run_reporting_children(2, [&](std::size_t which, int out, core::test::StartGate& gate) {
    return save_repeatedly(folder.path(), static_cast<int>(which), kSaves, out, gate);
  });

  std::map<std::uint64_t, std::string> committed;  // version → the save's name
  int lost = 0;
  for (std::size_t which = 0; which < reports.size(); ++which) {
    EXPECT_EQ(reports[which].exit, 0) << which;
    std::istringstream lines(reports[which].output);
    int seen = 0;
    for (std::string line; std::getline(lines, line); ++seen) {
      std::istringstream words(line);
      std::string kind;
      words >> kind;
      if (kind == "C") {
        ++lost;
        continue;
      }
      ASSERT_EQ(kind, "S") << line;
      std::uint64_t version = 0;
      std::string name;
      words >> version >> name;
      EXPECT_TRUE(committed.emplace(version, name).second) << "version " << version << " reported twice";
    }
    EXPECT_EQ(seen, kSaves) << which;
  }

  ReportProcess p(folder.path());
  ASSERT_FALSE(committed.empty());
  EXPECT_EQ(committed.size() + static_cast<std::size_t>(lost), 2u * kSaves);
  for (const auto& [version, name] : committed) {
    auto stored = run_on(p.io, load_report_at_version(p.store, kTenant, kReport, version));
    ASSERT_TRUE(stored) << version << ": " << stored.error().to_string();
    EXPECT_EQ(stored->manifest.version, version);
    EXPECT_EQ(stored->manifest.name, name) << version;
    EXPECT_EQ(stored->definition, definition_named(name)) << version;
  }
  auto current = run_on(p.io, load_current_report(p.store, kTenant, kReport));
  ASSERT_TRUE(current) << current.error().to_string();
  EXPECT_EQ(current->manifest.version, committed.rbegin()->first);
  EXPECT_EQ(current->manifest.name, committed.rbegin()->second);
  auto listed = run_on(p.io, list_report_versions(p.store, kTenant, kReport, 1000));
  ASSERT_TRUE(listed) << listed.error().to_string();
  std::vector<std::uint64_t> expected;
  for (auto at = committed.rbegin(); at != committed.rend(); ++at) expected.push_back(at->first);
  EXPECT_EQ(versions_of(*listed), expected) << "the history is the acknowledged saves, no loser's";
}

}  // namespace
}  // namespace report_process_test
}  // namespace tabrix::engine
