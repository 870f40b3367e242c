/*
 * Checks the manifest's bytes as written and the rules by which it is read back. Reading goes in
 * two steps, text to JSON value and value to Manifest, and read_text joins them so that a failure
 * of either comes back as one error. The layout is held against a stored fixture and against
 * Python's writer. The reading tables put one varied part into an otherwise valid manifest, then
 * compare either that part written back or the refusal. The format version has its own lookup,
 * tested last, which works on values that are no complete manifest.
 */
#include "tabrix-qvrr/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::qvrr::manifest_test {

using core::BindingHome;
using core::BindingMode;
using core::DatasetRef;

// This is 2^64 - 1, which a double cannot hold exactly, so a count or id that passed through
// floating point on its way would come back changed.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Binary mode keeps line ends as they are stored, which a byte comparison needs. A file that
// cannot be opened gives an empty string and no error, so the caller has to check for that.
std::string fixture(const char* name) {
  std::ifstream in(std::string(TABRIX_TEST_DATA) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What tests/data/manifest.json holds: every kind of member, texts that need escapes and letters
// beyond ASCII, the largest counts and ids, entries with and without each optional member.
Manifest fixture_manifest() {
  // The format version and the manifest's kind are not set here, so the fixture also pins their
  // defaults.
  Manifest m;
  m.created_at = "2026-03-05T14:04:31.123456700+00:00";
  m.saved_by = {"tabrix-api", "0.1.0"};
  // The name mixes a quote, a backslash, a tab and the control character 0x1f, which JSON must
  // escape, with letters that stay as UTF-8. The literal is split after \x9c because the b that
  // follows would be read as part of the hex escape.
  m.report = {"Q1 \"\xc3\x9c" "bersicht\" \\ Ventes \xc3\xa9t\xc3\xa9\t\x1f", "printable", 0, kMax};
  // The values after the mode are row count, source dataset id, reference and as-of time. The
  // second entry holds a source id of 0, which has to stay distinct from the absent id of the
  // third.
  m.datasets = {
      {"datasets/1-Orders", "Orders", BindingMode::Kept, kMax, 42, std::nullopt, std::nullopt},
      {"datasets/2-Ventes-\xc3\xa9t\xc3\xa9", "Ventes \xc3\xa9t\xc3\xa9", BindingMode::ReadThrough, 3, 0,
       DatasetRef{BindingHome::Web, 7, kMax}, "2024-05-17T08:00:00.250Z"},
      {"datasets/3-item", "%%%", BindingMode::Kept, 0, std::nullopt, std::nullopt, std::nullopt},
      {"datasets/4-Local", "Local", BindingMode::Kept, 1, std::nullopt, DatasetRef{BindingHome::Local, 1, 2},
       std::nullopt},
  };
  return m;
}

// Errors from the second step carry no line and column, since a parsed value no longer knows its
// place in the text; the messages expected in the tables below therefore end without one.
std::expected<Manifest, core::json::Error> read_text(std::string_view text) {
  auto value = core::json::parse_value(text);
  if (!value) return std::unexpected(value.error());
  return manifest_from_value(*value);
}

TEST(ManifestTest, FixtureIsWrittenByteForByteAndReadsBackToTheSameBytes) {
  const std::string golden = fixture("manifest.json");
  // An unreadable fixture has to stop the test here, as back() on an empty string is undefined.
  ASSERT_FALSE(golden.empty());
  EXPECT_NE(golden.back(), '\n');
  EXPECT_EQ(write_manifest(fixture_manifest()), golden);

  auto back = read_text(golden);
  ASSERT_TRUE(back) << back.error().to_string();
  // Comparing the structs finds a member that is written but not read back; comparing the bytes
  // once more shows that reading and writing settle on the same text.
  EXPECT_EQ(*back, fixture_manifest());
  EXPECT_EQ(write_manifest(*back), golden);
}

// Python's own pretty writer (two spaces, ": ", non-ASCII unchanged, \u00XX in lower case) lays the
// document out as ours does, so reading our bytes and writing them again must give them unchanged.
TEST(ManifestTest, PythonReadsTheWrittenBytesAndLaysThemOutTheSame) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  const std::string written = write_manifest(fixture_manifest());
  const std::vector<std::string> lines = {written};
  // The raw literal passes \t and \x1f on as escapes for Python to interpret. Python integers have
  // no upper bound, so the row count can be checked exactly. The output is encoded by the script
  // and written as bytes, which keeps the console's encoding out of the comparison.
  const auto out = core::test::python_output(R"(
import json, sys
value = json.loads(open(sys.argv[1], encoding='utf-8').read())
assert value['datasets'][0]['rowCount'] == 2**64 - 1
assert value['report']['name'].endswith('\t\x1f')
sys.stdout.buffer.write(json.dumps(value, indent=2, ensure_ascii=False).encode('utf-8'))
)",
                                             lines);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, written);
}

TEST(ManifestTest, AbsentOptionalsAreLeftOutAndASummaryKindIsAlwaysWritten) {
  // Only the creation time, the report name and one dataset are set. The rest of the expected text
  // comes from the defaults: version 6, kind "report", the app and its version, and a "dashboard"
  // summary with zero counts.
  Manifest m;
  m.created_at = "c";
  m.report.name = "R";
  m.datasets.push_back({"datasets/1-A", "A", BindingMode::Kept, 0, std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(write_manifest(m), R"({
  "formatVersion": 6,
  "kind": "report",
  "createdAt": "c",
  "savedBy": {
    "app": "tabrix-qvrr",
    "version": "0.1.0"
  },
  "report": {
    "name": "R",
    "kind": "dashboard",
    "pages": 0,
    "visuals": 0
  },
  "datasets": [
    {
      "dir": "datasets/1-A",
      "name": "A",
      "mode": "kept",
      "rowCount": 0
    }
  ]
})");
  m.datasets.clear();
  // An empty list stays on one line, and the member is still written, unlike an absent optional.
  EXPECT_NE(write_manifest(m).find("\"datasets\": []\n}"), std::string::npos);
}

// A manifest around the given members; the others as a reader needs them.
std::string manifest_with(std::string_view saved_by, std::string_view report, std::string_view datasets) {
  // The three parts are inserted as raw JSON text without quotes or brackets, so a case can also
  // pass a value of the wrong type, such as an object in place of the dataset list.
  return std::string(R"({"formatVersion":6,"kind":"report","createdAt":"c","savedBy":)") + std::string(saved_by) +
         R"(,"report":)" + std::string(report) + R"(,"datasets":)" + std::string(datasets) + "}";
}

constexpr const char* kSavedBy = R"({"app":"a","version":"1"})";
constexpr const char* kReport = R"({"name":"R","kind":"dashboard","pages":1,"visuals":2})";

std::string with_saved_by(const char* saved_by) { return manifest_with(saved_by, kReport, "[]"); }
std::string with_report(const char* report) { return manifest_with(kSavedBy, report, "[]"); }
// Takes a single entry and adds the list's brackets itself.
std::string with_dataset(const char* dataset) {
  return manifest_with(kSavedBy, kReport, std::string("[") + dataset + "]");
}

// What a manifest text reads as: the named part written back compactly, or the refusal.
struct ReadCase {
  std::string text;
  std::string expected;
};

std::string read_part(const std::string& text, int part) {
  // The whole manifest is read first, so an error anywhere in it would be returned whatever part
  // is asked for. The other parts must be valid for a case to show its own refusal.
  auto m = read_text(text);
  if (!m) return m.error().to_string();
  // 0 is savedBy, 1 is the report summary, and other numbers give the datasets.
  switch (part) {
    case 0: return core::json::write_json_text(m->saved_by);
    case 1: return core::json::write_json_text(m->report);
    default: return core::json::write_json_text(m->datasets);
  }
}

TEST(ManifestTest, RecordsReadFromObjectsAndArraysUnderTheFileRules) {
  // A repeated member is accepted here and the last value wins, so "app" ends up as "last"; the
  // DocumentRefresh reader refuses the same thing. Unknown members are skipped. An array must fit
  // exactly: one element is too few and three are too many, each with its own message.
  const ReadCase saved_by[] = {
      {with_saved_by(R"(["a","1"])"), R"({"app":"a","version":"1"})"},
      {with_saved_by(R"(["a"])"), "invalid length 1, expected struct SavedBy with 2 elements"},
      {with_saved_by(R"(["a","1","x"])"), "invalid length 3, expected fewer elements in array"},
      {with_saved_by(R"({"version":"1","extra":{"deep":[1,{"x":null}]},"app":"b"})"), R"({"app":"b","version":"1"})"},
      {with_saved_by(R"({"app":"a","version":"1","app":"last"})"), R"({"app":"last","version":"1"})"},
      {with_saved_by(R"({"app":"a"})"), "missing field `version`"},
      {with_saved_by(R"({"app":7,"version":"1"})"), "invalid type: integer `7`, expected a string"},
      {with_saved_by(R"("tabrix")"), "invalid type: string \"tabrix\", expected struct SavedBy"},
  };
  for (const ReadCase& c : saved_by) EXPECT_EQ(read_part(c.text, 0), c.expected) << c.text;

  // The length in the message is the place of the first element that is missing and has no
  // default. For ["R"] the kind at place 1 falls back to "dashboard", so the reader stops at
  // pages, place 2, and reports length 2 though the array holds one. A fraction is refused as a
  // wrong type, a negative whole number as a wrong value.
  const ReadCase report[] = {
      {with_report(R"({"name":"R","pages":1,"visuals":2})"), R"({"name":"R","kind":"dashboard","pages":1,"visuals":2})"},
      {with_report(R"(["R"])"), "invalid length 2, expected struct ReportSummary with 4 elements"},
      {with_report(R"(["R","printable",1,2])"), R"({"name":"R","kind":"printable","pages":1,"visuals":2})"},
      {with_report(R"({"name":"R","pages":1.5,"visuals":2})"),
       "invalid type: floating point `1.5`, expected u64"},
      {with_report(R"({"name":"R","pages":-1,"visuals":2})"), "invalid value: integer `-1`, expected u64"},
      {with_report(R"({"name":"R","pages":18446744073709551615,"visuals":18446744073709551615})"),
       R"({"name":"R","kind":"dashboard","pages":18446744073709551615,"visuals":18446744073709551615})"},
  };
  for (const ReadCase& c : report) EXPECT_EQ(read_part(c.text, 1), c.expected) << c.text;

  // A null optional reads as absent and is left out when written back. Mode and home may be a word
  // or an object with exactly one key, so both an empty object and one with two keys are refused.
  // An array of three stops at place 3, the row count, which has no default.
  const ReadCase datasets[] = {
      {with_dataset(R"({"dir":"d","name":"n","mode":"kept","rowCount":0})"),
       R"([{"dir":"d","name":"n","mode":"kept","rowCount":0}])"},
      {with_dataset(R"({"dir":"d","name":"n","mode":"kept","rowCount":0,"sourceDatasetId":null,"reference":null,"asOf":null})"),
       R"([{"dir":"d","name":"n","mode":"kept","rowCount":0}])"},
      {with_dataset(R"(["d","n","readThrough",4,9,["web",1,2],"t"])"),
       R"([{"dir":"d","name":"n","mode":"readThrough","rowCount":4,"sourceDatasetId":9,"reference":{"home":"web","workspaceId":1,"datasetId":2},"asOf":"t"}])"},
      {with_dataset(R"(["d","n","kept"])"), "invalid length 3, expected struct ManifestDataset with 7 elements"},
      {with_dataset(R"({"dir":"d","name":"n","mode":{"readThrough":null},"rowCount":0,"reference":{"home":{"local":null},"workspaceId":1,"datasetId":2}})"),
       R"([{"dir":"d","name":"n","mode":"readThrough","rowCount":0,"reference":{"home":"local","workspaceId":1,"datasetId":2}}])"},
      {with_dataset(R"({"dir":"d","name":"n","mode":1,"rowCount":0})"),
       "invalid type: integer `1`, expected string or map"},
      {with_dataset(R"({"dir":"d","name":"n","mode":"Kept","rowCount":0})"),
       "unknown variant `Kept`, expected `kept` or `readThrough`"},
      {with_dataset(R"({"dir":"d","name":"n","mode":{},"rowCount":0})"),
       "invalid value: map, expected map with a single key"},
      {with_dataset(R"({"dir":"d","name":"n","mode":{"kept":null,"readThrough":null},"rowCount":0})"),
       "invalid value: map, expected map with a single key"},
      {with_dataset(R"({"dir":"d","name":"n","mode":"kept","rowCount":0,"reference":{"home":"cloud","workspaceId":1,"datasetId":2}})"),
       "unknown variant `cloud`, expected one of `document`, `local`, `web`"},
      {with_dataset(R"({"dir":"d","name":"n","mode":"kept","rowCount":-3})"),
       "invalid value: integer `-3`, expected u64"},
      {with_dataset(R"({"dir":"d","name":"n","mode":"kept"})"), "missing field `rowCount`"},
      {manifest_with(kSavedBy, kReport, R"({"a":1})"), "invalid type: map, expected a sequence"},
  };
  for (const ReadCase& c : datasets) EXPECT_EQ(read_part(c.text, 2), c.expected) << c.text;
}

TEST(ManifestTest, TheManifestItselfReadsAsAnObjectOrItsSixMembersInOrder) {
  // The expected text is the manifest's kind or the refusal. The kind "dataset" is read without
  // complaint, so a caller that needs a report has to compare the kind itself. 4294967302 is 2^32
  // + 6 and does not fit the 32-bit version, so the full reader refuses it.
  const ReadCase cases[] = {
      {R"({"formatVersion":6,"createdAt":"c","savedBy":["a","1"],"report":["R","dashboard",0,0],"datasets":[]})",
       "missing field `kind`"},
      {R"({"formatVersion":4294967302,"kind":"report","createdAt":"c","savedBy":["a","1"],"report":["R","dashboard",0,0],"datasets":[]})",
       "invalid value: integer `4294967302`, expected u32"},
      {R"({"formatVersion":6,"kind":"dataset","createdAt":"c","savedBy":["a","1"],"report":["R","dashboard",0,0],"datasets":[],"more":{}})",
       "dataset"},
      {R"([6,"report","c",["a","1"],["R","dashboard",0,0],[]])", "report"},
      {R"([6,"report","c",["a","1"],["R","dashboard",0,0]])", "invalid length 5, expected struct Manifest with 6 elements"},
  };
  for (const ReadCase& c : cases) {
    auto m = read_text(c.text);
    EXPECT_EQ(m ? m->kind : m.error().to_string(), c.expected) << c.text;
  }
}

TEST(ManifestTest, FormatVersionFoundIsTheLowBitsOfAWholeNumberElseZero) {
  struct Case {
    const char* text;
    std::uint32_t version;
  };
  // The lookup never refuses and answers 0 where it finds no usable number: a string, 6.0, a
  // negative number, null, a missing member or a value that is no object. It keeps the low 32 bits
  // of a larger number, so 4294967302, which is 2^32 + 6, gives 6 here although the full reader
  // refuses it.
  const Case cases[] = {
      {R"({"formatVersion":6})", 6},
      {R"({"formatVersion":5})", 5},
      {R"({"formatVersion":7,"kind":"report"})", 7},
      {R"({"formatVersion":4294967302})", 6},
      {R"({"formatVersion":"6"})", 0},
      {R"({"formatVersion":6.0})", 0},
      {R"({"formatVersion":-6})", 0},
      {R"({"formatVersion":null})", 0},
      {R"({"kind":"report"})", 0},
      {R"([6,"report"])", 0},
      {R"(6)", 0},
  };
  for (const Case& c : cases) {
    auto value = core::json::parse_value(c.text);
    // A text that fails to parse would be a mistake in the table, so the test stops before the
    // value is dereferenced.
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(manifest_format_version(*value), c.version) << c.text;
  }
}

}  // namespace tabrix::qvrr::manifest_test
