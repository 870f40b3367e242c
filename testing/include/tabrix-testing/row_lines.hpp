#pragma once
// Imported rows as NDJSON lines, for the tests that hold the direct reading of a row's line into its
// record (`core::RowLineReader`) against the general way: a schema with every kind of field, a table
// of lines picked by hand, and random lines drawn from the pieces that tell the two apart, some of
// them mutated into broken JSON.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-testing/case_random.hpp"

namespace tabrix::core::test {

/// A field of each type, a field named like a hidden column (never read), two fields of one name
/// (only the first is read), names outside ASCII, empty, and one that only an escape can write.
inline DatasetSchema row_line_schema(DateTimeMode mode) {
  DatasetSchema schema;
  schema.dataset_id = 7;
  schema.name = "Sales";
  schema.fields = {{1, "Region", FieldType::Text},   {2, "Amount", FieldType::Number}, {3, "Day", FieldType::Date},
                   {4, "Note", FieldType::Text},     {5, "__hidden", FieldType::Text}, {6, "Région", FieldType::Text},
                   {7, "Region", FieldType::Number}, {8, "", FieldType::Text},         {9, "a\"b", FieldType::Text},
                   {10, "Count", FieldType::Number}};
  schema.next_field_id = 11;
  schema.rows.date_time_mode = mode;
  return schema;
}

/// Whether the direct reading takes a line: never, in either kind of dataset, or only in a zoned one.
enum class RowLineTaken { No, Yes, ZonedOnly };

struct RowLineCase {
  std::string line;
  RowLineTaken taken;
};

/// The lines picked by hand, with whether the direct reading must take each.
inline std::vector<RowLineCase> row_line_cases() {
  // clang-format off
  std::vector<RowLineCase> cases = {
    // Plain lines, whitespace of every JSON kind around the tokens.
    {R"({})", RowLineTaken::Yes},
    {R"( {"Region":"a"} )", RowLineTaken::Yes},
    {"\t{ \"Region\" :\n\"a\" , \"Amount\" : 1 }\r", RowLineTaken::Yes},
    {R"({"Region":"North","Amount":12.5,"Day":"2024-01-05","Note":"","Count":3})", RowLineTaken::Yes},
    {R"({"Count":3,"Day":"2024-01-05T10:00","Region":"b"})", RowLineTaken::Yes},
    {R"({"Région":"é","":"no name","Note":"日本"})", RowLineTaken::Yes},
    {R"({"Note":"a long text well past what a value holds in place, ✓"})", RowLineTaken::Yes},
    // Nulls set nothing; hidden columns are skipped whatever they hold, given twice or not.
    {R"({"Region":null})", RowLineTaken::Yes},
    {R"({"Region":null,"Amount":null,"Day":null})", RowLineTaken::Yes},
    {R"({"__rowId":5,"__":"x","Region":"a","__x":true,"__y":false,"__z":null,"__w":-1.5e3})", RowLineTaken::Yes},
    {R"({"__hidden":"x","__x":1,"__x":2,"Note":"n"})", RowLineTaken::Yes},
    // Hidden members alone: no row (the records export's cursor line), which the general way tells.
    {R"({"__hidden":"x","__x":1,"__x":2})", RowLineTaken::No},
    {R"({"__next":{"cursor":null,"manifestVersion":3}})", RowLineTaken::No},
    {R"({"__x":[1]})", RowLineTaken::No},
    {R"({"__x":{}})", RowLineTaken::No},
    {R"({"__x":"a\tb"})", RowLineTaken::No},
    // Escapes, in names and in texts.
    {R"({"a\"b":"x"})", RowLineTaken::No},
    {R"({"R\u0065gion":"a"})", RowLineTaken::No},
    {R"({"Region":"a\nb"})", RowLineTaken::No},
    {R"({"Region":"\u00e9"})", RowLineTaken::No},
    {R"({"Region":"\ud83d\ude00"})", RowLineTaken::No},
    {R"({"Region":"\/"})", RowLineTaken::No},
    // A member given twice.
    {R"({"Region":"a","Region":"b"})", RowLineTaken::No},
    {R"({"Region":"a","Amount":1,"Region":null})", RowLineTaken::No},
    {R"({"Region":null,"Region":"a"})", RowLineTaken::No},
    {R"({"Region":1,"Region":"a"})", RowLineTaken::No},
    // Members the dataset refuses; the first of two refusals is the general way's to word.
    {R"({"region":"a"})", RowLineTaken::No},
    {R"({"Nope":null})", RowLineTaken::No},
    {R"({"_x":1})", RowLineTaken::No},
    {R"({"Region ":"a"})", RowLineTaken::No},
    {R"({"Region":1})", RowLineTaken::No},
    {R"({"Amount":"1"})", RowLineTaken::No},
    {R"({"Amount":true})", RowLineTaken::No},
    {R"({"Region":false})", RowLineTaken::No},
    {R"({"Day":"2024/01/05"})", RowLineTaken::No},
    {R"({"Day":20240105})", RowLineTaken::No},
    {R"({"Region":1,"Nope":1})", RowLineTaken::No},
    {R"({"Nope":1,"Region":1})", RowLineTaken::No},
    {R"({"Region":"a","Amount":"x","Day":"y"})", RowLineTaken::No},
    // Dates: a zone suffix only in a zoned dataset.
    {R"({"Day":"2024-01-05T10:00:00Z"})", RowLineTaken::ZonedOnly},
    {R"({"Day":"2024-01-05T10:00:00.123-23:59"})", RowLineTaken::ZonedOnly},
    {R"({"Day":"2024-01-05T10:00:00+24:00"})", RowLineTaken::No},
    {R"({"Day":"2024-13-45"})", RowLineTaken::Yes},
    // Numbers at the edges of each kind.
    {R"({"Amount":0,"Count":-0})", RowLineTaken::Yes},
    {R"({"Amount":18446744073709551615,"Count":18446744073709551616})", RowLineTaken::Yes},
    {R"({"Amount":-9223372036854775808,"Count":-9223372036854775809})", RowLineTaken::Yes},
    {R"({"Amount":9999999999999999999,"Count":99999999999999999999})", RowLineTaken::Yes},
    {R"({"Amount":1.5e+3,"Count":0.1})", RowLineTaken::Yes},
    {R"({"Amount":123456789012345678901234567890})", RowLineTaken::Yes},
    {R"({"Amount":1.7976931348623157e308,"Count":2.2250738585072014e-308})", RowLineTaken::Yes},
    {R"({"Amount":4.9e-324,"Count":1e-400})", RowLineTaken::Yes},
    {R"({"Amount":1e309})", RowLineTaken::No},
    {R"({"Amount":-1e400})", RowLineTaken::No},
    {R"({"Amount":01})", RowLineTaken::No},
    {R"({"Amount":1.})", RowLineTaken::No},
    {R"({"Amount":.5})", RowLineTaken::No},
    {R"({"Amount":+1})", RowLineTaken::No},
    {R"({"Amount":-})", RowLineTaken::No},
    {R"({"Amount":1e})", RowLineTaken::No},
    {R"({"Amount":NaN})", RowLineTaken::No},
    {R"({"Amount":Infinity})", RowLineTaken::No},
    // Broken JSON at various columns.
    {R"({)", RowLineTaken::No},
    {R"({"Region")", RowLineTaken::No},
    {R"({"Region":)", RowLineTaken::No},
    {R"({"Region":"a")", RowLineTaken::No},
    {R"({"Region":"a)", RowLineTaken::No},
    {R"({"Region":"a",})", RowLineTaken::No},
    {R"({,"Region":"a"})", RowLineTaken::No},
    {R"({"Region":"a"}})", RowLineTaken::No},
    {R"({"Region":"a"} x)", RowLineTaken::No},
    {R"({"Region":"a"}{"Region":"b"})", RowLineTaken::No},
    {R"({"Region" "a"})", RowLineTaken::No},
    {R"({"Region":"a" "Amount":1})", RowLineTaken::No},
    {R"({Region:"a"})", RowLineTaken::No},
    {R"({'Region':'a'})", RowLineTaken::No},
    {R"({"Region":tru})", RowLineTaken::No},
    {R"({"Region":nul})", RowLineTaken::No},
    {R"({"Region":"a","Amount":truex})", RowLineTaken::No},
    {"{\"Region\":\"a\x01\"}", RowLineTaken::No},
    {"{\"Region\":\"\xff\"}", RowLineTaken::No},
    {"{\"Region\":\"\xc3\"}", RowLineTaken::No},
    {"{\"Region\":\"a\"}\f", RowLineTaken::No},
    {"\xEF\xBB\xBF{\"Region\":\"a\"}", RowLineTaken::No},
    {std::string("{\"Region\":\"a\"}\0", 15), RowLineTaken::No},
    {"", RowLineTaken::No},
    {"  ", RowLineTaken::No},
    // Not an object, or an object holding nested values.
    {R"([])", RowLineTaken::No},
    {R"("x")", RowLineTaken::No},
    {R"(1)", RowLineTaken::No},
    {R"(null)", RowLineTaken::No},
    {R"([{"Region":"a"}])", RowLineTaken::No},
    {R"({"Region":{"a":1}})", RowLineTaken::No},
    {R"({"Region":[]})", RowLineTaken::No},
    {R"({"Nope":[1,2]})", RowLineTaken::No},
    {R"({"Region":"a","__x":[[[[1]]]]})", RowLineTaken::No},
  };
  // clang-format on
  // Nesting up to the limit of 127 open levels and past it, in a hidden column and a field.
  for (const std::size_t levels : {126, 127, 200}) {
    cases.push_back({R"({"__x":)" + std::string(levels, '[') + std::string(levels, ']') + "}", RowLineTaken::No});
    cases.push_back({R"({"Region":)" + std::string(levels, '[') + std::string(levels, ']') + "}", RowLineTaken::No});
  }
  return cases;
}

/// A line drawn from the pieces above: a few members of known, hidden, unknown and escaped names
/// with values of every kind, whitespace here and there, and now and then one byte broken (taken
/// out, doubled or replaced by a byte that matters to JSON).
inline std::string random_row_line(CaseRandom& random) {
  static constexpr std::string_view kNames[] = {
      R"("Region")", R"("Amount")", R"("Day")", R"("Note")", R"("Count")", R"("__rowId")", R"("__")",
      R"("Région")", R"("")", R"("__hidden")", R"("region")", R"("Nope")", R"("a\"b")", R"("R\u0065gion")",
      R"("Region")", R"("Amount")", R"("Day")", R"("Note")"};
  static constexpr std::string_view kValues[] = {
      R"("North")", R"("")", R"("a\"b")", R"("\u00e9t\u00e9")", R"("日本")", R"("2024-01-05")",
      R"("2024-01-05T10:00:00Z")", R"("2024-01-05T10:00")", R"("2024/01/05")", R"("a text longer than fourteen bytes")",
      "0", "-0", "12", "-12", "12.5", "1e3", "-1.5E-3", "18446744073709551615", "18446744073709551616",
      "-9223372036854775808", "-9223372036854775809", "1e309", "0.1", "123456789012345678901234567890", "true",
      "false", "null", "null", "[]", "[1,\"a\"]", "{}", R"({"a":1})"};
  static constexpr std::string_view kSpaces[] = {"", "", "", "", " ", "\t", "\n", "\r", "  "};
  static constexpr char kBreakers[] = {'"', '\\', ',', ':', '{', '}', '[', ']', ' ', 'x', '0', '-', '.', 'e', '\x01', '\xc3'};
  std::string line(random.pick(kSpaces));
  line += '{';
  const std::size_t members = random.below(6);
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) line += ',';
    line += random.pick(kSpaces);
    line += random.pick(kNames);
    line += random.pick(kSpaces);
    line += ':';
    line += random.pick(kSpaces);
    line += random.pick(kValues);
    line += random.pick(kSpaces);
  }
  line += '}';
  line += random.pick(kSpaces);
  if (random.chance(4) && !line.empty()) {
    const std::size_t at = random.below(line.size());
    switch (random.below(3)) {
      case 0: line.erase(at, 1); break;
      case 1: line.insert(at, 1, line[at]); break;
      default: line[at] = random.pick(kBreakers); break;
    }
  }
  return line;
}

}  // namespace tabrix::core::test
