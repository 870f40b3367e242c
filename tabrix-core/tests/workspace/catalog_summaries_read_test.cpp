// Reading the catalog's small entries, a summary calculation's own document and the summaries'
// edges that the catalog and summary tests do not pin already: the calculation's defaults and its
// ten-key written form, bad times in every entry, nested refusals surfacing through the catalog,
// and the order of the missing-field checks.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/documents.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-testing/catalog_fixtures.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

namespace tabrix::core {
namespace {

using test::kMarch5;

using test::kCalcRef;
using test::kCatalog;
using test::kConnection;
using test::kMark;
using test::kReplay;
using test::kReport;
using test::kSaved;

using test::read_error;
using test::utc;


using test::expect_refusals;
using test::Refusal;

// Gives the error message for a text, or the word "read" when the text reads. Being a plain
// function pointer, it fits both the Refusal tables and the Entry table below.
constexpr auto kCalc = &read_error<SummaryCalcSummary>;

// The format, the flag and the description stay at their defaults, so comparing a read result with
// this value also checks what absent members become. Changing a member here changes the expected
// texts of the next two tests.
SummaryCalcSummary margin() {
  SummaryCalcSummary c;
  c.summary_calc_id = 4;
  c.name = "Margin";
  c.formula = "[Profit]/[Sales]";
  c.primary_dataset_id = 7;
  c.dataset_ids = {7, 9};
  c.created_by = 3;
  c.created_at = utc(kMarch5);
  c.updated_at = utc(kMarch5);
  return c;
}

// --- The summary calculation document

TEST(SummaryCalcRead, WrittenFormsReadBack) {
  // Without a description the document holds ten keys; `format` is written even when empty.
  test::expect_form(margin(), R"({"summaryCalcId":4,"name":"Margin","formula":"[Profit]/[Sales]",)"
                              R"("primaryDatasetId":7,"datasetIds":[7,9],"format":"","higherIsBetter":true,)"
                              R"("createdBy":3,"createdAt":"2024-03-05T14:07:09Z","updatedAt":"2024-03-05T14:07:09Z"})");

  SummaryCalcSummary full = margin();
  full.format = "0.0%";
  full.higher_is_better = false;
  full.description = "gross margin";
  // The offset is folded into UTC: 15:07:09 at +01:00 is 14:07:09Z. The 250 microseconds are
  // written as six digits, where a whole second has no fraction. The result is dereferenced
  // directly, so the literal must stay a valid time.
  full.updated_at = *parse_rfc3339_utc("2024-03-05T15:07:09.000250+01:00");
  test::expect_form(full, R"({"summaryCalcId":4,"name":"Margin","formula":"[Profit]/[Sales]",)"
                          R"("primaryDatasetId":7,"datasetIds":[7,9],"format":"0.0%","higherIsBetter":false,)"
                          R"("description":"gross margin","createdBy":3,"createdAt":"2024-03-05T14:07:09Z",)"
                          R"("updatedAt":"2024-03-05T14:07:09.000250Z"})");
}

// The array form goes by position, so the empty description needs a place there although the
// object form drops it. A short array takes the defaults for the format, the flag and the
// description, elements six to eight, and fails at `createdBy`, the ninth. That is why an array of
// five elements and one of eight both report length 8.
TEST(SummaryCalcRead, AbsentDefaultsAndTheArrayForm) {
  // A case with a null error must read and equal the value beside it. The refusals point at the
  // closing bracket.
  const test::ReadCase<SummaryCalcSummary> cases[] = {
      // No format, flag or description: the empty format, higher is better, no description.
      {R"({"summaryCalcId":4,"name":"Margin","formula":"[Profit]/[Sales]","primaryDatasetId":7,)"
       R"("datasetIds":[7,9],"createdBy":3,"createdAt":"2024-03-05T14:07:09Z","updatedAt":"2024-03-05T14:07:09Z"})",
       nullptr, margin()},
      {R"([4,"Margin","[Profit]/[Sales]",7,[7,9],"",true,"",3,"2024-03-05T14:07:09Z",)"
       R"("2024-03-05T14:07:09Z"])",
       nullptr, margin()},
      // The defaulted members stand before required ones, so the array cannot stop at them.
      {R"([4,"Margin","f",7,[7],"",true,""])",
       "invalid length 8, expected struct SummaryCalcSummary with 11 elements at line 1 column 33"},
      {R"([4,"Margin","f",7,[7]])",
       "invalid length 8, expected struct SummaryCalcSummary with 11 elements at line 1 column 22"},
  };
  test::expect_reads<SummaryCalcSummary>(cases);

  // False differs from the default, so a writer that left the flag out, or a reader that ignored
  // it, would bring back true and fail.
  SummaryCalcSummary lower = margin();
  lower.higher_is_better = false;
  EXPECT_EQ(json::read_json_text<SummaryCalcSummary>(json::write_json_text(lower)).value(), lower);
}

// Doubled braces stand for literal ones in the format string. The fixed part fills 82 columns, so
// a refusal's column can be worked out: `"format":null` is 13 characters and ends at 95. The
// members must not be empty, since the fixed part ends in a comma.
std::string calc_with(std::string_view members) {
  return fmt::format(R"({{"summaryCalcId":4,"name":"M","formula":"f","primaryDatasetId":7,"datasetIds":[7],{}}})",
                     members);
}

// Leaving out the format, the flag or the description reads, but null for one of them is refused
// as the wrong type. -3 is an invalid value because of its sign, while `3e0` is an invalid type:
// its exponent makes it a floating point number even though it is whole.
TEST(SummaryCalcRead, Refusals) {
  // Both times without `createdBy`. The gap is noticed at the closing brace, at 82 + 69 + 1 =
  // column 152.
  constexpr std::string_view kTimes = R"("createdAt":"2024-03-05T14:07:09Z","updatedAt":"2024-03-05T14:07:09Z")";
  const Refusal cases[] = {
      {kCalc, calc_with(R"("higherIsBetter":null)"), "invalid type: null, expected a boolean at line 1 column 103"},
      {kCalc, calc_with(R"("format":null)"), "invalid type: null, expected a string at line 1 column 95"},
      {kCalc, calc_with(R"("description":null)"), "invalid type: null, expected a string at line 1 column 100"},
      {kCalc, calc_with(kTimes), "missing field `createdBy` at line 1 column 152"},
      {kCalc, calc_with(R"("createdBy":3,"createdAt":"2024-03-05T14:07:09Z","updatedAt":null)"),
       "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 147"},
      {kCalc, calc_with(R"("createdBy":-3)"), "invalid value: integer `-3`, expected u64 at line 1 column 96"},
      {kCalc, calc_with(R"("createdBy":3e0)"), "invalid type: floating point `3.0`, expected u64 at line 1 column 97"},
      {kCalc, R"({"summaryCalcId":4,"name":"M","formula":null})", "invalid type: null, expected a string at line 1 column 44"},
      {kCalc, R"({"name":"M","formula":"f"})", "missing field `summaryCalcId` at line 1 column 26"},
      {kCalc, "7", "invalid type: integer `7`, expected struct SummaryCalcSummary at line 1 column 1"},
  };
  expect_refusals(cases);
}

TEST(SummaryCalcRead, WholeDocument) {
  const std::string doc = json::write_json_text(margin());
  EXPECT_EQ(parse_document<SummaryCalcSummary>(doc + " \r\n\t\n").value(), margin());
  EXPECT_EQ(parse_document<SummaryCalcSummary>(doc).value(), margin());
  // Gives "read" for accepted bytes, so a wrongly accepted document shows as a mismatch instead of
  // taking the error of a result that holds none.
  const auto refusal = [](const std::string& bytes) {
    auto r = parse_document<SummaryCalcSummary>(bytes);
    return r ? std::string("read") : r.error().to_string();
  };
  // The added space stands at size + 1 and the opening bracket at size + 2, the column reported.
  // After a newline the count starts again at 1.
  const std::string column = std::to_string(doc.size() + 2);
  EXPECT_EQ(refusal(doc + "\n{}"), "trailing characters at line 2 column 1");
  EXPECT_EQ(refusal(doc + " []"), "trailing characters at line 1 column " + column);
}

// --- The catalog's entries

TEST(CatalogEntryRead, EdgesThatRead) {
  // An empty `datasetIds` reads, so the reader does not require the primary dataset, 2 here, to be
  // in the list.
  EXPECT_EQ(json::read_json_text<SummaryCalcRef>(
                R"({"summaryCalcId":1,"name":"M","primaryDatasetId":2,"datasetIds":[],"createdBy":1,)"
                R"("updatedAt":"2024-03-05T14:07:09Z"})")
                .value(),
            (SummaryCalcRef{1, "M", 2, {}, 1, utc(kMarch5)}));
  // A connection of a dataset to itself is the operations' concern, not the reader's.
  EXPECT_EQ(json::read_json_text<DatasetConnectionSummary>(
                R"({"connectionId":1,"fromDatasetId":2,"toDatasetId":2,"kind":{"oneToMany":null},)"
                R"("fields":[["a","b"]],"createdBy":1,"createdAt":"2024-03-05T14:07:09Z","updatedAt":"2024-03-05T14:07:09Z"})")
                .value(),
            (DatasetConnectionSummary{1, 2, 2, ConnectionKind::OneToMany, {{"a", "b"}}, 1, utc(kMarch5), utc(kMarch5)}));
  // A null folder reads as no folder, and an absent `readOnly` as false.
  EXPECT_EQ(json::read_json_text<ReplayQuerySummary>(
                R"({"replayQueryId":1,"name":"Q","folder":null,"ownerUserId":3,"updatedAt":"2024-03-05T14:07:09Z"})")
                .value(),
            (ReplayQuerySummary{1, "Q", std::nullopt, 3, utc(kMarch5), false}));
  EXPECT_EQ(json::read_json_text<SupportCopyMark>(
                R"({"ticketId":1,"sourceTenantId":2,"sourceReportId":3,"createdAt":"2024-03-05T14:07:09Z",)"
                R"("copiedReportId":null})")
                .value(),
            (SupportCopyMark{1, 2, 3, utc(kMarch5), std::nullopt}));
}

// Puts a good time and then three bad ones between a head and a tail. The columns follow from the
// head's length `at`: `null` ends at at + 4, `"soon"` with its quotes at at + 6 and `"2024-03-05"`
// at at + 12. The date alone is a premature end because the time of day is missing, while `"soon"`
// fails on its characters.
TEST(CatalogEntryRead, EveryEntryRefusesABadUpdatedAt) {
  // Each entry's text up to its `updatedAt` value, and what follows it.
  struct Entry {
    std::string (*read)(std::string_view);
    std::string_view head;
    std::string_view tail;
    std::string_view name;
  };
  const Entry entries[] = {
      {kCalc, R"({"summaryCalcId":4,"name":"M","formula":"f","primaryDatasetId":7,"datasetIds":[7],"createdBy":3,)"
              R"("createdAt":"2024-03-05T14:07:09Z","updatedAt":)",
       "}", "SummaryCalcSummary"},
      {kCalcRef, R"({"summaryCalcId":1,"name":"M","primaryDatasetId":2,"datasetIds":[2],"createdBy":1,"updatedAt":)", "}",
       "SummaryCalcRef"},
      {kConnection, R"({"connectionId":1,"fromDatasetId":1,"toDatasetId":2,"kind":"oneToOne","fields":[],"createdBy":1,)"
                    R"("createdAt":"2024-03-05T14:07:09Z","updatedAt":)",
       "}", "DatasetConnectionSummary"},
      {kSaved, R"({"savedQueryId":1,"name":"Q","folder":"mine","ownerUserId":3,"updatedAt":)", "}", "SavedQuerySummary"},
      {kReplay, R"({"replayQueryId":1,"name":"Q","ownerUserId":3,"updatedAt":)", R"(,"readOnly":true})",
       "ReplayQuerySummary"},
  };
  for (const Entry& e : entries) {
    const std::size_t at = e.head.size();
    // The good time must read first: it shows that head and tail form a complete entry, so the
    // refusals below come from the time.
    EXPECT_EQ(e.read(fmt::format("{}\"2024-03-05T14:07:09Z\"{}", e.head, e.tail)), "read") << e.name;
    EXPECT_EQ(e.read(fmt::format("{}null{}", e.head, e.tail)),
              fmt::format("invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column {}",
                          at + 4))
        << e.name;
    EXPECT_EQ(e.read(fmt::format("{}\"2024-03-05\"{}", e.head, e.tail)),
              fmt::format("premature end of input at line 1 column {}", at + 12))
        << e.name;
    EXPECT_EQ(e.read(fmt::format("{}\"soon\"{}", e.head, e.tail)),
              fmt::format("input contains invalid characters at line 1 column {}", at + 6))
        << e.name;
    // Neither an object nor an array: the record's own name.
    EXPECT_EQ(e.read(R"("x")"), fmt::format("invalid type: string \"x\", expected struct {} at line 1 column 3", e.name));
  }
}

// The null `fields` is reported at its last character, column 83, but the null `kind` at its
// first: 59 characters stand before it and the message gives column 60. `folder` is required in a
// saved query and optional in a replay query, where a number is still refused.
TEST(CatalogEntryRead, Refusals) {
  // The missing `toField` is reported at column 97, the closing brace of the pair inside `fields`,
  // before the entry's own missing `createdBy` is noticed.
  const Refusal cases[] = {
      {kCalcRef, R"({"summaryCalcId":1,"name":"M","primaryDatasetId":2,"createdBy":1,"updatedAt":"2024-03-05T14:07:09Z"})",
       "missing field `datasetIds` at line 1 column 100"},
      {kCalcRef, R"({"summaryCalcId":1,"name":"M","primaryDatasetId":2,"datasetIds":[2,1.5]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 70"},
      {kConnection, R"({"connectionId":1,"fromDatasetId":1,"toDatasetId":2,"kind":"oneToOne","fields":null})",
       "invalid type: null, expected a sequence at line 1 column 83"},
      // A faulty matched pair ends the whole entry's read.
      {kConnection, R"({"connectionId":1,"fromDatasetId":1,"toDatasetId":2,"kind":"oneToOne","fields":[{"fromField":"a"}]})",
       "missing field `toField` at line 1 column 97"},
      {kConnection, R"({"connectionId":1,"fromDatasetId":1,"toDatasetId":2,"kind":null})", "expected value at line 1 column 60"},
      {kSaved, R"({"savedQueryId":1,"name":"Q","ownerUserId":3,"updatedAt":"2024-03-05T14:07:09Z"})",
       "missing field `folder` at line 1 column 80"},
      {kReplay, R"({"replayQueryId":1,"name":"Q","folder":3,"ownerUserId":3})",
       "invalid type: integer `3`, expected a string at line 1 column 40"},
      {kMark, R"({"ticketId":1,"sourceTenantId":2,"sourceReportId":3,"createdAt":null})",
       "invalid type: null, expected an RFC 3339 formatted date and time string at line 1 column 68"},
  };
  expect_refusals(cases);
}

// --- The catalog and its report summaries

using test::catalog_with;

// `catalog_with` puts 59 characters before the given members, so `"nextGroupId":null` ends at 59 +
// 18 = 77. The key `"07"` is refused at the digit after its leading zero, column 73, and `"a"` at
// its opening quote, column 70. The replay query of two elements reports length 3: the third, the
// folder, may be absent, but the fourth, `ownerUserId`, may not.
TEST(CatalogDocumentRead, Refusals) {
  const Refusal cases[] = {
      // Missing fields are named in declaration order.
      {kCatalog, R"({"nextDatasetId":2})", "missing field `nextReportId` at line 1 column 19"},
      {kCatalog, catalog_with(R"("nextGroupId":null)"), "invalid type: null, expected u64 at line 1 column 77"},
      {kCatalog, catalog_with(R"("nextGroupId":-1)"), "invalid value: integer `-1`, expected u64 at line 1 column 75"},
      {kCatalog, catalog_with(R"("nextGroupId":1.5)"), "invalid type: floating point `1.5`, expected u64 at line 1 column 76"},
      {kCatalog, catalog_with(R"("folders":{"07":{}})"), "invalid number at line 1 column 73"},
      {kCatalog, catalog_with(R"("groups":{"a":{}})"),
       "invalid value: expected key to be a number in quotes at line 1 column 70"},
      // Every entry is read in full, even one that a later entry of the same key would replace.
      {kCatalog, catalog_with(R"("savedQueries":{"1":{"savedQueryId":1},"1":[1,"Q","mine",3,"2024-03-05T14:07:09Z"]})"),
       "missing field `name` at line 1 column 97"},
      // An entry's own refusal ends the catalog's read where it arose.
      {kCatalog, catalog_with(R"("summaryCalcs":{"2":[2,"M",1,[1],3,"later"]})"),
       "input contains invalid characters at line 1 column 101"},
      {kCatalog, catalog_with(R"("replayQueries":{"2":[2,"Q"]})"),
       "invalid length 3, expected struct ReplayQuerySummary with 6 elements at line 1 column 87"},
  };
  expect_refusals(cases);

  // When both entries under key 1 are sound, the later one wins. Name and folder differ so that
  // the comparison tells which was kept.
  const Catalog replaced = json::read_json_text<Catalog>(
                               catalog_with(R"("savedQueries":{"1":[1,"P","shared",3,"2024-03-05T14:07:09Z"],)"
                                            R"("1":[1,"Q","mine",3,"2024-03-05T14:07:09Z"]})"))
                               .value();
  ASSERT_EQ(replaced.saved_queries.size(), 1u);
  EXPECT_EQ(replaced.saved_queries.at(1), (SavedQuerySummary{1, "Q", SavedQueryFolder::Mine, 3, utc(kMarch5)}));
}

TEST(CatalogDocumentRead, WholeDocument) {
  // A skipped value does not draw on the nesting limit, however deep it nests.
  const std::string deep = std::string(500, '[') + std::string(500, ']');
  EXPECT_EQ(parse_document<Catalog>(catalog_with(fmt::format(R"("later":{},"nextGroupId":4)", deep))).value().next_group_id, 4u);
  const auto refusal = [](std::string_view bytes) {
    auto r = parse_document<Catalog>(bytes);
    return r ? std::string("read") : r.error().to_string();
  };
  EXPECT_EQ(refusal("null"), "invalid type: null, expected struct Catalog at line 1 column 4");
  // Three elements are enough for a catalog in array form, since the members after the three
  // required counters take their defaults. So the refusal is about the second array, which starts
  // at column 9, and not about the length.
  EXPECT_EQ(refusal("[1,2,3] [4]"), "trailing characters at line 1 column 9");
}

// The required members of a report summary, without braces so that a test can add more before
// closing the object. They fill 126 columns.
constexpr std::string_view kSummaryReportHead =
    R"("reportId":3,"name":"Sales","version":1,"datasetCount":0,"createdAt":"2024-03-05T14:07:09Z",)"
    R"("updatedAt":"2024-03-05T14:07:09Z")";

// The grant key `" 5"` is refused for its leading space, at the opening quote. The grant
// `["view"]` has length 1 because `grantedBy`, its second element, is required. A version of `1.0`
// is refused as a floating point number, and -1 as an integer outside the range of u64.
TEST(ReportSummaryRead, Refusals) {
  const Refusal cases[] = {
      {kReport, R"({"reportId":3,"name":"Sales","version":1,"datasetCount":0,"createdAt":"2024-03-05T14:07:09Z"})",
       "missing field `updatedAt` at line 1 column 93"},
      {kReport, R"({"reportId":3,"datasetCount":0})", "missing field `name` at line 1 column 31"},
      {kReport, R"({"reportId":3,"name":"Sales","version":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 41"},
      {kReport, R"({"reportId":3,"name":"Sales","version":1.0})",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 42"},
      {kReport, fmt::format(R"({{{},"grants":{{" 5":["view",1]}}}})", kSummaryReportHead),
       "invalid value: expected key to be a number in quotes at line 1 column 139"},
      {kReport, fmt::format(R"({{{},"groupGrants":{{"5":["view"]}}}})", kSummaryReportHead),
       "invalid length 1, expected struct Grant with 4 elements at line 1 column 155"},
  };
  expect_refusals(cases);
}

}  // namespace
}  // namespace tabrix::core
