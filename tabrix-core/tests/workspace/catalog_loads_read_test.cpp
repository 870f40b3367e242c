// The catalog and its summaries as the engine's document loads read them
// (`json::kCatalogDocumentDialect`): the same records as the stored readers', but without keep
// members, so a summary's array form has no place for them and a short one announces the members
// these readers read. Examples hold with their exact refusals and positions.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>

#include "tabrix-core/json/record_dialect.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-testing/catalog_fixtures.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::catalog_with;
using test::kMarch5;
using test::utc;

// Reads a `T` from text in the catalog document dialect. Every test below goes through it, since
// the dialect decides which members are known and how many places the array form has.
template <class T>
std::expected<T, json::Error> load(std::string_view text) {
  return json::read_json_text<T>(text, json::kCatalogDocumentDialect);
}

// Runs a table of cases through `load`. Callers name `T` themselves, because it cannot be deduced
// from an array passed where a span is wanted.
template <class T>
void expect_loads(std::span<const test::ReadCase<T>> cases) {
  test::expect_reads_with(cases, &load<T>);
}

// The same moment as `utc(kMarch5)`, as the document writes it.
constexpr std::string_view kAt = "2024-03-05T14:07:09Z";

// Sets the id and the name alone. All else keeps its default, so comparing with it also checks the
// defaults of a short text.
DatasetSummary sales_summary() {
  DatasetSummary d;
  d.dataset_id = 4;
  d.name = "Sales";
  return d;
}

// Gives the remaining members values that differ from their defaults, so a place that is skipped
// or swapped in the array form shows up in the comparison.
DatasetSummary full_sales() {
  DatasetSummary d = sales_summary();
  d.folder = "North";
  d.input = true;
  d.deleted = true;
  d.deleted_at = utc(kMarch5);
  d.created_by = 3;
  d.created_at = utc(kMarch5);
  d.updated_at = utc(kMarch5);
  d.binding = BindingSummary{BindingMode::ReadThrough, BindingSourceKind::Query, true, false};
  d.stored_bytes = 99;
  return d;
}

TEST(CatalogLoadRead, DatasetSummary) {
  DatasetSummary read_through = sales_summary();
  // Only the mode differs from the default binding: a binding that names just its mode keeps the
  // other defaults.
  read_through.binding.mode = BindingMode::ReadThrough;
  // A case holds the text, the expected refusal or `nullptr` if it is to be read, and the expected
  // value. `folder` and the times accept `null` for absent; the creator, the stored size, the
  // flags and the binding may be left out but not be `null`. An array may stop after the name, as
  // the rest has defaults. A twelfth element is too many and is refused where it starts, column
  // 64. A flag written in the binding's place is refused as a binding, not passed over.
  const test::ReadCase<DatasetSummary> cases[] = {
      // Only the id and the name: no folder, not input, not deleted, creator 0, no times, the kept
      // binding without source that allows public reports, nothing stored.
      {R"({"datasetId":4,"name":"Sales"})", nullptr, sales_summary()},
      {R"({"datasetId":4,"name":"Sales","folder":null,"createdAt":null})", nullptr, sales_summary()},
      {R"({"datasetId":4,"name":"Sales","binding":{"mode":"readThrough"}})", nullptr, read_through},
      // Keep members are unknown keys here, whatever their values.
      {R"({"datasetId":4,"name":"Sales","keep":null,"keptBy":"x","keptAt":[],"keep":1})", nullptr, sales_summary()},
      {R"([4,"Sales"])", nullptr, sales_summary()},
      // Eleven places: the binding stands at place 9, right after `updatedAt`.
      {R"([4,"Sales","North",true,true,"2024-03-05T14:07:09Z",3,"2024-03-05T14:07:09Z","2024-03-05T14:07:09Z",)"
       R"({"mode":"readThrough","source":"query","gateway":true,"allowPublicReports":false},99])",
       nullptr, full_sales()},
      {R"([4])", "invalid length 1, expected struct DatasetSummary with 11 elements at line 1 column 3"},
      {R"([4,"Sales",null,false,false,null,0,null,null,{"mode":"kept"},0,false])",
       "trailing characters at line 1 column 64"},
      {R"([4,"Sales",null,false,false,null,0,null,null,false])",
       "invalid type: boolean `false`, expected struct BindingSummary at line 1 column 50"},
      {R"({"datasetId":4,"name":"Sales","binding":null})",
       "invalid type: null, expected struct BindingSummary at line 1 column 44"},
      {R"({"datasetId":4,"name":"Sales","binding":{"source":"query"}})", "missing field `mode` at line 1 column 58"},
      {R"({"datasetId":4,"name":"Sales","createdBy":null})", "invalid type: null, expected u64 at line 1 column 46"},
      {R"({"datasetId":4,"name":"Sales","storedBytes":null})", "invalid type: null, expected u64 at line 1 column 48"},
      {R"({"datasetId":4,"name":"Sales","input":null})",
       "invalid type: null, expected a boolean at line 1 column 42"},
      {R"({"name":"Sales"})", "missing field `datasetId` at line 1 column 16"},
  };
  expect_loads<DatasetSummary>(cases);
}

TEST(CatalogLoadRead, FolderAndGroupSummaries) {
  const FolderSummary folder = test::plain_folder(utc(kMarch5));
  // The grants are a map by id. The text gives 9 before 2, one grant as an array and one as an
  // object, and the result must equal this one.
  FolderSummary granted = folder;
  granted.grants = {{2, Grant{AccessLevel::Edit, 3, {}, {}}}, {9, Grant{AccessLevel::View, 3, {}, {}}}};
  // For a short array the reported length is the position, counted from 0, of the first place that
  // has no default. `[1,"F"]` has two elements, yet the message says 3: the parent at place 2 may
  // be missing, and the creator at place 3 may not. With five elements the update time at place 5
  // is the first one lacking, so it says 5. Six elements are enough, since the last two places
  // have defaults.
  const test::ReadCase<FolderSummary> folders[] = {
      {R"({"folderId":1,"name":"F","createdBy":3,"createdAt":"2024-03-05T14:07:09Z","updatedAt":"2024-03-05T14:07:09Z"})",
       nullptr, folder},
      {R"({"folderId":1,"name":"F","parentId":null,"createdBy":3,"createdAt":"2024-03-05T14:07:09Z",)"
       R"("updatedAt":"2024-03-05T14:07:09Z","grants":{"9":["view",3],"2":{"mode":"edit","grantedBy":3}}})",
       nullptr, granted},
      {R"([1,"F",null,3,"2024-03-05T14:07:09Z","2024-03-05T14:07:09Z"])", nullptr, folder},
      {R"([1,"F",null,3,"2024-03-05T14:07:09Z"])",
       "invalid length 5, expected struct FolderSummary with 8 elements at line 1 column 37"},
      {R"([1,"F"])", "invalid length 3, expected struct FolderSummary with 8 elements at line 1 column 7"},
      {R"({"folderId":1,"name":"F","createdAt":"2024-03-05T14:07:09Z"})", "missing field `createdBy` at line 1 column 60"},
      {R"({"folderId":1,"createdBy":3,"updatedAt":"2024-03-05T14:07:09Z"})", "missing field `name` at line 1 column 63"},
      {R"({"folderId":1,"name":"F","createdBy":3,"createdAt":null})",
       "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 55"},
      {R"({"folderId":1,"name":"F","grants":null})", "invalid type: null, expected a map at line 1 column 38"},
  };
  expect_loads<FolderSummary>(folders);

  const GroupSummary group = test::plain_group(utc(kMarch5));
  GroupSummary members = group;
  // Members form a set: the text's `[5,3,5]` comes down to 3 and 5.
  members.members = {3, 5};
  // In the object form `members` may be left out, but in an array its place has to be filled
  // before later ones. Without it the creator's 3 lands there and is refused as no sequence. The
  // length of 3 for `[1,"G"]` arises as for folders: the members at place 2 have a default, the
  // creator at place 3 has none.
  const test::ReadCase<GroupSummary> groups[] = {
      {R"({"groupId":1,"name":"G","members":[5,3,5],"createdBy":3,"createdAt":"2024-03-05T14:07:09Z",)"
       R"("updatedAt":"2024-03-05T14:07:09Z"})",
       nullptr, members},
      {R"({"groupId":1,"name":"G","createdBy":3,"createdAt":"2024-03-05T14:07:09Z","updatedAt":"2024-03-05T14:07:09Z"})",
       nullptr, group},
      {R"([1,"G",[],3,"2024-03-05T14:07:09Z","2024-03-05T14:07:09Z"])", nullptr, group},
      {R"([1,"G",3,"2024-03-05T14:07:09Z","2024-03-05T14:07:09Z"])",
       "invalid type: integer `3`, expected a sequence at line 1 column 8"},
      {R"([1,"G"])", "invalid length 3, expected struct GroupSummary with 6 elements at line 1 column 7"},
      {R"({"groupId":1,"name":"G","members":null})", "invalid type: null, expected a sequence at line 1 column 38"},
      {R"({"groupId":1,"name":"G","members":[1,"x"]})",
       "invalid type: string \"x\", expected u64 at line 1 column 40"},
  };
  expect_loads<GroupSummary>(groups);
}

TEST(CatalogLoadRead, QueryAndCalculationEntries) {
  const SavedQuerySummary shared{1, "Q", SavedQueryFolder::Shared, 3, utc(kMarch5)};
  // The folder is one of two words, given as a string or as an object with that word as its key
  // and `null` as its value. Case matters in both forms. An object that names two words is refused
  // even though each is valid, and so are `null`, a number and an array; those three are refused
  // at column 39, where the value opens.
  const test::ReadCase<SavedQuerySummary> saved[] = {
      {R"({"savedQueryId":1,"name":"Q","folder":"shared","ownerUserId":3,"updatedAt":"2024-03-05T14:07:09Z"})",
       nullptr, shared},
      {R"({"savedQueryId":1,"name":"Q","folder":{"shared":null},"ownerUserId":3,"updatedAt":"2024-03-05T14:07:09Z"})",
       nullptr, shared},
      {R"([1,"Q","shared",3,"2024-03-05T14:07:09Z"])", nullptr, shared},
      {R"([1,"Q","shared",3])", "invalid length 4, expected struct SavedQuerySummary with 5 elements at line 1 column 18"},
      {R"({"savedQueryId":1,"name":"Q","folder":"Shared"})",
       "unknown variant `Shared`, expected `mine` or `shared` at line 1 column 46"},
      {R"({"savedQueryId":1,"name":"Q","folder":{"Mine":null}})",
       "unknown variant `Mine`, expected `mine` or `shared` at line 1 column 45"},
      {R"({"savedQueryId":1,"name":"Q","folder":{"mine":1}})", "invalid type: integer `1`, expected unit at line 1 column 47"},
      {R"({"savedQueryId":1,"name":"Q","folder":{"mine":null,"shared":null}})", "expected value at line 1 column 50"},
      {R"({"savedQueryId":1,"name":"Q","folder":null})", "expected value at line 1 column 39"},
      {R"({"savedQueryId":1,"name":"Q","folder":2})", "expected value at line 1 column 39"},
      {R"({"savedQueryId":1,"name":"Q","folder":["mine"]})", "expected value at line 1 column 39"},
  };
  expect_loads<SavedQuerySummary>(saved);

  // The folder here is free text and may be absent, unlike the saved query's fixed words.
  // `readOnly` is false when not given.
  const ReplayQuerySummary replay{1, "Q", std::nullopt, 3, utc(kMarch5), false};
  // The absent folder still needs its `null` in the array form when later places follow; without
  // it the owner's 3 is taken for the folder. An array may leave out the last place, `readOnly`. A
  // second `folder` is a duplicate even if the first was `null`, as the presence of the key counts
  // and not its value.
  const test::ReadCase<ReplayQuerySummary> replays[] = {
      {R"({"replayQueryId":1,"name":"Q","ownerUserId":3,"updatedAt":"2024-03-05T14:07:09Z"})", nullptr, replay},
      {R"({"replayQueryId":1,"name":"Q","folder":null,"ownerUserId":3,"updatedAt":"2024-03-05T14:07:09Z"})", nullptr,
       replay},
      {R"([1,"Q",null,3,"2024-03-05T14:07:09Z"])", nullptr, replay},
      {R"({"replayQueryId":1,"name":"Q","readOnly":null})", "invalid type: null, expected a boolean at line 1 column 45"},
      {R"({"replayQueryId":1,"name":"Q","folder":null,"folder":"f"})", "duplicate field `folder` at line 1 column 52"},
      {R"([1,"Q",3,"2024-03-05T14:07:09Z"])",
       "invalid type: integer `3`, expected a string at line 1 column 8"},
  };
  expect_loads<ReplayQuerySummary>(replays);

  // The dataset ids keep their order and repeats, unlike a group's members. The largest 64-bit id
  // is read exactly. One more, 18446744073709551616, no longer fits an integer and is taken as a
  // floating point number, so its refusal speaks of a wrong type, while `-1` is an integer with a
  // wrong value. `1.0` is refused although it is whole.
  const test::ReadCase<SummaryCalcRef> refs[] = {
      {R"({"summaryCalcId":18446744073709551615,"name":"M","primaryDatasetId":2,"datasetIds":[2,2,1],"createdBy":1,)"
       R"("updatedAt":"2024-03-05T14:07:09Z","formula":"f"})",
       nullptr, SummaryCalcRef{18446744073709551615u, "M", 2, {2, 2, 1}, 1, utc(kMarch5)}},
      {R"([1,"M",2,[],1,"2024-03-05T14:07:09Z"])", nullptr, SummaryCalcRef{1, "M", 2, {}, 1, utc(kMarch5)}},
      {R"([1,"M",2,[],1])", "invalid length 5, expected struct SummaryCalcRef with 6 elements at line 1 column 14"},
      {R"({"summaryCalcId":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 37"},
      {R"({"summaryCalcId":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"summaryCalcId":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 20"},
  };
  expect_loads<SummaryCalcRef>(refs);

  // The calculation's own document: the three defaulted members take no null.
  const std::string head = R"({"summaryCalcId":4,"name":"M","formula":"f","primaryDatasetId":7,)";
  // The members under test go between the head and this tail. The head ends in a comma, so each
  // inserted piece must end in one too.
  const std::string tail = R"("createdBy":3,"createdAt":"2024-03-05T14:07:09Z","updatedAt":"2024-03-05T14:07:09Z"})";
  // Loads the assembled document and returns it written out again, or the refusal's text, so that
  // one comparison serves both outcomes.
  const auto calc = [&](std::string_view members) {
    auto r = load<SummaryCalcSummary>(fmt::format("{}{}{}", head, members, tail));
    return r ? json::write_json_text(*r) : r.error().to_string();
  };
  // The defaults become visible in the output: an empty format and `higherIsBetter` true. The
  // unknown `x` is dropped with its content, and the absent description is not written at all.
  EXPECT_EQ(calc(R"("datasetIds":[],"x":{"y":[1]},)"),
            R"({"summaryCalcId":4,"name":"M","formula":"f","primaryDatasetId":7,"datasetIds":[],"format":"",)"
            R"("higherIsBetter":true,"createdBy":3,"createdAt":"2024-03-05T14:07:09Z","updatedAt":"2024-03-05T14:07:09Z"})");
  // The head is 65 characters long, the key and its colon reach column 78, and `null` ends at 82.
  EXPECT_EQ(calc(R"("datasetIds":null,)"), "invalid type: null, expected a sequence at line 1 column 82");
  EXPECT_EQ(calc(R"("datasetIds":[7],"higherIsBetter":null,)"),
            "invalid type: null, expected a boolean at line 1 column 103");
}

TEST(CatalogLoadRead, Catalog) {
  Catalog snapshot_counter;
  // Stands for a document that names this counter `nextSnapshotId`: the reader takes that key for
  // the same member.
  snapshot_counter.next_saved_version_id = 9;
  Catalog highest;
  highest.grant_rule = GrantRule::Highest;
  // The counters for reports, datasets and saved versions are required, and the first one lacking
  // is named in that order, even if a later one is present. The third has two accepted names, so
  // giving both is a duplicate, reported under `nextSavedVersionId`. Of the members with defaults,
  // the support mark may be `null`; the grant rule, the maps and the counters may not. An array of
  // three elements is enough, because the places from the fourth on have defaults.
  const test::ReadCase<Catalog> cases[] = {
      // The three required counters alone: every other counter 1, empty maps, no mark, "nearest".
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1})", nullptr, Catalog{}},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSnapshotId":9})", nullptr, snapshot_counter},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"supportCopy":null,"grantRule":"highest"})",
       nullptr, highest},
      // The catalog's keep selection is unknown here too.
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"keepSelection":7})", nullptr, Catalog{}},
      {R"([1,1,1])", nullptr, Catalog{}},
      // Nineteen places: the grant rule is the last.
      {R"([1,1,1,{},{},1,{},1,{},1,{},1,{},1,{},1,{},null,"highest"])", nullptr, highest},
      {R"([1,1,1,{},{},1,{},1,{},1,{},1,{},1,{},1,{},null,"highest",null])",
       "trailing characters at line 1 column 59"},
      {R"([1,1])", "invalid length 2, expected struct Catalog with 19 elements at line 1 column 5"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"nextSnapshotId":1})",
       "duplicate field `nextSavedVersionId` at line 1 column 75"},
      {R"({"nextReportId":1})", "missing field `nextDatasetId` at line 1 column 18"},
      {R"({"nextReportId":1,"nextSnapshotId":1})", "missing field `nextDatasetId` at line 1 column 37"},
      {R"({"nextReportId":1,"nextDatasetId":1})", "missing field `nextSavedVersionId` at line 1 column 36"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"grantRule":"Highest"})",
       "unknown variant `Highest`, expected `nearest` or `highest` at line 1 column 80"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"grantRule":null})",
       "expected value at line 1 column 72"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"folders":null})",
       "invalid type: null, expected a map at line 1 column 73"},
      {R"({"nextReportId":1,"nextDatasetId":1,"nextSavedVersionId":1,"nextGroupId":null})",
       "invalid type: null, expected u64 at line 1 column 77"},
  };
  expect_loads<Catalog>(cases);
}

TEST(CatalogLoadRead, CatalogMapsAndNestedRecords) {
  // Entries come out in ascending id order whatever the text's order; a repeated id keeps the later.
  auto ordered = load<Catalog>(catalog_with(
      fmt::format(R"("datasets":{{"7":{{"datasetId":7,"name":"a"}},"2":{{"datasetId":2,"name":"b"}},)"
                  R"("5":{{"datasetId":5,"name":"c"}},"2":{{"datasetId":2,"name":"d","keep":null}}}})")));
  ASSERT_TRUE(ordered) << ordered.error().to_string();
  std::string seen;
  // Walks the map in its own order and joins id and name, so one string shows both the order and
  // which of two entries won. Dataset 2 is given as `b` and then as `d`, hence `2d` first. The
  // later entry also has a `keep` member, which is skipped inside nested records as well.
  for (const auto& [id, d] : ordered->datasets) seen += fmt::format("{}{} ", id, d.name);
  EXPECT_EQ(seen, "2d 5c 7a ");

  const std::string connection_head =
      R"("connections":{"1":{"connectionId":1,"fromDatasetId":2,"toDatasetId":3,"kind":)";
  // The moment fills both times through the one numbered argument. Four closing braces in a format
  // string give two in the text: they end the connection and the map around it, while the
  // catalog's own brace comes from `catalog_with`.
  const std::string connection_tail =
      fmt::format(R"(,"createdBy":1,"createdAt":"{0}","updatedAt":"{0}"}}}})", kAt);
  // A connection without fields is accepted; the list may be empty. The head stops right after the
  // `kind` key, so each caller supplies the kind and the fields.
  auto empty_fields = load<Catalog>(catalog_with(connection_head + R"("oneToMany","fields":[])" + connection_tail));
  ASSERT_TRUE(empty_fields) << empty_fields.error().to_string();
  EXPECT_EQ(empty_fields->connections.at(1),
            (DatasetConnectionSummary{1, 2, 3, ConnectionKind::OneToMany, {}, 1, utc(kMarch5), utc(kMarch5)}));

  auto mark = load<Catalog>(catalog_with(
      fmt::format(R"("supportCopy":{{"ticketId":1,"sourceTenantId":2,"sourceReportId":3,"createdAt":"{}"}})", kAt)));
  ASSERT_TRUE(mark) << mark.error().to_string();
  // The fifth member was not in the text and stays empty, while the other four are filled.
  EXPECT_EQ(mark->support_copy, (SupportCopyMark{1, 2, 3, utc(kMarch5), std::nullopt}));

  // Gives the refusal's text, or "read" if the catalog loads, so a text accepted against
  // expectation fails its comparison.
  const auto refusal = [](const std::string& text) {
    auto r = load<Catalog>(text);
    return r ? std::string("read") : r.error().to_string();
  };
  // The column counts from the start of the whole document, not of the connection. The quoted kind
  // fills columns 138 to 149.
  EXPECT_EQ(refusal(catalog_with(connection_head + R"("manyToMany","fields":[])" + connection_tail)),
            "unknown variant `manyToMany`, expected `oneToOne` or `oneToMany` at line 1 column 149");
  // Map keys are numbers in quotes. Here the first character is no digit, and the refusal points
  // at the key's opening quote, column 71.
  EXPECT_EQ(refusal(catalog_with(R"("reports":{"a7":{}})")),
            "invalid value: expected key to be a number in quotes at line 1 column 71");
  // This key starts as a number, so the reader takes the 7 and then wants the closing quote;
  // column 73 is the `a` it finds instead.
  EXPECT_EQ(refusal(catalog_with(R"("reports":{"7a":{}})")), "expected `\"` at line 1 column 73");
  // The key does not stand in for the record's members: an entry needs its own name, and the lack
  // is noticed at the entry's closing brace, column 90.
  EXPECT_EQ(refusal(catalog_with(R"("datasets":{"4":{"datasetId":4}})")),
            "missing field `name` at line 1 column 90");
  // The mark's array form needs its first four places; only the fifth may be absent. With three
  // given, place 3 is the first one lacking.
  EXPECT_EQ(refusal(catalog_with(R"("supportCopy":[1,2,3])")),
            "invalid length 3, expected struct SupportCopyMark with 5 elements at line 1 column 80");
}

}  // namespace
}  // namespace tabrix::core
