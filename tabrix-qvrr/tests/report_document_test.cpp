/*
 * Checks the JSON work around a report file: summing a report up, filing audit entries by month,
 * rewriting a definition for a file, finding the dataset that stops a save, and building new files
 * and datasets. Many checks are tables of JSON text that is parsed, run through one function and
 * compared as written text, so the order of members counts as much as their values. The tests
 * share two small builders and no state, so they can run in any order.
 */
#include "report_document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"

namespace tabrix::qvrr::report_document_test {

using core::BindingHome;
using core::BindingMode;
using core::DatasetRef;
namespace json = core::json;

// Unwraps the result without looking at it first, so the literals passed in must be well-formed
// JSON.
json::Value parsed(std::string_view text) { return json::parse_value(text).value(); }

// Both ids default to 0, which here means no id. Everything else keeps its defaults, so the tests
// turn on name, mode, home and ids alone.
ReportFileDataset bound(std::string name, BindingMode mode, BindingHome home, std::uint64_t workspace = 0,
                        std::uint64_t id = 0) {
  ReportFileDataset d;
  d.schema.name = std::move(name);
  d.schema.binding.mode = mode;
  d.schema.binding.home = home;
  d.schema.binding.workspace_id = workspace;
  d.schema.binding.dataset_id = id;
  return d;
}

TEST(ReportDocumentTest, SummaryCountsPagesAndTheirVisualsAndFallsBackOnOtherShapes) {
  struct Case {
    const char* report;
    const char* summary;
  };
  // In the first row each of the six elements of "pages" counts as a page, even `{}` and `3`, but
  // only a list counts for visuals: 2 + 0 + 1 = 3, the object adding nothing. Members of the wrong
  // type fall back to their defaults, while an unknown text such as "other" is kept as the kind.
  const Case cases[] = {
      {R"({"reportName":"Sales","kind":"printable","pages":[{"visuals":[1,2]},{"visuals":[]},{"visuals":{"a":1}},{},3,{"visuals":[{}]}]})",
       R"({"name":"Sales","kind":"printable","pages":6,"visuals":3})"},
      {R"({"reportName":7,"kind":3,"pages":{"visuals":[1]}})", R"({"name":"Report","kind":"dashboard","pages":0,"visuals":0})"},
      {R"({"kind":"other","pages":[]})", R"({"name":"Report","kind":"other","pages":0,"visuals":0})"},
      {R"([{"reportName":"x"}])", R"({"name":"Report","kind":"dashboard","pages":0,"visuals":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(json::write_json_text(summarize_report(parsed(c.report))), c.summary) << c.report;
}

TEST(ReportDocumentTest, AuditEntriesAreFiledByTheMonthOfTheirAtText) {
  struct Case {
    const char* entry;
    const char* key;
  };
  // The key is the first seven characters when they read as four digits, a hyphen and two digits.
  // "2024-5-17" fails because its seventh character is a hyphen, "2024-0" because it has only six,
  // and the escaped full-width 2 because it is no ASCII digit.
  const Case cases[] = {
      {R"({"at":"2024-05-17T10:00:00Z"})", "2024-05"},
      {R"({"at":"2024-05"})", "2024-05"},
      {R"({"at":"9999-99 is not checked as a date"})", "9999-99"},
      {R"({"at":"2024-5-17T10:00:00Z"})", "0000-00"},
      {R"({"at":"2024-0"})", "0000-00"},
      {R"({"at":"2024/05/17"})", "0000-00"},
      {R"({"at":"\uff12024-05"})", "0000-00"},
      {R"({"at":20240517})", "0000-00"},
      {R"({"when":"2024-05-17"})", "0000-00"},
      {R"(["2024-05-17"])", "0000-00"},
      {R"("2024-05-17")", "0000-00"},
  };
  for (const Case& c : cases) EXPECT_EQ(audit_month_key(parsed(c.entry)), c.key) << c.entry;

  // Entries 1 and 4 share March 2024 with the later one first, and stay that way: a month keeps
  // the order given and does not sort by time. The months themselves come out ascending, so
  // "0000-00" leads.
  const std::vector<json::Value> entries = {
      parsed(R"({"n":1,"at":"2024-03-02T00:00:00Z"})"), parsed(R"({"n":2,"at":"2023-11-30T23:59:59Z"})"),
      parsed(R"({"n":3})"),                             parsed(R"({"n":4,"at":"2024-03-01T00:00:00Z"})"),
      parsed(R"({"n":5,"at":"2023-12-31T00:00:00Z"})"),
  };
  const auto months = group_audit_by_month(entries);
  std::vector<std::string> shown;
  for (const auto& [key, list] : months) shown.push_back(key + " " + json::write_json_text(list));
  EXPECT_EQ(shown, (std::vector<std::string>{
                       R"(0000-00 [{"n":3}])",
                       R"(2023-11 [{"n":2,"at":"2023-11-30T23:59:59Z"}])",
                       R"(2023-12 [{"n":5,"at":"2023-12-31T00:00:00Z"}])",
                       R"(2024-03 [{"n":1,"at":"2024-03-02T00:00:00Z"},{"n":4,"at":"2024-03-01T00:00:00Z"}])",
                   }));
  EXPECT_TRUE(group_audit_by_month({}).empty());
}

TEST(ReportDocumentTest, PreparedDocumentHasItsMembersExactlyWhereTheEditorExpectsThem) {
  // The first "Twice" is the one matched, and it has no reference, so the second one's ids must
  // not show up. "Half" has a workspace but dataset id 0. The nameless dataset is ReadThrough and
  // still yields a reference, so the mode does not decide.
  const std::vector<ReportFileDataset> datasets = {
      bound("Sales", BindingMode::Kept, BindingHome::Web, 7, 9),
      bound("Kept", BindingMode::Kept, BindingHome::Document, 7, 9),
      bound("Half", BindingMode::Kept, BindingHome::Local, 7, 0),
      bound("Twice", BindingMode::Kept, BindingHome::Document),
      bound("Twice", BindingMode::Kept, BindingHome::Local, 1, 2),
      bound("", BindingMode::ReadThrough, BindingHome::Local, 3, 4),
  };
  struct Case {
    const char* report;
    const char* prepared;
  };
  // The expected texts fix the order of steps for an element: drop "datasetId", set "reportId",
  // then set or drop "dataset". For "Nobody", `b` takes the place of "datasetId", "reportId" is
  // added last, and dropping "dataset" moves "reportId" into its place, giving b, datasetName,
  // reportId, a.
  const Case cases[] = {
      // The report's own members: "reportId" set in place or added last, "kind" only when no text.
      {R"({"reportName":"R"})", R"({"reportName":"R","reportId":0,"kind":"dashboard"})"},
      {R"({"reportId":12,"kind":3,"reportName":"R"})", R"({"reportId":0,"kind":"dashboard","reportName":"R"})"},
      {R"({"kind":"printable","reportId":"x"})", R"({"kind":"printable","reportId":0})"},
      // A removed member's place goes to the object's last member; a reference is set in place.
      {R"({"datasets":[{"datasetId":1,"datasetName":"Sales","dataset":null,"x":1}]})",
       R"({"datasets":[{"x":1,"datasetName":"Sales","dataset":{"home":"web","workspaceId":7,"datasetId":9},"reportId":0}],"reportId":0,"kind":"dashboard"})"},
      {R"({"datasets":[{"datasetId":1,"datasetName":"Nobody","dataset":{"home":"web"},"a":1,"b":2}]})",
       R"({"datasets":[{"b":2,"datasetName":"Nobody","reportId":0,"a":1}],"reportId":0,"kind":"dashboard"})"},
      {R"({"datasets":[{"datasetName":"Sales","reportId":5,"z":0}]})",
       R"({"datasets":[{"datasetName":"Sales","reportId":0,"z":0,"dataset":{"home":"web","workspaceId":7,"datasetId":9}}],"reportId":0,"kind":"dashboard"})"},
      // Datasets kept in the document, with an id missing, or found first under a shared name: no
      // reference. A name that is no text matches the dataset named "".
      {R"({"datasets":[{"datasetName":"Kept","dataset":1},{"datasetName":"Half","dataset":1},{"datasetName":"Twice","dataset":1},{"datasetName":9}]})",
       R"({"datasets":[{"datasetName":"Kept","reportId":0},{"datasetName":"Half","reportId":0},{"datasetName":"Twice","reportId":0},)"
       R"({"datasetName":9,"reportId":0,"dataset":{"home":"local","workspaceId":3,"datasetId":4}}],"reportId":0,"kind":"dashboard"})"},
      // Elements that are no objects, and a "datasets" that is no list, stay as they are.
      {R"({"datasets":[1,"Sales",[{"datasetId":1}],null]})",
       R"({"datasets":[1,"Sales",[{"datasetId":1}],null],"reportId":0,"kind":"dashboard"})"},
      {R"({"datasets":{"datasetId":1}})", R"({"datasets":{"datasetId":1},"reportId":0,"kind":"dashboard"})"},
      {R"([{"datasetId":1}])", R"([{"datasetId":1}])"},
      {R"("report")", R"("report")"},
  };
  for (const Case& c : cases) {
    const json::Value report = parsed(c.report);
    EXPECT_EQ(json::write_json_text(prepare_report_document(report, datasets)), c.prepared) << c.report;
    EXPECT_EQ(report, parsed(c.report)) << "the document given is left alone";
  }
}

TEST(ReportDocumentTest, OnlyAPrintableReportWithDataKeptInTheFileCannotBeSaved) {
  auto file_of = [](const char* report, std::vector<ReportFileDataset> datasets) {
    return new_report_file(std::move(datasets), parsed(report), "2026-03-05T14:04:31+00:00");
  };
  const char* kPrintable = R"({"kind":"printable"})";
  const char* kDashboard = R"({"kind":"dashboard"})";
  const ReportFileDataset reference = bound("Ref", BindingMode::Kept, BindingHome::Web, 1, 2);
  const ReportFileDataset through = bound("Through", BindingMode::ReadThrough, BindingHome::Document);
  const ReportFileDataset kept = bound("Kept", BindingMode::Kept, BindingHome::Document);
  const ReportFileDataset kept_too = bound("Kept too", BindingMode::Kept, BindingHome::Document);

  // Both "Kept" and "Kept too" would stop the save; the first in file order is named. "Ref" passes
  // because its home is not the document, "Through" because its mode is ReadThrough, so it takes
  // mode and home together.
  EXPECT_EQ(find_unsavable_dataset(file_of(kPrintable, {reference, through, kept, kept_too})),
            (UnsavableDataset{"Kept", "keptInPrintableDocument"}));
  EXPECT_EQ(find_unsavable_dataset(file_of(kPrintable, {reference, through})), std::nullopt);
  EXPECT_EQ(find_unsavable_dataset(file_of(kDashboard, {reference, through, kept})), std::nullopt);
  // The kind is matched by exact case, so "Printable" is not the printable kind.
  EXPECT_EQ(find_unsavable_dataset(file_of(R"({"kind":"Printable"})", {kept})), std::nullopt);
  EXPECT_EQ(find_unsavable_dataset(file_of(kPrintable, {})), std::nullopt);
}

TEST(ReportDocumentTest, NewFilesAndReferenceDatasetsStartFromTheirDefaults) {
  const ReportFileDataset ref = new_reference_dataset("Sales", DatasetRef{BindingHome::Local, 3, 4},
                                                      {parsed(R"({"a":1})")}, "2024-05-17T08:00:00Z");
  // No mode is set here, yet the text written below says "kept", so Kept is a binding's default
  // mode.
  ReportFileDataset expected;
  expected.schema.name = "Sales";
  expected.schema.binding.home = BindingHome::Local;
  expected.schema.binding.workspace_id = 3;
  expected.schema.binding.dataset_id = 4;
  expected.rows = {parsed(R"({"a":1})")};
  expected.as_of = "2024-05-17T08:00:00Z";
  EXPECT_EQ(ref, expected);
  EXPECT_EQ(json::write_json_text(ref.schema.binding),
            R"({"mode":"kept","home":"local","workspaceId":3,"datasetId":4,"source":null})");
  EXPECT_TRUE(ref.refresh.is_default());

  const ReportFile file = new_report_file({ref}, parsed(R"({"reportName":"R"})"), "2026-03-05T14:04:31.123+00:00");
  EXPECT_EQ(file.created_at, "2026-03-05T14:04:31.123+00:00");
  EXPECT_EQ(file.saved_by, (SavedBy{"tabrix-qvrr", "0.1.0"}));
  EXPECT_EQ(file.format_version, 6u);
  EXPECT_EQ(file.datasets, std::vector<ReportFileDataset>{ref});
  // The definition is stored as given: no "reportId" or "kind" has been added, so building a file
  // does not prepare its document.
  EXPECT_EQ(file.report, parsed(R"({"reportName":"R"})"));
  EXPECT_TRUE(file.summary_calculations.empty());
  EXPECT_TRUE(file.connections.empty());
  EXPECT_TRUE(file.run_log.empty());
  EXPECT_FALSE(file.thumbnail);
}

}  // namespace tabrix::qvrr::report_document_test
