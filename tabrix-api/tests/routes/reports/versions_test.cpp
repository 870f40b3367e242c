// GET "/v1/reports/{id}/versions", GET ".../versions/{version}" and POST ".../restore" over real
// HTTP, read back from the stored versions: 250 versions listed 250 down to 51, a report of one
// version, any stored version read whole (a deleted one too) and the others refused by number, a
// definition gone missing answered as damage, and a restore of 3 on 7 answering 8 under the
// caller's edit lock while leaving 1 to 7 as they were, refused without it or under another's, and
// refused for a deleted report that still lists and reads.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "routes/reports/change_world.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::api::report_versions_test {
namespace {

using namespace std::chrono_literals;
using test::report_changes::ChangeWorld;
using test::report_changes::kWorkspace;
using test::route_answers::shown;

/// The test's own versions of "Board": version n names "Board v{n}" and notes n.
std::string versions_definition(std::uint64_t n, std::uint64_t dataset) {
  // Doubled braces are literal braces to fmt, so n = 3 on dataset 1 gives {"reportName":"Board
  // v3","datasets":[{"datasetId":1}],"note":3}. Name and note both carry n, so no two versions
  // have the same definition and a restored one can be told from its neighbours.
  return fmt::format(R"({{"reportName":"Board v{}","datasets":[{{"datasetId":{}}}],"note":{}}})", n, dataset, n);
}

// GoogleTest builds a new fixture for each test, so the versions, locks and clock of one test
// never reach the next.
class ReportVersions : public ::testing::Test {
 protected:
  /// Saves versions through the engine as user 1 under their lock, until `board` is at `last`;
  /// the time moves a second before each.
  void save_up_to(std::uint64_t last) {
    // Taken once for the whole loop and not released here: the tests that restore right after this
    // helper rely on user 1 still holding it.
    w.lock(w.board);
    // Starts after the version the board already has, so a board at or past `last` gets no save.
    // Each save names n - 1 as the version it was edited from; to reach 3 from 2 it passes 2 and
    // must come back as 3.
    for (std::uint64_t n = w.current_version(w.board) + 1; n <= last; ++n) {
      w.world.engine_clock->advance(1s);
      auto definition = core::json::parse_value(versions_definition(n, w.sales));
      // An ASSERT in a helper returns from the helper alone; the calling test goes on with fewer
      // versions than it asked for, and its own checks then fail too.
      ASSERT_TRUE(definition);
      auto saved = w.world.run(engine::save_report(*w.world.state.engine, kWorkspace, w.board, n - 1, 1, std::nullopt,
                                                  std::move(*definition)));
      ASSERT_TRUE(saved) << saved.error().to_string();
      ASSERT_EQ(saved->manifest.version, n);
    }
  }
  /// The versions a list answer names, in its order.
  static std::vector<std::uint64_t> listed(const core::test::HttpAnswer& answer) {
    // An answer that is no JSON array records a failure and gives an empty list. `entries` points
    // into `parsed`, which therefore has to live until the loop is done.
    std::vector<std::uint64_t> out;
    auto parsed = core::json::parse_value(answer.body);
    const core::json::Array* entries = parsed ? parsed->if_array() : nullptr;
    EXPECT_NE(entries, nullptr) << answer.body;
    if (entries == nullptr) return out;
    for (const core::json::Value& entry : *entries) {
      const core::json::Value* version = entry.if_object() ? entry.if_object()->find("version") : nullptr;
      // An entry without an unsigned "version" becomes 0 instead of being skipped. No expected
      // list holds a 0, so a malformed entry fails the comparison at its own place.
      out.push_back(version && version->if_unsigned() ? *version->if_unsigned() : 0);
    }
    return out;
  }
  // The clock moves only when a test advances it, so calling this right after a save gives exactly
  // that save's "savedAt".
  std::string now_text() {
    std::string out;
    core::write_rfc3339(out, engine::utc_now(*w.world.state.engine));
    return out;
  }
  /// The definition of version `n` of `board` as stored, which a save completes with the report's
  /// id and each dataset's reference.
  std::string stored_definition(std::uint64_t n) {
    // A file that is not there reads as "none", which is not JSON and so cannot pass for a stored
    // definition.
    return w.world.file(engine::report_version_path(kWorkspace, w.board, n)).value_or("none");
  }
  /// Every stored manifest and definition of `board`, by path.
  std::vector<std::string> stored_versions(std::uint64_t last) {
    std::vector<std::string> out;
    // Two strings a version, manifest first: version 3 is at indexes 4 and 5. A missing file still
    // takes its place as "none", so a file that vanishes between two snapshots shows as a
    // difference.
    for (std::uint64_t n = 1; n <= last; ++n) {
      out.push_back(w.world.file(engine::report_manifest_path(kWorkspace, w.board, n)).value_or("none"));
      out.push_back(w.world.file(engine::report_version_path(kWorkspace, w.board, n)).value_or("none"));
    }
    return out;
  }

  ChangeWorld w;
};

TEST_F(ReportVersions, TwoHundredFiftyVersionsListTwoHundredFromTheNewestAndOneVersionListsOne) {
  save_up_to(250);
  const core::test::HttpAnswer answer = w.send("GET", w.board, "/versions");
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::vector<std::uint64_t> expected;
  // From 250 down to 51 is 200 entries. The lower bound of 51 also keeps the unsigned counter far
  // from wrapping below zero.
  for (std::uint64_t n = 250; n >= 51; --n) expected.push_back(n);
  EXPECT_EQ(listed(answer), expected);

  const std::uint64_t solo = test::Seed(w.world).report("Solo");
  // Read before anything advances the clock again, so it equals the time the seeded report was
  // saved at.
  const std::string saved_at = now_text();
  EXPECT_EQ(shown(w.send("GET", solo, "/versions")),
            fmt::format(R"(200 [{{"version":1,"reportId":{},"name":"Solo","datasetIds":[],"savedBy":1,)"
                        R"("savedAt":"{}","deleted":false}}])",
                        solo, saved_at))
      << "the manifest alone, no references when there are none";
}

TEST_F(ReportVersions, AnyStoredVersionReadsWholeAndOtherNumbersAreNotFound) {
  save_up_to(2);
  const std::string saved_at = now_text();
  const std::string b = std::to_string(w.board);
  // The expected definition is spliced in from the stored file, not from versions_definition,
  // because the save added the report's id and the dataset references to what was sent.
  EXPECT_EQ(shown(w.send("GET", w.board, "/versions/2")),
            fmt::format(R"(200 {{"reportId":{},"version":2,"name":"Board v2","datasetIds":[{}],"savedBy":1,)"
                        R"("savedAt":"{}","deleted":false,"definition":{}}})",
                        w.board, w.sales, saved_at, stored_definition(2)));
  // The board is at 2, so 0 and 3 are the nearest numbers on either side of the stored ones. A
  // read names report and version in its message, while the list and the restore of an unknown
  // report name the report alone.
  const struct {
    const char* what;
    std::uint64_t report;
    std::string rest;
    std::string answer;
  } cases[] = {
      {"version 0", w.board, "/versions/0", R"(404 {"error":"notFound","message":"not found: report )" + b + R"( version 0"})"},
      {"a version above the current", w.board, "/versions/3",
       R"(404 {"error":"notFound","message":"not found: report )" + b + R"( version 3"})"},
      {"a report never saved", 99, "/versions/1", R"(404 {"error":"notFound","message":"not found: report 99 version 1"})"},
      {"the list of a report never saved", 99, "/versions", R"(404 {"error":"notFound","message":"not found: report 99"})"},
      {"the restore of a report never saved", 99, "/versions/1/restore",
       R"(404 {"error":"notFound","message":"not found: report 99"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(w.send(c.rest.ends_with("restore") ? "POST" : "GET", c.report, c.rest)), c.answer) << c.what;
}

TEST_F(ReportVersions, AVersionWhoseDefinitionIsMissingIsDamageAndAMissingManifestEndsTheList) {
  save_up_to(3);
  // Only the definition goes; manifest 2 stays and still names it. That is what makes the answer a
  // 500 for damage and not the 404 of a version that never was.
  std::filesystem::remove(w.world.folder.path() / engine::report_version_path(kWorkspace, w.board, 2));
  const std::string b = std::to_string(w.board);
  EXPECT_EQ(shown(w.send("GET", w.board, "/versions/2")),
            R"(500 {"error":"internal","message":"corrupt: report )" + b + " manifest 2 names a missing definition\"}");
  // With the lock surely held by the caller, a refusal over the lock cannot hide the damage answer
  // expected from the restore.
  w.lock(w.board);
  EXPECT_EQ(shown(w.send("POST", w.board, "/versions/2/restore")),
            R"(500 {"error":"internal","message":"corrupt: report )" + b + " manifest 2 names a missing definition\"}");
  EXPECT_EQ(w.current_version(w.board), 3U) << "nothing saved";
  EXPECT_EQ(listed(w.send("GET", w.board, "/versions")), (std::vector<std::uint64_t>{3, 2, 1}))
      << "the list reads manifests only";

  // Manifests 3 and 2 are still readable, yet the whole list is refused, and the message names the
  // version that could not be found.
  std::filesystem::remove(w.world.folder.path() / engine::report_manifest_path(kWorkspace, w.board, 1));
  EXPECT_EQ(shown(w.send("GET", w.board, "/versions")),
            R"(404 {"error":"notFound","message":"not found: report )" + b + R"( version 1"})")
      << "no partial list";
}

TEST_F(ReportVersions, RestoringThreeOnSevenAnswersEightUnderTheLockAndLeavesTheOthersAsTheyWere) {
  save_up_to(7);
  // Taken before the restore, so that the comparison afterwards covers all 14 stored files of
  // versions 1 to 7 byte for byte.
  const std::vector<std::string> before = stored_versions(7);
  // Moves past version 7's time, so the "savedAt" of the answer can only be that of the restore,
  // not one copied from an older version.
  w.world.engine_clock->advance(1s);
  const std::string restored_at = now_text();
  EXPECT_EQ(shown(w.send("POST", w.board, "/versions/3/restore")),
            fmt::format(R"(200 {{"reportId":{},"version":8,"name":"Board v3","datasetIds":[{}],"savedBy":1,)"
                        R"("savedAt":"{}","deleted":false,"definition":{}}})",
                        w.board, w.sales, restored_at, stored_definition(3)));
  EXPECT_EQ(stored_versions(7), before);
  // Version 3 was already completed with its id and references when first saved, so saving it
  // again must add nothing and the bytes match.
  EXPECT_EQ(w.world.file(engine::report_version_path(kWorkspace, w.board, 8)),
            w.world.file(engine::report_version_path(kWorkspace, w.board, 3)))
      << "the definition saved again as it was";
  const std::vector<std::uint64_t> listed_after = listed(w.send("GET", w.board, "/versions"));
  // Has to be an ASSERT: front() on an empty vector is undefined behaviour.
  ASSERT_FALSE(listed_after.empty());
  EXPECT_EQ(listed_after.front(), 8U);
  EXPECT_EQ(listed_after.size(), 8U);
  EXPECT_EQ(w.catalog().reports.at(w.board).name, "Board v3") << "the catalog follows the save";

  // Restoring the version that is already current is no empty operation: 8 restored on 8 is saved
  // once more, as 9.
  EXPECT_EQ(w.send("POST", w.board, "/versions/8/restore").status, 200) << "the current version restores too";
  EXPECT_EQ(w.current_version(w.board), 9U);
  EXPECT_EQ(w.world.file(engine::report_version_path(kWorkspace, w.board, 9)),
            w.world.file(engine::report_version_path(kWorkspace, w.board, 8)));
}

TEST_F(ReportVersions, ARestoreWithoutTheCallersLockIsRefusedAndSavesNothing) {
  save_up_to(3);
  auto released = w.world.run(engine::release_report_lock(*w.world.state.engine, kWorkspace, w.board, 1, std::nullopt));
  // The first half checks that the call succeeded, the second that it reports a lock released. If
  // user 1 still held it, the restore below would go through.
  ASSERT_TRUE(released && *released);
  EXPECT_EQ(shown(w.send("POST", w.board, "/versions/1/restore")),
            R"(409 {"error":"lock","message":"lock: take the edit lock before saving"})");
  // User 5 now holds the lock while the request still comes from user 1. The name given here is
  // the one the refusal quotes.
  w.lock(w.board, 5, "Ann");
  EXPECT_EQ(shown(w.send("POST", w.board, "/versions/1/restore")),
            R"(409 {"error":"lock","message":"lock: Ann is editing this report"})");
  EXPECT_EQ(w.current_version(w.board), 3U);
  EXPECT_EQ(listed(w.send("GET", w.board, "/versions")), (std::vector<std::uint64_t>{3, 2, 1}));
}

TEST_F(ReportVersions, ADeletedReportListsAndReadsButDoesNotRestore) {
  save_up_to(2);
  // Deleting is itself a save: on a board at 2 it writes version 3, which keeps the name and
  // datasets of version 2 and is marked deleted.
  auto deleted = w.world.run(engine::delete_report(*w.world.state.engine, kWorkspace, w.board, 1));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  const std::string deleted_at = now_text();
  const core::test::HttpAnswer list = w.send("GET", w.board, "/versions");
  EXPECT_EQ(listed(list), (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_NE(list.body.find(R"("version":3,"reportId":)" + std::to_string(w.board) + R"(,"name":"Board v2","datasetIds":[)" +
                           std::to_string(w.sales) + R"(],"savedBy":1,"savedAt":")" + deleted_at + R"(","deleted":true})"),
            std::string::npos)
      << list.body;
  const core::test::HttpAnswer read = w.send("GET", w.board, "/versions/3");
  EXPECT_EQ(read.status, 200);
  EXPECT_NE(read.body.find(R"("deleted":true,"definition":)"), std::string::npos) << read.body;
  EXPECT_EQ(shown(w.send("POST", w.board, "/versions/2/restore")),
            R"(404 {"error":"notFound","message":"not found: report )" + std::to_string(w.board) + "\"}");
  // A deleted report has no current version, which this helper gives as 0 even though three
  // versions are stored.
  EXPECT_EQ(w.current_version(w.board), 0U) << "still deleted";
}

// What saves that never became current leave behind: a killed save's definition alone at 3, and a
// losing save's definition and manifest at 5, past the pointer. Neither is a version: the saves
// after them step over those numbers, and the list, the read and the restore never show them.
TEST_F(ReportVersions, NumbersThatNeverBecameCurrentAreNeitherListedNorRead) {
  save_up_to(2);
  const std::string b = std::to_string(w.board);
  // Writes straight into the store's folder, past the engine, so neither the current version nor
  // the catalog learns of the file.
  const auto leave = [&](const std::string& path, const std::string& bytes) {
    std::ofstream(w.world.folder.path() / path, std::ios::binary) << bytes;
  };
  // The number in the definition is only from + 1, not the version the save ends up with:
  // save_from(2) sends "Board v3" but is stored as 4, because 3 is taken by the leftover file.
  const auto save_from = [&](std::uint64_t from) {
    return w.send("PUT", w.board, "",
                  fmt::format(R"({{"definition":{},"editedFromVersion":{}}})", versions_definition(from + 1, w.sales), from));
  };
  leave(engine::report_version_path(kWorkspace, w.board, 3), R"({"reportName":"Killed"})");
  ASSERT_EQ(save_from(2).status, 200);
  ASSERT_EQ(w.current_version(w.board), 4U);
  leave(engine::report_version_path(kWorkspace, w.board, 5), R"({"reportName":"Lost"})");
  leave(engine::report_manifest_path(kWorkspace, w.board, 5),
        R"({"version":5,"reportId":)" + b + R"(,"name":"Lost","datasetIds":[],"savedBy":1,"savedAt":")" + now_text() +
            R"(","deleted":false})");
  const std::string not_five = R"(404 {"error":"notFound","message":"not found: report )" + b + R"( version 5"})";
  // Asked while the current version is 4, so 5 lies above it. The table below asks again once 6 is
  // current and 5 lies beneath, where comparing with the current version alone would let it
  // through.
  EXPECT_EQ(shown(w.send("GET", w.board, "/versions/5")), not_five) << "a loser's version above the current";
  ASSERT_EQ(save_from(4).status, 200);
  ASSERT_EQ(w.current_version(w.board), 6U);

  EXPECT_EQ(listed(w.send("GET", w.board, "/versions")), (std::vector<std::uint64_t>{6, 4, 2, 1}));
  const struct {
    const char* rest;
    std::string answer;
  } refused[] = {
      {"/versions/3", R"(404 {"error":"notFound","message":"not found: report )" + b + R"( version 3"})"},
      {"/versions/5", not_five},
      {"/versions/3/restore", R"(404 {"error":"notFound","message":"not found: report )" + b + R"( version 3"})"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(shown(w.send(std::string_view(c.rest).ends_with("restore") ? "POST" : "GET", w.board, c.rest)), c.answer)
        << c.rest;
  // A real version between two skipped numbers still reads, so the gaps hide nothing but
  // themselves.
  EXPECT_EQ(w.send("GET", w.board, "/versions/4").status, 200);
  EXPECT_EQ(w.current_version(w.board), 6U) << "nothing restored";
}

// A save whose version became current but whose catalog entry lost every race answers 409; asked
// again it completes that version rather than refuse it as stale. Another definition from the same
// version, or the same one once the catalog tells of the version, is stale as before.
TEST_F(ReportVersions, ASaveAnsweredACatalogConflictSucceedsWhenAskedAgain) {
  save_up_to(2);
  // "editedFromVersion" stays 2 for every n, so the requests below differ in their definition
  // alone.
  const auto body = [&](std::uint64_t n) {
    return fmt::format(R"({{"definition":{},"editedFromVersion":2}})", versions_definition(n, w.sales));
  };
  const std::string stale = R"(409 {"error":"version","message":"version conflict: saved from version 2, current is 3"})";
  w.world.engine_clock->advance(1s);
  // Kept from before the first attempt: the retry comes a second later and must still answer with
  // this time, which shows that it completes the stored version and does not write a new one.
  const std::string saved_at = now_text();
  // The count is far more than the save tries, so it gives up on the catalog after version 3 has
  // become current. What is left of it is cleared before the next request.
  w.world.lose_races("u7/catalog.json", 1000);
  EXPECT_EQ(shown(w.send("PUT", w.board, "", body(3))),
            R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})");
  w.world.racing->races = 0;
  // The state the retry depends on: version 3 is current in the store while the catalog still says
  // 2.
  EXPECT_EQ(w.catalog().reports.at(w.board).version, 2U);
  w.world.engine_clock->advance(1s);
  EXPECT_EQ(shown(w.send("PUT", w.board, "", body(9))), stale) << "another definition";

  EXPECT_EQ(shown(w.send("PUT", w.board, "", body(3))),
            fmt::format(R"(200 {{"reportId":{},"version":3,"name":"Board v3","datasetIds":[{}],"savedBy":1,)"
                        R"("savedAt":"{}","deleted":false,"definition":{}}})",
                        w.board, w.sales, saved_at, stored_definition(3)));
  // The retry brought the catalog up to 3, and the list after it shows no version 4. From here the
  // same request counts as an ordinary stale save.
  EXPECT_EQ(w.catalog().reports.at(w.board).version, 3U);
  EXPECT_EQ(listed(w.send("GET", w.board, "/versions")), (std::vector<std::uint64_t>{3, 2, 1}));
  EXPECT_EQ(shown(w.send("PUT", w.board, "", body(3))), stale) << "the catalog tells of version 3";
}

}  // namespace
}  // namespace tabrix::api::report_versions_test
