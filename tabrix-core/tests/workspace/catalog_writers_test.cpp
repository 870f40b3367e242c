// The catalog and its summaries as the desktop and the engine write them: the stored catalog's
// form without its keep members, as compact text and as the values of the API's answers; and the
// word readers of the catalog's grant rule and a connection's kind.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/sink.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-core/desktop/connection_input.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::utc;

// The last argument of the update time is in nanoseconds, so 250'000'000 is written as `.250`,
// while the creation time has no fraction. `kReport7` is the written form of this report with
// identifier 7, and the two must be changed together.
ReportSummary report(std::uint64_t id) {
  ReportSummary r;
  r.report_id = id;
  r.name = "R";
  r.version = 1;
  r.created_at = utc(2024, 5, 1, 12);
  r.updated_at = utc(2024, 5, 1, 12, 0, 0, 250'000'000);
  return r;
}

// The times are left unset, which `kDataset4` shows as null. The creator is 3 to differ from the
// default 0.
DatasetSummary dataset(std::uint64_t id) {
  DatasetSummary d;
  d.dataset_id = id;
  d.name = "D";
  d.created_by = 3;
  return d;
}

// The identifier stands at offset 12, after the twelve characters `{"reportId":`, and the catalog
// test replaces that one character to get the text for report 12. A member put before it would
// break that.
constexpr std::string_view kReport7 =
    R"({"reportId":7,"name":"R","version":1,"datasetCount":0,"createdAt":"2024-05-01T12:00:00Z",)"
    R"("updatedAt":"2024-05-01T12:00:00.250Z","deleted":false,"folderId":null,"datasetIds":[],"publicLink":null,)"
    R"("embed":null,"kind":"dashboard"})";
constexpr std::string_view kDataset4 =
    R"({"datasetId":4,"name":"D","deleted":false,"createdBy":3,"createdAt":null,"updatedAt":null,"binding":{"mode":"kept"},"storedBytes":0})";

TEST(CatalogWriters, CatalogWithoutKeepMembers) {
  Catalog catalog;
  // Report 12 is listed before 7, but the written text has 7 first, in the numeric order of the
  // keys; ordered as strings, "12" would come first.
  catalog.reports = {{12, report(12)}, {7, report(7)}};
  // Keep members are set on the report, the dataset and the catalog itself, so the writer has
  // something to leave out in each of the three places.
  catalog.reports[12].keep = true;
  catalog.reports[12].kept_by = 3;
  catalog.reports[12].kept_at = utc(2024, 5, 2);
  catalog.datasets = {{4, dataset(4)}};
  catalog.datasets[4].keep = true;
  catalog.keep_selection = KeepSelection{utc(2024, 5, 2), 3, true, false};
  const std::string written = write_catalog(catalog);
  // This search finds `keep` and `keepSelection` but not `keptBy` or `keptAt`, which the full
  // comparison below catches. Searching for `kept` would not work, since the dataset's binding
  // mode is that word.
  EXPECT_EQ(written.find("keep"), std::string::npos) << written;
  EXPECT_EQ(written,
            std::string(R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"reports":{"7":)") +
                std::string(kReport7) + R"(,"12":)" + std::string(kReport7).replace(12, 1, "12") +
                R"(},"datasets":{"4":)" + std::string(kDataset4) +
                R"(},"nextFolderId":1,"folders":{},"nextGroupId":1,"groups":{},"nextConnectionId":1,)"
                R"("connections":{},"nextSummaryCalcId":1,"summaryCalcs":{},"nextSavedQueryId":1,"nextReplayQueryId":1})");
  // The stored catalog's own writer keeps them, and the keep-less text reads back without them.
  const std::string stored = json::write_json_text(catalog);
  EXPECT_NE(stored.find(R"("keep":true,"keptBy":3,"keptAt":"2024-05-02T00:00:00Z")"), std::string::npos) << stored;
  EXPECT_NE(stored.find(R"("keepSelection":{)"), std::string::npos) << stored;
  // The same catalog with its keep members cleared: the written text must read back to this, so
  // nothing else may be lost on the way.
  Catalog without = catalog;
  without.reports[12].keep = false;
  without.reports[12].kept_by.reset();
  without.reports[12].kept_at.reset();
  without.datasets[4].keep = false;
  without.keep_selection.reset();
  EXPECT_EQ(json::read_json_text<Catalog>(written).value(), without);

  // The keep members are still set here. The mark's absent `copiedReportId` is left out rather
  // than written as null, and the rule follows the mark as the last member.
  catalog.grant_rule = GrantRule::Highest;
  catalog.support_copy = SupportCopyMark{1, 2, 3, utc(2024, 5, 1), std::nullopt};
  const std::string highest = write_catalog(catalog);
  EXPECT_TRUE(highest.ends_with(
      R"("supportCopy":{"ticketId":1,"sourceTenantId":2,"sourceReportId":3,"createdAt":"2024-05-01T00:00:00Z"},"grantRule":"highest"})"))
      << highest;
}

TEST(CatalogWriters, SummaryValuesOfTheApi) {
  const json::WriteSettings& engine = kWithoutKeepMembers;
  ReportSummary kept = report(7);
  kept.keep = true;
  kept.kept_by = 1;
  DatasetSummary input = dataset(4);
  input.input = true;
  input.folder = "f";
  input.deleted_at = utc(2024, 5, 3);
  input.keep = true;
  // Absent values are treated in two ways: the group and the expiry are written as null, while the
  // token, the creation and opening times and the recipients leave no key, giving 6 members. The
  // shared copy adds a token and a recipient and so has 8.
  PublicLink link{true, std::nullopt, std::nullopt, 2, utc(2024, 5, 1), std::nullopt, 2, std::nullopt, std::nullopt, {}};
  PublicLink shared = link;
  shared.token = "t";
  shared.recipients["b"] = LinkRecipient{"Board", 2, utc(2024, 5, 1), std::nullopt, std::nullopt, 0};
  FolderSummary folder{5, "F", std::nullopt, 2, utc(2024, 5, 1), utc(2024, 5, 1), {}, {}};
  // The repeated dataset 4 stays in the calculation's list, while the group's 5, 3 below comes out
  // as 3, 5.
  SummaryCalcSummary calc{1, "Margin", "a/b", 4, {4, 4}, "", true, "", 2, utc(2024, 5, 1), utc(2024, 5, 1)};
  DatasetConnectionSummary connection{1, 4, 5, ConnectionKind::OneToMany, {{"a", "b"}}, 2, utc(2024, 5, 1), utc(2024, 5, 1)};
  GroupSummary group{2, "G", {5, 3}, 1, utc(2024, 5, 1), utc(2024, 5, 1)};
  // `members` counts the keys of the outer object; a nested object counts as one.
  const struct {
    json::Value value;
    std::size_t members;
    std::string_view text;
  } cases[] = {
      {json::write_json_value(kept, engine), 12, kReport7},
      {json::write_json_value(input, engine), 11,
       R"({"datasetId":4,"name":"D","folder":"f","input":true,"deleted":false,"deletedAt":"2024-05-03T00:00:00Z",)"
       R"("createdBy":3,"createdAt":null,"updatedAt":null,"binding":{"mode":"kept"},"storedBytes":0})"},
      {json::write_json_value(Grant{AccessLevel::Edit, 3, std::nullopt, std::nullopt}, engine), 2,
       R"({"mode":"edit","grantedBy":3})"},
      {json::write_json_value(link, engine), 6,
       R"({"enabled":true,"groupId":null,"expiresAt":null,"setBy":2,"setAt":"2024-05-01T00:00:00Z","createdBy":2})"},
      {json::write_json_value(shared, engine), 8,
       R"({"enabled":true,"groupId":null,"expiresAt":null,"setBy":2,"setAt":"2024-05-01T00:00:00Z","token":"t",)"
       R"("createdBy":2,"recipients":{"b":{"label":"Board","createdBy":2,"createdAt":"2024-05-01T00:00:00Z","openCount":0}}})"},
      {json::write_json_value(EmbedSetting{false, {}, 2, utc(2024, 5, 1)}, engine), 4,
       R"({"signedIn":false,"origins":[],"setBy":2,"setAt":"2024-05-01T00:00:00Z"})"},
      {json::write_json_value(calc, engine), 10,
       R"({"summaryCalcId":1,"name":"Margin","formula":"a/b","primaryDatasetId":4,"datasetIds":[4,4],"format":"",)"
       R"("higherIsBetter":true,"createdBy":2,"createdAt":"2024-05-01T00:00:00Z","updatedAt":"2024-05-01T00:00:00Z"})"},
      {json::write_json_value(connection, engine), 8,
       R"({"connectionId":1,"fromDatasetId":4,"toDatasetId":5,"kind":"oneToMany","fields":[{"fromField":"a","toField":"b"}],)"
       R"("createdBy":2,"createdAt":"2024-05-01T00:00:00Z","updatedAt":"2024-05-01T00:00:00Z"})"},
      {json::write_json_value(folder, engine), 7,
       R"({"folderId":5,"name":"F","parentId":null,"createdBy":2,"createdAt":"2024-05-01T00:00:00Z",)"
       R"("updatedAt":"2024-05-01T00:00:00Z","grants":{}})"},
      {json::write_json_value(group, engine), 6,
       R"({"groupId":2,"name":"G","members":[3,5],"createdBy":1,"createdAt":"2024-05-01T00:00:00Z","updatedAt":"2024-05-01T00:00:00Z"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_compact(c.value), c.text);
    // Has to stop the test when the value is not an object, since the next line follows the
    // pointer.
    ASSERT_NE(c.value.if_object(), nullptr);
    EXPECT_EQ(c.value.if_object()->size(), c.members) << c.text;
  }
  // The report listing adds the same members after its own, into an object it closes itself.
  json::ValueSink sink(engine);
  // The caller opens and closes the object, and `write_members` puts the report's members in
  // between without braces of its own. The expected text is therefore `kReport7` without its first
  // and last characters, set between the two added members. The sink has the same settings as
  // above, so `keep` stays out here too.
  sink.begin_object();
  sink.key("ownerId");
  sink.number(std::uint64_t{3});
  json::write_members(sink, &kept, json_form(std::type_identity<ReportSummary>{}));
  sink.key("access");
  sink.string("edit");
  sink.end_object();
  EXPECT_EQ(json::to_compact(sink.take()),
            R"({"ownerId":3,)" + std::string(kReport7.substr(1, kReport7.size() - 2)) + R"(,"access":"edit"})");
}

TEST(CatalogWriters, WordReadersOfGrantRuleAndConnectionKind) {
  // The third text is the word written back when reading succeeds, or else the message. Case
  // matters in the words. Read from text, the second key in `{"highest":null,"x":1}` gives
  // `expected value` at column 15, where null ends; a parsed value has no position, and its
  // message names the single-key rule instead.
  const test::Refusal cases[] = {
      {test::from_text<GrantRule>, R"("highest")", R"("highest")"},
      {test::from_text<GrantRule>, R"({"highest":null})", R"("highest")"},
      {test::from_text<GrantRule>, R"( "nearest")", R"("nearest")"},
      {test::from_text<GrantRule>, R"("Highest")",
       "unknown variant `Highest`, expected `nearest` or `highest` at line 1 column 9"},
      {test::from_text<GrantRule>, R"({"highest":null,"x":1})", "expected value at line 1 column 15"},
      {test::from_text<GrantRule>, R"({"highest":null)", "EOF while parsing an object at line 1 column 15"},
      {test::from_text<GrantRule>, "1", "expected value at line 1 column 1"},
      {test::from_text<GrantRule>, "null", "expected value at line 1 column 1"},
      {test::from_text<GrantRule>, "", "EOF while parsing a value at line 1 column 0"},
      {test::from_text<ConnectionKind>, R"({"oneToMany":null})", R"("oneToMany")"},
      {test::from_text<ConnectionKind>, R"("OneToMany")",
       "unknown variant `OneToMany`, expected `oneToOne` or `oneToMany` at line 1 column 11"},
      {test::from_parsed<ConnectionKind>, R"({"oneToMany":null,"oneToOne":null})",
       "invalid value: map, expected map with a single key"},
      {test::from_parsed<ConnectionKind>, "1", "invalid type: integer `1`, expected string or map"},
      {test::from_parsed<ConnectionInput>, R"({"fromDatasetId":1,"toDatasetId":2,"kind":"oneToOne"})",
       "missing field `fields`"},
      {test::from_parsed<ConnectionField>, R"(["a"])", "invalid length 1, expected struct ConnectionField with 2 elements"},
      {test::from_parsed<ConnectionField>, R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
      {test::from_parsed<ConnectionField>, "true", "invalid type: boolean `true`, expected struct ConnectionField"},
      {test::from_text<AccessLevel>, R"("owner")",
       "unknown variant `owner`, expected one of `view`, `edit`, `manage`, `admin` at line 1 column 7"},
      {test::from_text<AccountRole>, R"("boss")",
       "unknown variant `boss`, expected one of `guest`, `viewer`, `editor`, `manager`, `admin`, `owner` at line 1 column 6"},
  };
  test::expect_refusals(cases);
}

}  // namespace
}  // namespace tabrix::core
