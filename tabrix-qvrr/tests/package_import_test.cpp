// Importing an opened report file into a library over a real engine in a temporary folder: which
// datasets are copied, reused or left where they are and under which names, the connections and
// summary calculations among the datasets that arrived, the report document as it is saved, and
// what a failed creation leaves behind.
#include "tabrix-qvrr/package_import.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/datasets/dataset_delete.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-qvrr/reader.hpp"
#include "report_document.hpp"
#include "tabrix-qvrr/writer.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "zip_test_support.hpp"

namespace tabrix::qvrr::package_import_test {
namespace {

namespace json = core::json;
using engine::EngineError;

// This number serves both as the library that receives the import and as the workspace id in
// references: a Local reference to workspace 4 points into this very library.
constexpr std::uint64_t kTenant = 4;
constexpr std::uint64_t kActor = 21;

// Unlike a checked parse, value() throws when there is nothing to return, so a mistyped literal
// ends the test at once.
json::Value parse(std::string_view text) { return json::parse_value(text).value(); }

// A file dataset as an export writes one: kept in the document, with its own id from the library it
// came from and one text field "Region" beside the given ones.
ReportFileDataset file_dataset(std::string name, std::uint64_t own_id,
                               std::vector<core::FieldDef> more_fields = {}) {
  // Field ids follow the position in the list and overwrite the ones passed in, which is why
  // callers write 0. With Amount and Units given, Region is 0, Amount 1 and Units 2, and
  // next_field_id becomes 3.
  ReportFileDataset d;
  d.schema.dataset_id = own_id;
  d.schema.name = std::move(name);
  d.schema.fields = {{0, "Region", core::FieldType::Text}};
  for (core::FieldDef& f : more_fields) {
    f.field_id = static_cast<std::uint32_t>(d.schema.fields.size());
    d.schema.fields.push_back(std::move(f));
  }
  d.schema.next_field_id = static_cast<std::uint32_t>(d.schema.fields.size());
  d.schema.binding.home = core::BindingHome::Document;
  return d;
}

// A file dataset that stays in another place and is only referred to.
ReportFileDataset reference_dataset(std::string name, std::uint64_t own_id, core::BindingHome home,
                                    std::uint64_t workspace, std::uint64_t dataset) {
  // Starts as a full copy with its own fields, so the import can still create the dataset when the
  // place it refers to cannot be used.
  ReportFileDataset d = file_dataset(std::move(name), own_id);
  d.schema.binding.home = home;
  d.schema.binding.workspace_id = workspace;
  d.schema.binding.dataset_id = dataset;
  return d;
}

// The default report has no reportId, so the saved document shows the id appended at the end.
// Connections and summary calculations stay empty until a test fills them in.
ReportFile file_of(std::vector<ReportFileDataset> datasets, std::string_view report = R"({"reportName":"R"})") {
  ReportFile file;
  file.created_at = "2024-05-01T10:00:00+00:00";
  file.datasets = std::move(datasets);
  file.report = parse(report);
  return file;
}

// Gives each test its own fixture, so dataset ids start afresh and a test can count on them. The
// helpers read back through the engine what an import has stored, instead of relying only on the
// answer the import gives.
class PackageImportTest : public ::testing::Test, protected engine::test::EngineFixture {
 protected:
  // Imports as kActor into kTenant. Without a folder argument none is passed on, and errors are
  // returned so that a test can judge their text.
  std::expected<ImportedPackage, EngineError> import(const ReportFile& file,
                                                     std::optional<std::uint64_t> folder = std::nullopt) {
    return run(import_report_package(*engine, kTenant, kActor, folder, file));
  }

  // Puts a dataset with the single field Region into the library before an import. On failure it
  // records the error and returns 0, so a caller that needs the id should expect the later checks
  // to fail as well.
  std::uint64_t create(std::string name, std::optional<std::string> folder = std::nullopt) {
    core::DatasetInput in;
    in.name = std::move(name);
    in.folder = std::move(folder);
    in.fields = {{"Region", core::FieldType::Text}};
    auto made = run(engine::create_dataset(*engine, kTenant, 0, kActor, std::move(in)));
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? made->dataset_id : 0;
  }

  // Loads the catalog anew on every call, so changes made since the last call are seen. Tests that
  // compare several entries keep one copy.
  core::Catalog catalog() { return run(engine::load_catalog(*engine, kTenant)).value(); }

  // The live datasets of the library: id to name.
  std::map<std::uint64_t, std::string> dataset_names() {
    std::map<std::uint64_t, std::string> names;
    // The loop binds to a member of the returned temporary, which keeps the whole catalog alive
    // until the loop ends. Deleted datasets still have an entry here and must be passed over by
    // their mark.
    for (const auto& [id, entry] : catalog().datasets)
      if (!entry.deleted) names[id] = entry.name;
    return names;
  }

  // The saved report's definition in compact text.
  std::string saved_report(std::uint64_t report) {
    // Member order survives in the compact text, so tests can compare it byte for byte. A report
    // that cannot be loaded gives an empty string beside the recorded failure.
    auto loaded = run(engine::load_current_report(store, kTenant, report));
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    return loaded ? json::to_compact(loaded->definition) : std::string();
  }
};

// The report is created even when there is nothing for it to refer to, and the answer then still
// carries empty lists for datasets and notes.
TEST_F(PackageImportTest, AFileWithoutDatasetsCreatesOnlyTheReport) {
  auto imported = import(file_of({}));
  ASSERT_TRUE(imported) << imported.error().to_string();
  EXPECT_TRUE(imported->datasets.empty());
  EXPECT_TRUE(imported->references.empty());
  EXPECT_TRUE(imported->notes.empty());
  EXPECT_TRUE(dataset_names().empty());
  EXPECT_EQ(catalog().reports.size(), 1u);
  EXPECT_EQ(json::write_json_text(*imported),
            fmt::format(R"({{"reportId":{},"datasets":[],"notes":[]}})", imported->report_id));
  // The saved version carries its own id in place of the 0 the import gives it.
  EXPECT_EQ(saved_report(imported->report_id), fmt::format(R"({{"reportName":"R","reportId":{}}})", imported->report_id));
}

// The answer is filled by hand, so no import runs. Its references are set but do not appear in the
// expected text: they are for the caller in the program and are not part of the JSON. Two datasets
// with the same name stay two entries, and reading the text back restores what was written.
TEST_F(PackageImportTest, TheAnswerNamesItsNotesMember) {
  ImportedPackage answer;
  answer.report_id = 9;
  answer.datasets = {{"Sales", 3}, {"Sales", 4}};
  answer.references = {{"Live", 5, 6, core::BindingHome::Web}};
  answer.notes = {"Sales (2): its binding was not carried over (invalid: x)"};
  const std::string text = json::write_json_text(answer);
  // The last piece uses the delimiter j because the note itself holds a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(text,
            R"({"reportId":9,"datasets":[{"name":"Sales","datasetId":3},{"name":"Sales","datasetId":4}],)"
            R"j("notes":["Sales (2): its binding was not carried over (invalid: x)"]})j");
  auto back = json::read_json_text<ImportedPackage>(text, {});
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->datasets, answer.datasets);
  EXPECT_EQ(back->notes, answer.notes);
  EXPECT_EQ(back->report_id, 9u);
}

// With "Sales" taken, the first copy becomes "Sales (2)". The second must see that copy and
// becomes "Sales (3)", so names have to be chosen one after another as the datasets are created. A
// blank name falls back to "Dataset". The answer keeps the names as the file has them, since the
// report refers to datasets by those.
TEST_F(PackageImportTest, CopiesTakeTheFirstFreeNameAndKeepTheFileNameInTheList) {
  create("Sales");
  auto imported = import(file_of({file_dataset("Sales", 7), file_dataset("Sales", 8), file_dataset(" \t ", 9)}));
  ASSERT_TRUE(imported) << imported.error().to_string();
  ASSERT_EQ(imported->datasets.size(), 3u);
  EXPECT_EQ(imported->datasets[0].name, "Sales");
  EXPECT_EQ(imported->datasets[1].name, "Sales");
  EXPECT_EQ(imported->datasets[2].name, " \t ");
  const auto names = dataset_names();
  EXPECT_EQ(names.at(imported->datasets[0].dataset_id), "Sales (2)");
  EXPECT_EQ(names.at(imported->datasets[1].dataset_id), "Sales (3)");
  EXPECT_EQ(names.at(imported->datasets[2].dataset_id), "Dataset");
  // One dataset from before the import and three copies.
  EXPECT_EQ(names.size(), 4u);
  EXPECT_TRUE(imported->notes.empty());
}

// A number field holding a text among its rows is created as a text field: its rows load as texts,
// where the typed field would refuse them and fail the whole import.
TEST_F(PackageImportTest, AFieldIsCreatedWithTheTypeItsRowsBearOut) {
  // Amount holds 12, "n/a" and true, so it must become Text. Units holds 3 and 4 and is absent
  // from the last row, and a missing value does not count against the type.
  ReportFileDataset d = file_dataset("Sales", 7, {{0, "Amount", core::FieldType::Number}, {0, "Units", core::FieldType::Number}});
  for (const char* row : {R"({"Region":"EU","Amount":12,"Units":3})", R"({"Region":"US","Amount":"n/a","Units":4})",
                          R"({"Region":"NO","Amount":true})"})
    d.rows.push_back(parse(row));
  auto imported = import(file_of({d}));
  ASSERT_TRUE(imported) << imported.error().to_string();
  const core::DatasetSchema schema =
      run(engine::load_dataset_schema(*engine, kTenant, imported->datasets.at(0).dataset_id)).value();
  // Region comes first, so the two given fields are at 1 and 2. The size is asserted because the
  // next lines index into the list.
  ASSERT_EQ(schema.fields.size(), 3u);
  EXPECT_EQ(schema.fields[1].type, core::FieldType::Text);
  EXPECT_EQ(schema.fields[2].type, core::FieldType::Number) << "a field whose values all fit keeps its type";
}

TEST_F(PackageImportTest, FreeNamesFollowTheLibrarysTopLevel) {
  // These two block "Sales" and, whatever the case, "Sales (2)", so the next free number is 3.
  create("Sales");
  create("sales (2)");
  create("Dataset");
  create("Stock", "Warehouse");  // a folder of its own does not take the top-level name
  // A deleted dataset gives its name back, so "Old" is free again although the catalog still
  // remembers the entry.
  const std::uint64_t gone = create("Old");
  ASSERT_TRUE(run(engine::delete_dataset(*engine, kTenant, gone)));
  struct Case {
    const char* name;
    const char* expected;
  };
  // Names are compared without regard to case but keep the spelling they were given, as "SALES
  // (3)" shows. White space around them is trimmed, including Unicode spaces such as U+3000, and
  // what is blank after that counts as "Dataset", which is taken here.
  const Case cases[] = {
      {"Sales", "Sales (3)"},
      {"SALES", "SALES (3)"},
      {"\u3000Sales\u00a0\n", "Sales (3)"},
      {"", "Dataset (2)"},
      {" \u2003\t", "Dataset (2)"},
      {"Stock", "Stock"},
      {"Old", "Old"},
      {"New one", "New one"},
  };
  for (const Case& c : cases) {
    // Asking reserves nothing: three of the cases get the number 3 in turn. A name is taken only
    // once a dataset is created with it.
    auto free = run(free_dataset_name(*engine, kTenant, c.name));
    ASSERT_TRUE(free) << free.error().to_string();
    EXPECT_EQ(*free, c.expected) << c.name;
  }
}

// A Local reference into this very workspace is followed when its dataset still lives, and then no
// copy is made. When the dataset was deleted, the file's own copy is created under a new id.
TEST_F(PackageImportTest, AReferenceToThisWorkspaceIsReusedWhileTheDatasetLives) {
  const std::uint64_t sales = create("Sales");
  const std::uint64_t gone = create("Gone");
  ASSERT_TRUE(run(engine::delete_dataset(*engine, kTenant, gone)));
  const core::DatasetSchema before = run(engine::load_dataset_schema(*engine, kTenant, sales)).value();

  // The file's copy of the living one has another field: reusing must not touch the library's.
  ReportFileDataset living = reference_dataset("Sales in file", 70, core::BindingHome::Local, kTenant, sales);
  // If the import wrote the file's schema over the living dataset, this extra field would show up
  // in the comparison with `before` at the end.
  living.schema.fields.push_back({1, "Amount", core::FieldType::Number});
  auto imported = import(file_of({living, reference_dataset("Gone", 71, core::BindingHome::Local, kTenant, gone)}));
  ASSERT_TRUE(imported) << imported.error().to_string();
  ASSERT_EQ(imported->datasets.size(), 2u);
  // The entry pairs the name from the file with the id from the library, so the report's dataset
  // entries can still be found by the file's name.
  EXPECT_EQ(imported->datasets[0], (ImportedDataset{"Sales in file", sales}));
  EXPECT_EQ(imported->datasets[1].name, "Gone");
  EXPECT_NE(imported->datasets[1].dataset_id, gone);
  EXPECT_EQ(dataset_names().at(imported->datasets[1].dataset_id), "Gone");
  EXPECT_TRUE(engine::dataset_schema_eq(run(engine::load_dataset_schema(*engine, kTenant, sales)).value(), before));
}

// The home matches but the workspace does not: 5 instead of 4. Such a dataset is neither reused
// nor kept as a reference. It is created from the file's schema, and its id 3 over there means
// nothing here.
TEST_F(PackageImportTest, AReferenceToAnotherWorkspaceOfThisHomeIsCopied) {
  auto imported = import(file_of({reference_dataset("Elsewhere", 5, core::BindingHome::Local, kTenant + 1, 3)}));
  ASSERT_TRUE(imported) << imported.error().to_string();
  ASSERT_EQ(imported->datasets.size(), 1u);
  EXPECT_TRUE(imported->references.empty());
  EXPECT_EQ(dataset_names().at(imported->datasets[0].dataset_id), "Elsewhere");
}

// A dataset at home on the web is not copied into a local library. It is listed under references,
// with the workspace and dataset it belongs to, and the report goes on pointing there.
TEST_F(PackageImportTest, AWebDatasetStaysAReferenceOfALocalLibrary) {
  const ReportFile file = file_of(
      {reference_dataset("Live", 12, core::BindingHome::Web, 5, 9), file_dataset("Sales", 13)},
      R"({"reportName":"R","datasets":[)"
      R"({"datasetName":"Live","datasetId":12,"binding":{"home":"web"}},)"
      R"({"datasetName":"Sales","datasetId":13}]})");
  auto imported = import(file);
  ASSERT_TRUE(imported) << imported.error().to_string();
  // The reference holds 5 and 9, where the dataset lives, and not 12, the id it had in the file.
  EXPECT_EQ(imported->references, (std::vector<KeptReference>{{"Live", 5, 9, core::BindingHome::Web}}));
  ASSERT_EQ(imported->datasets.size(), 1u);
  EXPECT_EQ(dataset_names().size(), 1u);
  const std::uint64_t sales = imported->datasets[0].dataset_id;
  // Both entries lose the file's datasetId and binding and gain a dataset member that says where
  // the data is. Only the created one also gets a new datasetId, because the web dataset has no id
  // in this library.
  EXPECT_EQ(saved_report(imported->report_id),
            fmt::format(R"({{"reportName":"R","datasets":[)"
                        R"({{"datasetName":"Live","dataset":{{"home":"web","workspaceId":5,"datasetId":9}}}},)"
                        R"({{"datasetName":"Sales","dataset":{{"home":"local","workspaceId":{},"datasetId":{}}},)"
                        R"("datasetId":{}}}],"reportId":{}}})",
                        kTenant, sales, sales, imported->report_id));
}

// A connection needs both ends among the datasets created or reused. File ids 1 and 2 arrive,
// while 3 stays a reference and 99 is not in the file.
TEST_F(PackageImportTest, ConnectionsAreCarriedOnlyBetweenDatasetsThatArrived) {
  ReportFile file = file_of({file_dataset("Customers", 1), file_dataset("Orders", 2),
                             reference_dataset("Live", 3, core::BindingHome::Web, 5, 9)});
  // Of the eight entries one is stored, three are refused with a note and four are left out
  // silently. Silent are those whose ends cannot be mapped, including the id written as 1.0, and
  // the entry that is not an object. Noted are the unknown kind, the field "Nope" and the null
  // field list, whose ends both arrived.
  file.connections = {
      parse(R"({"connectionId":4,"fromDatasetId":1,"toDatasetId":2,"kind":"oneToMany",)"
            R"("fields":[{"fromField":"Region","toField":"Region"}]})"),
      parse(R"({"fromDatasetId":1,"toDatasetId":3,"kind":"oneToMany","fields":[]})"),  // to a reference
      parse(R"({"fromDatasetId":1,"toDatasetId":99,"kind":"oneToOne","fields":[]})"),  // to nothing
      parse(R"({"fromDatasetId":1.0,"toDatasetId":2,"kind":"oneToOne","fields":[]})"),  // not an id
      parse(R"({"fromDatasetId":2,"toDatasetId":1,"kind":"manyToMany","fields":[]})"),
      parse(R"({"fromDatasetId":2,"toDatasetId":1,"kind":"oneToOne","fields":[{"fromField":"Nope","toField":"Region"}]})"),
      parse("[1,2]"),
      parse(R"({"fromDatasetId":2,"toDatasetId":1,"kind":"oneToOne","fields":null})"),
  };
  auto imported = import(file);
  ASSERT_TRUE(imported) << imported.error().to_string();
  ASSERT_EQ(imported->datasets.size(), 2u);
  const std::uint64_t customers = imported->datasets[0].dataset_id;
  const std::uint64_t orders = imported->datasets[1].dataset_id;

  const core::Catalog c = catalog();
  ASSERT_EQ(c.connections.size(), 1u);
  const core::DatasetConnectionSummary& stored = c.connections.begin()->second;
  // The ends must be the new ids. The file's 1 and 2 could equal ids in this library by chance, so
  // they are compared with what the answer reported.
  EXPECT_EQ(stored.from_dataset_id, customers);
  EXPECT_EQ(stored.to_dataset_id, orders);
  EXPECT_EQ(stored.kind, core::ConnectionKind::OneToMany);
  EXPECT_EQ(stored.fields, (std::vector<core::ConnectionField>{{"Region", "Region"}}));
  EXPECT_EQ(stored.created_by, kActor);

  // Notes follow the order of the file. For the first two only the start is compared, as the rest
  // of the message comes from deeper layers.
  ASSERT_EQ(imported->notes.size(), 3u);
  EXPECT_TRUE(imported->notes[0].starts_with("a dataset connection was not carried over (unknown variant `manyToMany`"))
      << imported->notes[0];
  EXPECT_TRUE(imported->notes[1].starts_with("a dataset connection was not carried over (invalid: ")) << imported->notes[1];
  EXPECT_EQ(imported->notes[2],
            "a dataset connection was not carried over (invalid type: unit value, expected a sequence)");
}

// The file's dataset ids 1 and 2 become a and b in each calculation. The report's own list then
// takes the new calculation ids, so calculations have to be created before the report is saved.
TEST_F(PackageImportTest, SummaryCalculationsTakeMappedIdsAndTheReportFollowsThem) {
  ReportFile file = file_of(
      {file_dataset("A", 1), file_dataset("B", 2)},
      R"({"reportName":"R","summaryCalculations":[)"
      R"({"summaryCalcId":11,"x":1},{"summaryCalcId":12,"y":2},{"summaryCalcId":-11,"z":3},"kept"]})");
  // In the dataset list 99 is unknown and "2" is a text, so [1,99,"2",2] becomes a and b. Number
  // 13 has an unknown primary and is left out without a note, while 12 and 14 are refused with
  // one. The first literal needs the delimiter j because its formula ends in a parenthesis and a
  // quote.
  file.summary_calculations = {
      parse(R"j({"summaryCalcId":11,"name":"Total","formula":"SUM(A[Region])","primaryDatasetId":1,)j"
            R"("datasetIds":[1,99,"2",2],"format":"#,##0"})"),
      parse(R"({"summaryCalcId":12,"name":"total","formula":"1","primaryDatasetId":1,"datasetIds":[1,99,"2",2],)"
            R"("higherIsBetter":false})"),  // the same name on the same datasets
      parse(R"({"summaryCalcId":13,"name":"Elsewhere","formula":"1","primaryDatasetId":99})"),
      parse(R"({"summaryCalcId":14,"name":7,"formula":"1","primaryDatasetId":2})"),
      parse(R"({"summaryCalcId":15,"name":"Ratio","formula":"1","primaryDatasetId":2,"higherIsBetter":false,)"
            R"("datasetIds":"2"})"),
  };
  auto imported = import(file);
  ASSERT_TRUE(imported) << imported.error().to_string();
  const std::uint64_t a = imported->datasets[0].dataset_id;
  const std::uint64_t b = imported->datasets[1].dataset_id;

  const core::Catalog c = catalog();
  std::vector<std::uint64_t> ids;
  for (const auto& [id, entry] : c.summary_calcs) ids.push_back(id);
  // Of the five only Total and Ratio are stored. The count is asserted since both ids are indexed
  // below.
  ASSERT_EQ(ids.size(), 2u);
  auto total = run(engine::load_summary_calc(store, kTenant, ids[0])).value();
  EXPECT_EQ(total.name, "Total");
  EXPECT_EQ(total.primary_dataset_id, a);
  EXPECT_EQ(total.dataset_ids, (std::vector<std::uint64_t>{a, b}));
  EXPECT_EQ(total.format, "#,##0");
  // The file says nothing about higherIsBetter here, so this is the default; Ratio below sets it
  // to false.
  EXPECT_TRUE(total.higher_is_better);
  auto ratio = run(engine::load_summary_calc(store, kTenant, ids[1])).value();
  EXPECT_EQ(ratio.name, "Ratio");
  EXPECT_EQ(ratio.primary_dataset_id, b);
  // The dataset list of Ratio is a text instead of an array and counts as empty, which leaves the
  // primary alone.
  EXPECT_EQ(ratio.dataset_ids, (std::vector<std::uint64_t>{b}));  // the primary always leads the list
  EXPECT_FALSE(ratio.higher_is_better);

  // The name check ignores case, so "total" collides with "Total" once both stand on the same
  // datasets. A name that is not a text is shown as '?' in the note.
  EXPECT_EQ(imported->notes,
            (std::vector<std::string>{
                fmt::format("Summary Calculation 'total' was not carried over (invalid: Summary Calculation {} is "
                            "already named 'Total' on these datasets)",
                            ids[0]),
                "Summary Calculation '?' was not carried over (invalid: a Summary Calculation needs a name)"}));
  // Calculation 11 takes its new id in place. The entries for 12, which was refused, and for -11,
  // which never was a calculation in the file, lose the id but keep their other members. The plain
  // text "kept" passes through unchanged.
  EXPECT_EQ(saved_report(imported->report_id),
            fmt::format(R"({{"reportName":"R","summaryCalculations":[)"
                        R"({{"summaryCalcId":{},"x":1}},{{"y":2}},{{"z":3}},"kept"],"reportId":{}}})",
                        ids[0], imported->report_id));
}

// Pins the order of members as well as their values. The first entry starts as datasetId,
// datasetName, binding, x. Its result is what comes out when each removed member's place is filled
// by the last one: x moves to the front, then binding goes, and dataset and datasetId are added at
// the end.
TEST_F(PackageImportTest, TheReportDocumentIsRewrittenInTheEditorsMemberOrder) {
  const ReportFile file = file_of(
      {file_dataset("Sales", 7)},
      R"({"reportId":55,"reportName":"R","datasets":[)"
      R"({"datasetId":7,"datasetName":"Sales","binding":{"home":"document"},"x":1},)"
      R"({"datasetName":"Nope","dataset":{"home":"web","workspaceId":1,"datasetId":2},"binding":1,"y":2},)"
      R"({"datasetName":7,"binding":null},)"
      R"(3],"pages":[]})");
  auto imported = import(file);
  ASSERT_TRUE(imported) << imported.error().to_string();
  const std::uint64_t sales = imported->datasets[0].dataset_id;
  // The old reportId 55 is replaced where it stood, at the front. "Nope" matches no dataset of the
  // file, so even its web reference is dropped. An entry with a number for a name only loses its
  // binding, and the bare 3 stays as it is.
  EXPECT_EQ(saved_report(imported->report_id),
            fmt::format(R"({{"reportId":{},"reportName":"R","datasets":[)"
                        R"({{"x":1,"datasetName":"Sales","dataset":{{"home":"local","workspaceId":{},"datasetId":{}}},)"
                        R"("datasetId":{}}},)"
                        R"({{"datasetName":"Nope","y":2}},)"
                        R"({{"datasetName":7}},)"
                        R"(3],"pages":[]}})",
                        imported->report_id, kTenant, sales, sales));
}

// A folder id that the library does not have refuses the import, even when the file holds no
// datasets at all.
TEST_F(PackageImportTest, TheReportGoesIntoTheGivenFolder) {
  auto missing = import(file_of({}), 404);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "not found: folder 404");
}

// An import is not undone as a whole: the copies made before the failure stay in the library.
// Datasets are created in file order and the report comes last, so a failure at B means that
// neither C nor the report is begun.
TEST_F(PackageImportTest, AFailedCreationEndsTheImportAndLeavesTheEarlierCopies) {
  // The second copy gets the second id; its first document is refused once.
  faults->add_hook({"second schema", "*" + engine::dataset_schema_path(kTenant, 2), store::HookPoint::When::Before,
                    store::HookPoint::Action::Fail});
  ReportFile file = file_of({file_dataset("A", 1), file_dataset("B", 2), file_dataset("C", 3)});
  auto imported = import(file);
  ASSERT_FALSE(imported);
  EXPECT_NE(imported.error().to_string().find("injected fault"), std::string::npos) << imported.error().to_string();
  // Dataset 1 is A, finished before the fault and still loadable.
  EXPECT_TRUE(run(engine::load_dataset_schema(*engine, kTenant, 1)));
  const core::Catalog c = catalog();
  EXPECT_TRUE(c.reports.empty());
  for (const auto& [id, entry] : c.datasets) EXPECT_NE(entry.name, "C");
}

// Zips the members in the folder of its first argument ("order" lists their names, member i is the
// file named i) into the package named by its second, as a download's ZIP writer stores them.
constexpr const char* kZipMembers = R"py(
import os, sys, zipfile
folder, target = sys.argv[1], sys.argv[2]
names = open(os.path.join(folder, 'order')).read().split('\n')
with zipfile.ZipFile(target, 'w', zipfile.ZIP_DEFLATED) as z:
    for i, name in enumerate(names):
        with open(os.path.join(folder, str(i)), 'rb') as f:
            z.writestr(name, f.read())
)py";

// Reads the package (first argument) with zipfile and judges what the import made of it (the
// folder of the second argument: "imported.json" with the ids given to the file's datasets and
// summary calculations, "schema-{name}.json" per created dataset, "report.json" as saved). Prints
// "ok" or what differs.
constexpr const char* kJudgeImport = R"py(
import json, os, sys, zipfile
package, folder = sys.argv[1], sys.argv[2]
got = lambda name: json.load(open(os.path.join(folder, name)))
imported = got('imported.json')
problems = []
with zipfile.ZipFile(package) as z:
    manifest = json.loads(z.read('manifest.json'))
    report = json.loads(z.read('report.json'))
    for entry in manifest['datasets']:
        schema = json.loads(z.read(entry['dir'] + '/schema.json'))
        mine = got('schema-' + schema['name'] + '.json')
        want = [(f['name'], f['type']) for f in schema['fields']]
        have = [(f['name'], f['type']) for f in mine['fields']]
        if want != have:
            problems.append(f'{schema["name"]}: fields {have} for {want}')
        if mine['name'] != imported['names'][schema['name']]:
            problems.append(f'{schema["name"]}: named {mine["name"]}')
ids = imported['datasets']
calcs = imported['summaryCalcs']
report['reportId'] = imported['reportId']
for entry in report.get('datasets', []):
    entry.pop('datasetId', None)
    entry.pop('binding', None)
    if entry.get('datasetName') in ids:
        new_id = ids[entry['datasetName']]
        entry['dataset'] = {'home': 'local', 'workspaceId': imported['workspace'], 'datasetId': new_id}
        entry['datasetId'] = new_id
    else:
        entry.pop('dataset', None)
for entry in report.get('summaryCalculations', []):
    old = entry.get('summaryCalcId')
    if isinstance(old, int) and str(old) in calcs:
        entry['summaryCalcId'] = calcs[str(old)]
    else:
        entry.pop('summaryCalcId', None)
saved = got('report.json')
if saved != report:
    problems.append('report ' + json.dumps(saved) + ' for ' + json.dumps(report))
print('\n'.join(problems) if problems else 'ok')
)py";

// A report of another library as its export hands it to the writer: two kept datasets with rows,
// a connection and a summary calculation between them, the document shaped for the file.
ReportFile exported_file() {
  // Sales has a null Day in one row. The judge expects the created field types to equal those in
  // the file, so a null must not turn the date field into text.
  ReportFileDataset sales = file_dataset("Sales", 3, {{0, "Amount", core::FieldType::Number}, {0, "Day", core::FieldType::Date}});
  sales.rows = {parse(R"({"Region":"EU","Amount":12.5,"Day":"2024-01-02"})"),
                parse(R"({"Region":"US","Amount":-3,"Day":null})")};
  ReportFileDataset stock = file_dataset("Stock", 4, {{0, "Units", core::FieldType::Number}});
  stock.rows = {parse(R"({"Region":"EU","Units":40})")};
  // Shaped like a report in its own library, with bindings, its own ids and a calculation 9 that
  // the file will not contain. The import has to take that last id out of the report, while 8 gets
  // a new one.
  const json::Value library_report = parse(
      R"({"reportId":17,"reportName":"Quarter","kind":"dashboard","datasets":[)"
      R"({"datasetId":3,"datasetName":"Sales","binding":{"home":"local"},"dataset":{"home":"local","workspaceId":2,"datasetId":3}},)"
      R"({"datasetId":4,"datasetName":"Stock"}],)"
      R"("summaryCalculations":[{"summaryCalcId":8,"label":"Total"},{"summaryCalcId":9}],"pages":[{"visuals":[]}]})");
  // Both calls in the next statement read this list, so it is not moved into the outer one; the
  // inner call could then find it empty.
  std::vector<ReportFileDataset> datasets{sales, stock};
  ReportFile file = new_report_file(datasets, prepare_report_document(library_report, datasets),
                                    "2024-05-01T10:00:00+00:00");
  // Runs from Stock (4) to Sales (3), against the order of the datasets in the file, so swapped or
  // position-based ids would not pass for right ones.
  file.connections = {parse(R"({"connectionId":1,"fromDatasetId":4,"toDatasetId":3,"kind":"oneToMany",)"
                            R"("fields":[{"fromField":"Region","toField":"Region"}]})")};
  file.summary_calculations = {parse(R"j({"summaryCalcId":8,"name":"Total","formula":"SUM(Sales[Amount])",)j"
                                     R"("primaryDatasetId":3,"datasetIds":[3,4]})")};
  return file;
}

// Carries a file through the writer, Python's zipfile, the reader and the import, and then lets a
// Python script compare the package with what the library holds. This way the judgement does not
// rest on the same reader that the import used.
TEST_F(PackageImportTest, AReportFileZippedByPythonImportsAsItsAuthorLeftIt) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  // Takes the name first, so the imported Sales must become "Sales (2)" while the report keeps
  // calling it "Sales".
  create("Sales");
  const ReportFile file = exported_file();
  auto members = write_report_file(file);
  ASSERT_TRUE(members) << members.error().to_string();
  core::test::TempFolder work;
  std::filesystem::create_directories(work.path() / "members");
  // Member names contain slashes, so each member is stored under its index and `order` lists the
  // real names. Names are joined without a final line feed: the script splits at line feeds, and
  // an empty last name would make it look for a file that does not exist.
  std::string order;
  for (std::size_t i = 0; i < members->size(); ++i) {
    work.write("members/" + std::to_string(i), (*members)[i].bytes);
    order += (i == 0 ? "" : "\n") + (*members)[i].name;
  }
  work.write("members/order", order);
  const auto package = work.path() / "quarter.qvrr";
  // The paths are put in single quotes for the shell, so blanks in them do no harm.
  ASSERT_TRUE(core::test::run_program("python3 '" + work.write("zip.py", kZipMembers).string() + "' '" +
                                      (work.path() / "members").string() + "' '" + package.string() + "'"));

  auto opened = open_report_file(zip_test::read_file(package));
  ASSERT_TRUE(opened) << opened.error().to_string();
  auto imported = import(*opened);
  ASSERT_TRUE(imported) << imported.error().to_string();
  ASSERT_EQ(imported->datasets.size(), 2u);
  // The note is read only when the check fails, and the list is then not empty, so front() is
  // valid.
  EXPECT_TRUE(imported->notes.empty()) << imported->notes.front();

  // Both objects are keyed by the name in the file: `names` gives the name in the library and
  // `ids` the new dataset id. The judge finds each schema file by the same key, so
  // "schema-Sales.json" describes the dataset called "Sales (2)".
  json::Object names;
  json::Object ids;
  for (const ImportedDataset& d : imported->datasets) {
    const core::DatasetSchema schema = run(engine::load_dataset_schema(*engine, kTenant, d.dataset_id)).value();
    work.write("schema-" + d.name + ".json", json::write_json_text(schema));
    names.insert(d.name, schema.name);
    ids.insert(d.name, d.dataset_id);
  }
  json::Object calcs;
  // The file has a single calculation, number 8, so whatever the catalog holds is filed under "8".
  // A second calculation in the file would need a key of its own.
  for (const auto& [id, entry] : catalog().summary_calcs) calcs.insert("8", id);
  json::Object judged;
  // The judge script looks these members up by name, so a change here has to be made there too.
  judged.insert("workspace", kTenant);
  judged.insert("reportId", imported->report_id);
  judged.insert("names", std::move(names));
  judged.insert("datasets", std::move(ids));
  judged.insert("summaryCalcs", std::move(calcs));
  work.write("imported.json", json::to_compact(json::Value(std::move(judged))));
  work.write("report.json", saved_report(imported->report_id));
  // Python compares objects without regard to member order, so this run judges the content only.
  // The script removes and replaces ids in the packaged report by its own rules and expects to
  // arrive at the saved one.
  const auto verdict = core::test::run_program("python3 '" + work.write("judge.py", kJudgeImport).string() + "' '" +
                                               package.string() + "' '" + work.path().string() + "'");
  ASSERT_TRUE(verdict);
  // print adds the line feed. Any difference is listed in place of "ok", so a failure shows what
  // did not match.
  EXPECT_EQ(*verdict, "ok\n");
  EXPECT_EQ(dataset_names().at(imported->datasets[0].dataset_id), "Sales (2)");
  EXPECT_EQ(catalog().connections.size(), 1u);
}

}  // namespace
}  // namespace tabrix::qvrr::package_import_test
