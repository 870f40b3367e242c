// The row form of exported records: the hidden keys, schema order, a repeated name replacing the
// earlier key's value in its place, absent values null, names and values escaped, appended to what
// the buffer already holds.
#include "routes/datasets/export_row.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tabrix-core/json/parse.hpp"

namespace tabrix::api {
namespace export_row_test {
namespace {

// One row of the table: `fields` stands for the schema, the record members and `cells` make the
// record, and `row` is the exact text expected, without a line break because the writer adds none.
struct RowCase {
  const char* what;
  // Name and field number; the list order sets the order of the keys in the row, while the number
  // only finds the value in `cells`.
  std::vector<std::pair<std::string, std::uint32_t>> fields;
  std::uint64_t record_id;
  std::uint64_t version;
  bool deleted;
  const char* cells;  ///< the record's values: a JSON object by field number
  const char* row;
};

// Reads only the record's members of the case, never `fields` or `row`. `cells` has to be a JSON
// object whose keys are decimal field numbers, as std::stoul throws on a key that does not start
// with one.
core::Record record_of(const RowCase& c) {
  core::Record record;
  record.record_id = c.record_id;
  record.version = c.version;
  record.deleted = c.deleted;
  const auto cells = core::json::parse_value(c.cells);
  EXPECT_TRUE(cells.has_value()) << c.cells;
  for (const auto& [key, value] : *cells->if_object()) {
    // The text key becomes the number the schema refers to: `{"1":"x","2":4.5}` gives field 1 "x"
    // and field 2 4.5.
    record.fields.insert_or_assign(static_cast<std::uint32_t>(std::stoul(std::string(key))), value);
  }
  return record;
}

TEST(ExportRow, WritesTheRowForm) {
  // The hidden keys count as earlier keys, so a schema field of the same name takes over their
  // place: `__rowId` in second position with value "r" still comes first in the row. `__deleted`
  // is such a key only when the record is deleted; otherwise it lands where the schema lists it.
  // The largest 64-bit record id must keep all its digits, which a detour through a double would
  // round.
  const std::vector<RowCase> cases = {
      {"schema order, not field order", {{"b", 2}, {"a", 1}}, 7, 3, false, R"({"1":"x","2":4.5})",
       R"({"__rowId":7,"__version":3,"b":4.5,"a":"x"})"},
      {"absent and stored null both null", {{"a", 1}, {"b", 2}}, 1, 1, false, R"({"2":null})",
       R"({"__rowId":1,"__version":1,"a":null,"b":null})"},
      {"deleted after version", {{"a", 1}}, 9, 4, true, R"({"1":true})",
       R"({"__rowId":9,"__version":4,"__deleted":true,"a":true})"},
      {"a field named __rowId holds the first key", {{"a", 1}, {"__rowId", 2}}, 5, 2, false,
       R"({"1":1,"2":"r"})", R"({"__rowId":"r","__version":2,"a":1})"},
      {"an absent __version field nulls the key", {{"__version", 3}}, 5, 2, false, R"({})",
       R"({"__rowId":5,"__version":null})"},
      {"__deleted on a live record is a new key", {{"__deleted", 1}, {"a", 2}}, 5, 2, false, R"({"1":false})",
       R"({"__rowId":5,"__version":2,"__deleted":false,"a":null})"},
      {"__deleted on a deleted record replaces true", {{"a", 2}, {"__deleted", 1}}, 5, 2, true,
       R"({"1":"no","2":0})", R"({"__rowId":5,"__version":2,"__deleted":"no","a":0})"},
      {"the last of a repeated name wins in the first place", {{"a", 1}, {"b", 2}, {"a", 3}}, 1, 1, false,
       R"({"1":"first","2":"b","3":"last"})", R"({"__rowId":1,"__version":1,"a":"last","b":"b"})"},
      {"names and values escaped, lists and objects compact", {{"q\"\n", 1}, {"o", 2}}, 2, 1, false,
       R"({"1":"a\\b\u0001","2":{"k":[1,null,"t"]}})",
       R"({"__rowId":2,"__version":1,"q\"\n":"a\\b\u0001","o":{"k":[1,null,"t"]}})"},
      {"values of fields outside the schema are not written", {{"a", 1}}, 18446744073709551615ULL, 1, false,
       R"({"1":-3,"2":"hidden"})", R"({"__rowId":18446744073709551615,"__version":1,"a":-3})"},
      {"no fields", {}, 3, 1, false, R"({"1":"x"})", R"({"__rowId":3,"__version":1})"},
  };
  for (const auto& c : cases) {
    const ExportRowForm form(c.fields);
    // Text already in the buffer shows a writer that clears or overwrites it instead of appending.
    std::string out = "kept\n";
    record_to_export_row(form, record_of(c), out);
    EXPECT_EQ(out, std::string("kept\n") + c.row) << c.what;
  }
}

TEST(ExportRow, SchemaFormMatchesPairForm) {
  core::DatasetSchema schema;
  // The numbers 4, 2, 6 are out of order, so a form that sorted by number would put "z" in the
  // wrong place.
  schema.fields = {{4, "z", core::FieldType::Text}, {2, "__rowId", core::FieldType::Number},
                   {6, "m", core::FieldType::Text}};
  const std::vector<std::pair<std::string, std::uint32_t>> pairs = {{"z", 4}, {"__rowId", 2}, {"m", 6}};
  const ExportRowForm by_schema(schema);
  const ExportRowForm by_pairs(pairs);
  for (const bool deleted : {false, true}) {
    // Only the record's members matter here, so the label, fields and expected row stay empty.
    const RowCase c{"", {}, 11, 2, deleted, R"({"2":8,"4":"z","6":"m"})", ""};
    std::string a;
    std::string b;
    record_to_export_row(by_schema, record_of(c), a);
    record_to_export_row(by_pairs, record_of(c), b);
    EXPECT_EQ(a, b);
    // Equality alone would also pass if both forms erred alike, so the text is pinned too: field 2
    // puts 8 where record id 11 would stand.
    EXPECT_EQ(a, deleted ? R"({"__rowId":8,"__version":2,"__deleted":true,"z":"z","m":"m"})"
                         : R"({"__rowId":8,"__version":2,"z":"z","m":"m"})");
  }
}

}  // namespace
}  // namespace export_row_test
}  // namespace tabrix::api
