/*
 * Checks what the two entry points, open_report_file and read_report_file_schemas, make of a
 * report file held in memory as bytes. Small helpers build a sound list of members, changed()
 * bends a copy of it for a case, and zip_test::python_zips turns the lists into archives. The
 * first test compares refusals by kind and wording, the second compares the values read from files
 * that open. Archives come back in the order the lists went in, so each test finds its own by
 * position. Cases that need an archive are skipped when python_zips gives nothing.
 */
#include "tabrix-qvrr/reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tabrix-core/json/parse.hpp"
#include "member_text.hpp"
#include "tabrix-qvrr/writer.hpp"
#include "zip_test_support.hpp"

namespace tabrix::qvrr::reader_test {

namespace json = core::json;
using Member = ReportFileMember;

// Takes the value without a check, so it is meant for literals known to be valid JSON.
json::Value parsed(std::string_view text) { return json::parse_value(text).value(); }

std::vector<json::Value> values(std::initializer_list<const char*> texts) {
  std::vector<json::Value> out;
  for (const char* text : texts) out.push_back(parsed(text));
  return out;
}

// Used both to write a schema member and to state the expected result, so the comparisons cover
// the whole trip from struct to text and back.
core::DatasetSchema schema_named(std::string name) {
  core::DatasetSchema schema;
  schema.name = std::move(name);
  schema.binding.home = core::BindingHome::Document;
  return schema;
}

// The arguments are pasted in as raw JSON, so a text must bring its own quotes: R"("report")"
// gives "kind":"report", and R"("6")" gives a version that is a text instead of a number. The
// doubled braces are how fmt writes a single one.
std::string manifest_text(std::string_view version, std::string_view kind, std::string_view datasets) {
  return fmt::format(R"({{"formatVersion":{},"kind":{},"createdAt":"2024-05-17T08:00:00+00:00",)"
                     R"("savedBy":{{"app":"tabrix-api","version":"0.1.0"}},)"
                     R"("report":{{"name":"R","kind":"dashboard","pages":0,"visuals":0}},"datasets":{}}})",
                     version, kind, datasets);
}

// The dir is the prefix of the dataset's member names in base_members, and rowCount 2 agrees with
// the two lines of its rows.ndjson. Keep them in step.
constexpr const char* kOneDataset = R"([{"dir":"datasets/1-Sales","name":"Sales","mode":"kept","rowCount":2}])";

/// A file of one dataset, "Sales", holding every member but the thumbnail.
std::vector<Member> base_members() {
  return {
      {"manifest.json", manifest_text("6", R"("report")", kOneDataset)},
      {"report.json", R"({"reportName":"R","pages":[]})"},
      {"datasets/1-Sales/schema.json", to_pretty_json(schema_named("Sales"))},
      {"datasets/1-Sales/rows.ndjson", "{\"a\":1}\n{\"a\":2}\n"},
      {"datasets/1-Sales/writeback-audit/2024-01.ndjson", "{\"at\":\"2024-01-02\"}\n"},
      {"datasets/1-Sales/refresh.json", R"({"lastStatus":"ok"})"},
      {"summary-calculations.json", "[]"},
      {"connections.json", "[]"},
      {"run-log.ndjson", "{\"runId\":1}\n"},
  };
}

/// `base_members` with each change applied: a member of the same name replaced (or removed, for
/// no bytes), another one added last.
struct Change {
  std::string name;
  // An empty string still counts as bytes and leaves a member of length zero; std::nullopt takes
  // the member out.
  std::optional<std::string> bytes;
};

// Works on its own copy, one change after another, so a later change sees the effect of an earlier
// one. A replaced member keeps its place, and removing a name that is not there does nothing.
// Since a known name is replaced, this cannot add a second member under the same name.
std::vector<Member> changed(std::vector<Member> members, const std::vector<Change>& changes) {
  for (const Change& c : changes) {
    auto it = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.name == c.name; });
    if (!c.bytes) {
      if (it != members.end()) members.erase(it);
    } else if (it != members.end()) {
      it->bytes = *c.bytes;
    } else {
      members.push_back({c.name, *c.bytes});
    }
  }
  return members;
}

std::string empty_archive() {
  // The length is given because the bytes are binary data. Signature and zeros make 4 + 18 = 22
  // bytes, the size of a zip end record without a comment, here stating zero entries.
  std::string bytes("PK\x05\x06", 4);
  bytes.append(18, '\0');
  return bytes;
}

/// The error's kind and its whole message.
std::string shown(const ReportFileError& e) { return std::to_string(e.error.index()) + " " + e.to_string(); }

// Turns success and failure alike into text, so one EXPECT_EQ covers both and a mismatch prints
// the message. The kind's index in front keeps apart two errors that share their words.
template <class T>
std::string shown(const std::expected<T, ReportFileError>& result) {
  return result ? "opens" : shown(result.error());
}

// Each case goes through both entry points, because they differ on purpose in what they notice: a
// damaged report.json, row or run log stops the full opening while the schemas can still be read.
TEST(ReportFileReaderTest, EachRefusalHasItsKindAndItsWords) {
  using E = ReportFileError;
  const E not_zip = E::not_a_report("not a zip file");
  const E no_manifest = E::not_a_report("no manifest.json");
  // The same lack has two answers: opening the file says it is not a report, while reading the
  // schemas reports the failed lookup of the member as damage.
  const E manifest_not_found = E::damaged("manifest.json: specified file not found in archive");
  const E no_eocd = E::damaged("invalid Zip archive: Could not find EOCD");
  struct Case {
    const char* label;
    std::string bytes;              ///< the file itself, when no changes are zipped
    std::vector<Change> changes;    ///< else base_members with these, zipped by Python
    std::optional<E> opened;        ///< none: opens
    std::optional<E> schemas;       ///< none: the schemas are read
  };
  const std::string broken_line = "{\"a\":1}\n{\"a\":\n";
  // Columns in the messages follow from the literals, so editing a text shifts them:
  // {"formatVersion":6, is 19 characters long, hence column 19. The dashboard of version 5 shows
  // that the version is judged before the kind, and the dashboard of version 6 that reading the
  // schemas does not object to the kind.
  const std::vector<Case> cases = {
      {"an empty file", "", {}, not_zip, not_zip},
      {"three bytes", std::string("PK\x03", 3), {}, not_zip, not_zip},
      {"a text file", "manifest.json: {\"formatVersion\":6}", {}, not_zip, not_zip},
      {"the end signature alone", std::string("PK\x05\x06", 4), {}, no_eocd, no_eocd},
      {"the 22-byte empty archive", empty_archive(), {}, no_manifest, manifest_not_found},
      {"a package without a manifest", "", {{"manifest.json", std::nullopt}}, no_manifest, manifest_not_found},
      {"a manifest of broken JSON", "", {{"manifest.json", "{\"formatVersion\":6,"}},
       E::damaged("manifest.json: EOF while parsing a value at line 1 column 19"),
       E::damaged("manifest.json: EOF while parsing a value at line 1 column 19")},
      {"version 5", "", {{"manifest.json", manifest_text("5", R"("report")", kOneDataset)}},
       E::other_version(5), E::other_version(5)},
      {"no version", "", {{"manifest.json", R"({"kind":"report"})"}}, E::other_version(0), E::other_version(0)},
      {"the version as a text", "", {{"manifest.json", manifest_text(R"("6")", R"("report")", kOneDataset)}},
       E::other_version(0), E::other_version(0)},
      {"a manifest that is a list", "", {{"manifest.json", "[6]"}}, E::other_version(0), E::other_version(0)},
      {"a dashboard file", "", {{"manifest.json", manifest_text("6", R"("dashboard")", kOneDataset)}},
       E::not_a_report("a dashboard file"), std::nullopt},
      {"a dashboard file of version 5", "", {{"manifest.json", manifest_text("5", R"("dashboard")", kOneDataset)}},
       E::other_version(5), E::other_version(5)},
      {"a dataset entry without its folder", "",
       {{"manifest.json", manifest_text("6", R"("report")", R"([{"name":"Sales","mode":"kept","rowCount":2}])")}},
       E::damaged("manifest.json: missing field `dir`"), E::damaged("manifest.json: missing field `dir`")},
      {"no report.json", "", {{"report.json", std::nullopt}}, E::damaged("no report.json"), std::nullopt},
      {"a report.json of broken JSON", "", {{"report.json", "{"}},
       E::damaged("report.json: EOF while parsing an object at line 1 column 1"), std::nullopt},
      {"a missing schema", "", {{"datasets/1-Sales/schema.json", std::nullopt}},
       E::damaged("datasets/1-Sales/schema.json is missing"),
       E::damaged("datasets/1-Sales/schema.json: specified file not found in archive")},
      {"a schema without its name", "", {{"datasets/1-Sales/schema.json", "{\"datasetId\":0}"}},
       E::damaged("datasets/1-Sales/schema.json: missing field `name` at line 1 column 15"),
       E::damaged("datasets/1-Sales/schema.json: missing field `name` at line 1 column 15")},
      {"a row that is a list", "", {{"datasets/1-Sales/rows.ndjson", "{\"a\":1}\n[1]\n"}},
       E::damaged("datasets/1-Sales/rows.ndjson: a row is not an object"), std::nullopt},
      {"a row of broken JSON", "", {{"datasets/1-Sales/rows.ndjson", broken_line}},
       E::damaged("EOF while parsing a value at line 1 column 5"), std::nullopt},
      {"rows that are not UTF-8", "", {{"datasets/1-Sales/rows.ndjson", "{\"a\":\"\xff\"}\n"}},
       E::damaged("invalid utf-8 sequence of 1 bytes from index 6"), std::nullopt},
      {"an audit month of broken JSON", "", {{"datasets/1-Sales/writeback-audit/2024-01.ndjson", broken_line}},
       E::damaged("EOF while parsing a value at line 1 column 5"), std::nullopt},
      {"a refresh state of another word", "", {{"datasets/1-Sales/refresh.json", R"({"lastStatus":"done"})"}},
       E::damaged("datasets/1-Sales/refresh.json: unknown variant `done`, expected one of `never`, `ok`, "
                  "`paused`, `failed` at line 1 column 20"),
       std::nullopt},
      {"summary calculations of broken JSON", "", {{"summary-calculations.json", "[1,"}},
       E::damaged("summary-calculations.json: EOF while parsing a value at line 1 column 3"), std::nullopt},
      {"connections of broken JSON", "", {{"connections.json", "[1,"}},
       E::damaged("connections.json: EOF while parsing a value at line 1 column 3"), std::nullopt},
      {"a run log of broken JSON", "", {{"run-log.ndjson", broken_line}},
       E::damaged("EOF while parsing a value at line 1 column 5"), std::nullopt},
  };
  // All packages are gathered first and zipped in a single call.
  std::vector<std::vector<Member>> packages;
  for (const Case& c : cases) {
    if (!c.changes.empty()) packages.push_back(changed(base_members(), c.changes));
  }
  const auto zipped = zip_test::python_zips(packages);
  // Counts archives, not cases: it moves on only for a case with changes, matching the order in
  // which the packages were gathered.
  std::size_t next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Must come before the next line, which dereferences zipped for such a case.
    if (!c.changes.empty() && !zipped) continue;
    // Only the chosen branch is evaluated, so next stays put for a case with bytes of its own.
    const std::string& bytes = c.changes.empty() ? c.bytes : (*zipped)[next++];
    EXPECT_EQ(shown(open_report_file(bytes)), c.opened ? shown(*c.opened) : "opens");
    EXPECT_EQ(shown(read_report_file_schemas(bytes)), c.schemas ? shown(*c.schemas) : "opens");
  }
  // Stands after the loop so that the five cases with bytes of their own have already been
  // checked.
  if (!zipped) GTEST_SKIP() << "python3 is not installed: only the cases without a package ran";
}

// Three archives are read: 0 is full of odd but accepted content, 1 has the bare minimum, 2
// repeats a member name.
TEST(ReportFileReaderTest, WhatAFileHoldsIsReadAsItsRulesSay) {
  const std::string two_datasets =
      R"([{"dir":"datasets/1-Sales","name":"Sales","mode":"kept","rowCount":2},)"
      R"({"dir":"datasets/2-Ref","name":"Ref","mode":"kept","rowCount":0,"reference":{"home":"web","workspaceId":7,)"
      R"("datasetId":9},"asOf":"2024-05-17T08:00:00Z","extra":[1]}])";
  // The closing slash matters: writeback-audit-2023-12.ndjson shares the words but not the folder.
  const std::string audit = "datasets/1-Sales/writeback-audit/";
  // The audit months are listed out of order. Removing 2024-01 and adding it again puts it behind
  // 2024-02 and 0000-00, so reading in list order would give 3, 1, 2, 2.5. The members marked as
  // not read hold text that is no JSON, so parsing them would show up as an error.
  const std::vector<Member> full = changed(
      base_members(),
      {
          {"manifest.json", manifest_text("6", R"("report")", two_datasets)},
          // A blank line, one of white space (an ideographic space among it) and a CRLF break.
          {"datasets/1-Sales/rows.ndjson", "{\"a\":1}\n\n \t\xe3\x80\x80\n{\"b\":[2]}\r\n"},
          {"datasets/1-Sales/writeback-audit/2024-01.ndjson", std::nullopt},
          {audit + "2024-02.ndjson", "{\"n\":3}\n"},
          {audit + "0000-00.ndjson", "{\"n\":1}\n"},
          {audit + "2024-01.ndjson", "{\"n\":2}\n{\"n\":2.5}\n"},
          {audit + "notes.txt", "not read"},
          {audit + "2024-03.ndjson.old", "not read either"},
          {"datasets/1-Sales/writeback-audit-2023-12.ndjson", "outside the folder"},
          {"datasets/2-Ref/schema.json", to_pretty_json(schema_named("Ref"))},
          {"summary-calculations.json", R"({"calculations":[1]})"},
          {"connections.json", R"([{"id":"c1"},2])"},
          {"run-log.ndjson", "{\"runId\":1}\n\"any value\"\n"},
          {"thumbnail.png", std::string("\x89PNG\r\n\x1a\n\0\xff", 10)},
          {"unknown/member.bin", "ignored"},
      });
  // The report here is a list, not an object, to show that its shape is not checked on opening.
  const std::vector<Member> bare = {
      {"manifest.json", manifest_text("6", R"("report")", kOneDataset)},
      {"report.json", "[\"any value\"]"},
      {"datasets/1-Sales/schema.json", to_pretty_json(schema_named("Sales"))},
  };
  // An audit month listed twice under one name: a lookup finds the first, once.
  std::vector<Member> twice = bare;
  // Added directly, because changed() would replace the first entry instead of adding a second.
  twice.push_back({audit + "2024-01.ndjson", "{\"n\":1}\n"});
  twice.push_back({audit + "2024-01.ndjson", "{\"n\":2}\n"});
  const auto zipped = zip_test::python_zips(std::vector<std::vector<Member>>{full, bare, twice});
  if (!zipped) GTEST_SKIP() << "python3 is not installed";

  auto file = open_report_file((*zipped)[0]);
  ASSERT_TRUE(file) << file.error().to_string();
  EXPECT_EQ(file->created_at, "2024-05-17T08:00:00+00:00");
  EXPECT_EQ(file->saved_by, (SavedBy{"tabrix-api", "0.1.0"}));
  EXPECT_EQ(file->report, parsed(R"({"reportName":"R","pages":[]})"));
  // An assertion rather than an expectation, since the lines below index both datasets.
  ASSERT_EQ(file->datasets.size(), 2u);
  const ReportFileDataset& sales = file->datasets[0];
  EXPECT_EQ(sales.schema, schema_named("Sales"));
  // Four lines give two rows: the empty one and the one of white space are passed over, and the
  // carriage return before the last line break does no harm.
  EXPECT_EQ(sales.rows, values({R"({"a":1})", R"({"b":[2]})"}));
  // Months follow their names, 0000-00 first, and lines within a month keep their order, so 2
  // comes before 2.5.
  EXPECT_EQ(sales.writeback_audit, values({R"({"n":1})", R"({"n":2})", R"({"n":2.5})", R"({"n":3})"}));
  EXPECT_EQ(sales.refresh.last_status, core::RefreshStatus::Ok);
  EXPECT_EQ(sales.as_of, std::nullopt);
  const ReportFileDataset& ref = file->datasets[1];
  EXPECT_EQ(ref.schema, schema_named("Ref"));
  // Ref has no member besides its schema, so its rows are empty and its refresh state is the
  // default.
  EXPECT_TRUE(ref.rows.empty());
  EXPECT_TRUE(ref.refresh.is_default());
  EXPECT_EQ(ref.as_of, "2024-05-17T08:00:00Z");
  EXPECT_TRUE(file->summary_calculations.empty()) << "an object is no list";
  EXPECT_EQ(file->connections, values({R"({"id":"c1"})", "2"}));
  // A log line may be any JSON value, unlike a dataset row, which must be an object.
  EXPECT_EQ(file->run_log, values({R"({"runId":1})", R"("any value")"}));
  // The explicit length of 10 keeps the zero byte, at which a plain literal would be cut off.
  EXPECT_EQ(file->thumbnail, std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
  EXPECT_EQ(file->format_version, kFormatVersion);
  auto schemas = read_report_file_schemas((*zipped)[0]);
  ASSERT_TRUE(schemas) << schemas.error().to_string();
  // The schemas come in the manifest's order of datasets.
  EXPECT_EQ(*schemas, (std::vector<core::DatasetSchema>{schema_named("Sales"), schema_named("Ref")}));

  // Only the manifest, the report and the schemas: every other member has its empty reading.
  auto minimal = open_report_file((*zipped)[1]);
  ASSERT_TRUE(minimal) << minimal.error().to_string();
  // Fields not set below keep their defaults, and comparing the whole struct checks those too.
  ReportFile expected;
  expected.created_at = "2024-05-17T08:00:00+00:00";
  expected.saved_by = {"tabrix-api", "0.1.0"};
  expected.report = parsed("[\"any value\"]");
  ReportFileDataset only;
  only.schema = schema_named("Sales");
  expected.datasets.push_back(only);
  EXPECT_EQ(*minimal, expected);

  auto repeated = open_report_file((*zipped)[2]);
  ASSERT_TRUE(repeated) << repeated.error().to_string();
  // Reading both entries would give 1 and 2, and looking the name up once per entry would give 1
  // twice.
  EXPECT_EQ(repeated->datasets[0].writeback_audit, values({R"({"n":1})"}));
}

}  // namespace tabrix::qvrr::reader_test
