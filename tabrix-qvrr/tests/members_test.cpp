/*
 * Checks how the members of a report file become values: looked up in an archive, parsed as one
 * JSON document or as lines of JSON, required to be row objects, selected by name, and measured
 * against the field types of a schema. Error cases compare full texts, with member name and
 * position, so a reworded message fails here. Row texts pass through read_ndjson first and
 * rows_as_objects second, because the second takes the values the first has read. Two tests need
 * outside help: one an archive from the oracle packages, the other Python's UTF-8 decoder as the
 * judge of bad bytes.
 */
#include "members.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "zip_test_support.hpp"

namespace tabrix::qvrr::members_test {

// A text that does not parse is recorded as a failure and gives a default value, so the calling
// test runs on instead of reading an empty result.
core::json::Value json(std::string_view text) {
  auto v = core::json::parse_value(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : core::json::Value();
}

// Builds arrays inside one another: nested(2) is "[[]]", so the innermost bracket opens at column
// `levels`.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Absence has two outcomes: the optional read succeeds with nullopt, while the required read turns
// the same absence into a damaged-file error that names the member.
TEST(MemberReadTest, MissingMembersAndExactNames) {
  TABRIX_NEED_ORACLE_PACKAGES();
  auto archive = open_package(zip_test::oracle_packages().bytes.at("deflated.zip"));
  ASSERT_TRUE(archive);
  auto optional = read_optional_member(*archive, "report.json");
  ASSERT_TRUE(optional);
  EXPECT_EQ(*optional, std::nullopt);
  auto required = read_required_member(*archive, "report.json");
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().to_string(), "the file is damaged: report.json: specified file not found in archive");
  // Each of these differs from the stored manifest.json by case, a trailing space, a path prefix
  // or a lost extension. None may match, as names are compared exactly.
  for (const char* other : {"Manifest.json", "manifest.json ", "./manifest.json", "/manifest.json", "manifest"}) {
    EXPECT_EQ(read_optional_member(*archive, other), std::nullopt) << other;
  }
  EXPECT_TRUE(read_required_member(*archive, "manifest.json"));
}

TEST(MemberJsonTest, OneDocumentPerMember) {
  struct Case {
    std::string bytes;
    const char* error;  ///< nullptr: decodes
  };
  // Columns count from 1: the object with formatVersion is 19 characters long, so the x after it
  // stands at column 20. Nesting may reach 127 levels. In the last case the object takes one
  // level, so the 127th bracket is the 128th level, and it stands at column 5 + 127 = 132.
  const Case cases[] = {
      {"x", "manifest.json: expected value at line 1 column 1"},
      {"{\"formatVersion\":6}\n", nullptr},
      {" \t\r\n{\"formatVersion\":6} \r\n\t", nullptr},
      {"{\"formatVersion\":6}x", "manifest.json: trailing characters at line 1 column 20"},
      {"{}\n\n  x", "manifest.json: trailing characters at line 3 column 3"},
      {nested(127), nullptr},
      {"{\"a\":" + nested(127) + "}", "manifest.json: recursion limit exceeded at line 1 column 132"},
  };
  for (const Case& c : cases) {
    auto value = parse_json_member("manifest.json", c.bytes);
    if (c.error == nullptr) {
      EXPECT_TRUE(value) << c.bytes;
    } else {
      ASSERT_FALSE(value) << c.bytes;
      // The expected text goes through ReportFileError::damaged as well, so the table holds only
      // the part after the common prefix.
      EXPECT_EQ(value.error().to_string(), ReportFileError::damaged(c.error).to_string());
    }
  }
}

// Whatever is not an array counts as having no items, just like a missing value. The string "[1]"
// only looks like an array and is not parsed again.
TEST(MemberJsonTest, ArrayItemsOfAnOptionalValue) {
  EXPECT_TRUE(json_array_items(std::nullopt).empty());
  for (const char* other : {R"({"a":1})", "null", "1", "\"[1]\"", "true"}) {
    EXPECT_TRUE(json_array_items(json(other)).empty()) << other;
  }
  const auto items = json_array_items(json(R"([1,{"b":[2]}])"));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], json("1"));
  EXPECT_EQ(items[1], json(R"({"b":[2]})"));
}

TEST(MemberJsonTest, ErrorsNameTheirMember) {
  core::json::Error placed{core::json::Error::Category::Data, "missing field `kind`", 3, 9, {}};
  core::json::Error unplaced{core::json::Error::Category::Data, "invalid type: null, expected a string", 0, 0, {}};
  EXPECT_EQ(manifest_json_error(unplaced).damaged_text(), "manifest.json: invalid type: null, expected a string");
  EXPECT_EQ(missing_report_json_error().to_string(), "the file is damaged: no report.json");
  EXPECT_EQ(schema_json_error("datasets/7-sales", placed).damaged_text(),
            "datasets/7-sales/schema.json: missing field `kind` at line 3 column 9");
  EXPECT_EQ(refresh_json_error("datasets/7-sales", unplaced).damaged_text(),
            "datasets/7-sales/refresh.json: invalid type: null, expected a string");
}

// --- NDJSON

TEST(NdjsonTest, LinesValuesAndPositions) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> values;  ///< JSON texts, when it reads
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"a line of spaces and a last line ending in a carriage return", "{\"a\":1}\n  \n{\"b\":2}\r", {"{\"a\":1}", "{\"b\":2}"}},
      {"CR LF breaks", "1\r\n2\r\n", {"1", "2"}},
      {"values of any kind", "[1,2]\n\"x\"\nnull\n", {"[1,2]", "\"x\"", "null"}},
      {"no lines", "", {}},
      {"blank lines of Unicode white space", "\xC2\xA0\xE3\x80\x80\n{}\n\xE2\x80\xA8\t\n\r\n\xE2\x80\x83", {"{}"}},
      {"the second line broken, placed within it", "{\"a\":1}\n{\"a\":", {}, "EOF while parsing a value at line 1 column 5"},
      {"a carriage return before the line feed is not the line's", "{\"a\":\r\n", {}, "EOF while parsing a value at line 1 column 5"},
      {"trailing characters within the line", "{}\n\n  {} x\n", {}, "trailing characters at line 1 column 6"},
      {"white space around a value other than JSON's", "{}\xC2\xA0\n", {}, "trailing characters at line 1 column 3"},
      {"a last carriage return without a line feed is white space", "{\"a\":\r", {}, "EOF while parsing a value at line 1 column 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto values = read_ndjson(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(values);
      EXPECT_EQ(values.error().to_string(), ReportFileError::damaged(c.error).to_string());
      continue;
    }
    ASSERT_TRUE(values) << values.error().to_string();
    ASSERT_EQ(values->size(), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ((*values)[i], json(c.values[i]));
  }
}

// The index counts bytes from the start of the whole text, not of the line: in the first sample
// the valid line "{}" and its line feed take bytes 0 to 2, so the bad byte is at index 3. A
// sequence cut off by the end of the text is called incomplete, others invalid with their length.
TEST(NdjsonTest, RefusesWhatIsNotUtf8AsPythonFindsIt) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::vector<std::string> samples = {
      "{}\n\xFF",     "\xE2\x82",          "\xE2\x28\xA1",       "{\"a\":\"\xF0\x9F\x98(\"}", "\xC0\x80",
      "ok\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x9F\x98\x80\x80", "x\xF0\x9F",               "\xE0\x80\x80",
  };
  // Python's decoder says where the text stops being UTF-8 and how long the bad sequence is.
  const auto python = core::test::answers_per_sample(
      "python3 -c \"import sys\n"
      "for h in sys.stdin.read().split():\n"
      "    b = bytes.fromhex(h)\n"
      "    try:\n"
      "        b.decode('utf-8'); print('ok')\n"
      "    except UnicodeDecodeError as e:\n"
      "        print(f'incomplete utf-8 byte sequence from index {e.start}' if e.reason == 'unexpected end of data'"
      " else f'invalid utf-8 sequence of {e.end - e.start} bytes from index {e.start}')\"",
      samples);
  ASSERT_TRUE(python);
  // Answers come back in sample order, so answer i belongs to sample i.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    auto values = read_ndjson(samples[i]);
    ASSERT_FALSE(values) << (*python)[i];
    EXPECT_EQ(values.error().damaged_text(), (*python)[i]) << core::test::hex_line(samples[i]);
  }
}

TEST(NdjsonTest, RowsMustBeObjectsAndKeepTheirMemberOrder) {
  // The blank line between the rows is skipped, which leaves two rows. The first one has b before
  // a, so sorting the members would show.
  auto rows = rows_as_objects(*read_ndjson("{\"b\":1,\"a\":2}\n\n{\"a\":3}\n"), "datasets/7-sales");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  const core::json::Object& first = *(*rows)[0].if_object();
  EXPECT_EQ(first.begin()->name, "b");
  EXPECT_EQ((first.begin() + 1)->name, "a");

  // The misfit stands between two good rows, so one bad row refuses the whole list. A null is
  // refused too and is not taken for an empty row.
  for (const char* second : {"[1,2]", "\"row\"", "7", "true", "null"}) {
    auto bad = rows_as_objects(*read_ndjson(std::string("{}\n") + second + "\n{}\n"), "datasets/7-sales");
    ASSERT_FALSE(bad) << second;
    EXPECT_EQ(bad.error().to_string(), "the file is damaged: datasets/7-sales/rows.ndjson: a row is not an object");
  }
}

// --- Listing and audit members

TEST(AuditMembersTest, SelectedByPrefixAndSuffixInListOrder) {
  // The first four are wanted: a deeper folder and a bare ".ndjson" also satisfy prefix and
  // suffix. June stands before May, so a selection that sorted its result would fail. The others
  // miss by case, by extension or by a folder name that differs.
  const std::vector<std::string> names = {
      "datasets/7-sales/writeback-audit/2024-06.ndjson",
      "datasets/7-sales/writeback-audit/2024-05.ndjson",
      "datasets/7-sales/writeback-audit/old/2023-01.ndjson",
      "datasets/7-sales/writeback-audit/.ndjson",
      "datasets/7-sales/rows.ndjson",
      "datasets/7-sales-old/writeback-audit/2024-05.ndjson",
      "datasets/7-sales/writeback-audit/2024-05.json",
      "datasets/7-sales/writeback-audit/2024-05.NDJSON",
      "datasets/7-sales/writeback-audit.ndjson",
      "Datasets/7-sales/writeback-audit/2024-07.ndjson",
      "datasets/7-sales/writeback-audit/",
  };
  const auto selected = select_audit_members(names, "datasets/7-sales/writeback-audit/");
  const std::vector<std::string_view> expected = {names[0], names[1], names[2], names[3]};
  EXPECT_EQ(selected, expected);
  // Equal data pointers prove that no text was copied, so the list must outlive the selection.
  for (std::size_t i = 0; i < selected.size(); ++i) EXPECT_EQ(selected[i].data(), names[i].data()) << "views into the list";
  EXPECT_TRUE(select_audit_members({}, "datasets/7-sales/writeback-audit/").empty());
}

// --- Field types against rows

TEST(SchemaFieldMapTest, TypesAreLoweredByTheFirstMisfit) {
  // Both results are dereferenced unchecked, so the rows given here must be valid lines holding
  // objects.
  const auto dataset = [](std::vector<core::FieldDef> fields, std::string_view rows) {
    ReportFileDataset d;
    d.schema.fields = std::move(fields);
    d.rows = *rows_as_objects(*read_ndjson(rows), "d");
    return d;
  };
  using core::FieldType;
  struct Case {
    const char* label;
    FieldType type;
    const char* rows;
    FieldType expected;
  };
  // A null fits, and one misfit among the rows is enough to make the field Text. Dates are judged
  // by their shape alone, so month 13 passes while a zone letter or a space for the T does not.
  // Field names are matched by case: "F" says nothing about "f".
  const Case cases[] = {
      {"numbers and null", FieldType::Number, "{\"f\":1}\n{\"f\":null}\n{\"f\":2.5}\n{\"f\":-3}", FieldType::Number},
      {"a number as text", FieldType::Number, "{\"f\":1}\n{\"f\":null}\n{\"f\":2.5}\n{\"f\":\"12\"}", FieldType::Text},
      {"a boolean", FieldType::Number, "{\"f\":true}", FieldType::Text},
      {"the largest integers", FieldType::Number, "{\"f\":18446744073709551615}\n{\"f\":1.7976931348623157e308}", FieldType::Number},
      {"dates and date-times", FieldType::Date, "{\"f\":\"2024-05-01\"}\n{\"f\":\"2024-05-01T10:00\"}\n{\"f\":\"2024-05-01T10:00:00.250\"}", FieldType::Date},
      {"a zone letter", FieldType::Date, "{\"f\":\"2024-05-01\"}\n{\"f\":\"2024-05-01T10:00:00Z\"}", FieldType::Text},
      {"a space for the T", FieldType::Date, "{\"f\":\"2024-05-01 10:00\"}", FieldType::Text},
      {"a number for a date", FieldType::Date, "{\"f\":20240501}", FieldType::Text},
      {"a month 13 is a shape", FieldType::Date, "{\"f\":\"2024-13-01\"}", FieldType::Date},
      {"no row mentions it", FieldType::Number, "{\"g\":\"x\"}\n{\"F\":\"x\"}", FieldType::Number},
      {"no rows", FieldType::Date, "", FieldType::Date},
      {"text is never scanned", FieldType::Text, "{\"f\":1}", FieldType::Text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The second field has no values in the rows and must stay Number whatever happens to the
    // first, as each field is judged by its own values.
    const ReportFileDataset d = dataset({{1, "f", c.type}, {2, "other", FieldType::Number}}, c.rows);
    const auto pairs = schema_field_map(d);
    const std::vector<FieldTypePair> expected = {{"f", c.expected}, {"other", FieldType::Number}};
    EXPECT_EQ(pairs, expected);
    EXPECT_EQ(d.schema.fields[0].type, c.type) << "the dataset is not changed";
  }
}

}  // namespace tabrix::qvrr::members_test
