/*
 * Checks that one form per type drives both writing and reading, using a small enum and a record
 * made for the purpose. The json_form overloads give out those forms, and the tests take the
 * record through JSON text, parsed values and buffered sources. Refusals from text are compared
 * with their line and column, while those from parsed values carry no position. A Dialect passed
 * with a read changes single rules, such as the word used for null or whether skipped values count
 * towards the depth limit.
 */
#include "tabrix-core/json/form.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::core::json {
namespace {

enum class Color : std::uint8_t { Red, Green, LightBlue };
// The words stand in enumerator order, since position ties a word to its value: LightBlue is 2 and
// takes the third word.
constexpr std::string_view kColorWords[] = {"red", "green", "lightBlue"};
constexpr EnumForm kColor = enum_form<Color>(kColorWords);
const EnumForm& json_form(std::type_identity<Color>) { return kColor; }

// One member of each presence kind, and one of each skip rule.
struct Sample {
  std::uint64_t id = 0;
  std::string name;
  bool flag = false;
  std::optional<std::string> note;
  std::uint32_t count = 0;
  std::vector<std::uint64_t> tags;
  std::optional<std::uint64_t> needed;
  Color color = Color::Red;
  friend bool operator==(const Sample&, const Sample&) = default;
};
// The order here is both the order of writing and the positions of the array form. An absent
// `name` becomes "unnamed", not the empty string of a fresh Sample, and "unnamed" is left out
// again on writing. `needed` may be absent from an object but not from an array.
constexpr FieldForm kSampleFields[] = {
    field<&Sample::id>("id"),
    field<&Sample::name>("name").defaulted([](std::string& s) { s = "unnamed"; }).skip_if_default(),
    field<&Sample::flag>("flag").defaulted().skip_if_empty(),
    field<&Sample::note>("note").skip_if_empty(),
    field<&Sample::count>("count").defaulted().alias("n"),
    field<&Sample::tags>("tags").defaulted(),
    field<&Sample::needed>("needed").element_needed(),
    field<&Sample::color>("color").defaulted(),
};
constexpr RecordForm kSample{"struct Sample", kSampleFields};
const RecordForm& json_form(std::type_identity<Sample>) { return kSample; }

std::string read_error(std::string_view text, const Dialect& dialect = {}) {
  auto r = read_json_text<Sample>(text, dialect);
  return r ? "ok" : r.error().to_string();
}

TEST(JsonForm, WritesMembersInOrderWithTheirSkipRules) {
  // `name` equals its default, `flag` is false and `note` is empty, so all three vanish from the
  // text. `needed` is empty too, but has no skip rule and is written as null.
  Sample s{7, "unnamed", false, std::nullopt, 3, {1, 2}, std::nullopt, Color::LightBlue};
  EXPECT_EQ(write_json_text(s), R"({"id":7,"count":3,"tags":[1,2],"needed":null,"color":"lightBlue"})");
  s.name = "x";
  s.flag = true;
  s.note = "n";
  const std::string full =
      R"({"id":7,"name":"x","flag":true,"note":"n","count":3,"tags":[1,2],"needed":null,"color":"lightBlue"})";
  EXPECT_EQ(write_json_text(s), full);
  EXPECT_EQ(to_compact(write_json_value(s)), full);
  EXPECT_EQ(write_json_pretty(s), to_pretty(*parse_value(full)));
  EXPECT_EQ(read_json_text<Sample>(full).value(), s);
  EXPECT_EQ(read_json_value<Sample>(write_json_value(s)).value(), s);
}

TEST(JsonForm, ReadsObjectsWithDefaultsAliasesAndUnknownMembers) {
  // `n` is the alias of `count`, and the unknown `zzz` is passed over with everything nested in
  // it.
  auto s = read_json_text<Sample>(R"({"zzz":{"deep":[1,{"a":null}]},"n":5,"id":1})").value();
  EXPECT_EQ(s, (Sample{1, "unnamed", false, std::nullopt, 5, {}, std::nullopt, Color::Red}));
  EXPECT_EQ(read_json_text<Sample>(R"({"id":1,"note":null,"needed":null})").value().note, std::nullopt);
}

TEST(JsonForm, TextRefusalsWithTheirPoints) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A repeated key is reported at its closing quote, and an alias counts as the same field, so
  // `count` after `n` is a duplicate. 18446744073709551616 is 2^64, one past u64, and is therefore
  // taken as floating point, while 4294967296 stays an integer and fails only the range of u32.
  // `[1,"a"]` is told as length 6 because positions 2 to 5 can be filled in, but `needed` at
  // position 6 cannot.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
      {R"({"id":1,"n":2,"count":3})", "duplicate field `count` at line 1 column 21"},
      {R"({"id":"7"})", "invalid type: string \"7\", expected u64 at line 1 column 9"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 8"},
      {R"({"id":1.0})", "invalid type: floating point `1.0`, expected u64 at line 1 column 9"},
      {R"({"id":1e2})", "invalid type: floating point `100.0`, expected u64 at line 1 column 9"},
      {R"({"id":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 26"},
      {R"({"id":1,"count":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 26"},
      {R"({"id":1,"flag":null})", "invalid type: null, expected a boolean at line 1 column 19"},
      {R"({"id":1,"tags":{}})", "invalid type: map, expected a sequence at line 1 column 15"},
      {R"({"id":1} x)", "trailing characters at line 1 column 10"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
      {R"([1,"a"])", "invalid length 6, expected struct Sample with 8 elements at line 1 column 7"},
      {R"([1,"a",true,null,1,[],null,"red",9])", "trailing characters at line 1 column 34"},
      {R"([1,"a",true,null,1,[],null,"red",])", "trailing comma at line 1 column 34"},
      {R"({"id":1,"color":"Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `lightBlue` at line 1 column 21"},
      {R"({"id":1,"color":1})", "expected value at line 1 column 17"},
      {R"({"id":1,"color":{}})", "expected value at line 1 column 18"},
      {R"({"id":1,"color":{"red":1}})", "invalid type: integer `1`, expected unit at line 1 column 24"},
      {R"({"id":1,"color":{"red":null,"x":1}})", "expected value at line 1 column 27"},
      {R"({"id":1,"color":{"red":null)", "EOF while parsing an object at line 1 column 27"},
      {"{\n\"id\":\n1,\n\"id\"}", "duplicate field `id` at line 4 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(JsonForm, ArrayFormFillsTrailingDefaults) {
  EXPECT_EQ(read_error(R"([1,"a",true,null,1,[]])"),
            "invalid length 6, expected struct Sample with 8 elements at line 1 column 22");
  // The seventh element satisfies `needed`, so only `color` is left to its default, Red.
  EXPECT_EQ(read_json_text<Sample>(R"([1,"a",true,null,1,[],7])").value(),
            (Sample{1, "a", true, std::nullopt, 1, {}, 7, Color::Red}));
  EXPECT_EQ(read_json_text<Sample>(R"([1,"a",true,null,1,[],7,{"green":null}])").value().color, Color::Green);
}

TEST(JsonForm, ValueAndBufferedSourcesDifferWhereTheFormsSay) {
  const Value over_long = *parse_value(R"([1,"a",true,null,1,[],null,"red",9])");
  EXPECT_EQ(read_json_value<Sample>(over_long).error().to_string(),
            "invalid length 9, expected fewer elements in array");
  ValueSource buffered(over_long, Source::Kind::Buffered);
  Sample s;
  EXPECT_EQ(read_json(buffered, s).error().to_string(), "invalid length 9, expected 8 elements in sequence");

  const Value numbered = *parse_value(R"({"id":1,"color":2})");
  EXPECT_EQ(read_json_value<Sample>(numbered).error().to_string(),
            "invalid type: integer `2`, expected string or map");
  // A number for an enum is refused by default. With this switch on a buffered source, 2 selects
  // LightBlue by its position.
  Dialect by_index;
  by_index.enum_index_in_buffered = true;
  ValueSource indexed(numbered, Source::Kind::Buffered, by_index);
  ASSERT_TRUE(read_json(indexed, s));
  EXPECT_EQ(s.color, Color::LightBlue);

  const Value unit_as_map = *parse_value(R"({"id":1,"color":{"green":{}}})");
  EXPECT_EQ(read_json_value<Sample>(unit_as_map).error().to_string(), "invalid type: map, expected unit");
  // The buffered kind takes an empty map for the unit that the plain value source has just
  // refused. `s.color` was LightBlue until here, so Green can only come from this read.
  ValueSource unit_buffered(unit_as_map, Source::Kind::Buffered);
  ASSERT_TRUE(read_json(unit_buffered, s));
  EXPECT_EQ(s.color, Color::Green);
  EXPECT_EQ(read_json_value<Sample>(*parse_value(R"({"id":1,"color":{"a":null,"b":null}})")).error().to_string(),
            "invalid value: map, expected map with a single key");

  const Value null_flag = *parse_value(R"({"id":1,"flag":null})");
  // The default of `flag` serves an absent member, not a null one, so null is still refused;
  // null_name changes only how the message calls it.
  Dialect unit_value;
  unit_value.null_name = "unit value";
  EXPECT_EQ(read_json_value<Sample>(null_flag, unit_value).error().to_string(),
            "invalid type: unit value, expected a boolean");
}

TEST(JsonForm, DepthLimitCountsReadLevelsButNotSkippedOnes) {
  // `x` is no member of Sample, so its 500 nested arrays are skipped instead of read, which by
  // default leaves the depth limit untouched.
  std::string deep_unknown = R"({"id":1,"x":)" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(read_error(deep_unknown), "ok");
  Dialect counting;
  counting.skipped_values_count_depth = true;
  // The message is exactly 24 characters long, so the cut keeps its position out of the
  // comparison.
  EXPECT_EQ(read_error(deep_unknown, counting).substr(0, 24), "recursion limit exceeded");
}

}  // namespace
}  // namespace tabrix::core::json
