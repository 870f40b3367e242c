// GET and PUT "/v1/datasets/{id}/indexes" over real HTTP, read back from the stored schema and
// row-access document: the listing (which reports name an index, lost fields, pending sizes) and
// the settings' refusals, each leaving both documents as they were, the row-access columns' role
// gate and version check, and what a request keeps, adds and removes.
#include "routes/datasets/indexes.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "routes/datasets/index_world.hpp"
#include "access/caches.hpp"
#include "tabrix-engine/reports/report_changes.hpp"

namespace tabrix::api::dataset_indexes_test {
namespace {

using core::AccountRole;
using core::FilterSource;
using test::IndexWorld;
using test::RouteWorld;
using test::Seed;
using test::member_of;
using test::route_answers::shown;

// Sends the complete wanted index list of one dataset and compares the answer text with the stored
// schema and the stored row-access document. A test seeds filters and row-access columns through
// IndexWorld, calls put or get, and reads the result back with stored, schema or row_access. The
// functions below build the JSON lists that the limit cases send and the 400 text that the
// refusals expect. An index left out of a request loses its manual source, so requests within one
// test build on what earlier ones stored, while a new test starts from a new world.
std::string invalid(std::string_view message) {
  return fmt::format(R"(400 {{"error":"invalid","message":"invalid: {}"}})", message);
}

/// `count` single-column indexes on Sales's fields in order, the first `row_access` of them
/// row-access columns starting with no access.
std::string single_indexes(std::size_t count, std::size_t row_access = 0) {
  // Seven names, so count must not exceed 7. single_indexes(2, 1) gives
  // {"fields":["Region"],"rowAccess":"noAccess"},{"fields":["Amount"]}: index 0 is below
  // row_access and gets the extra member, index 1 does not. The enclosing array brackets are left
  // to the caller.
  static const char* kFields[] = {"Region", "Amount", "Day", "City", "Team", "Store", "Channel"};
  std::string out;
  for (std::size_t i = 0; i < count; ++i)
    out += fmt::format(R"({}{{"fields":["{}"]{}}})", i ? "," : "", kFields[i], i < row_access ? R"(,"rowAccess":"noAccess")" : "");
  return out;
}

/// `count` different indexes on Sales's first four fields: the singles, then ordered pairs, then
/// ordered triples.
std::string many_indexes(std::size_t count) {
  // Four names give 4 singles, 4 x 3 = 12 ordered pairs and 4 x 3 x 2 = 24 ordered triples, 40
  // lists together. A count above 40 makes lists.at throw instead of sending a short list. Region,
  // Amount and Amount, Region count as two lists, because the order of the columns is part of an
  // index.
  const std::vector<std::string> f = {"Region", "Amount", "Day", "City"};
  std::vector<std::string> lists;
  for (const auto& a : f) lists.push_back(fmt::format(R"("{}")", a));
  for (const auto& a : f)
    for (const auto& b : f)
      if (a != b) lists.push_back(fmt::format(R"("{}","{}")", a, b));
  // The limit cases reach into the triples: 24 indexes are 4 singles, 12 pairs and 8 triples, and
  // 25 take one triple more. No list has more than three columns, so the four-column limit cannot
  // be what refuses them.
  for (const auto& a : f)
    for (const auto& b : f)
      for (const auto& c : f)
        if (a != b && b != c && a != c) lists.push_back(fmt::format(R"("{}","{}","{}")", a, b, c));
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += fmt::format(R"({}{{"fields":[{}]}})", i ? "," : "", lists.at(i));
  return out;
}

// With no row access saved, the version is 0 and the switch is off; 0 is therefore also the
// version that a first save starts from.
TEST(DatasetIndexes, ADatasetWithoutIndexesListsNoneBesideItsRowAccessMembers) {
  IndexWorld w;
  EXPECT_EQ(shown(w.get()), R"(200 {"datasetId":1,"indexes":[],"rowAccessVersion":0,"rowAccessEnabled":false})");
}

// The order of the seeding decides the states: the three filters added before the rows are
// imported come out built with a size, while the two added afterwards stay pending with null
// bytes. Filter ids follow the order of adding, 0 to 4.
TEST(DatasetIndexes, OnlyOneFieldReportIndexesNameTheLiveReportsThatFilterOnTheDatasetsField) {
  IndexWorld w;
  w.add_filter({"Region"}, FilterSource::Report);
  w.add_filter({"Region", "City"}, FilterSource::Report);
  w.add_filter({"Amount"}, FilterSource::Key);
  w.import_sales_rows();
  w.add_filter({"Day"}, FilterSource::Manual);
  // A filter on field 17, which the schema no longer has; the listing shows it as "#17" instead of
  // failing or leaving the index out.
  w.add_lost_field_filter(17, FilterSource::Report);
  // Region twice (a visual's filter is a page filter here too), and Amount, which only a key index has.
  w.report("Board", {{1, "Sales"}}, {{"Sales", "Region"}, {"Sales", "Region"}, {"Sales", "Amount"}, {"Sales", "City"}});
  // Uses Sales but filters on the Region of Other, so a match on the field name alone would
  // wrongly list it.
  w.report("Elsewhere", {{1, "Sales"}, {2, "Other"}}, {{"Other", "Region"}});
  const std::uint64_t gone = w.report("Gone", {{1, "Sales"}}, {{"Sales", "Region"}});
  // Two reports share the name Ledger, and the listing names both. Board filters on Region twice
  // and is named once, so repeats are dropped by report and not by name.
  w.report("Ledger", {{2, "Other"}, {1, "Sales"}}, {{"Sales", "Region"}, {"Other", "Day"}});
  w.report("Ledger", {{1, "Sales"}}, {{"Sales", "Region"}});
  // Deleted after it was saved with a filter on Region, so its absence from index 0 shows that
  // deleted reports do not count.
  ASSERT_TRUE(w.world.run(engine::delete_report(*w.world.state.engine, IndexWorld::kWorkspace, gone, 1)));

  // The byte sizes are replaced by N before comparing, so the test fixes which indexes have a size
  // without depending on how large the built files are. City is filtered by Board too, but index 1
  // has two fields and so names no report.
  EXPECT_EQ(IndexWorld::sizes_hidden(shown(w.get())),
            R"(200 {"datasetId":1,"indexes":[)"
            R"({"indexId":0,"fields":["Region"],"sources":["report"],"rowAccess":null,"rowAccessEnabled":false,"state":"built","bytes":N,"reports":["Board","Ledger","Ledger"]},)"
            R"({"indexId":1,"fields":["Region","City"],"sources":["report"],"rowAccess":null,"rowAccessEnabled":false,"state":"built","bytes":N,"reports":[]},)"
            R"({"indexId":2,"fields":["Amount"],"sources":["key"],"rowAccess":null,"rowAccessEnabled":false,"state":"built","bytes":N,"reports":[]},)"
            R"({"indexId":3,"fields":["Day"],"sources":["manual"],"rowAccess":null,"rowAccessEnabled":false,"state":"pending","bytes":null,"reports":[]},)"
            R"({"indexId":4,"fields":["#17"],"sources":["report"],"rowAccess":null,"rowAccessEnabled":false,"state":"pending","bytes":null,"reports":[]}],)"
            R"("rowAccessVersion":0,"rowAccessEnabled":false})");
}

TEST(DatasetIndexes, EachFaultyRequestIsRefusedWithItsSentenceAndWritesNothing) {
  IndexWorld w;
  w.add_filter({"Region"}, FilterSource::Report);
  w.save_row_access({"Region"});
  // Taken after the seeding, so it covers both documents as they must still stand after each
  // refusal.
  const std::string stored = w.stored();
  // Repeats the row-access column already stored, so a case that starts with it differs from the
  // stored state just by its faulty part.
  const std::string region = R"({"fields":["Region"],"rowAccess":"noAccess"})";
  // The last cases also fix the order of the checks. 24 good indexes and one on "x" make 25, yet
  // the answer is the unknown column, so the columns of each index are checked before the total.
  // In the repeated list, City, Day between the two Day, City entries is accepted as a different
  // index.
  struct Case {
    const char* name;
    std::string indexes;
    std::string answer;
  } cases[] = {
      {"no column", region + R"(,{"fields":[]})", invalid("an index has 1 to 4 columns")},
      {"five columns", region + R"(,{"fields":["Region","Amount","Day","City","Team"]})",
       invalid("an index has 1 to 4 columns")},
      {"a column in other letter case", region + R"(,{"fields":["Day","region"]})", invalid("unknown column 'region'")},
      {"the first unknown column", R"({"fields":["Nope","Else"]})", invalid("unknown column 'Nope'")},
      {"a column twice", region + R"(,{"fields":["Day","City","Day"]})", invalid("an index names a column twice")},
      {"a list twice", region + R"(,{"fields":["Day","City"]},{"fields":["City","Day"]},{"fields":["Day","City"]})",
       invalid("the index on Day, City is listed twice")},
      {"row access on two columns", region + R"(,{"fields":["Day","City"],"rowAccess":"allValues"})",
       invalid("only a single-column index can be a row access column")},
      {"25 indexes", many_indexes(25), invalid("a dataset has at most 24 indexes added by hand")},
      {"a faulty index among too many", many_indexes(24) + R"(,{"fields":["x"]})", invalid("unknown column 'x'")},
      {"6 row-access columns", single_indexes(6, 6), invalid("a dataset has at most 5 row access columns")},
  };
  for (const Case& c : cases) {
    // Version 1 is the current one after the single save above, so no case can be refused for a
    // stale version instead of its own fault.
    EXPECT_EQ(shown(w.put(R"({"indexes":[)" + c.indexes + R"(],"rowAccessEditedFromVersion":1})")), c.answer) << c.name;
    // Checked inside the loop, so a case that writes is reported under its own name and later
    // cases do not start from a changed state unnoticed.
    EXPECT_EQ(w.stored(), stored) << c.name;
  }
}

// The three requests run on one world, each replacing the manual indexes of the one before: one
// index of four columns, then 24 indexes, then five row-access columns.
TEST(DatasetIndexes, TheLimitsThemselvesPass) {
  IndexWorld w;
  const core::test::HttpAnswer four = w.put(R"({"indexes":[{"fields":["Region","Amount","Day","City"]}]})");
  EXPECT_EQ(four.status, 200) << four.body;
  const core::test::HttpAnswer most = w.put(R"({"indexes":[)" + many_indexes(24) + "]}");
  EXPECT_EQ(most.status, 200) << most.body;
  // Exactly 24, so the four-column index of the first request has gone and does not count towards
  // the limit.
  EXPECT_EQ(w.schema().filters.size(), 24u);
  // No rowAccessEditedFromVersion is sent, which counts as version 0. That is current here because
  // no row access has been saved in this world yet.
  const core::test::HttpAnswer five = w.put(R"({"indexes":[)" + single_indexes(5, 5) + "]}");
  EXPECT_EQ(five.status, 200) << five.body;
  EXPECT_EQ(w.row_access().field_names, (std::vector<std::string>{"Region", "Amount", "Day", "City", "Team"}));
}

TEST(DatasetIndexes, RowAccessColumnsChangeOnlyForTheOwnerOrAnAdminFromTheCurrentVersion) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  IndexWorld w;
  // Three saves bring the version to 3 and end on Region, so the requests for City below are real
  // changes and 2 is a stale version.
  for (const char* column : {"Region", "City", "Region"})
    w.save_row_access({column});
  ASSERT_EQ(w.row_access().version, 3u);
  const std::string stored = w.stored();
  const test::Headers editor = w.world.person(22, {member_of(7, AccountRole::Editor)});
  const std::string to_city = R"({"indexes":[{"fields":["City"],"rowAccess":"noAccess"}],"rowAccessEditedFromVersion":3})";
  // The editor sends the current version, so the version check passes and the role alone refuses
  // the change.
  EXPECT_EQ(shown(w.put(to_city, editor)),
            R"(403 {"error":"forbidden","message":"only the owner or an admin changes row access columns"})");
  EXPECT_EQ(w.stored(), stored);
  const std::string stale = R"({"indexes":[{"fields":["City"],"rowAccess":"noAccess"}],"rowAccessEditedFromVersion":2})";
  EXPECT_EQ(shown(w.put(stale)),
            R"(409 {"error":"version","message":"version conflict: row access was saved from version 2, current is 3"})");
  EXPECT_EQ(shown(w.put(stale, editor)),
            R"(409 {"error":"version","message":"version conflict: row access was saved from version 2, current is 3"})")
      << "the request's own checks come before the role gate";
  EXPECT_EQ(w.stored(), stored);

  // The very body that the editor was refused with succeeds for an admin, and the saved document
  // records person 24 as its editor at version 3 + 1 = 4.
  const core::test::HttpAnswer admin = w.put(to_city, w.world.person(24, {member_of(7, AccountRole::Admin)}));
  EXPECT_EQ(admin.status, 200) << admin.body;
  const core::RowAccessDoc saved = w.row_access();
  EXPECT_EQ(saved.version, 4u);
  EXPECT_EQ(saved.field_names, std::vector<std::string>{"City"});
  EXPECT_EQ(saved.updated_by, 24u);
  EXPECT_NE(admin.body.find(R"("rowAccessVersion":4,"rowAccessEnabled":true})"), std::string::npos) << admin.body;
}

TEST(DatasetIndexes, TheStoredRowAccessColumnsInAnotherOrderAreNoChangeForAnyVersionOrEditor) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  IndexWorld w;
  // Only Region gets a stored starting access. City has none, so the reordered request has to
  // match both a stored value and a default.
  w.save_row_access({"Region", "City"}, {{"Region", core::StartingAccess::AllValues}});
  const std::string rules = w.world.file("u7/datasets/1/row-access.json").value_or("");
  const test::Headers editor = w.world.person(22, {member_of(7, AccountRole::Editor)});
  // City has no starting access stored, which is "noAccess".
  const core::test::HttpAnswer reordered = w.put(
      R"({"indexes":[{"fields":["City"],"rowAccess":"noAccess"},{"fields":["Region"],"rowAccess":"allValues"}],"rowAccessEditedFromVersion":99})",
      editor);
  // Version 99 is not current and the caller is just an editor, yet the request passes: when the
  // columns and their starting access match what is stored, neither check applies.
  EXPECT_EQ(reordered.status, 200) << reordered.body;
  // Compares the file's text, so a rewrite with a raised version or a new column order would show.
  EXPECT_EQ(w.world.file("u7/datasets/1/row-access.json").value_or(""), rules);
  // Another starting access is a change.
  EXPECT_EQ(shown(w.put(R"({"indexes":[{"fields":["City"],"rowAccess":"allValues"},{"fields":["Region"],"rowAccess":"allValues"}]})",
                        editor)),
            R"(409 {"error":"version","message":"version conflict: row access was saved from version 0, current is 1"})");
}

// Region starts as filter 0 from a report and Amount as filter 1 added by hand. The first request
// adds the manual source to filter 0, removes filter 1, and gives Day, City the id 2, so a freed
// id is not used again.
TEST(DatasetIndexes, ManualJoinsAnotherSourcesFilterKeepingItsIdAndLeavesItWithoutRemovingTheFilter) {
  IndexWorld w;
  w.add_filter({"Region"}, FilterSource::Report);
  w.add_filter({"Amount"}, FilterSource::Manual);
  const core::test::HttpAnswer added = w.put(R"({"indexes":[{"fields":["Region"]},{"fields":["Day","City"]}]})");
  EXPECT_EQ(added.status, 200) << added.body;
  EXPECT_EQ(shown(added),
            R"(200 {"datasetId":1,"indexes":[)"
            R"({"indexId":0,"fields":["Region"],"sources":["report","manual"],"rowAccess":null,"rowAccessEnabled":false,"state":"pending","bytes":null,"reports":[]},)"
            R"({"indexId":2,"fields":["Day","City"],"sources":["manual"],"rowAccess":null,"rowAccessEnabled":false,"state":"pending","bytes":null,"reports":[]}],)"
            R"("rowAccessVersion":0,"rowAccessEnabled":false})")
      << "Amount's manual-only filter is gone";
  // An empty list takes the manual source from both remaining filters. Region survives through its
  // report source, while Day, City has no source left and is removed.
  const core::test::HttpAnswer none = w.put(R"({"indexes":[]})");
  EXPECT_EQ(shown(none),
            R"(200 {"datasetId":1,"indexes":[)"
            R"({"indexId":0,"fields":["Region"],"sources":["report"],"rowAccess":null,"rowAccessEnabled":false,"state":"pending","bytes":null,"reports":[]}],)"
            R"("rowAccessVersion":0,"rowAccessEnabled":false})");
  const core::DatasetSchema schema = w.schema();
  ASSERT_EQ(schema.filters.size(), 1u);
  EXPECT_EQ(schema.filters.front().sources, std::vector{FilterSource::Report});
  // Stays at 3 although one filter is left, which keeps the next new index from taking the id of a
  // removed one.
  EXPECT_EQ(schema.next_filter_id, 3u);
}

TEST(DatasetIndexes, AnUnchangedRequestWritesNothingAndStillAnswersTheListing) {
  IndexWorld w;
  w.add_filter({"Region"}, FilterSource::Report);
  w.save_row_access({"Region"});
  const std::string request = R"({"indexes":[{"fields":["Region"],"rowAccess":"noAccess"},{"fields":["Day","City"]}]})";
  // This first request does write, as it adds Day, City. Its row-access column equals the stored
  // one, so it needs no version although version 1 is stored.
  ASSERT_EQ(w.put(request).status, 200);
  const std::string before = w.stored();
  const std::string listing = shown(w.get());
  // With no writes left in the budget, a write attempted by the repeated request would fail, so
  // the matching answer shows that none was needed. A comparison of the stored text alone would
  // miss a rewrite with equal content.
  w.world.faults->set_write_budget(0);
  EXPECT_EQ(shown(w.put(request)), listing);
  w.world.faults->set_write_budget(std::nullopt);
  EXPECT_EQ(w.stored(), before);
}

TEST(DatasetIndexes, AChangeOfTheRowAccessColumnsDropsTheCachedRulesOfTheDataset) {
  IndexWorld w;
  w.save_row_access({"Region"});
  // This first read fills the cache. Without it the later read would go to the store anyway and
  // prove nothing about the drop.
  auto cached = w.world.run(w.world.state.access->row_access(IndexWorld::kWorkspace, w.sales));
  // Two checks in one: the read succeeded, and it found a document.
  ASSERT_TRUE(cached && *cached);
  ASSERT_EQ((*cached)->field_names, std::vector<std::string>{"Region"});
  const core::test::HttpAnswer changed =
      w.put(R"({"indexes":[{"fields":["City"],"rowAccess":"noAccess"}],"rowAccessEditedFromVersion":1})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  // No clock moves: only the drop makes the next read see the new columns.
  auto after = w.world.run(w.world.state.access->row_access(IndexWorld::kWorkspace, w.sales));
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->field_names, std::vector<std::string>{"City"});
  EXPECT_EQ((*after)->version, 2u);
}

TEST(DatasetIndexes, ADatasetTheWorkspaceLacksIsNotFound) {
  IndexWorld w;
  EXPECT_EQ(shown(w.get(RouteWorld::launch_key(), 9)), R"(404 {"error":"notFound","message":"not found: dataset 9"})");
  // The empty list is a valid request, so the missing dataset is the reason for the refusal.
  EXPECT_EQ(shown(w.put(R"({"indexes":[]})", RouteWorld::launch_key(), 9)),
            R"(404 {"error":"notFound","message":"not found: dataset 9"})");
}

}  // namespace
}  // namespace tabrix::api::dataset_indexes_test
