// Support copies of a report into a workspace kept for a ticket: the row limit judged before the
// target is touched, the rows a restricted person may see and no others, which targets may be
// claimed, and the connections, summary calculations and report rewritten onto the copies' ids.
#include "tabrix-engine/datasets/support_copy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "datasets/copy_fixture.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-core/storage/record_filter.hpp"
#include "tabrix-core/workspace/catalog_entries.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-testing/catalog_fixtures.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine {
namespace support_copy_test {
namespace {

using core::FilterSource;

// Seeds a source and a target workspace, runs make_support_copy to its end and reads back what the
// target then stores. The class supplies a request with valid defaults, source datasets and a
// second, row by row way to work out which rows a filter lets through; the tests bend one part of
// that setup and compare. Refusals are checked by their error and by what they leave behind in the
// target. Copies are numbered from 1 in the order requested, so sources 5 and 6 become 1 and 2,
// and a further copy for the same ticket goes on with 3 and 4.
constexpr std::uint64_t kSource = 3;
constexpr std::uint64_t kTarget = 4;
constexpr std::uint64_t kTicket = 900;
constexpr std::uint64_t kReport = 12;
constexpr std::uint64_t kUser = 21;

// Protected inheritance keeps the fixture's helpers usable in the test bodies, because TEST_F
// derives a class from this one for each test.
class SupportCopyTest : public ::testing::Test, protected test::CopyFixture {
 protected:
  // Gives every listed dataset the same row filter, all rows unless told otherwise; tests then
  // replace single entries. The row limit keeps its default, and the empty definition holds no
  // report name, so report_name is there to fall back on.
  SupportCopyRequest request(std::vector<std::uint64_t> datasets, const core::RowFilter& access = core::AllRows{}) {
    SupportCopyRequest r;
    r.report_name = "Quarter";
    r.definition = core::json::Value(core::json::Object{});
    r.source_report_id = kReport;
    r.dataset_ids = datasets;
    r.source_tenant = kSource;
    r.target_tenant = kTarget;
    r.ticket_id = kTicket;
    for (std::uint64_t d : datasets) r.dataset_access.insert_or_assign(d, access);
    r.acting_user = kUser;
    return r;
  }
  // Takes the request by value, so a test can keep its own, change it and copy again.
  std::expected<SupportCopyOutcome, EngineError> copy(SupportCopyRequest r) {
    return run(make_support_copy(engine, std::move(r)));
  }
  // Source datasets `id` with `rows` rows, in folder "Finance".
  void source_dataset(std::uint64_t id, std::size_t rows) {
    put_dataset(kSource, test::copy_sales_schema(id), "Finance");
    import_rows(kSource, id, test::copy_sales_rows(rows, id));
  }
  // The prefix spells out the number of kTarget, so the two have to change together.
  std::vector<std::string> target_objects() {
    const std::vector<store::ObjectEntry> listed = run(store.list_objects(std::string("u4"))).value();
    std::vector<std::string> out;
    for (const auto& e : listed) out.push_back(e.path);
    return out;
  }
  // The oracle: every live row of the source's current version tested one by one as a reader's
  // rows are, the wildcard entries of row access meaning every value.
  std::vector<std::string> oracle_rows(std::uint64_t dataset, const core::RowFilter& filter) {
    const auto schema = ttl_schema(kSource, dataset);
    const core::RowFilter open = without_all_values_entries(filter);
    // The rendered rows are paired with the queried records by position alone, so both reads have
    // to give the same rows in the same order.
    std::vector<std::string> all = rows_of(kSource, dataset);
    std::vector<std::string> out;
    std::uint64_t cursor = 0;
    std::size_t at = 0;
    for (;;) {
      auto page = run(query_dataset(engine, ReadScope{}, std::nullopt, kSource, dataset, cursor, 5000, std::nullopt))
                      .value();
      for (const core::Record& r : page.rows) {
        // NoRows is asked of the filter as given and settles the matter before any matching, so
        // the result is then empty whatever the rows hold.
        if (!std::holds_alternative<core::NoRows>(filter) && core::filter_matches(open, schema->fields, r))
          out.push_back(all[at]);
        // Moves on for rejected rows too, since `all` holds every row. It also runs on across
        // pages: after a full first page of 5000, the next record belongs to all[5000].
        ++at;
      }
      if (!page.next_cursor) return out;
      cursor = *page.next_cursor;
    }
  }
};

TEST_F(SupportCopyTest, TheOwnWorkspaceIsRefusedBeforeAnythingIsRead) {
  // Dataset 5 is never created here, so a copy that read the source first would meet the missing
  // dataset instead of giving this error.
  SupportCopyRequest own = request({5});
  own.target_tenant = kSource;
  auto refused = copy(own);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid: a support copy cannot be made in its own workspace");
}

// 10 visible rows copy under a limit of 10; with one more the copy is refused before the target's
// catalog is written at all.
TEST_F(SupportCopyTest, TheRowLimitIsJudgedBeforeTheTargetIsTouched) {
  // Six rows here and five in dataset 6 make 11 in total, one past the limit; hiding region X
  // later leaves 6 + 4 = 10.
  source_dataset(5, 6);
  put_dataset(kSource, test::copy_sales_schema(6));
  std::vector<test::Object> regions;
  for (const char* region : {"A", "B", "C", "D", "X"}) regions.push_back({{"Region", test::Value(region)}});
  import_rows(kSource, 6, regions);
  // A saved query alone does not make the workspace count as in use, as the later copy into it
  // succeeds. It gives the target a catalog whose time and bytes can be compared around the
  // refusal.
  core::Catalog target;
  target.saved_queries.insert_or_assign(1, core::SavedQuerySummary{});
  ASSERT_TRUE(run(store::put_json(store, catalog_path(kTarget), target)));
  // A lambda that returns a value cannot use the ASSERT macros, so a missing catalog is recorded
  // as a failure and an empty entry is returned.
  const auto listed = [&] {
    const std::vector<store::ObjectEntry> all = run(store.list_objects(std::string("u4"))).value();
    for (const auto& entry : all)
      if (entry.path == catalog_path(kTarget)) return entry;
    ADD_FAILURE() << "no catalog";
    return store::ObjectEntry{};
  };
  // The modification time can reveal a rewrite with identical content, which comparing the bytes
  // would miss.
  const auto before = listed();
  const auto stored = bytes(catalog_path(kTarget));

  SupportCopyRequest eleven = request({5, 6});
  eleven.row_limit = 10;
  // Names all five regions, so every row is visible but has to be counted through value rules
  // rather than taken as unrestricted.
  eleven.dataset_access[6] = core::ValueRules{{{{"Region", {"A", "B", "C", "D", "X"}}}}};
  auto refused = copy(eleven);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineError::Kind::TooLarge);
  EXPECT_EQ(refused.error().text,
            "the report's datasets hold more than 10 rows you can see, the most a support copy takes; attach a "
            "sample file to the ticket instead");
  EXPECT_EQ(listed().last_modified, before.last_modified);
  EXPECT_EQ(bytes(catalog_path(kTarget)), stored);
  // The catalog is still the target's sole object, so no dataset or report object was left behind
  // by the refusal.
  EXPECT_EQ(target_objects(), std::vector<std::string>{catalog_path(kTarget)});

  // Differs from the refused request in the filter of dataset 6 alone. It shows that the limit is
  // inclusive and that the refusal did not spoil the target for a later copy.
  SupportCopyRequest ten = eleven;
  const core::RowFilter hides_x = core::ValueRules{{{{"Region", {"A", "B", "C", "D"}}}}};
  ten.dataset_access[6] = hides_x;
  auto made = copy(ten);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(made->datasets, 2u);
  EXPECT_EQ(made->rows, 10u);
  const core::Catalog after = catalog_of(kTarget);
  ASSERT_EQ(after.datasets.size(), 2u);
  EXPECT_EQ(rows_of(kTarget, 1), rows_of(kSource, 5));
  EXPECT_EQ(rows_of(kTarget, 2), oracle_rows(6, hides_x));
  EXPECT_EQ(rows_of(kTarget, 2).size(), 4u);
}

// A count the rows outgrow (here a manifest that counts too few) is caught while copying: the
// dataset that passes the limit is left listed without rows, the one before it stays complete.
TEST_F(SupportCopyTest, RowsPastTheLimitWhileCopyingEndTheCopy) {
  // The manifest will claim 3 rows for dataset 6, so the count made beforehand is 4 + 3 = 7 and
  // passes the limit of 10. The rows really there are 4 + 8 = 12, and the limit is crossed inside
  // the second dataset.
  source_dataset(5, 4);
  source_dataset(6, 8);
  // The pins name the current version, which is needed to overwrite that version's manifest in
  // place.
  const core::Pins pins = run(load_dataset_pins(*engine, kSource, 6)).value();
  core::DatasetManifest low = run(current_manifest(*engine, kSource, 6, std::nullopt)).value();
  low.record_count = 3;
  ASSERT_TRUE(run(store::put_json(store, dataset_manifest_path(kSource, 6, pins.current), low)));
  // The real manifest was loaded just above and may be cached. With its count of 8 the copy would
  // be refused up front, and the target would never list the two datasets expected below.
  invalidate_dataset_caches(engine->caches(), kSource, 6);

  SupportCopyRequest r = request({5, 6});
  r.row_limit = 10;
  auto refused = copy(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineError::Kind::TooLarge);
  const core::Catalog target = catalog_of(kTarget);
  ASSERT_EQ(target.datasets.size(), 2u);
  EXPECT_EQ(rows_of(kTarget, 1), rows_of(kSource, 5));
  EXPECT_EQ(rows_of(kTarget, 2), std::vector<std::string>{});
  // The mark is present although no report was copied: the workspace is claimed before the copy is
  // complete, and the report's id stays empty when the copy fails.
  EXPECT_FALSE(target.support_copy->copied_report_id);
}

TEST_F(SupportCopyTest, ARestrictedPersonsCopyHoldsExactlyTheRowsThatPersonSees) {
  source_dataset(5, 3000);
  core::RowAccessDoc doc;
  doc.enabled = true;
  doc.field_names = {"Region", "Day"};
  doc.starting_access = {{"Day", core::StartingAccess::AllValues}};
  doc.users[kUser] = {{"Region", {"north", "East"}}};
  doc.groups[2] = {{"Region", {"West"}}, {"Day", {"2024-03-02"}}};
  const std::uint64_t groups[] = {2};
  // The first two filters resolve the same document with and without group 2. In the third a row
  // has to meet both parts: the value rule admits South and North, but the key set leaves just
  // South on 2024-03-01.
  struct Case {
    const char* what;
    core::RowFilter filter;
  } cases[] = {
      {"the person's rules and a group's", core::resolve_row_access(doc, kUser, groups)},
      {"the person's rules alone", core::resolve_row_access(doc, kUser, {})},
      {"a key set beside a value rule",
       core::AllOf{{core::KeySet{{"Region", "Day"},
                                 {core::text_by_mode(core::text_mode(core::FieldType::Text), "South") +
                                  core::kKeySeparator + "2024-03-01"}},
                    core::ValueRules{{{{"Region", {"South", "North"}}}}}}}},
      {"no rows", core::NoRows{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> expected = oracle_rows(5, c.filter);
    auto made = copy(request({5}, c.filter));
    ASSERT_TRUE(made) << made.error().to_string();
    const core::Catalog target = catalog_of(kTarget);
    // All cases copy into the same target under the same ticket, so the copies pile up. The
    // highest id, found at the end of the map, belongs to the one just made.
    const std::uint64_t copy_id = std::prev(target.datasets.end())->first;
    EXPECT_EQ(rows_of(kTarget, copy_id), expected);
    EXPECT_EQ(made->rows, expected.size());
    // Two empty lists would compare equal and prove nothing, so each filter other than NoRows has
    // to let some rows through.
    if (!std::holds_alternative<core::NoRows>(c.filter)) {
      EXPECT_GT(expected.size(), 0u);
    }
  }
}

TEST_F(SupportCopyTest, OnlyAFreshWorkspaceOrOneMarkedForTheSameCopyIsTaken) {
  // The source is complete, so the state of the target is the one reason left for a refusal.
  source_dataset(5, 3);
  const core::UtcDateTime at = utc_now(*engine);
  // Each of the six catalogs from here on holds a single entry of one kind and no mark, so every
  // kind has to be enough by itself to make the workspace count as in use.
  core::Catalog folder;
  folder.folders.insert_or_assign(1, core::test::plain_folder(at));
  core::Catalog group;
  group.groups.insert_or_assign(1, core::test::plain_group(at));
  core::Catalog report;
  report.reports.insert_or_assign(1, core::ReportSummary{});
  core::Catalog dataset;
  dataset.datasets.insert_or_assign(1, core::DatasetSummary{});
  core::Catalog calc;
  calc.summary_calcs.insert_or_assign(1, core::SummaryCalcRef{});
  core::Catalog connection;
  connection.connections.insert_or_assign(1, core::DatasetConnectionSummary{});
  // The three marks each differ from the request in one value: ticket 901 for 900, report 13 for
  // 12, source 10 for 3. One carries a copied report's id and two do not, so a finished and an
  // unfinished copy both hold the workspace.
  core::Catalog other_ticket;
  other_ticket.support_copy = core::SupportCopyMark{kTicket + 1, kSource, kReport, at, std::nullopt};
  core::Catalog other_report;
  other_report.support_copy = core::SupportCopyMark{kTicket, kSource, kReport + 1, at, 3};
  core::Catalog other_source;
  other_source.support_copy = core::SupportCopyMark{kTicket, kSource + 7, kReport, at, std::nullopt};
  // Both refusals are of the same kind, and the text tells content without a mark from a mark that
  // belongs to another copy.
  const std::string in_use = "targetInUse: workspace 4 is in use and is not a support workspace";
  const std::string taken = "targetInUse: workspace 4 holds another support copy";
  struct Case {
    const char* what;
    core::Catalog catalog;
    std::string error;
  } cases[] = {
      {"a folder", folder, in_use},          {"a group", group, in_use},
      {"a report", report, in_use},          {"a dataset", dataset, in_use},
      {"a calculation", calc, in_use},       {"a connection", connection, in_use},
      {"another ticket", other_ticket, taken}, {"another report", other_report, taken},
      {"another source", other_source, taken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Replaces the whole catalog, so nothing from the previous case can cause this refusal.
    ASSERT_TRUE(run(store::put_json(store, catalog_path(kTarget), c.catalog)));
    auto refused = copy(request({5}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(), c.error);
    // A refused claim leaves the catalog as it was, with neither a new mark nor a new entry.
    EXPECT_EQ(catalog_of(kTarget), c.catalog);
  }
  ASSERT_TRUE(run(store.delete_object(catalog_path(kTarget))));
  ASSERT_TRUE(copy(request({5}))) << "a workspace without a catalog is fresh";
}

// The same ticket twice: two copies of everything side by side, the mark naming the newer report.
// Connections and summary calculations come along only between copied datasets, renumbered, and
// the definition follows the new ids.
TEST_F(SupportCopyTest, TheCopyBringsItsConnectionsCalculationsAndReport) {
  core::DatasetSchema five = test::copy_sales_schema(5);
  // The three filters cover the outcomes of dropping row access and link sources. The first keeps
  // Report, the second is left with no source and goes away, and the third has Manual and stays as
  // it is.
  five.filters[0].sources = {FilterSource::RowAccess, FilterSource::Report};
  five.filters[1].sources = {FilterSource::Link, FilterSource::RowAccess};
  five.filters[2].sources = {FilterSource::Manual};
  five.writeback = core::WritebackSettings{{"Region"}, {}};
  five.query_editors = {8};
  five.query_definition = core::QueryDefinition{};
  put_dataset(kSource, five, "Finance");
  import_rows(kSource, 5, test::copy_sales_rows(40));
  put_dataset(kSource, test::copy_sales_schema(6));
  import_rows(kSource, 6, test::copy_sales_rows(7));
  // Dataset 7 exists but is not requested, so whatever refers to it cannot come along.
  put_dataset(kSource, test::copy_sales_schema(7));
  // Source connections 5->6 (copied), 6->7 and 7->5 (7 is not copied).
  const core::UtcDateTime old = core::UtcDateTime::from_unix_seconds(core::test::kJan1).value();
  ASSERT_TRUE(run(update_catalog(*engine, kSource, [&](core::Catalog& c) -> std::expected<void, EngineError> {
    const std::pair<std::uint64_t, std::uint64_t> ends[] = {{5, 6}, {6, 7}, {7, 5}};
    for (std::uint64_t i = 0; i < 3; ++i) {
      core::DatasetConnectionSummary link;
      link.connection_id = 10 + i;
      link.from_dataset_id = ends[i].first;
      link.to_dataset_id = ends[i].second;
      link.kind = core::ConnectionKind::OneToMany;
      link.fields = {{"Region", "Region"}};
      // The author and the times are unlike those a copy gets, so the checks can tell a value set
      // anew from one carried over.
      link.created_by = 3;
      link.created_at = old;
      link.updated_at = old;
      c.connections.insert_or_assign(link.connection_id, link);
    }
    return {};
  })));
  // Calculations 1 over [5, 6] (copied), 2 over [5, 7] (not), 3 with no catalog entry and 4 with
  // no document (both skipped).
  auto calc = [&](std::uint64_t id, std::vector<std::uint64_t> datasets) {
    core::SummaryCalcSummary doc;
    doc.summary_calc_id = id;
    doc.name = fmt::format("calc {}", id);
    doc.formula = "sum([Amount])";
    doc.primary_dataset_id = datasets.front();
    doc.dataset_ids = datasets;
    doc.created_by = 3;
    doc.created_at = old;
    doc.updated_at = old;
    return doc;
  };
  const core::SummaryCalcSummary calcs[] = {calc(1, {5, 6}), calc(2, {5, 7}), calc(3, {5}), calc(4, {5})};
  // Calculation 3 gets its document here but no catalog entry, and 4 gets the reverse below, so
  // each half is missing once.
  for (const auto& doc : {calcs[0], calcs[1], calcs[2]})
    ASSERT_TRUE(run(store::put_json(store, summary_calc_path(kSource, doc.summary_calc_id), doc)));
  ASSERT_TRUE(run(update_catalog(*engine, kSource, [&](core::Catalog& c) -> std::expected<void, EngineError> {
    for (const auto& doc : {calcs[0], calcs[1], calcs[3]})
      c.summary_calcs.insert_or_assign(doc.summary_calc_id, core::summary_calc_ref(doc));
    return {};
  })));

  SupportCopyRequest r = request({5, 6});
  // Out of order, with 1 named twice: the repeat must not produce a second copy, and the ids that
  // cannot be copied are passed over without failing the request.
  r.summary_calc_ids = {4, 2, 1, 1, 3};
  // The definition names dataset 7 and calculation 2, neither of which is copied, so it shows what
  // becomes of a reference without a new id.
  r.definition = core::json::parse_value(
                     R"({"reportName":"Q1","kind":"printable","datasets":[{"datasetId":5,"dataset":{"workspaceId":3,)"
                     R"("datasetId":5}},{"datasetId":7}],"summaryCalculations":[{"summaryCalcId":1},)"
                     R"({"summaryCalcId":2}],"tiles":["summary:1","summary:2"]})")
                     .value();
  // Has to exist before the copy runs, since the event checked at the end is logged during it.
  core::trace::test::CaptureEvents events;
  auto first = copy(r);
  ASSERT_TRUE(first) << first.error().to_string();
  // Report 1, two datasets and 40 + 7 = 47 rows.
  EXPECT_EQ(*first, (SupportCopyOutcome{1, 2, 47}));

  // The exact time comparisons below hold only while the engine's clock stands still during the
  // copy.
  const core::UtcDateTime now = utc_now(*engine);
  core::Catalog target = catalog_of(kTarget);
  ASSERT_EQ(target.datasets.size(), 2u);
  const core::DatasetSummary& copy_of_five = target.datasets.at(1);
  EXPECT_EQ(copy_of_five.name, "Sales");
  EXPECT_EQ(copy_of_five.folder, "Finance");
  // Copied datasets, connections and calculations carry 0 as their creator; the acting user
  // appears on the saved report version instead.
  EXPECT_EQ(copy_of_five.created_by, 0u);
  EXPECT_EQ(copy_of_five.created_at, now);
  // Dataset 6 was stored without a folder, and its copy does not pick up the folder of its
  // neighbour.
  EXPECT_FALSE(target.datasets.at(2).folder);
  EXPECT_EQ(rows_of(kTarget, 1), rows_of(kSource, 5));
  EXPECT_EQ(rows_of(kTarget, 2), rows_of(kSource, 6));
  EXPECT_EQ(run(current_manifest(*engine, kTarget, 1, std::nullopt)).value().import_id,
            std::string(kSupportCopyImportId));

  // The schema keeps write-back settings and query editors, and loses what serves row access and
  // links, its query definition and its binding.
  const core::DatasetSchema copied = run(load_dataset_schema(*engine, kTarget, 1)).value();
  EXPECT_EQ(copied.dataset_id, 1u);
  EXPECT_EQ(copied.writeback, five.writeback);
  EXPECT_EQ(copied.query_editors, five.query_editors);
  EXPECT_FALSE(copied.query_definition);
  EXPECT_EQ(copied.binding.mode, core::BindingMode::Kept);
  EXPECT_EQ(copied.binding.workspace_id, kTarget);
  ASSERT_EQ(copied.filters.size(), 2u);
  EXPECT_EQ(copied.filters[0].sources, std::vector<FilterSource>{FilterSource::Report});
  // The copy's second filter is the source's third: the one between them was dropped, and the
  // survivor keeps its filter id rather than being renumbered.
  EXPECT_EQ(copied.filters[1].filter_id, five.filters[2].filter_id);
  EXPECT_FALSE(bytes(dataset_row_access_path(kTarget, 1)));

  // Of the source connections 10, 11 and 12 just the first has both ends copied. It becomes
  // connection 1 from dataset 1 to 2, and the target's own counter moves to 2.
  ASSERT_EQ(target.connections.size(), 1u);
  const core::DatasetConnectionSummary& link = target.connections.at(1);
  EXPECT_EQ(link.from_dataset_id, 1u);
  EXPECT_EQ(link.to_dataset_id, 2u);
  EXPECT_EQ(link.kind, core::ConnectionKind::OneToMany);
  EXPECT_EQ(link.created_by, 0u);
  EXPECT_EQ(link.created_at, now);
  EXPECT_EQ(target.next_connection_id, 2u);

  // Starting from the source document and changing only ids, author and times means the comparison
  // also demands that name and formula come through unaltered.
  core::SummaryCalcSummary want_calc = calcs[0];
  want_calc.summary_calc_id = 1;
  want_calc.primary_dataset_id = 1;
  want_calc.dataset_ids = {1, 2};
  want_calc.created_by = 0;
  want_calc.created_at = now;
  want_calc.updated_at = now;
  EXPECT_EQ(run(load_summary_calc(store, kTarget, 1)).value(), want_calc);
  ASSERT_EQ(target.summary_calcs.size(), 1u);
  EXPECT_EQ(target.summary_calcs.at(1), core::summary_calc_ref(want_calc));

  const ReportVersion stored = run(load_current_report(store, kTarget, 1)).value();
  // Comparing the whole text also fixes the order of the keys. Dataset 5 becomes 1 and workspace 3
  // becomes 4, while dataset 7 turns into 0 and calculation 2 into -1. The ids inside the tile
  // strings follow the same mapping, and reportId is added at the end.
  std::string definition;
  core::json::write_compact(definition, stored.definition);
  EXPECT_EQ(definition,
            R"({"reportName":"Q1","kind":"printable","datasets":[{"datasetId":1,"dataset":{"workspaceId":4,)"
            R"("datasetId":1}},{"datasetId":0}],"summaryCalculations":[{"summaryCalcId":1},{"summaryCalcId":-1}],)"
            R"("tiles":["summary:1","summary:-1"],"reportId":1})");
  // The name in the definition wins over the request's "Quarter".
  EXPECT_EQ(stored.manifest.name, "Q1");
  // Dataset 7, written as 0 in the definition, is left out of the list, so the count in the
  // catalog entry is 1 as well.
  EXPECT_EQ(stored.manifest.dataset_ids, std::vector<std::uint64_t>{1});
  EXPECT_EQ(stored.manifest.saved_by, kUser);
  EXPECT_EQ(stored.manifest.saved_at, now);
  const core::ReportSummary& entry = target.reports.at(1);
  EXPECT_EQ(entry.name, "Q1");
  EXPECT_EQ(entry.kind, "printable");
  EXPECT_EQ(entry.version, 1u);
  EXPECT_EQ(entry.dataset_ids, std::vector<std::uint64_t>{1});
  EXPECT_EQ(entry.dataset_count, 1u);
  EXPECT_EQ(target.support_copy, (core::SupportCopyMark{kTicket, kSource, kReport, now, 1}));

  const auto logged = events.events();
  const auto made = std::ranges::find(logged, std::string("support copy made"), &core::trace::test::CapturedEvent::message);
  ASSERT_NE(made, logged.end());
  using Field = std::variant<std::uint64_t, std::string>;
  // In order: source, target, ticket, report, datasets, rows and acting user. The values are
  // compared by position, so reordering the event's fields breaks this check.
  EXPECT_EQ(made->values, (std::vector<Field>{kSource, kTarget, kTicket, std::uint64_t{1}, std::uint64_t{2},
                                              std::uint64_t{47}, kUser}));

  // Again for the same ticket, with a definition that names no report name and no printable kind.
  r.definition = core::json::parse_value(R"({"kind":"sheet","datasets":[{"datasetId":6}]})").value();
  // Just the definition was replaced, so the same datasets and calculations are copied anew beside
  // the first set instead of being reused.
  auto second = copy(r);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, (SupportCopyOutcome{2, 2, 47}));
  target = catalog_of(kTarget);
  EXPECT_EQ(target.datasets.size(), 4u);
  EXPECT_EQ(target.connections.size(), 2u);
  // The new connection joins datasets 3 and 4, the second pair, and not the copies made before.
  EXPECT_EQ(target.connections.at(2).from_dataset_id, 3u);
  EXPECT_EQ(target.summary_calcs.at(2).dataset_ids, (std::vector<std::uint64_t>{3, 4}));
  // Without a name in the definition the request's name is used, and the kind "sheet" is listed as
  // "dashboard".
  EXPECT_EQ(target.reports.at(2).name, "Quarter");
  EXPECT_EQ(target.reports.at(2).kind, "dashboard");
  // The definition names just dataset 6, whose second copy is 4, so dataset 3 is copied without
  // being listed for this report.
  EXPECT_EQ(target.reports.at(2).dataset_ids, std::vector<std::uint64_t>{4});
  EXPECT_EQ(target.support_copy->copied_report_id, 2u);
  EXPECT_EQ(target.support_copy->created_at, now);
}

}  // namespace
}  // namespace support_copy_test
}  // namespace tabrix::engine
