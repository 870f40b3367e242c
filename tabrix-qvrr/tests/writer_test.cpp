/*
 * Checks what write_report_file puts into a package: member names and their order, exact bytes,
 * which rows are left out, the run log's cap and the manifest. The plain tests build a ReportFile
 * from short JSON texts with the helpers at the top, write it and look members up by name. The
 * oracle tests zip members with Python and open them with the reader; one compares the file and a
 * second writing with the first, the other starts from a manifest that contradicts its datasets.
 * Without Python they skip once there is something to zip.
 */
#include "tabrix-qvrr/writer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/json/parse.hpp"
#include "dataset_schema_document.hpp"
#include "tabrix-qvrr/reader.hpp"
#include "report_document.hpp"
#include "zip_test_support.hpp"

namespace tabrix::qvrr::writer_test {

using core::BindingHome;
using core::BindingMode;
namespace json = core::json;

// Takes the value without looking at the error, so `text` has to be valid JSON.
json::Value parsed(std::string_view text) { return json::parse_value(text).value(); }

// Keeps the order of `texts`; rows, audit entries and log lines are compared in order further
// down.
std::vector<json::Value> values(std::initializer_list<const char*> texts) {
  std::vector<json::Value> out;
  for (const char* text : texts) out.push_back(parsed(text));
  return out;
}

/// A dataset of `mode` living at `place` (a reference when neither id is 0), without `asOf`.
ReportFileDataset bound_at(std::string name, BindingMode mode, core::DatasetRef place,
                           std::vector<json::Value> rows = {}) {
  ReportFileDataset d = new_reference_dataset(std::move(name), place, std::move(rows), "");
  // The call above takes no mode, so the wanted one is set on the finished schema.
  d.schema.binding.mode = mode;
  // Drops the time given to the call above; a test that wants one assigns it to the dataset
  // afterwards, as rich_file does for its reference.
  d.as_of.reset();
  return d;
}

// Both ids are 0, so a dataset placed here is not a reference but lives in the report file itself.
constexpr core::DatasetRef kInDocument{BindingHome::Document, 0, 0};

// The creation time is a constant, so what is written does not change from run to run. Run log,
// thumbnail, connections and the rest keep their defaults until a test fills them.
ReportFile file_of(const char* report, std::vector<ReportFileDataset> datasets) {
  ReportFile file;
  file.created_at = "2024-05-17T08:00:00+00:00";
  file.report = parsed(report);
  file.datasets = std::move(datasets);
  return file;
}

// Keeps the order of `members`, so comparing the result with a list checks their sequence as well
// as their presence.
std::vector<std::string> names_of(const std::vector<ReportFileMember>& members) {
  std::vector<std::string> names;
  for (const ReportFileMember& m : members) names.push_back(m.name);
  return names;
}

// Gives nullptr for a name that is not there, which differs from a pointer to an empty string: an
// empty thumbnail is a written member. The pointer leads into `members` and is valid only while
// that vector lives unchanged.
const std::string* bytes_of(const std::vector<ReportFileMember>& members, std::string_view name) {
  for (const ReportFileMember& m : members)
    if (m.name == name) return &m.bytes;
  return nullptr;
}

// The two reports differ only in `kind`, which decides whether a dataset kept in the document can
// be saved.
constexpr const char* kDashboard = R"({"reportName":"R","kind":"dashboard"})";
constexpr const char* kPrintable = R"({"reportName":"R","kind":"printable"})";

TEST(ReportFileWriterTest, MembersComeInTheFilesOrderAndOnlyWhenTheyHoldSomething) {
  ReportFile two_sales =
      file_of(kDashboard, {bound_at("Sales", BindingMode::Kept, kInDocument, values({R"({"a":1})", R"({"a":[2]})"})),
                           bound_at("Sales", BindingMode::Kept, kInDocument)});
  // One field away from the default is enough for a refresh.json; the second dataset keeps its
  // defaults and gets none.
  two_sales.datasets[0].refresh.last_status = core::RefreshStatus::Paused;
  // Audit entries are split by the month of `at`: 1 and 5 go to 2024-01, 2 goes to 2023-12. Entry
  // 3, whose month has one digit, and entry 4, which has no time, share 0000-00. Within a month
  // the given order stays: 1 is written before 5 although 5 is earlier.
  two_sales.datasets[0].writeback_audit = values({R"({"n":1,"at":"2024-01-02T00:00:00Z"})",
                                                  R"({"n":2,"at":"2023-12-31T23:59:59Z"})",
                                                  R"({"n":3,"at":"2024-1-05"})", R"({"n":4})",
                                                  R"({"n":5,"at":"2024-01-01"})"});
  two_sales.run_log = values({R"({"runId":1})"});
  // Set but empty: still a member, of zero bytes. The empty file below leaves the thumbnail unset
  // and gets no such member.
  two_sales.thumbnail = "";

  struct Case {
    const char* label;
    ReportFile file;
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> bytes;  ///< of some of the members
  };
  // The folder number is the dataset's place counted from 1, which keeps two datasets named Sales
  // apart. The second has no rows, yet as a dataset kept in the document it gets a rows.ndjson of
  // zero bytes.
  const Case cases[] = {
      {"an empty file",
       ReportFile{},
       {"manifest.json", "report.json", "summary-calculations.json", "connections.json"},
       {{"report.json", "null"}, {"summary-calculations.json", "[]"}, {"connections.json", "[]"}}},
      {"two datasets of one name",
       two_sales,
       {"manifest.json", "report.json", "datasets/1-Sales/schema.json", "datasets/1-Sales/refresh.json",
        "datasets/1-Sales/rows.ndjson", "datasets/1-Sales/writeback-audit/0000-00.ndjson",
        "datasets/1-Sales/writeback-audit/2023-12.ndjson", "datasets/1-Sales/writeback-audit/2024-01.ndjson",
        "datasets/2-Sales/schema.json", "datasets/2-Sales/rows.ndjson", "summary-calculations.json",
        "connections.json", "run-log.ndjson", "thumbnail.png"},
       {{"datasets/1-Sales/refresh.json",
         "{\n  \"lastRunAt\": null,\n  \"lastStatus\": \"paused\",\n  \"reloadSinceAt\": null\n}"},
        {"datasets/1-Sales/rows.ndjson", "{\"a\":1}\n{\"a\":[2]}\n"},
        {"datasets/1-Sales/writeback-audit/0000-00.ndjson", "{\"n\":3,\"at\":\"2024-1-05\"}\n{\"n\":4}\n"},
        {"datasets/1-Sales/writeback-audit/2024-01.ndjson",
         "{\"n\":1,\"at\":\"2024-01-02T00:00:00Z\"}\n{\"n\":5,\"at\":\"2024-01-01\"}\n"},
        {"datasets/2-Sales/rows.ndjson", ""},
        {"run-log.ndjson", "{\"runId\":1}\n"},
        {"thumbnail.png", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto members = write_report_file(c.file);
    ASSERT_TRUE(members) << members.error().to_string();
    EXPECT_EQ(names_of(*members), c.names);
    for (const auto& [name, bytes] : c.bytes) {
      const std::string* written = bytes_of(*members, name);
      // Stops the test here, since the next line dereferences the pointer.
      ASSERT_NE(written, nullptr) << name;
      EXPECT_EQ(*written, bytes) << name;
    }
  }
}

TEST(ReportFileWriterTest, APrintableReportCarriesNoRowsAndRefusesRowsKeptInIt) {
  const auto rows = values({R"({"a":1})"});
  struct Case {
    const char* label;
    std::vector<ReportFileDataset> datasets;
    const char* refused;  ///< the whole message; nullptr: written
  };
  // The refusal depends on where the dataset is kept, not on its rows: 'Kept' has none and is
  // still refused. It is also the first such dataset, so the message names it and not 'Kept too'.
  // The references and read-through datasets do hold rows in memory, and these are left out
  // without an error.
  const Case cases[] = {
      {"references and read-through datasets",
       {bound_at("Ref", BindingMode::Kept, {BindingHome::Local, 4, 5}, rows),
        bound_at("Web", BindingMode::ReadThrough, {BindingHome::Web, 4, 6}, rows),
        bound_at("Through", BindingMode::ReadThrough, kInDocument, rows)},
       nullptr},
      {"a dataset kept in the document, after a reference",
       {bound_at("Ref", BindingMode::Kept, {BindingHome::Local, 4, 5}, rows),
        bound_at("Kept", BindingMode::Kept, kInDocument),
        bound_at("Kept too", BindingMode::Kept, kInDocument, rows)},
       "dataset 'Kept' can't be saved in this file (keptInPrintableDocument)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ReportFile file = file_of(kPrintable, c.datasets);
    // Each dataset gets a time, so that finding none in the manifest below shows that it was
    // dropped and not merely missing from the start.
    for (ReportFileDataset& d : file.datasets) d.as_of = "2024-05-17T08:00:00Z";
    auto members = write_report_file(file);
    if (c.refused != nullptr) {
      ASSERT_FALSE(members);
      // Checks the kind of error apart from its wording, which the next line compares whole.
      ASSERT_NE(members.error().get_if<ReportFileError::DatasetNotSavable>(), nullptr);
      EXPECT_EQ(members.error().to_string(), c.refused);
      continue;
    }
    ASSERT_TRUE(members) << members.error().to_string();
    for (const std::string& name : names_of(*members)) EXPECT_FALSE(name.ends_with("/rows.ndjson")) << name;
    // Built from the same file and not read from the members, so row counts and times can be
    // checked as fields.
    const Manifest manifest = build_manifest(file);
    ASSERT_EQ(manifest.datasets.size(), c.datasets.size());
    for (const ManifestDataset& entry : manifest.datasets) {
      EXPECT_EQ(entry.row_count, 0u) << entry.name;
      EXPECT_EQ(entry.as_of, std::nullopt) << entry.name << ": no rows, so no time they were taken";
    }
    // Leaving out the rows does not lose the link: 'Ref' still says which dataset it stands for.
    EXPECT_TRUE(manifest.datasets[0].reference.has_value());
  }
}

TEST(ReportFileWriterTest, TheRunLogKeepsItsNewest200Entries) {
  struct Case {
    std::size_t entries;
    std::size_t first_written;  ///< the index of the first entry written
  };
  // The first index written is the number of entries less 200, and not below 0: 250 entries start
  // at 50, 201 at 1, and 200 lose nothing. With no entries there is no member at all.
  for (const Case c : {Case{250, 50}, Case{201, 1}, Case{200, 0}, Case{1, 0}, Case{0, 0}}) {
    SCOPED_TRACE(c.entries);
    ReportFile file;
    std::string expected;
    for (std::size_t i = 0; i < c.entries; ++i) {
      // Each entry carries its own index, so the expected text shows which entries were dropped
      // and that the oldest went first.
      file.run_log.push_back(json::Value(json::Object{{"runId", i}}));
      if (i >= c.first_written) expected += "{\"runId\":" + std::to_string(i) + "}\n";
    }
    auto members = write_report_file(file);
    ASSERT_TRUE(members);
    const std::string* log = bytes_of(*members, "run-log.ndjson");
    if (c.entries == 0) {
      EXPECT_EQ(log, nullptr);
    } else {
      ASSERT_NE(log, nullptr);
      EXPECT_EQ(*log, expected);
    }
  }
}

// Prints, as one JSON object, what Python reads of each JSON and NDJSON member of the package
// argv[1]: the value of a document, the list of the values of a line member's lines.
constexpr std::string_view kReadMembers = R"py(
import json, sys, zipfile
result = {}
with zipfile.ZipFile(sys.argv[1]) as z:
    for name in z.namelist():
        if name.endswith('.json'):
            result[name] = json.loads(z.read(name).decode('utf-8'))
        elif name.endswith('.ndjson'):
            text = z.read(name).decode('utf-8')
            assert text == '' or text.endswith('\n')
            result[name] = [json.loads(line) for line in text.split('\n')[:-1]]
print(json.dumps(result))
)py";

core::DatasetSchema golden_schema() {
  const auto text = zip_test::read_file(std::filesystem::path(TABRIX_TEST_DATA) / "golden_schema.json");
  return deserialize_dataset_schema(text).value();
}

/// A file with something in every member, already as a file holds it: rows only where they are
/// carried, audit entries in month order, at most 200 run-log entries, `asOf` only for a
/// reference whose rows are carried.
ReportFile rich_file() {
  ReportFile file = file_of(
      R"({"reportName":"Ventes été","kind":"dashboard","pages":[{"visuals":[{"id":1},{"id":2}]},{}],"x":1.0})", {});
  // Seven digits of a fraction and a spelled-out offset, which have to come back unchanged for the
  // opened file to compare equal.
  file.created_at = "2024-05-17T08:00:00.1234567+00:00";
  file.saved_by = {"tabrix-api", "0.1.0"};

  ReportFileDataset kept;
  kept.schema = golden_schema();
  // Values that a careless number or string conversion would change: the largest unsigned and the
  // smallest signed 64-bit integer, 1.0 and -0.0, escapes, a line separator and a character
  // outside the basic plane. Passing the largest one through a double, for example, would turn it
  // into 18446744073709551616.
  kept.rows = values({
      R"({"__rowId":1,"__version":3,"id":1.0,"big":18446744073709551615,"low":-9223372036854775808,"e":1e16,"f":1e-6,"z":-0.0})",
      R"({"t":"\"\\\t\u0001/é\u2028 𝄞","n":null,"o":{"b":[true,false,{}],"a":[]}})",
  });
  // Already in the order in which the monthly members list them: no time first, then 2023-12, then
  // 2024-01. The last two share a month and keep their given order although the later day comes
  // first.
  kept.writeback_audit = values({R"({"key":1})", R"({"at":"2023-12-31T23:00:00Z","old":{"a":1}})",
                                 R"({"at":"2024-01-02T00:00:00Z"})", R"({"at":"2024-01-01T00:00:00Z"})"});
  kept.refresh = read_document_refresh(
                     R"({"lastRunAt":"2024-05-17T08:00:00.250Z","lastStatus":"failed","reloadSinceAt":"2024-05-17T23:30:00+01:00"})")
                     .value();
  // A copy is stored, because the next dataset still takes its name from `kept`.
  file.datasets.push_back(kept);

  // Same name as the first dataset, so only the folder number tells them apart, and a dataset id
  // at the top of the unsigned 64-bit range.
  ReportFileDataset reference = bound_at(kept.schema.name, BindingMode::ReadThrough,
                                         {BindingHome::Web, 7, 18446744073709551615u}, values({R"({"k":"v"})"}));
  reference.as_of = "2024-05-17T08:00:00.250Z";
  file.datasets.push_back(reference);
  // Both ids are 0, so this is no reference, and it has neither rows nor a time.
  ReportFileDataset through = bound_at("Through", BindingMode::ReadThrough, {BindingHome::Local, 0, 0});
  through.schema.dataset_id = 5;
  file.datasets.push_back(through);

  file.summary_calculations = values({R"({"id":1,"expr":"sum of a"})", "[1,2]"});
  file.connections = values({R"({"connectionId":"c1","settings":{"host":"db"}})"});
  // Far below the cap of 200, so the writer trims nothing and the file can come back equal.
  for (int i = 0; i < 3; ++i) file.run_log.push_back(json::Value(json::Object{{"runId", i}, {"ok", i != 1}}));
  std::string png;
  // Each byte value once, zero and line breaks included, so the thumbnail survives only if it is
  // carried as raw bytes.
  for (int b = 0; b < 256; ++b) png.push_back(static_cast<char>(b));
  file.thumbnail = png;
  return file;
}

TEST(ReportFileWriterOracleTest, MembersZippedByPythonOpenToTheSameFileAndWriteTheSameBytes) {
  const ReportFile file = rich_file();
  auto members = write_report_file(file);
  ASSERT_TRUE(members) << members.error().to_string();
  // Comes after the check of the writing itself, which therefore runs without Python too.
  const auto zipped = zip_test::python_zip(*members);
  if (!zipped) GTEST_SKIP() << "python3 is not installed";

  core::test::TempFolder folder;
  const auto path = folder.write("report.qvrr", *zipped);
  if (core::test::has_program("unzip")) {
    EXPECT_TRUE(core::test::run_program("unzip -tqq '" + path.string() + "' >/dev/null 2>&1"));
  }

  auto opened = open_report_file(*zipped);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(*opened, file);
  // The schemas can also be read on their own and have to match those of the fully opened file, in
  // the same order.
  auto schemas = read_report_file_schemas(*zipped);
  ASSERT_TRUE(schemas) << schemas.error().to_string();
  ASSERT_EQ(schemas->size(), file.datasets.size());
  for (std::size_t i = 0; i < schemas->size(); ++i) EXPECT_EQ((*schemas)[i], file.datasets[i].schema);

  auto again = write_report_file(*opened);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *members) << "the same names and bytes again";

  // Python reads every member as we meant it, and counts the rows the manifest says.
  const auto script = folder.write("read.py", kReadMembers);
  const auto printed = core::test::run_program("python3 '" + script.string() + "' '" + path.string() + "'");
  ASSERT_TRUE(printed);
  const json::Value python = parsed(*printed);
  for (const ReportFileMember& m : *members) {
    SCOPED_TRACE(m.name);
    const json::Value* read = python.if_object()->find(m.name);
    // The script collects only names ending in .json or .ndjson, so the thumbnail must be missing
    // from its result.
    if (m.name == "thumbnail.png") {
      EXPECT_EQ(read, nullptr);
      continue;
    }
    ASSERT_NE(read, nullptr);
    if (m.name.ends_with(".ndjson")) {
      json::Array lines;
      // Splits the member as the script does. Stepping to `end + 1` relies on a line break after
      // the last line, which the script has already asserted. An empty member gives an empty array
      // on both sides.
      for (const char* at = m.bytes.data(); at < m.bytes.data() + m.bytes.size();) {
        const char* end = std::find(at, m.bytes.data() + m.bytes.size(), '\n');
        lines.push_back(parsed(std::string_view(at, end)));
        at = end + 1;
      }
      EXPECT_EQ(*read, json::Value(std::move(lines)));
    } else {
      EXPECT_EQ(*read, parsed(m.bytes));
    }
  }
  for (const json::Value& entry : *python.if_object()->find("manifest.json")->if_object()->find("datasets")->if_array()) {
    const auto& e = *entry.if_object();
    // A dataset without a rows member has to be counted as 0 in the manifest.
    const json::Value* rows = python.if_object()->find(std::string(*e.find("dir")->if_text()) + "/rows.ndjson");
    EXPECT_EQ(*e.find("rowCount")->if_unsigned(), rows ? rows->if_array()->size() : 0u) << *e.find("dir")->if_text();
  }
}

TEST(ReportFileWriterOracleTest, TheManifestIsDerivedAgainNotCopied) {
  // A manifest that says what the datasets are not: rows where none are carried, a reference for a
  // document dataset, a time for a dataset that is no reference.
  core::DatasetSchema kept;
  kept.name = "Kept";
  kept.binding.home = BindingHome::Document;
  std::string schema_bytes;
  {
    // The block ends the sink's life before schema_bytes is copied into the members below.
    json::PrettySink sink(schema_bytes);
    write_dataset_schema(sink, kept);
  }
  const std::vector<ReportFileMember> lying = {
      {"manifest.json",
       R"({"formatVersion":6,"kind":"report","createdAt":"2024-05-17T08:00:00Z","savedBy":{"app":"x","version":"9"},)"
       R"("report":{"name":"Other","kind":"printable","pages":4,"visuals":9},)"
       R"("datasets":[{"dir":"datasets/7-elsewhere","name":"Other","mode":"readThrough","rowCount":99,)"
       R"("sourceDatasetId":12,"reference":{"home":"web","workspaceId":1,"datasetId":2},"asOf":"2024-01-01T00:00:00Z"}]})"},
      {"report.json", R"({"reportName":"R","pages":[{"visuals":[1]}]})"},
      {"datasets/7-elsewhere/schema.json", schema_bytes},
      {"datasets/7-elsewhere/rows.ndjson", "{\"a\":1}\n"},
  };
  const auto zipped = zip_test::python_zip(lying);
  if (!zipped) GTEST_SKIP() << "python3 is not installed";
  auto opened = open_report_file(*zipped);
  ASSERT_TRUE(opened) << opened.error().to_string();
  const Manifest manifest = build_manifest(*opened);
  // Comes from report.json: its name, one page and one visual, not the manifest's "Other", 4 and
  // 9. That report has no `kind`, and the result is "dashboard", not the manifest's "printable".
  EXPECT_EQ(manifest.report, (ReportSummary{"R", "dashboard", 1, 1}));
  // The app and its version are taken over from the manifest, since they describe the saving and
  // no other member here holds them.
  EXPECT_EQ(manifest.saved_by, (SavedBy{"x", "9"}));
  // The fields not set here stay at their defaults: no source id, reference or time. The folder is
  // renumbered from 7-elsewhere to 1-Kept by place and name, and the count of 1 is the one line in
  // rows.ndjson, not 99.
  ManifestDataset entry;
  entry.dir = "datasets/1-Kept";
  entry.name = "Kept";
  entry.row_count = 1;
  EXPECT_EQ(manifest.datasets, std::vector<ManifestDataset>{entry});
  auto members = write_report_file(*opened);
  ASSERT_TRUE(members);
  // The manifest is the first member, and its bytes are those of the manifest derived above.
  EXPECT_EQ((*members)[0], (ReportFileMember{"manifest.json", write_manifest(manifest)}));
}

}  // namespace tabrix::qvrr::writer_test
