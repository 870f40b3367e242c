/*
 * Reads catalogs and their records from JSON text and from parsed values, and compares what is
 * read, written or refused with exact expected texts. A full catalog goes from text to record and
 * back and must come out unchanged; an empty one pins which members are written at their defaults.
 * Smaller texts then cover single records, and the last test pins error messages with their
 * columns. The tests share no changing state, so their order does not matter.
 */
#include "tabrix-core/workspace/catalog.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::read_error;
using test::utc;

// Every record the catalog holds, each with its optional members both present and absent; maps
// keyed 2 and 10 show the numeric order of keys.
constexpr std::string_view kFullCatalog =
    R"({"nextReportId":11,"nextDatasetId":3,"nextSavedVersionId":5,"reports":{)"
    R"("2":{"reportId":2,"name":"Sales","version":1,"datasetCount":0,"createdAt":"2024-03-05T14:07:09Z",)"
    R"("updatedAt":"2024-03-05T14:07:09Z","deleted":false,"folderId":null,"datasetIds":[],"publicLink":null,)"
    R"("embed":null,"kind":"dashboard"},)"
    R"("10":{"reportId":10,"name":"Ops","version":4,"datasetCount":2,"createdAt":"2024-03-05T14:07:09Z",)"
    R"("updatedAt":"2024-03-05T14:07:09.120Z","deleted":true,"folderId":1,"datasetIds":[1,2],)"
    R"("references":[{"home":"web","workspaceId":7,"datasetId":9}],)"
    R"("publicLink":{"enabled":true,"groupId":null,"expiresAt":null,"setBy":3,"setAt":"2024-03-05T14:07:09Z",)"
    R"("token":"tok","createdBy":3,"createdAt":"2024-03-05T14:07:09Z","openedAt":"2024-03-05T14:07:09Z",)"
    R"("recipients":{"ann":{"label":"Ann","createdBy":3,"createdAt":"2024-03-05T14:07:09Z","openCount":2}}},)"
    R"("embed":{"signedIn":false,"origins":["https://example.com"],"setBy":3,"setAt":"2024-03-05T14:07:09Z"},)"
    R"("kind":"printable","grants":{"3":{"mode":"edit","grantedBy":1,"expiresAt":"2024-03-05T14:07:09Z",)"
    R"("share":{"sharedAt":"2024-03-05T14:07:09Z","emailSent":true,"emailedAt":"2024-03-05T14:07:09Z","openCount":0}}},)"
    R"("groupGrants":{"1":{"mode":"view","grantedBy":3}}}},)"
    R"("datasets":{"1":{"datasetId":1,"name":"Orders","folder":"Finance","input":true,"deleted":false,"createdBy":3,)"
    R"("createdAt":"2024-03-05T14:07:09Z","updatedAt":null,)"
    R"("binding":{"mode":"readThrough","source":"query","gateway":true,"allowPublicReports":false},"storedBytes":4096},)"
    R"("2":{"datasetId":2,"name":"Lines","deleted":true,"deletedAt":"2024-03-05T14:07:09Z","createdBy":0,)"
    R"("createdAt":null,"updatedAt":null,"binding":{"mode":"kept"},"storedBytes":0}},)"
    R"("nextFolderId":3,"folders":{"1":{"folderId":1,"name":"Top","parentId":null,"createdBy":3,)"
    R"("createdAt":"2024-03-05T14:07:09Z","updatedAt":"2024-03-05T14:07:09Z","grants":{}},)"
    R"("2":{"folderId":2,"name":"Sub","parentId":1,"createdBy":3,"createdAt":"2024-03-05T14:07:09Z",)"
    R"("updatedAt":"2024-03-05T14:07:09Z","grants":{"5":{"mode":"admin","grantedBy":3}},)"
    R"("groupGrants":{"1":{"mode":"manage","grantedBy":3}}}},)"
    R"("nextGroupId":2,"groups":{"1":{"groupId":1,"name":"Team","members":[3,5],"createdBy":3,)"
    R"("createdAt":"2024-03-05T14:07:09Z","updatedAt":"2024-03-05T14:07:09Z"}},)"
    R"("nextConnectionId":2,"connections":{"1":{"connectionId":1,"fromDatasetId":1,"toDatasetId":2,"kind":"oneToMany",)"
    R"("fields":[{"fromField":"Id","toField":"OrderId"}],"createdBy":3,"createdAt":"2024-03-05T14:07:09Z",)"
    R"("updatedAt":"2024-03-05T14:07:09Z"}},)"
    R"("nextSummaryCalcId":2,"summaryCalcs":{"1":{"summaryCalcId":1,"name":"Margin","primaryDatasetId":1,)"
    R"("datasetIds":[1,2,1],"createdBy":3,"updatedAt":"2024-03-05T14:07:09Z"}},)"
    R"("nextSavedQueryId":2,"savedQueries":{"1":{"savedQueryId":1,"name":"Open","folder":"shared","ownerUserId":3,)"
    R"("updatedAt":"2024-03-05T14:07:09Z"}},)"
    R"("nextReplayQueryId":3,"replayQueries":{"1":{"replayQueryId":1,"name":"Nightly","ownerUserId":3,)"
    R"("updatedAt":"2024-03-05T14:07:09Z","readOnly":true},"2":{"replayQueryId":2,"name":"Weekly","folder":"Ops",)"
    R"("ownerUserId":3,"updatedAt":"2024-03-05T14:07:09Z","readOnly":false}},)"
    R"("supportCopy":{"ticketId":77,"sourceTenantId":8,"sourceReportId":4,"createdAt":"2024-03-05T14:07:09Z",)"
    R"("copiedReportId":10},"grantRule":"highest"})";

// The text must already be in the writer's form for the comparison to hold: keys in numeric order,
// default members present or left out as the writer does it, and the fraction `.120` with its
// trailing zero. The calculation's `datasetIds` stays 1, 2, 1, so that list keeps its order and
// duplicates, unlike a group's members.
TEST(CatalogJson, EveryRecordIsWrittenBackByteForByte) {
  auto catalog = json::read_json_text<Catalog>(kFullCatalog);
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  EXPECT_EQ(json::write_json_text(*catalog), kFullCatalog);
  // A parsed value is a second route into the same record, so its result is compared with the one
  // read from text.
  EXPECT_EQ(json::read_json_value<Catalog>(*json::parse_value(kFullCatalog)).value(), *catalog);

  // What was read is what the members mean.
  const ReportSummary& ops = catalog->reports.at(10);
  // The round trip alone would also pass if two members were swapped on reading and swapped again
  // on writing, so these checks look at the record itself.
  EXPECT_EQ(ops.references, (std::vector<DatasetRef>{{BindingHome::Web, 7, 9}}));
  EXPECT_EQ(ops.grants.at(3).mode, AccessLevel::Edit);
  // 1709647629 is 2024-03-05T14:07:09Z in seconds since 1970. `share` is optional, and
  // dereferencing it relies on the full text giving this grant one.
  EXPECT_EQ(ops.grants.at(3).share->emailed_at, utc(1709647629));
  EXPECT_EQ(ops.public_link->recipients.at("ann").open_count, 2u);
  EXPECT_EQ(catalog->datasets.at(1).folder, "Finance");
  EXPECT_EQ(catalog->datasets.at(1).binding,
            (BindingSummary{BindingMode::ReadThrough, BindingSourceKind::Query, true, false}));
  EXPECT_EQ(catalog->connections.at(1).kind, ConnectionKind::OneToMany);
  EXPECT_EQ(catalog->saved_queries.at(1).folder, SavedQueryFolder::Shared);
  EXPECT_EQ(catalog->support_copy->copied_report_id, 10u);
  EXPECT_EQ(catalog->grant_rule, GrantRule::Highest);
}

TEST(CatalogJson, NewCatalogAndItsDefaults) {
  // Six maps are written as `{}` when empty, but the saved and replay queries leave no key and are
  // represented by their counters alone. Counters start at 1.
  constexpr std::string_view kEmpty =
      R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"reports":{},"datasets":{},"nextFolderId":1,)"
      R"("folders":{},"nextGroupId":1,"groups":{},"nextConnectionId":1,"connections":{},"nextSummaryCalcId":1,)"
      R"("summaryCalcs":{},"nextSavedQueryId":1,"nextReplayQueryId":1})";
  EXPECT_EQ(json::write_json_text(Catalog{}), kEmpty);
  EXPECT_EQ(json::read_json_text<Catalog>(kEmpty).value(), Catalog{});

  // The older name of the saved-version counter reads, and is written back under the new one.
  auto old = json::read_json_text<Catalog>(R"({"nextReportId":3,"nextDatasetId":4,"nextSnapshotId":2})");
  ASSERT_TRUE(old) << old.error().to_string();
  // Starts from a default catalog, so the members left out of the old text must have taken their
  // defaults: `nextFolderId` is 1 and the maps are empty.
  Catalog expected;
  expected.next_report_id = 3;
  expected.next_dataset_id = 4;
  expected.next_saved_version_id = 2;
  EXPECT_EQ(*old, expected);
  EXPECT_TRUE(json::write_json_text(*old).starts_with(R"({"nextReportId":3,"nextDatasetId":4,"nextSavedVersionId":2,)"));

  // "nearest" is the default and never written; the word's object form reads too.
  for (std::string_view rule : {R"("nearest")", R"({"nearest":null})"}) {
    auto c = json::read_json_text<Catalog>(fmt::format(R"({{"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"grantRule":{}}})", rule));
    ASSERT_TRUE(c) << rule << ": " << c.error().to_string();
    // The text gives the three required counters and the rule. Getting `kEmpty` back shows both
    // that the other defaults were filled in and that the rule was dropped.
    EXPECT_EQ(json::write_json_text(*c), kEmpty) << rule;
  }
  // The other rule has to be written, since a reader would take its absence for "nearest". It
  // comes last in the object.
  Catalog highest;
  highest.grant_rule = GrantRule::Highest;
  EXPECT_TRUE(json::write_json_text(highest).ends_with(R"("nextReplayQueryId":1,"grantRule":"highest"})"));
}

TEST(CatalogJson, SummaryDefaultsAndWrittenForms) {
  // `deleted`, `datasetIds` and `kind` are absent, and `extra` is an unknown member whose nested
  // value has to be skipped whole. The written text gains the defaults and loses `extra`. Empty
  // grants are left out here, although a folder writes `"grants":{}`.
  auto report = json::read_json_text<ReportSummary>(
      R"({"reportId":2,"name":"R","version":1,"datasetCount":0,"createdAt":"2024-03-05T14:07:09Z",)"
      R"("updatedAt":"2024-03-05T14:07:09Z","folderId":null,"extra":[1,{"x":null}]})");
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->kind, "dashboard");
  EXPECT_EQ(json::write_json_text(*report),
            R"({"reportId":2,"name":"R","version":1,"datasetCount":0,"createdAt":"2024-03-05T14:07:09Z",)"
            R"("updatedAt":"2024-03-05T14:07:09Z","deleted":false,"folderId":null,"datasetIds":[],"publicLink":null,)"
            R"("embed":null,"kind":"dashboard"})");

  // Members behave as a set: 5, 3, 5 is read as two members and written in rising order as 3, 5.
  GroupSummary group = json::read_json_text<GroupSummary>(
                           R"({"groupId":1,"name":"G","members":[5,3,5],"createdBy":1,)"
                           R"("createdAt":"2024-03-05T14:07:09Z","updatedAt":"2024-03-05T14:07:09Z"})")
                           .value();
  EXPECT_EQ(json::write_json_text(group),
            R"({"groupId":1,"name":"G","members":[3,5],"createdBy":1,)"
            R"("createdAt":"2024-03-05T14:07:09Z","updatedAt":"2024-03-05T14:07:09Z"})");

  // With just the identifier and the name set, the text shows what a dataset writes at its
  // defaults: null for unset times, 0 for `createdBy`, and no folder, input flag or deletion time.
  DatasetSummary dataset;
  dataset.dataset_id = 4;
  dataset.name = "D";
  EXPECT_EQ(json::write_json_text(dataset),
            R"({"datasetId":4,"name":"D","deleted":false,"createdBy":0,"createdAt":null,"updatedAt":null,)"
            R"("binding":{"mode":"kept"},"storedBytes":0})");
  // Without "binding": a kept dataset with no source that allows public reports.
  auto unbound = json::read_json_text<DatasetSummary>(R"({"datasetId":4,"name":"D"})");
  ASSERT_TRUE(unbound) << unbound.error().to_string();
  EXPECT_EQ(*unbound, dataset);
  // Checked on its own because the comparison above would also pass if both sides had the flag
  // false. The written text does not show it either, as `{"mode":"kept"}` leaves it out.
  EXPECT_TRUE(unbound->binding.allow_public_reports);

  // Records are read from their array form too.
  EXPECT_EQ(json::read_json_text<Grant>(R"(["manage",4])").value(), (Grant{AccessLevel::Manage, 4, std::nullopt, std::nullopt}));
  EXPECT_EQ(json::read_json_text<ConnectionField>(R"(["a","b"])").value(), (ConnectionField{"a", "b"}));
}

TEST(CatalogJson, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // A missing member is noticed at the closing brace of its own object, so the group without a
  // name reports column 86, inside the catalog. The duplicate is noticed once its key is read: 59
  // characters and the 16 of `"nextSnapshotId"` give column 75, before the value. Its message uses
  // the newer name, since both keys fill one member.
  const Case catalogs[] = {
      {R"({"nextReportId":3,"nextDatasetId":4})", "missing field `nextSavedVersionId` at line 1 column 36"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"nextSnapshotId":1})",
       "duplicate field `nextSavedVersionId` at line 1 column 75"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"reports":null})",
       "invalid type: null, expected a map at line 1 column 73"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"nextFolderId":null})",
       "invalid type: null, expected u64 at line 1 column 78"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"grantRule":"Highest"})",
       "unknown variant `Highest`, expected `nearest` or `highest` at line 1 column 80"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"groups":{"1":{"groupId":1}}})",
       "missing field `name` at line 1 column 86"},
  };
  for (const Case& c : catalogs) EXPECT_EQ(read_error<Catalog>(c.text), c.error) << c.text;
  // From a parsed value the same refusals carry no position.
  auto from_value = json::read_json_value<Catalog>(*json::parse_value(R"({"nextReportId":3,"nextDatasetId":4})"));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().to_string(), "missing field `nextSavedVersionId`");

  // The nested share has a required member of its own: `sharedAt` is missed at column 55, the
  // share's closing brace, not at the grant's. Its `emailSent` flag may be left out but may not be
  // null.
  const Case grants[] = {
      {R"({"mode":"owner","grantedBy":1})",
       "unknown variant `owner`, expected one of `view`, `edit`, `manage`, `admin` at line 1 column 15"},
      {R"({"grantedBy":1})", "missing field `mode` at line 1 column 15"},
      {R"({"mode":"view","grantedBy":1,"share":{"emailSent":true}})", "missing field `sharedAt` at line 1 column 55"},
      {R"({"mode":"view","grantedBy":1,"share":{"sharedAt":"2024-03-05T14:07:09Z","emailSent":null}})",
       "invalid type: null, expected a boolean at line 1 column 88"},
  };
  for (const Case& c : grants) EXPECT_EQ(read_error<Grant>(c.text), c.error) << c.text;

  // `fields` is required even though an empty list is accepted for it, so leaving it out is not
  // the same as giving no pairs.
  EXPECT_EQ(read_error<DatasetConnectionSummary>(
                R"({"connectionId":1,"fromDatasetId":1,"toDatasetId":2,"kind":"oneToOne","createdBy":1,)"
                R"("createdAt":"2024-03-05T14:07:09Z","updatedAt":"2024-03-05T14:07:09Z"})"),
            "missing field `fields` at line 1 column 154");
  EXPECT_EQ(read_error<SavedQuerySummary>(
                R"({"savedQueryId":1,"name":"Q","folder":"team","ownerUserId":1,"updatedAt":"2024-03-05T14:07:09Z"})"),
            "unknown variant `team`, expected `mine` or `shared` at line 1 column 44");
  // A null list of origins is refused rather than read as an empty one.
  EXPECT_EQ(read_error<EmbedSetting>(R"({"signedIn":true,"origins":null,"setBy":1,"setAt":"2024-03-05T14:07:09Z"})"),
            "invalid type: null, expected a sequence at line 1 column 31");
}

}  // namespace
}  // namespace tabrix::core
