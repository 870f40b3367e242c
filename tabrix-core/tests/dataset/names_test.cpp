/*
 * Checks the naming rules for fields and datasets by comparing the exact refusal text, or its
 * absence, over tables of names. Field names are judged against the fields already stored and
 * against the other new columns, while a dataset name is judged alone and comes back trimmed. Two
 * helpers build the long names and the stored fields that the tables need.
 */
#include "tabrix-core/dataset/names.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tabrix::core {
namespace {

using enum FieldType;

std::string repeated(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += text;
  return out;
}

// The number of each field is the size before its push, so the fields are numbered 0, 1, 2 in the
// order given.
std::vector<FieldDef> stored(std::vector<std::string> names) {
  std::vector<FieldDef> fields;
  for (std::string& name : names) fields.push_back({static_cast<std::uint32_t>(fields.size()), std::move(name), Text});
  return fields;
}

TEST(CheckNewFieldNames, RefusesNamesThatQueriesCannotTellApartOrWrite) {
  struct Case {
    const char* what;
    std::vector<std::string> fields;
    std::vector<std::string> columns;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"ASCII case", {"a"}, {"A"}, "field 'A' differs from field 'a' only in letter case"},
      {"between new columns", {}, {"x", "b", "X"}, "field 'X' differs from field 'x' only in letter case"},
      {"letters outside ASCII", {"\u00C4rger"}, {"\u00E4rger"},
       "field '\u00E4rger' differs from field '\u00C4rger' only in letter case"},
      {"a final sigma", {"\u03BF\u03B4\u03BF\u03C2"}, {"\u039F\u0394\u039F\u03A3"},
       "field '\u039F\u0394\u039F\u03A3' differs from field '\u03BF\u03B4\u03BF\u03C2' only in letter case"},
      {"a capital that lowers to two characters", {"i\u0307d"}, {"\u0130d"},
       "field '\u0130d' differs from field 'i\u0307d' only in letter case"},
      {"upper-case mapping is not lower-case mapping", {"Stra\u00DFe"}, {"STRASSE"}, ""},
      {"known names byte for byte", {"a"}, {"a", "a"}, ""},
      {"stored names that clash already", {"a", "A"}, {"A", "a"}, ""},
      {"empty", {"a"}, {"b", ""}, "a field needs a name"},
      {"empty before a clash", {"a"}, {"", "A"}, "a field needs a name"},
      {"blank", {"a"}, {" \u00A0\u3000"}, "a field needs a name"},
      {"a trailing space beside the field it would read as", {"a"}, {"a "},
       "field 'a ': the name cannot begin or end with white space"},
      {"a leading space", {}, {" a"}, "field ' a': the name cannot begin or end with white space"},
      {"white space outside ASCII", {}, {"a\u00A0"},
       "field 'a\u00A0': the name cannot begin or end with white space"},
      {"stored names with white space", {"a", "a ", " a"}, {" a", "a "}, ""},
      {"white space inside", {}, {"a b"}, ""},
      {"a tab", {}, {"a\tb"}, "field 'a\tb': the name cannot contain control characters"},
      {"a NUL", {}, {std::string("a\0", 2)},
       "field 'a" + std::string(1, '\0') + "': the name cannot contain control characters"},
      {"DEL", {}, {"\x7F"}, "field '\x7F': the name cannot contain control characters"},
      {"a separator outside C0 is no control", {}, {"a\u2028b"}, ""},
      {"a hidden column's name", {"a"}, {"__rowId"}, "field '__rowId': the name cannot begin with two underscores"},
      {"two underscores alone", {}, {"__"}, "field '__': the name cannot begin with two underscores"},
      {"one underscore, or two later", {}, {"_x", "x__", "_"}, ""},
      {"a stored field of such a name listed again", {"__x"}, {"__x"}, ""},
      {"128 characters", {}, {repeated("\u00E9", 128)}, ""},
      {"129 characters", {}, {repeated("\u00E9", 129)},
       "the name of field '" + repeated("\u00E9", 129) + "' is longer than 128 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ColumnSpec> columns;
    for (const std::string& name : c.columns) columns.emplace_back(name, Text);
    const auto checked = check_new_field_names(stored(c.fields), columns);
    // Success is turned into an empty string, so one comparison covers accepted and refused cases
    // alike.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.refusal);
  }
}

TEST(CheckDatasetName, TrimsAndRefusesBlankLongAndControlNames) {
  struct Case {
    std::string name;
    std::expected<std::string, std::string> checked;
  };
  // Trimming comes before the other checks. The tab and newline around Sales are dropped and do
  // not count as control characters, while the newline inside "Q1\nSales" is refused; 128
  // characters between two spaces still fit the limit. The name with a NUL needs an explicit
  // length, or the string would end at "S".
  const Case cases[] = {
      {" \tSales\u3000\n", "Sales"},
      {" \u00A0 ", std::unexpected("a dataset needs a name")},
      {"Q1\nSales", std::unexpected("a dataset's name cannot contain control characters")},
      {std::string("S\0", 2), std::unexpected("a dataset's name cannot contain control characters")},
      {"Sales\x7F", std::unexpected("a dataset's name cannot contain control characters")},
      {" " + repeated("\u00E9", 128) + " ", repeated("\u00E9", 128)},
      {repeated("\u00E9", 129), std::unexpected("a dataset's name is at most 128 characters")},
  };
  for (const Case& c : cases) EXPECT_EQ(check_dataset_name(c.name), c.checked) << c.name;
}

}  // namespace
}  // namespace tabrix::core
