// Saving, deleting, renaming and moving reports: what each writes, what it announces, and the
// order in which its refusals come.
#include "tabrix-engine/reports/report_changes.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <array>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "catalog_fixture.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-engine/reports/edit_locks.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;
namespace json = core::json;
using test::run_on;

json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

// How a save or a deletion of a report ended, as the race checks compare it: "saved {version}",
// "deleted", or the error's text.
std::string race_outcome(const std::expected<ReportVersion, EngineError>& saved) {
  return saved ? fmt::format("saved {}", saved->manifest.version) : saved.error().to_string();
}
std::string race_outcome(const std::expected<void, EngineError>& deleted) {
  return deleted ? std::string("deleted") : deleted.error().to_string();
}

// After a save by user 5 (the lock holder) and a deletion of `report` of tenant 3 that both started
// from version `base`: the report stands as one of their orders leaves it, in its documents and its
// catalog entry alike, and a further save and deletion act on it as on any report in that state.
// Either the save won and the deletion lost the race, or the deletion came last: after winning it,
// after a save that it followed, or before a save that then found no report.
void expect_race_settled(asio::io_context& io, Engine& engine, std::uint64_t report, std::uint64_t base,
                         const std::string& saved, const std::string& deleted) {
  const std::string raced =
      fmt::format("version conflict: report {} version {} was saved by someone else", report, base + 1);
  const std::string gone = fmt::format("not found: report {}", report);
  const auto entry = [&] { return run_on(io, load_catalog(engine, 3)).value().reports.at(report); };
  const auto save_again = [&](std::uint64_t from) {
    return race_outcome(run_on(io, save_report(engine, 3, report, from, 5, std::nullopt, parse(R"({"reportName":"Next"})"))));
  };
  auto current = run_on(io, load_current_report(engine.store(), 3, report));
  if (current) {
    const std::uint64_t version = current->manifest.version;
    EXPECT_EQ(saved, fmt::format("saved {}", version));
    EXPECT_EQ(deleted, raced);
    EXPECT_FALSE(entry().deleted);
    EXPECT_EQ(entry().version, version);
    // The next save steps over any number that the loser's documents took without the pointer.
    const std::string next = save_again(version);
    ASSERT_TRUE(next.starts_with("saved ")) << next;
    const std::uint64_t after = std::stoull(next.substr(6));
    EXPECT_GT(after, version);
    EXPECT_EQ(run_on(io, load_current_report(engine.store(), 3, report)).value().manifest.version, after);
    EXPECT_EQ(race_outcome(run_on(io, delete_report(engine, 3, report, 9))), "deleted");
  } else {
    EXPECT_EQ(current.error().to_string(), gone);
    EXPECT_EQ(deleted, "deleted");
    EXPECT_TRUE(saved == raced || saved == gone || saved == fmt::format("saved {}", base + 1)) << saved;
    EXPECT_TRUE(entry().deleted) << "the catalog lists a deleted report as live";
    EXPECT_EQ(save_again(base + 1), gone);
    // Deleting again finds the report deleted and writes nothing.
    const auto pointer = run_on(io, engine.store().get_object(report_current_path(3, report))).value()->version;
    EXPECT_EQ(race_outcome(run_on(io, delete_report(engine, 3, report, 9))), "deleted");
    EXPECT_EQ(run_on(io, engine.store().get_object(report_current_path(3, report))).value()->version, pointer);
  }
  EXPECT_EQ(run_on(io, load_current_report(engine.store(), 3, report)).error().to_string(), gone);
  EXPECT_TRUE(entry().deleted);
}

class ReportChangesTest : public ::testing::Test, protected test::CatalogFixture {
 protected:
  std::expected<ReportVersion, EngineError> save(std::uint64_t report, std::uint64_t base, std::string_view definition,
                                                 std::uint64_t user = 5, std::optional<std::uint64_t> folder = std::nullopt) {
    return run(save_report(*engine, 3, report, base, user, folder, parse(definition)));
  }
  void lock(std::uint64_t report, std::uint64_t user, std::string name = "Ana", std::string connection = "c1") {
    auto got = run(acquire_report_lock(*engine, 3, report, user, std::move(name), std::move(connection), false));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_TRUE(std::holds_alternative<LockAttempt::Acquired>(got->outcome));
  }
  // Report 12 at version 4 (versions 1 to 4 saved by user 5, who holds the lock), in folder 4.
  void report_at_version_4() {
    core::Catalog c;
    core::FolderSummary folder;
    folder.folder_id = 4;
    folder.name = "Sales";
    c.folders.emplace(4, folder);
    c.next_report_id = 12;
    put_catalog(c);
    ASSERT_TRUE(save(0, 0, R"({"reportName":"Q1"})", 5, 4));
    clock->advance(std::chrono::seconds(1));
    lock(12, 5);
    for (std::uint64_t base = 1; base < 4; ++base) ASSERT_TRUE(save(12, base, R"({"reportName":"Q1","n":1})"));
    notices();
  }
  std::string error_of(const std::expected<ReportVersion, EngineError>& got) {
    return got ? std::string("saved") : got.error().to_string();
  }
};

TEST_F(ReportChangesTest, ANewReportInAnEmptyWorkspace) {
  auto saved = save(0, 0, R"({"reportName":"Sales","reportId":999,"datasets":[]})");
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(saved->manifest.report_id, 1u);
  EXPECT_EQ(saved->manifest.version, 1u);
  EXPECT_EQ(json::write_json_text(saved->definition), R"({"reportName":"Sales","reportId":1,"datasets":[]})");
  const core::Catalog c = catalog();
  EXPECT_EQ(c.next_report_id, 2u);
  const core::ReportSummary& entry = c.reports.find(1)->second;
  EXPECT_EQ(entry.name, "Sales");
  EXPECT_EQ(entry.version, 1u);
  EXPECT_EQ(entry.kind, "dashboard");
  EXPECT_EQ(entry.created_at, entry.updated_at);
  EXPECT_EQ(entry.updated_at, saved->manifest.saved_at);
  const std::vector<core::EngineEvent> expected = {core::events::CatalogChanged{3}, core::events::CatalogChanged{3},
                                                   core::events::DefinitionChanged{3, 1, 1, 5}};
  EXPECT_EQ(notices(), expected);
  for (const std::string path : {"u3/reports/1/manifests/00000000000000000001.json",
                                 "u3/reports/1/versions/00000000000000000001.json", "u3/reports/1/current"})
    EXPECT_TRUE(bytes(path)) << path;

  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 reads the stored documents";
  const std::vector<std::string> root = {folder.path().string()};
  const auto read = core::test::python_output(R"(
import json, os, sys
root = open(sys.argv[1]).read().strip()
for base, _, files in sorted(os.walk(root)):
    for name in sorted(files):
        if name.endswith('.json') or name == 'current':
            json.loads(open(os.path.join(base, name), 'rb').read())
            print(os.path.relpath(os.path.join(base, name), root))
)", root);
  ASSERT_TRUE(read);
  EXPECT_NE(read->find("u3/reports/1/manifests/00000000000000000001.json"), std::string::npos) << *read;
  EXPECT_NE(read->find("u3/catalog.json"), std::string::npos) << *read;
}

TEST_F(ReportChangesTest, NameAndKindComeFromTheDefinitionAsWritten) {
  struct Case {
    const char* definition;
    const char* name;
    const char* kind;
  };
  const Case cases[] = {
      {R"({})", "Untitled report", "dashboard"},       {R"({"reportName":42})", "Untitled report", "dashboard"},
      {R"({"reportName":""})", "", "dashboard"},      {R"({"reportName":" Q1 ","kind":"printable"})", " Q1 ", "printable"},
      {R"({"kind":"Printable"})", "Untitled report", "dashboard"}, {R"({"kind":"print"})", "Untitled report", "dashboard"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    auto saved = save(0, 0, c.definition);
    ASSERT_TRUE(saved) << saved.error().to_string();
    EXPECT_EQ(saved->manifest.name, c.name);
    EXPECT_EQ(catalog().reports.find(saved->manifest.report_id)->second.kind, c.kind);
    // The definition gains no name of its own.
    EXPECT_EQ(saved->definition.if_object()->find("reportName") != nullptr, std::string_view(c.definition).find("reportName") != std::string_view::npos);
  }
}

TEST_F(ReportChangesTest, ANewReportIsRefusedBeforeAnythingIsWritten) {
  auto not_object = save(0, 0, R"([1])");
  EXPECT_EQ(error_of(not_object), "invalid: a definition is a JSON object");
  EXPECT_FALSE(bytes(catalog_path(3)));
  put_catalog(core::Catalog{});
  notices();
  EXPECT_EQ(error_of(save(0, 0, R"({})", 5, 9)), "not found: folder 9");
  EXPECT_EQ(catalog().next_report_id, 1u);
  EXPECT_EQ(error_of(save(0, 0, R"({"datasets":[{"datasetId":55}]})")), "bindingProblem: unknownDataset");
  EXPECT_TRUE(notices().empty());
}

TEST_F(ReportChangesTest, AnExistingReportChecksItsPointerLockAndVersionInThatOrder) {
  report_at_version_4();
  // A bad dataset entry is refused before the report is looked at, lock or no lock.
  EXPECT_EQ(error_of(save(12, 4, R"({"datasets":[{"datasetId":55}]})", 8)), "bindingProblem: unknownDataset");
  EXPECT_EQ(error_of(save(40, 4, R"({})")), "not found: report 40");
  EXPECT_EQ(error_of(save(12, 4, R"({})", 8)), "lock: Ana is editing this report");
  EXPECT_EQ(error_of(save(12, 3, R"({})", 8)), "lock: Ana is editing this report");  // the lock test comes first
  EXPECT_EQ(error_of(save(12, 3, R"({})")), "version conflict: saved from version 3, current is 4");
  // The same user through another connection may save.
  ASSERT_TRUE(run(release_report_lock(*engine, 3, 12, 5, std::string("c1"))).value());
  lock(12, 5, "Ana", "c2");
  auto saved = save(12, 4, R"({"reportName":"Q2","reportId":999})", 5, 8);
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(saved->manifest.version, 5u);
  EXPECT_EQ(*saved->definition.if_object()->find("reportId"), json::Value(std::uint64_t{12}));
  const core::ReportSummary entry = catalog().reports.find(12)->second;
  EXPECT_EQ(entry.folder_id, std::optional<std::uint64_t>(4));  // the folder input plays no part
  EXPECT_EQ(entry.name, "Q2");
  EXPECT_NE(entry.created_at, entry.updated_at);
  const std::vector<core::EngineEvent> expected = {core::events::CatalogChanged{3},
                                                   core::events::DefinitionChanged{3, 12, 5, 5}};
  EXPECT_EQ(notices(), expected);
  // A lock whose expiry is now has lapsed.
  clock->advance(edit_lock_lifetime(engine->settings()));
  EXPECT_EQ(error_of(save(12, 5, R"({})")), "lock: take the edit lock before saving");
}

TEST_F(ReportChangesTest, DatasetsAreBoundByIdAndByName) {
  core::Catalog c;
  for (std::uint64_t id : {3, 5}) {
    core::DatasetSummary d;
    d.dataset_id = id;
    d.name = id == 3 ? "Orders" : "Stock";
    c.datasets.emplace(id, d);
  }
  put_catalog(c);
  auto saved = save(0, 0, R"({"datasets":[{"datasetId":5},{"datasetName":"orders"},{"datasetId":5},{"datasetName":"none"}]})");
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(saved->manifest.dataset_ids, (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(catalog().reports.find(1)->second.dataset_count, 2u);
  const json::Value& second = (*saved->definition.if_object()->find("datasets")->if_array())[1];
  EXPECT_EQ(*second.if_object()->find("datasetId"), json::Value(std::uint64_t{3}));
  EXPECT_NE(second.if_object()->find("dataset"), nullptr);
}

TEST_F(ReportChangesTest, TwoSavesFromOneBaseLetOneThrough) {
  report_at_version_4();
  std::vector<std::expected<ReportVersion, EngineError>> results;
  for (int i = 0; i < 2; ++i)
    boost::asio::co_spawn(io, [&, i]() -> boost::asio::awaitable<void> {
      results.push_back(co_await save_report(*engine, 3, 12, 4, 5, std::nullopt, parse(i == 0 ? R"({"a":1})" : R"({"b":1})")));
    }, boost::asio::detached);
  io.restart();
  io.run();
  ASSERT_EQ(results.size(), 2u);
  ASSERT_NE(results[0].has_value(), results[1].has_value());
  // The loser either finds the winner's slot taken or, when the winner finished first, the
  // winner's version current past its base: both are the version conflict, told as the loser saw it.
  const auto& lost = results[0] ? results[1] : results[0];
  const auto& winner = results[0] ? results[0] : results[1];
  const std::string told = lost.error().to_string();
  EXPECT_TRUE(told == "version conflict: report 12 version 5 was saved by someone else" ||
              told == "version conflict: saved from version 4, current is " +
                          std::to_string(winner->manifest.version))
      << told;
  auto current = run(load_current_report(store, 3, 12));
  ASSERT_TRUE(current);
  // A save that finds the next number taken while the pointer has not moved takes the number
  // after it (the slot may be a crashed writer's), so the winner is version 5 or, when the two
  // interleave so, 6.
  const auto& won = results[0] ? results[0] : results[1];
  EXPECT_EQ(current->manifest.version, won->manifest.version);
  EXPECT_TRUE(current->manifest.version == 5u || current->manifest.version == 6u) << current->manifest.version;
  EXPECT_EQ(current->definition, won->definition);
}

TEST_F(ReportChangesTest, DeletionWritesOneMoreVersionOnceAndMarksTheEntry) {
  report_at_version_4();
  auto before = run(load_current_report(store, 3, 12)).value();
  ASSERT_TRUE(run(delete_report(*engine, 3, 12, 9)));
  auto deleted = run(load_report_at_version(store, 3, 12, 5));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_TRUE(deleted->manifest.deleted);
  EXPECT_EQ(deleted->manifest.saved_by, 9u);
  EXPECT_EQ(deleted->definition, before.definition);
  EXPECT_TRUE(catalog().reports.find(12)->second.deleted);
  EXPECT_EQ(notices(), std::vector<core::EngineEvent>{core::events::CatalogChanged{3}});
  EXPECT_EQ(run(load_current_report(store, 3, 12)).error().to_string(), "not found: report 12");
  // Again: nothing written, nothing sent.
  const auto catalog_version = run(store.get_object(catalog_path(3))).value()->version;
  ASSERT_TRUE(run(delete_report(*engine, 3, 12, 9)));
  EXPECT_FALSE(bytes("u3/reports/12/manifests/00000000000000000006.json"));
  EXPECT_EQ(run(store.get_object(catalog_path(3))).value()->version, catalog_version);
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(run(delete_report(*engine, 3, 40, 9)).error().to_string(), "not found: report 40");
  EXPECT_EQ(error_of(save(12, 5, R"({})")), "not found: report 12");
}

TEST_F(ReportChangesTest, ADeletionAskedAgainAfterItsVersionMarksTheEntryThatItLeftLive) {
  report_at_version_4();
  // A deletion that stopped between its version and the catalog, as a killed process does: the
  // report is listed, yet answers not found.
  ASSERT_TRUE(run(commit_report_deletion(*engine, 3, 12, 9)).value());
  EXPECT_FALSE(catalog().reports.find(12)->second.deleted);
  EXPECT_TRUE(notices().empty());
  ASSERT_TRUE(run(delete_report(*engine, 3, 12, 9)));
  EXPECT_FALSE(bytes("u3/reports/12/manifests/00000000000000000006.json")) << "no second deleted version";
  EXPECT_TRUE(catalog().reports.find(12)->second.deleted);
  EXPECT_EQ(notices(), std::vector<core::EngineEvent>{core::events::CatalogChanged{3}});
}

TEST_F(ReportChangesTest, RenameRespectsOtherUsersLocksAndWritesANewVersion) {
  report_at_version_4();
  EXPECT_EQ(run(rename_report(*engine, 3, 12, " \u3000 ", 5)).error().to_string(), "invalid: a report needs a name");
  EXPECT_EQ(run(rename_report(*engine, 3, 12, "Q9", 8)).error().to_string(), "lock: Ana is editing this report");
  auto renamed = run(rename_report(*engine, 3, 12, "  Q9 ", 5));
  ASSERT_TRUE(renamed) << renamed.error().to_string();
  EXPECT_EQ(renamed->version, 5u);
  EXPECT_EQ(renamed->name, "Q9");
  auto current = run(load_current_report(store, 3, 12)).value();
  EXPECT_EQ(json::write_json_text(current.definition), R"({"reportName":"Q9","n":1,"reportId":12})");
  const core::ReportSummary entry = catalog().reports.find(12)->second;
  EXPECT_EQ(entry.name, "Q9");
  EXPECT_EQ(entry.version, 5u);
  EXPECT_EQ(entry.updated_at, renamed->saved_at);
  const std::vector<core::EngineEvent> expected = {core::events::CatalogChanged{3},
                                                   core::events::DefinitionChanged{3, 12, 5, 5}};
  EXPECT_EQ(notices(), expected);
  // Another user's lapsed lock no longer stands in the way.
  clock->advance(edit_lock_lifetime(engine->settings()));
  EXPECT_TRUE(run(rename_report(*engine, 3, 12, "Q10", 8)));
}

TEST_F(ReportChangesTest, ARenameNeedsADefinitionThatCanCarryTheName) {
  for (const char* stored : {"null", "[1,2]"}) {
    SCOPED_TRACE(stored);
    core::ReportManifest m;
    m.version = 1;
    m.report_id = 20;
    ASSERT_TRUE(run(commit_report_version(store, m, parse(stored), 3, 20, std::nullopt)));
    auto renamed = run(rename_report(*engine, 3, 20, "Named", 5));
    if (std::string_view(stored) == "null") {
      ASSERT_TRUE(renamed) << renamed.error().to_string();
      EXPECT_EQ(json::write_json_text(run(load_current_report(store, 3, 20)).value().definition), R"({"reportName":"Named"})");
    } else {
      EXPECT_EQ(renamed.error().to_string(), "invalid: the report's definition is not a JSON object");
    }
    ASSERT_TRUE(run(store.delete_object("u3/reports/20/current")));
    for (std::uint64_t v = 1; v <= 2; ++v) {
      (void)run(store.delete_object(fmt::format("u3/reports/20/manifests/{:020}.json", v)));
      (void)run(store.delete_object(fmt::format("u3/reports/20/versions/{:020}.json", v)));
    }
  }
}

TEST_F(ReportChangesTest, AMoveChangesOnlyTheCatalogEntrysFolder) {
  report_at_version_4();
  const core::ReportSummary before = catalog().reports.find(12)->second;
  EXPECT_EQ(run(move_report(*engine, 3, 12, 99)).error().to_string(), "not found: folder 99");
  EXPECT_EQ(run(move_report(*engine, 3, 40, std::nullopt)).error().to_string(), "not found: report 40");
  EXPECT_TRUE(notices().empty());
  auto moved = run(move_report(*engine, 3, 12, std::nullopt));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_EQ(moved->folder_id, std::nullopt);
  EXPECT_EQ(moved->version, before.version);
  EXPECT_EQ(moved->updated_at, before.updated_at);
  EXPECT_EQ(catalog().reports.find(12)->second, *moved);
  EXPECT_EQ(notices(), std::vector<core::EngineEvent>{core::events::CatalogChanged{3}});
  ASSERT_TRUE(run(delete_report(*engine, 3, 12, 5)));
  EXPECT_EQ(run(move_report(*engine, 3, 12, 4)).error().to_string(), "not found: report 12");
}

// A save and a deletion of report 12 from version 4, the one made by another server (its own
// engine on the same folder) at a chosen read of the other, and then both started together.
TEST_F(ReportChangesTest, ASaveAndADeletionFromOneBaseSettleWhereverTheyMeet) {
  Engine rival(test::folder_document_store(folder.path()).value(), CacheSettings{}, clock);
  asio::io_context rival_io;
  struct Case {
    const char* label;
    bool we_save;         // the rival deletes; else we delete and the rival saves
    std::string watched;  // the read of ours after which the rival runs whole
    int at_read;          // which read of it
    const char* saved;
    const char* deleted;
  };
  const Case cases[] = {
      {"the deletion as the save reads the lock", true, report_lock_path(3, 12), 1,
       "version conflict: report 12 version 5 was saved by someone else", "deleted"},
      {"the deletion as the save enters the catalog", true, catalog_path(3), 2, "saved 5", "deleted"},
      {"the save as the deletion reads the definition", false, report_version_path(3, 12, 4), 1, "saved 5",
       "version conflict: report 12 version 5 was saved by someone else"},
      {"the save as the deletion marks the catalog", false, catalog_path(3), 1, "not found: report 12", "deleted"},
  };
  const auto definition = parse(R"({"reportName":"Q2"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(run(store.delete_prefix("u3")));
    report_at_version_4();
    std::string saved = "never ran";
    std::string deleted = "never ran";
    int reads = 0;
    racing->watched = c.watched;
    racing->races = c.at_read;
    racing->after_read = [&](store::ObjectStore&) {
      if (++reads != c.at_read) return;
      if (c.we_save) {
        deleted = race_outcome(run_on(rival_io, delete_report(rival, 3, 12, 9)));
      } else {
        saved = race_outcome(run_on(rival_io, save_report(rival, 3, 12, 4, 5, std::nullopt, definition)));
      }
    };
    if (c.we_save) {
      saved = race_outcome(run(save_report(*engine, 3, 12, 4, 5, std::nullopt, definition)));
    } else {
      deleted = race_outcome(run(delete_report(*engine, 3, 12, 9)));
    }
    EXPECT_EQ(reads, c.at_read);
    EXPECT_EQ(saved, c.saved);
    EXPECT_EQ(deleted, c.deleted);
    expect_race_settled(io, *engine, 12, 4, saved, deleted);
  }

  SCOPED_TRACE("both started together");
  racing->races = 0;
  ASSERT_TRUE(run(store.delete_prefix("u3")));
  report_at_version_4();
  std::string saved;
  std::string deleted;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    saved = race_outcome(co_await save_report(*engine, 3, 12, 4, 5, std::nullopt, definition));
  }, asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    deleted = race_outcome(co_await delete_report(*engine, 3, 12, 9));
  }, asio::detached);
  io.restart();
  io.run();
  expect_race_settled(io, *engine, 12, 4, saved, deleted);
}

// A save or a rename that loses the catalog to a later writer of the same report, which entered a
// later version or the deletion meanwhile, leaves that writer's entry as it stands.
TEST_F(ReportChangesTest, AChangeThatLosesTheCatalogToALaterWriterLeavesItsEntry) {
  Engine rival(test::folder_document_store(folder.path()).value(), CacheSettings{}, clock);
  asio::io_context rival_io;
  struct Case {
    const char* label;
    bool we_rename;     // else we save
    bool rival_saves;   // from the version we wrote; else it deletes the report
  };
  const Case cases[] = {
      {"a save, then a later save", false, true},
      {"a save, then a deletion", false, false},
      {"a rename, then a later save", true, true},
      {"a rename, then a deletion", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(run(store.delete_prefix("u3")));
    report_at_version_4();
    std::string rival_outcome = "never ran";
    racing->watched = catalog_path(3);
    racing->races = c.we_rename ? 1 : 2;  // a save reads the catalog once before it writes its version
    racing->after_read = [&](store::ObjectStore&) {
      if (racing->races > 0) return;
      rival_outcome = c.rival_saves
                          ? race_outcome(run_on(rival_io, save_report(rival, 3, 12, 5, 5, std::nullopt,
                                                                      parse(R"({"reportName":"Later"})"))))
                          : race_outcome(run_on(rival_io, delete_report(rival, 3, 12, 9)));
    };
    std::string ours;
    if (c.we_rename) {
      auto renamed = run(rename_report(*engine, 3, 12, "Renamed", 5));
      ours = renamed ? fmt::format("saved {}", renamed->version) : renamed.error().to_string();
    } else {
      ours = race_outcome(run(save_report(*engine, 3, 12, 4, 5, std::nullopt, parse(R"({"reportName":"Ours"})"))));
    }
    EXPECT_EQ(ours, "saved 5");
    EXPECT_EQ(rival_outcome, c.rival_saves ? "saved 6" : "deleted");
    const core::ReportSummary entry = catalog().reports.at(12);
    if (c.rival_saves) {
      EXPECT_FALSE(entry.deleted);
      EXPECT_EQ(entry.version, 6u);
      EXPECT_EQ(entry.name, "Later");
    } else {
      // The deletion marks the entry and leaves the rest as it found it: ours had not landed.
      EXPECT_TRUE(entry.deleted);
      EXPECT_EQ(entry.version, 4u);
      EXPECT_EQ(entry.name, "Q1");
    }
    // Our write was announced by its definition alone: the catalog kept the later writer's entry.
    EXPECT_EQ(notices(), (std::vector<core::EngineEvent>{core::events::DefinitionChanged{3, 12, 5, 5}}));
  }
}

// The same race between two processes, over many reports at once so that both orders come up:
// one process saves each report from version 1, the other deletes it.
int race_on_reports(const std::filesystem::path& root, bool saves, std::uint64_t reports, int out,
                    core::test::StartGate& gate) {
  ::alarm(120);  // never outlive a parent that went away
  auto engine = test::folder_engine(root);
  if (!engine) return 2;
  asio::io_context io;
  gate.wait_in_child();
  for (std::uint64_t report = 1; report <= reports; ++report) {
    const std::string outcome =
        saves ? race_outcome(run_on(io, save_report(*engine, 3, report, 1, 5, std::nullopt, parse(R"({"reportName":"S"})"))))
              : race_outcome(run_on(io, delete_report(*engine, 3, report, 9)));
    const std::string line = fmt::format("{} {}\n", report, outcome);
    if (::write(out, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
  }
  return 0;
}

int set_up_raced_reports(const std::filesystem::path& root, std::uint64_t reports) {
  ::alarm(60);
  auto engine = test::folder_engine(root);
  if (!engine) return 2;
  asio::io_context io;
  for (std::uint64_t report = 1; report <= reports; ++report) {
    auto saved = run_on(io, save_report(*engine, 3, 0, 0, 5, std::nullopt, parse(R"({"reportName":"R"})")));
    if (!saved || saved->manifest.report_id != report) return 3;
    auto locked = run_on(io, acquire_report_lock(*engine, 3, report, 5, "Ana", "c1", false));
    if (!locked || !std::holds_alternative<LockAttempt::Acquired>(locked->outcome)) return 4;
  }
  return 0;
}

TEST(ReportChangeProcesses, ASaveAndADeletionInTwoProcessesSettleEveryReport) {
  constexpr std::uint64_t kReports = 16;
  store::test::TempFolder folder;
  {
    // Set up in a child too: the test starts no thread of its own before the racers are forked.
    core::test::ChildProcess setup([&] { return set_up_raced_reports(folder.path(), kReports); });
    ASSERT_EQ(setup.wait(), 0);
  }
  const auto reports = core::test::run_reporting_children(2, [&](std::size_t which, int out, core::test::StartGate& gate) {
    return race_on_reports(folder.path(), which == 0, kReports, out, gate);
  });
  std::array<std::map<std::uint64_t, std::string>, 2> outcomes;  // the saves', the deletions'
  for (std::size_t which = 0; which < reports.size(); ++which) {
    EXPECT_EQ(reports[which].exit, 0) << which;
    std::istringstream lines(reports[which].output);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t space = line.find(' ');
      ASSERT_NE(space, std::string::npos) << line;
      outcomes[which][std::stoull(line.substr(0, space))] = line.substr(space + 1);
    }
  }
  ASSERT_EQ(outcomes[0].size(), kReports);
  ASSERT_EQ(outcomes[1].size(), kReports);

  auto engine = test::folder_engine(folder.path());
  ASSERT_TRUE(engine);
  asio::io_context io;
  for (std::uint64_t report = 1; report <= kReports; ++report) {
    SCOPED_TRACE(report);
    expect_race_settled(io, *engine, report, 1, outcomes[0][report], outcomes[1][report]);
  }
}

}  // namespace
}  // namespace tabrix::engine
