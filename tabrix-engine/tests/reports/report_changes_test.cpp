// Saving, deleting, renaming and moving reports: what each writes, what it announces, and the
// order in which its refusals come.
#include "tabrix-engine/reports/report_changes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <string>
#include <vector>

#include "catalog_fixture.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-engine/reports/edit_locks.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::engine {
namespace {

namespace json = core::json;
namespace asio = boost::asio;

json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

class ReportChangesTest : public ::testing::Test, protected test::CatalogFixture {
 protected:
  // Every notice since the last call.
  std::vector<core::EngineEvent> notices() {
    std::vector<core::EngineEvent> out;
    while (auto got = listener.try_recv()) out.push_back(got->value());
    return out;
  }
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
    asio::co_spawn(io, [&, i]() -> asio::awaitable<void> {
      results.push_back(co_await save_report(*engine, 3, 12, 4, 5, std::nullopt, parse(i == 0 ? R"({"a":1})" : R"({"b":1})")));
    }, asio::detached);
  io.restart();
  io.run();
  ASSERT_EQ(results.size(), 2u);
  ASSERT_NE(results[0].has_value(), results[1].has_value());
  const auto& lost = results[0] ? results[1] : results[0];
  EXPECT_EQ(lost.error().to_string(), "version conflict: report 12 version 5 was saved by someone else");
  auto current = run(load_current_report(store, 3, 12));
  ASSERT_TRUE(current);
  EXPECT_EQ(current->manifest.version, 5u);
  EXPECT_EQ(current->definition, (results[0] ? results[0] : results[1])->definition);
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

}  // namespace
}  // namespace tabrix::engine
