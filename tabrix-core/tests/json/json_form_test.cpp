/*
 * Checks how C++ records, enums, maps and unions travel to and from JSON through constexpr form
 * tables. A type gets a table of fields, words or variants plus a json_form overload that returns
 * it, and the readers and writers take their behaviour from that table. The same input is often
 * read from text, from a parsed value and from buffered content, because the three differ in error
 * positions, repeated keys and leniency. Expected strings are exact, so a change of wording,
 * column or member order fails a test. Form tables precede the tests that use them, and the last
 * lines check table limits at compile time.
 */
#include "tabrix-core/json/form.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"

namespace tabrix::core::json {
namespace {

// The enumerators index kColorWords, so both lists must keep the same order and length. LightBlue
// has index 2, which a test below also reads as a bare number.
enum class Color : std::uint8_t { Red, Green, LightBlue };
constexpr std::string_view kColorWords[] = {"red", "green", "lightBlue"};
constexpr EnumForm kColor = enum_form<Color>(kColorWords);
// The tag argument only selects the overload; no Color is needed to find its form. It returns a
// reference, so the form has to be a constant with static storage.
const EnumForm& json_form(std::type_identity<Color>) { return kColor; }

// One member of each presence kind, and one of each skip rule.
struct Sample {
  std::uint64_t id = 0;
  std::string name = "unnamed";
  bool flag = false;
  std::optional<std::string> note;
  std::uint32_t count = 0;
  std::vector<std::uint64_t> tags;
  // Unlike note, this is written as null when empty, and the array form must hold an element for
  // it. An object may still leave it out.
  std::optional<std::uint64_t> needed;
  Color color = Color::Red;
  friend bool operator==(const Sample&, const Sample&) = default;
};
// The order here is the order in which members are written and the position each takes in the
// array form. The row count appears in messages as "8 elements", so adding a row changes expected
// texts below as well as columns.
constexpr FieldForm kSampleFields[] = {
    field<&Sample::id>("id"),
    field<&Sample::name>("name").defaulted().skip_if_default(),
    field<&Sample::flag>("flag").defaulted().skip_if_empty(),
    field<&Sample::note>("note").skip_if_empty(),
    field<&Sample::count>("count").defaulted().alias("n"),
    field<&Sample::tags>("tags").defaulted(),
    field<&Sample::needed>("needed").element_needed(),
    field<&Sample::color>("color").defaulted(),
};
constexpr RecordForm kSample{"struct Sample", kSampleFields};
const RecordForm& json_form(std::type_identity<Sample>) { return kSample; }

// Folds both outcomes into one string, so a table of cases can compare with a plain literal. The
// value read is dropped; "ok" says only that the read succeeded.
std::string read_error(std::string_view text, const Dialect& dialect = {}) {
  auto r = read_json_text<Sample>(text, dialect);
  return r ? "ok" : r.error().to_string();
}

TEST(JsonForm, WritesMembersInOrderWithTheirSkipRules) {
  // Name equals its initialiser, flag is false and note is empty, so their skip rules drop all
  // three. Needed is just as empty but has no skip rule, so it comes out as null.
  Sample s{7, "unnamed", false, std::nullopt, 3, {1, 2}, std::nullopt, Color::LightBlue};
  EXPECT_EQ(write_json_text(s), R"({"id":7,"count":3,"tags":[1,2],"needed":null,"color":"lightBlue"})");
  s.name = "x";
  s.flag = true;
  s.note = "n";
  const std::string full =
      R"({"id":7,"name":"x","flag":true,"note":"n","count":3,"tags":[1,2],"needed":null,"color":"lightBlue"})";
  EXPECT_EQ(write_json_text(s), full);
  // The direct writer and the route through a Value must give the same bytes, which also shows
  // that a Value keeps members in the order they were added.
  EXPECT_EQ(to_compact(write_json_value(s)), full);
  EXPECT_EQ(write_json_pretty(s), to_pretty(*parse_value(full)));
  EXPECT_EQ(read_json_text<Sample>(full).value(), s);
  EXPECT_EQ(read_json_value<Sample>(write_json_value(s)).value(), s);
}

TEST(JsonForm, ReadsObjectsWithDefaultsAliasesAndUnknownMembers) {
  // The nested value under zzz is passed over whole, "n" fills count through its alias, and id may
  // come last because object members are matched by name.
  auto s = read_json_text<Sample>(R"({"zzz":{"deep":[1,{"a":null}]},"n":5,"id":1})").value();
  EXPECT_EQ(s, (Sample{1, "unnamed", false, std::nullopt, 5, {}, std::nullopt, Color::Red}));
  // An explicit null is accepted for both optional members and means the same as leaving them out.
  EXPECT_EQ(read_json_text<Sample>(R"({"id":1,"note":null,"needed":null})").value().note, std::nullopt);
}

TEST(JsonForm, TextRefusalsWithTheirPoints) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and mostly name the last character consumed. In {"name":"a","name":"b"}
  // the second key spans columns 13 to 18, so its duplicate is reported at 18, before its value is
  // read. A repeat through an alias is reported under the main name: "n" followed by "count" gives
  // a duplicate `count`. The number 18446744073709551616 is one past the largest u64, so it is
  // read as floating point and refused as a wrong type, while -1 is refused as a wrong value.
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

// The length in a refusal is the index of the first element that may not be absent. For [1,"a"]
// above, flag, note, count and tags at indices 2 to 5 can be filled in, but needed at index 6
// cannot, hence 6 and not 2. Once an element 6 is given, only color is left, and it takes its
// default.
TEST(JsonForm, ArrayFormFillsTrailingDefaults) {
  EXPECT_EQ(read_error(R"([1,"a",true,null,1,[]])"),
            "invalid length 6, expected struct Sample with 8 elements at line 1 column 22");
  EXPECT_EQ(read_json_text<Sample>(R"([1,"a",true,null,1,[],7])").value(),
            (Sample{1, "a", true, std::nullopt, 1, {}, 7, Color::Red}));
  // An enum word may also be given as the single key of an object whose value is null.
  EXPECT_EQ(read_json_text<Sample>(R"([1,"a",true,null,1,[],7,{"green":null}])").value().color, Color::Green);
}

TEST(JsonForm, ValueAndBufferedSourcesDifferWhereTheFormsSay) {
  // Nine elements for eight fields. Text reading stops at the ninth and calls it trailing
  // characters, as the cases above show; the two sources here know the whole length and report 9,
  // each in its own words.
  const Value over_long = *parse_value(R"([1,"a",true,null,1,[],null,"red",9])");
  EXPECT_EQ(read_json_value<Sample>(over_long).error().to_string(),
            "invalid length 9, expected fewer elements in array");
  ValueSource buffered(over_long, Source::Kind::Buffered);
  Sample s;
  EXPECT_EQ(read_json(buffered, s).error().to_string(), "invalid length 9, expected 8 elements in sequence");

  const Value numbered = *parse_value(R"({"id":1,"color":2})");
  EXPECT_EQ(read_json_value<Sample>(numbered).error().to_string(),
            "invalid type: integer `2`, expected string or map");
  // The index is accepted here with buffered content and the dialect switch set together. The
  // plain value read just above refuses the same number; with the switch, 2 selects the third
  // word, lightBlue.
  Dialect by_index;
  by_index.enum_index_in_buffered = true;
  ValueSource indexed(numbered, Source::Kind::Buffered, by_index);
  ASSERT_TRUE(read_json(indexed, s));
  EXPECT_EQ(s.color, Color::LightBlue);

  // Buffered content takes an empty object as a unit, while a parsed value takes only null there.
  // The two kinds must therefore stay distinct even though they walk the same Value.
  const Value unit_as_map = *parse_value(R"({"id":1,"color":{"green":{}}})");
  EXPECT_EQ(read_json_value<Sample>(unit_as_map).error().to_string(), "invalid type: map, expected unit");
  ValueSource unit_buffered(unit_as_map, Source::Kind::Buffered);
  ASSERT_TRUE(read_json(unit_buffered, s));
  EXPECT_EQ(s.color, Color::Green);
  // An enum given as an object needs exactly one key; with two, neither is tried as a variant.
  EXPECT_EQ(read_json_value<Sample>(*parse_value(R"({"id":1,"color":{"a":null,"b":null}})")).error().to_string(),
            "invalid value: map, expected map with a single key");

  const Value null_flag = *parse_value(R"({"id":1,"flag":null})");
  Dialect unit_value;
  // This changes only the wording for null, from "null" to "unit value"; the member is refused
  // either way.
  unit_value.found_words = FoundWords::UnitValue;
  EXPECT_EQ(read_json_value<Sample>(null_flag, unit_value).error().to_string(),
            "invalid type: unit value, expected a boolean");
}

TEST(JsonForm, DepthLimitCountsReadLevelsButNotSkippedOnes) {
  // The 500 nested arrays sit under a key the form does not know. By default they are skipped
  // without counting towards the depth limit; once skipped levels count, the same text runs into
  // it.
  std::string deep_unknown = R"({"id":1,"x":)" + std::string(500, '[') + std::string(500, ']') + "}";
  EXPECT_EQ(read_error(deep_unknown), "ok");
  Dialect counting;
  counting.skipped_values_count_depth = true;
  // Only the 24 characters of the message are compared, so the test does not depend on the
  // position at which the limit is reached.
  EXPECT_EQ(read_error(deep_unknown, counting).substr(0, 24), "recursion limit exceeded");
}

// The path names the unknown key as written, also when the key was unescaped into the scanner's
// buffer and the faulty value under it unescapes long texts there too.
TEST(JsonForm, AFaultUnderAnUnknownKeyIsPlacedAtThatKey) {
  const std::string text = R"({"id":1,"\u0078y":[{"\u0061)" + std::string(200, 'b') + R"(":1},tru]})";
  Dialect counting;
  counting.skipped_values_count_depth = true;
  // Skipping with and without depth counting must report the same fault. The path ends at the
  // unknown key and gives no array index below it.
  for (const Dialect& dialect : {Dialect{}, counting}) {
    auto r = read_json_text<Sample>(text, dialect);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "expected ident");
    EXPECT_EQ(r.error().path, "xy");
  }
}

}  // namespace
}  // namespace tabrix::core::json

namespace tabrix::core::json {
namespace {

struct Maps {
  std::map<std::uint32_t, std::string> by_number;
  std::map<std::string, std::uint64_t> by_text;
  std::set<std::uint64_t> ids;
  friend bool operator==(const Maps&, const Maps&) = default;
};
constexpr FieldForm kMapsFields[] = {
    field<&Maps::by_number>("byNumber").defaulted(),
    field<&Maps::by_text>("byText").defaulted(),
    field<&Maps::ids>("ids").defaulted(),
};
constexpr RecordForm kMaps{"struct Maps", kMapsFields};
const RecordForm& json_form(std::type_identity<Maps>) { return kMaps; }

TEST(JsonFormMaps, KeysInTheirOrderAndRepeatsResolved) {
  // Number keys sort by value, so 2 and 9 come before 10, where text order would put "10" first.
  // Text keys sort by byte, which puts B before a. The second "9" replaces the first, and the
  // repeated 3 in ids collapses.
  auto m = read_json_text<Maps>(R"({"byNumber":{"10":"a","9":"b","2":"c","9":"d"},"byText":{"b":1,"a":2,"B":3},"ids":[3,1,3]})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(write_json_text(*m), R"({"byNumber":{"2":"c","9":"d","10":"a"},"byText":{"B":3,"a":2,"b":1},"ids":[1,3]})");
  EXPECT_EQ(read_json_value<Maps>(write_json_value(*m)).value(), *m);
}

TEST(JsonFormMaps, NumberKeyRefusals) {
  struct Case {
    const char* text;
    const char* text_error;
    const char* value_error;
  };
  // Text reading scans the number in place inside the quotes, while the value path already holds
  // the complete key. That is why "1 " fails in text at the space where the closing quote should
  // be, but as a whole key otherwise. The key 4294967296 is one past the largest u32.
  const Case cases[] = {
      {R"({"byNumber":{"x":"a"}})", "invalid value: expected key to be a number in quotes at line 1 column 14",
       "invalid value: expected key to be a number in quotes"},
      {R"({"byNumber":{"1 ":"a"}})", "expected `\"` at line 1 column 16",
       "invalid value: expected key to be a number in quotes"},
      {R"({"byNumber":{"-1":"a"}})", "invalid value: integer `-1`, expected u32 at line 1 column 16",
       "invalid value: integer `-1`, expected u32"},
      // The key's value is judged before its closing quote is looked for.
      {R"({"byNumber":{"-1x":"a"}})", "invalid value: integer `-1`, expected u32 at line 1 column 16",
       "invalid value: expected key to be a number in quotes"},
      {R"({"byNumber":{"4294967296":"a"}})", "invalid value: integer `4294967296`, expected u32 at line 1 column 24",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"byNumber":{"01":"a"}})", "invalid number at line 1 column 16", "invalid number"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_json_text<Maps>(c.text).error().to_string(), c.text_error) << c.text;
    EXPECT_EQ(read_json_value<Maps>(*parse_value(c.text)).error().to_string(), c.value_error) << c.text;
  }
}

// What a flat map reads, writes and refuses is what std::map does, byte for byte, from text and
// from a parsed value: keys out of order, repeated (the later value must win even when the first
// sits before entries appended since), at the width's edge, and values that fail half-way.
template <class Flat, class Tree>
void expect_maps_agree(std::string_view text) {
  // Success becomes the written JSON and failure the message, so one string comparison covers
  // contents, order, wording and position.
  const auto outcome = [](const auto& read) {
    return read ? write_json_text(*read) : "error: " + read.error().to_string();
  };
  EXPECT_EQ(outcome(read_json_text<Flat>(text)), outcome(read_json_text<Tree>(text))) << text;
  // Texts that do not parse have no value to read, so for them only the text path is compared.
  if (auto parsed = parse_value(text)) {
    EXPECT_EQ(outcome(read_json_value<Flat>(*parsed)), outcome(read_json_value<Tree>(*parsed))) << text;
  }
}

TEST(JsonFormMaps, FlatMapReadsWritesAndRefusesAsStdMap) {
  // The edge case holds the largest u32 and the largest u64. Its last key is refused by 32-bit
  // maps and accepted by 64-bit ones, so both key widths run over the same list. The final two
  // texts are not objects at all.
  const std::string_view texts[] = {
      R"({})",
      R"({"1":"a","2":[1,{"b":2,"a":1}],"10":null})",
      R"({"10":"a","9":"b","2":"c","9":"d"})",
      R"({"5":1,"1":2,"9":3,"5":{"x":[4]},"7":5,"1":6})",
      R"({"3":"x","3":"y","3":"z"})",
      R"({"0":0,"4294967295":1,"18446744073709551615":2})",
      R"({"1":"a","1":[1,)",
      R"({"2":"a","1":"b","x":"c"})",
      R"({"1":"a",})",
      R"([["1","a"]])",
      R"("1")",
  };
  for (std::string_view text : texts) {
    expect_maps_agree<FlatMap<std::uint32_t, Value>, std::map<std::uint32_t, Value>>(text);
    expect_maps_agree<FlatMap<std::uint64_t, Value>, std::map<std::uint64_t, Value>>(text);
  }
  // Wider maps, whose first entries a reader may hold aside before the map takes them: ascending
  // past that point, then a key out of order or repeated, or a value that fails, at each place.
  for (const std::size_t width : {15u, 16u, 17u, 20u}) {
    std::string ascending = "{";
    // Builds {"2":3,"4":6,"6":9 and so on with the closing brace left off, so that each tail can
    // finish or break the object. Even keys leave room for an odd one to arrive out of order.
    for (std::size_t k = 1; k <= width; ++k) ascending += fmt::format("{}\"{}\":{}", k == 1 ? "" : ",", k * 2, k * 3);
    // In turn: a clean end, a key below all others, a repeat of the fourth key (8, whose 12
    // becomes 9), a repeat of the first key with an array that the number-valued maps refuse, and
    // a new highest key whose value is malformed.
    for (const std::string_view tail : {"}", R"(,"1":7})", R"(,"8":9})", R"(,"2":[1]})", R"(,"99":[1,})"}) {
      expect_maps_agree<FlatMap<std::uint32_t, Value>, std::map<std::uint32_t, Value>>(ascending + std::string(tail));
      expect_maps_agree<FlatMap<std::uint64_t, std::uint64_t>, std::map<std::uint64_t, std::uint64_t>>(
          ascending + std::string(tail));
    }
  }
  // Here the values are typed as well, so a negative number, a fraction and a null are refused
  // inside an entry whose key was fine.
  const std::string_view counts[] = {
      R"({"2":5,"10":6,"1":7,"2":8})",
      R"({"1":5,"2":-1})",
      R"({"1":5,"2":1.5})",
      R"({"1":null})",
  };
  for (std::string_view text : counts)
    expect_maps_agree<FlatMap<std::uint32_t, std::uint64_t>, std::map<std::uint32_t, std::uint64_t>>(text);

  // The later value of a repeated key is read afresh: nothing of the earlier one shows through a
  // member the later one leaves to its default.
  Sample later;
  // Apart from id this keeps the initialisers. If the reader reused the first entry's record, the
  // name "a" and the tag 5 would still be there.
  later.id = 2;
  const auto repeated = read_json_text<FlatMap<std::uint32_t, Sample>>(
      R"({"1":{"id":1,"name":"a","tags":[5]},"3":{"id":3},"1":{"id":2}})");
  ASSERT_TRUE(repeated) << repeated.error().to_string();
  EXPECT_EQ(repeated->at(1), later);
  EXPECT_EQ(repeated->size(), 2u);
}

// A record whose own members stand beside those of a flattened one, and one that keeps the rest.
struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
constexpr FieldForm kEndpointFields[] = {field<&Endpoint::host>("host"), field<&Endpoint::port>("port").defaulted()};
constexpr RecordForm kEndpoint{"struct Endpoint", kEndpointFields};
const RecordForm& json_form(std::type_identity<Endpoint>) { return kEndpoint; }

struct Carrier {
  std::string id;
  Endpoint endpoint;
  bool on = false;
  friend bool operator==(const Carrier&, const Carrier&) = default;
};
// The flattened row stands between id and on, and that is where host and port are written. It has
// no name of its own because the JSON shows no nesting.
constexpr FieldForm kCarrierFields[] = {
    field<&Carrier::id>("id"),
    flatten<&Carrier::endpoint>(),
    field<&Carrier::on>("on").defaulted(),
};
constexpr RecordForm kCarrier{"struct Carrier", kCarrierFields};
const RecordForm& json_form(std::type_identity<Carrier>) { return kCarrier; }

struct Keeper {
  std::string id;
  Object rest;
  friend bool operator==(const Keeper&, const Keeper&) = default;
};
constexpr FieldForm kKeeperFields[] = {field<&Keeper::id>("id"), rest<&Keeper::rest>()};
constexpr RecordForm kKeeper{"struct Keeper", kKeeperFields};
const RecordForm& json_form(std::type_identity<Keeper>) { return kKeeper; }

TEST(JsonFormFlatten, MembersInPlaceAndRefusalsAfterTheCarrier) {
  const Carrier c{"c1", Endpoint{"db", 5432}, true};
  EXPECT_EQ(write_json_text(c), R"({"id":"c1","host":"db","port":5432,"on":true})");
  EXPECT_EQ(read_json_text<Carrier>(R"({"port":5432,"on":true,"x":1,"host":"db","id":"c1"})").value(), c);
  struct Case {
    const char* text;
    const char* error;
  };
  // With a flattened member the checks wait for the end of the object. The second host key ends at
  // column 27, yet its duplicate is reported at 32, the closing brace, whereas Sample reports at
  // the key itself. When both id and host could be missing, id is named first. The array form is
  // refused outright, at column 0.
  const Case cases[] = {
      {R"({"host":"db"})", "missing field `id` at line 1 column 13"},
      {R"({"id":"c"})", "missing field `host` at line 1 column 10"},
      {R"({"id":"c","host":"a","host":"b"})", "duplicate field `host` at line 1 column 32"},
      {R"(["c","db"])", "invalid type: sequence, expected struct Carrier at line 1 column 0"},
  };
  for (const Case& k : cases) EXPECT_EQ(read_json_text<Carrier>(k.text).error().to_string(), k.error) << k.text;

  // Members without a field of their own are gathered in rest. The repeated b keeps its first
  // place but takes the later value, so it still precedes a; id is written first because the table
  // lists it first.
  auto kept = read_json_text<Keeper>(R"({"b":1,"id":"k","a":[true],"b":2})").value();
  EXPECT_EQ(write_json_text(kept), R"({"id":"k","b":2,"a":[true]})");
}

struct Strict {
  std::uint64_t a = 0;
  friend bool operator==(const Strict&, const Strict&) = default;
};
constexpr FieldForm kStrictFields[] = {field<&Strict::a>("a")};
// The two trailing arguments are what sets this form apart from those above, which leave them out
// and pass over unknown members.
constexpr RecordForm kStrict{"struct Strict", kStrictFields, true, true};
const RecordForm& json_form(std::type_identity<Strict>) { return kStrict; }

TEST(JsonFormRecord, UnknownMembersRefusedWhereTheFormSaysSo) {
  EXPECT_EQ(read_json_text<Strict>(R"({"a":1,"b":2})").error().to_string(),
            "unknown field `b`, expected `a` at line 1 column 10");
}

// Externally and adjacently tagged unions.
struct Ping {
  friend bool operator==(const Ping&, const Ping&) = default;
};
struct Say {
  std::string text;
  friend bool operator==(const Say&, const Say&) = default;
};
constexpr FieldForm kSayFields[] = {field<&Say::text>("text")};
constexpr RecordForm kSay{"struct variant Message::Say", kSayFields};
// Deriving from std::variant makes a type of its own, which gives json_form something to overload
// on. The inherited constructors let a Message be built directly from any alternative.
struct Message : std::variant<Ping, Say, std::uint64_t> {
  using variant::variant;
};
// Rows pair with the variant's alternatives by position: ping with Ping, say with Say, count with
// the number. Reordering one list without the other would attach words to the wrong types.
constexpr VariantForm kMessageVariants[] = {
    unit_variant("ping", "Ping"),
    variant("say", "Say", kSay),
    newtype_variant<std::uint64_t>("count", "Count"),
};
constexpr UnionForm kMessage = union_form<Message>("Message", UnionStyle::External, {}, kMessageVariants);
const UnionForm& json_form(std::type_identity<Message>) { return kMessage; }

// A variant without content is written as a bare string, and the others as an object whose single
// key is the tag. On reading, {"ping":null} is accepted as the longer spelling of "ping".
TEST(JsonFormUnion, ExternallyTagged) {
  EXPECT_EQ(write_json_text(Message(Ping{})), R"("ping")");
  EXPECT_EQ(write_json_text(Message(Say{"hi"})), R"({"say":{"text":"hi"}})");
  EXPECT_EQ(write_json_text(Message(std::uint64_t{3})), R"({"count":3})");
  for (const Message& m : {Message(Ping{}), Message(Say{"hi"}), Message(std::uint64_t{3})})
    EXPECT_EQ(read_json_text<Message>(write_json_text(m)).value(), m);
  EXPECT_EQ(read_json_text<Message>(R"({"ping":null})").value(), Message(Ping{}));
  struct Case {
    const char* text;
    const char* error;
  };
  // The object must hold exactly one key: an empty one fails at its closing brace, and a second
  // key fails at column 10, the end of the first value. A bare "count" names a known variant but
  // lacks the number it carries.
  const Case cases[] = {
      {R"("count")", "invalid type: unit variant, expected newtype variant at line 1 column 7"},
      {R"({"count":1,"say":{}})", "expected value at line 1 column 10"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({"shout":1})", "unknown variant `shout`, expected one of `ping`, `say`, `count` at line 1 column 8"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_json_text<Message>(c.text).error().to_string(), c.error) << c.text;
}

struct Reason : std::variant<Ping, std::string> {
  using variant::variant;
};
constexpr VariantForm kReasonVariants[] = {
    unit_variant("deleted", "Deleted"),
    newtype_variant<std::string>("keyField", "KeyField"),
};
// The tag goes under "reason" and the content beside it under "detail". Both names also appear in
// the refusals for missing and repeated members.
constexpr UnionForm kReason = union_form<Reason>("Reason", UnionStyle::Adjacent, "reason", kReasonVariants, "detail");
const UnionForm& json_form(std::type_identity<Reason>) { return kReason; }

TEST(JsonFormUnion, AdjacentlyTagged) {
  EXPECT_EQ(write_json_text(Reason(Ping{})), R"({"reason":"deleted"})");
  EXPECT_EQ(write_json_text(Reason(std::string("region"))), R"({"reason":"keyField","detail":"region"})");
  // The content may come before the tag that says how to read it, and an unrelated member in
  // between is passed over.
  EXPECT_EQ(read_json_text<Reason>(R"({"detail":"r","x":1,"reason":"keyField"})").value(), Reason(std::string("r")));
  // The array form is tag first, then content.
  EXPECT_EQ(read_json_text<Reason>(R"(["keyField","r"])").value(), Reason(std::string("r")));
  EXPECT_EQ(read_json_text<Reason>(R"({"reason":"deleted","detail":null})").value(), Reason(Ping{}));
  struct Case {
    const char* text;
    const char* error;
  };
  // A variant that carries content needs detail, while one without accepts null there and refuses
  // anything else. The array form is stricter about length: ["deleted"] is refused for having one
  // element, although the written object for the same value has no detail member.
  const Case cases[] = {
      {R"({"reason":"keyField"})", "missing field `detail` at line 1 column 21"},
      {R"({"detail":"x"})", "missing field `reason` at line 1 column 14"},
      {R"({"reason":"deleted","detail":"x"})",
       "invalid type: string \"x\", expected unit variant Reason::Deleted at line 1 column 32"},
      {R"({"reason":"deleted","reason":"deleted"})", "duplicate field `reason` at line 1 column 28"},
      {R"({"reason":"keyField","detail":"a","detail":"b"})", "duplicate field `detail` at line 1 column 42"},
      {R"(["deleted"])", "invalid length 1, expected adjacently tagged enum Reason at line 1 column 11"},
      {R"("deleted")", "invalid type: string \"deleted\", expected adjacently tagged enum Reason at line 1 column 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_json_text<Reason>(c.text).error().to_string(), c.error) << c.text;
}

struct MonthDay : std::variant<std::uint32_t, std::string> {
  using variant::variant;
};
// The rows have no names because an untagged union writes the bare content. Their order decides
// which alternative is tried first.
constexpr VariantForm kMonthDayVariants[] = {newtype_variant<std::uint32_t>(), newtype_variant<std::string>()};
constexpr UnionForm kMonthDay = union_form<MonthDay>("MonthDay", UnionStyle::Untagged, {}, kMonthDayVariants);
const UnionForm& json_form(std::type_identity<MonthDay>) { return kMonthDay; }

TEST(JsonFormUnion, UntaggedTriesEachVariantInOrder) {
  EXPECT_EQ(read_json_text<MonthDay>("15").value(), MonthDay(std::uint32_t{15}));
  EXPECT_EQ(read_json_text<MonthDay>(R"("last")").value(), MonthDay(std::string("last")));
  EXPECT_EQ(write_json_text(MonthDay(std::string("last"))), R"("last")");
  // When no variant fits, the separate refusals of the number and the string are replaced by one
  // message naming the union.
  EXPECT_EQ(read_json_text<MonthDay>("true").error().to_string(),
            "data did not match any variant of untagged enum MonthDay at line 1 column 4");
}

}  // namespace
}  // namespace tabrix::core::json

#include "tabrix-core/json/lines.hpp"

namespace tabrix::core::json {
namespace {

// One member of each presence kind; every input is read through the three sources.
struct Kinds {
  std::uint64_t required = 0;
  std::optional<std::uint64_t> optional;
  // Set to 9 so that a result filled from this initialiser can be told from a plain zero.
  std::uint64_t defaulted = 9;
  std::optional<std::uint64_t> needed;
  friend bool operator==(const Kinds&, const Kinds&) = default;
};
constexpr FieldForm kKindsFields[] = {
    field<&Kinds::required>("required"),
    field<&Kinds::optional>("optional"),
    field<&Kinds::defaulted>("defaulted").defaulted(),
    field<&Kinds::needed>("needed").element_needed(),
};
constexpr RecordForm kKinds{"struct Kinds", kKindsFields};
const RecordForm& json_form(std::type_identity<Kinds>) { return kKinds; }

// Turns a read into the JSON it writes back or its error text. Since no field here has a skip
// rule, a success always shows all four members.
std::string outcome(const std::expected<Kinds, Error>& r) {
  if (!r) return r.error().to_string();
  return write_json_text(*r);
}

TEST(JsonFormSources, PresenceKindsThroughTextValueAndBufferedContent) {
  struct Case {
    const char* input;
    const char* text;
    const char* value;
    const char* buffered;
  };
  // Each row gives the input, then the result from text, from a parsed value and from buffered
  // content. In [1,2] the 2 goes to optional, defaulted is filled at index 2, and needed at index
  // 3 cannot be, so the length reported is 3. A default stands in for an absent member only, so
  // null for defaulted is refused.
  const Case cases[] = {
      {R"({"required":1})", R"({"required":1,"optional":null,"defaulted":9,"needed":null})",
       R"({"required":1,"optional":null,"defaulted":9,"needed":null})",
       R"({"required":1,"optional":null,"defaulted":9,"needed":null})"},
      {R"({"optional":2})", "missing field `required` at line 1 column 14", "missing field `required`",
       "missing field `required`"},
      {R"({"required":1,"optional":null,"needed":null})",
       R"({"required":1,"optional":null,"defaulted":9,"needed":null})",
       R"({"required":1,"optional":null,"defaulted":9,"needed":null})",
       R"({"required":1,"optional":null,"defaulted":9,"needed":null})"},
      {R"({"required":1,"defaulted":null})", "invalid type: null, expected u64 at line 1 column 30",
       "invalid type: null, expected u64", "invalid type: null, expected u64"},
      // A key given twice: the text and the held content see both; a parsed value kept the last.
      {R"({"required":1,"required":2})", "duplicate field `required` at line 1 column 24",
       R"({"required":2,"optional":null,"defaulted":9,"needed":null})", "duplicate field `required`"},
      {R"([1,2])", "invalid length 3, expected struct Kinds with 4 elements at line 1 column 5",
       "invalid length 3, expected struct Kinds with 4 elements",
       "invalid length 3, expected struct Kinds with 4 elements"},
      {R"([1,null,3,4])", R"({"required":1,"optional":null,"defaulted":3,"needed":4})",
       R"({"required":1,"optional":null,"defaulted":3,"needed":4})",
       R"({"required":1,"optional":null,"defaulted":3,"needed":4})"},
      {R"([1,null,3,4,5])", "trailing characters at line 1 column 13",
       "invalid length 5, expected fewer elements in array", "invalid length 5, expected 4 elements in sequence"},
      {R"([])", "invalid length 0, expected struct Kinds with 4 elements at line 1 column 2",
       "invalid length 0, expected struct Kinds with 4 elements",
       "invalid length 0, expected struct Kinds with 4 elements"},
      {R"(true)", "invalid type: boolean `true`, expected struct Kinds at line 1 column 4",
       "invalid type: boolean `true`, expected struct Kinds", "invalid type: boolean `true`, expected struct Kinds"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(read_json_text<Kinds>(c.input)), c.text) << c.input;
    // The value path gets what a parse of the text holds: a repeated key keeps its last value.
    const Value parsed = *parse_value(c.input);
    // The dereference above relies on every input being well-formed JSON; the refusals in this
    // table come from the form, not from the syntax.
    EXPECT_EQ(outcome(read_json_value<Kinds>(parsed)), c.value) << c.input;
    // Held content keeps every member as written.
    Scanner scanner(c.input);
    const Value held = *read_buffered_value(scanner);
    ValueSource buffered(held, Source::Kind::Buffered);
    Kinds k;
    auto r = read_json(buffered, k);
    // This read fills k and returns only success or an error, so the record is written from k and
    // not from the result.
    EXPECT_EQ(r ? write_json_text(k) : r.error().to_string(), c.buffered) << c.input;
  }
}

TEST(JsonFormSources, ErrorsKnowWhereTheyStand) {
  // A type local to the test has no json_form overload, so its form is handed to read_form
  // directly.
  struct Outer {
    std::vector<Kinds> args;
  };
  static constexpr FieldForm kOuterFields[] = {field<&Outer::args>("args")};
  static constexpr RecordForm kOuter{"struct Outer", kOuterFields};
  TextSource s(R"({"args":[{"required":1},{"required":"x"}]})");
  Outer o;
  auto r = read_form(s, &o, kOuter);
  ASSERT_FALSE(r);
  // The path counts array elements from 0 and names the member inside. It is kept apart from the
  // message, which gives only line and column.
  EXPECT_EQ(r.error().path, "args[1].required");
  EXPECT_EQ(r.error().to_string(), "invalid type: string \"x\", expected u64 at line 1 column 39");
}

TEST(JsonLines, ReadsEachLineAsADocument) {
  // An empty line between documents is passed over, and the last line may lack its newline. A
  // carriage return before the newline does no harm either.
  EXPECT_EQ(read_json_lines<std::uint64_t>("1\n\n2\n").value(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(read_json_lines<std::uint64_t>("1\n2").value(), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(read_json_lines<std::uint64_t>("1\r\n2\n").value(), (std::vector<std::uint64_t>{1, 2}));
  // Positions count within the failing line.
  EXPECT_EQ(read_json_lines<std::uint64_t>("1\n2 x\n").error().to_string(), "trailing characters at line 1 column 3");
  EXPECT_EQ(read_json_lines<std::uint64_t>("1\n  \n").error().to_string(),
            "EOF while parsing a value at line 1 column 2");
  Dialect report_file;
  report_file.skip_blank_lines = true;
  EXPECT_EQ(read_json_lines<std::uint64_t>("1\n \t\n2\n", report_file).value(), (std::vector<std::uint64_t>{1, 2}));

  std::string out;
  const std::vector<Kinds> rows{Kinds{1, std::nullopt, 9, std::nullopt}, Kinds{2, 3, 4, 5}};
  // Appends to the string and ends every row with a newline, the last one included, so the output
  // can be extended by a further call and read back as it is.
  append_json_lines<Kinds>(out, rows);
  EXPECT_EQ(out,
            "{\"required\":1,\"optional\":null,\"defaulted\":9,\"needed\":null}\n"
            "{\"required\":2,\"optional\":3,\"defaulted\":4,\"needed\":5}\n");
  EXPECT_EQ(read_json_lines<Kinds>(out).value(), rows);
}

TEST(JsonPretty, LayoutOfNestedAndEmptyContainers) {
  const Value v = Object{{"a", 1}, {"b", Array{true, nullptr}}, {"c", Object{}}, {"d", Array{}}, {"e", Array{"x"}}};
  // Nesting indents by two spaces and puts each element on its own line, but empty containers stay
  // closed on one line. There is no newline at the end.
  EXPECT_EQ(to_pretty(v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    null\n"
            "  ],\n"
            "  \"c\": {},\n"
            "  \"d\": [],\n"
            "  \"e\": [\n"
            "    \"x\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(to_pretty(Object{}), "{}");
  EXPECT_EQ(to_pretty(Array{}), "[]");
  // The compact text is {"a":1,"b":[true,null],"c":{}}, 30 characters, so a single added space
  // would show.
  EXPECT_EQ(to_compact(Object{{"a", 1}, {"b", Array{true, nullptr}}, {"c", Object{}}}).size(), 30u);
}

}  // namespace
}  // namespace tabrix::core::json

namespace tabrix::core::json {
namespace {

// An internally tagged union whose variant holds a described record: its members stand beside the
// tag both ways.
struct Shape : std::variant<Endpoint, Ping> {
  using variant::variant;
};
constexpr VariantForm kShapeVariants[] = {newtype_variant<Endpoint>("endpoint", "Endpoint"), unit_variant("ping", "Ping")};
constexpr UnionForm kShape = union_form<Shape>("Shape", UnionStyle::Internal, "kind", kShapeVariants);
const UnionForm& json_form(std::type_identity<Shape>) { return kShape; }

TEST(JsonFormUnion, InternallyTaggedNewtypeKeepsItsMembers) {
  const Shape s = Endpoint{"db", 5432};
  // The tag is written first and the endpoint's own members follow at the same level, with no
  // wrapping object.
  EXPECT_EQ(write_json_text(s), R"({"kind":"endpoint","host":"db","port":5432})");
  EXPECT_EQ(read_json_text<Shape>(write_json_text(s)).value(), s);
}

}  // namespace
}  // namespace tabrix::core::json

namespace tabrix::core::json {
namespace {

struct Counted {
  std::uint64_t count = 0;
};
// The codec pair replaces the member's usual reader and writer. The stored type is still a 64-bit
// integer, but refusals say usize where a plain field says u64.
constexpr FieldForm kCountedFields[] = {field<&Counted::count>("datasetCount").codec<read_usize, write_usize>()};
constexpr RecordForm kCounted{"struct Counted", kCountedFields};
const RecordForm& json_form(std::type_identity<Counted>) { return kCounted; }

TEST(JsonFormRecord, CountsNameTheirOwnKind) {
  EXPECT_EQ(read_json_text<Counted>(R"({"datasetCount":3})").value().count, 3u);
  EXPECT_EQ(read_json_text<Counted>(R"({"datasetCount":-1})").error().to_string(),
            "invalid value: integer `-1`, expected usize at line 1 column 18");
  EXPECT_EQ(read_json_text<Counted>(R"({"datasetCount":2.0})").error().to_string(),
            "invalid type: floating point `2.0`, expected usize at line 1 column 19");
  EXPECT_EQ(write_json_text(Counted{4}), R"({"datasetCount":4})");
}

// An absent defaulted member takes the record's own initialiser, not its type's empty value; a
// record-valued member's initialiser in the carrier wins over the inner record's.
struct Tuning {
  std::uint32_t retries = 3;
  std::string mode = "strict";
  friend bool operator==(const Tuning&, const Tuning&) = default;
};
constexpr FieldForm kTuningFields[] = {
    field<&Tuning::retries>("retries").defaulted().skip_if_default(),
    field<&Tuning::mode>("mode").defaulted(),
};
constexpr RecordForm kTuning{"struct Tuning", kTuningFields};
const RecordForm& json_form(std::type_identity<Tuning>) { return kTuning; }

struct Tuned {
  std::string name;
  // Both values differ from Tuning's own initialisers, so a result shows which of the two was
  // used.
  Tuning tuning{.retries = 5, .mode = "loose"};
  friend bool operator==(const Tuned&, const Tuned&) = default;
};
constexpr FieldForm kTunedFields[] = {field<&Tuned::name>("name"), field<&Tuned::tuning>("tuning").defaulted()};
constexpr RecordForm kTuned{"struct Tuned", kTunedFields};
const RecordForm& json_form(std::type_identity<Tuned>) { return kTuned; }

TEST(JsonFormDefaults, AbsentMembersTakeTheRecordsInitialisers) {
  struct Case {
    const char* input;
    Tuned expected;
  };
  // When tuning is absent, the carrier's {5, "loose"} stands. When it is present but empty, the
  // inner record starts afresh from {3, "strict"}, and a partial one fills its gaps from there,
  // not from the carrier. The array rows follow the same rule: ["a"] lacks the member, while
  // ["a",[]] has an empty one.
  const Case cases[] = {
      {R"({"name":"a"})", {"a", {5, "loose"}}},
      {R"({"name":"a","tuning":{}})", {"a", {3, "strict"}}},
      {R"({"name":"a","tuning":{"retries":0}})", {"a", {0, "strict"}}},
      {R"({"name":"a","tuning":{"mode":""}})", {"a", {3, ""}}},
      {R"(["a"])", {"a", {5, "loose"}}},
      {R"(["a",[]])", {"a", {3, "strict"}}},
      {R"(["a",[0]])", {"a", {0, "strict"}}},
  };
  const auto shown = [](const std::expected<Tuned, Error>& r) {
    return r ? fmt::format("{} {} {}", r->name, r->tuning.retries, r->tuning.mode) : r.error().to_string();
  };
  for (const Case& c : cases) {
    const auto from_text = read_json_text<Tuned>(c.input);
    const auto from_value = read_json_value<Tuned>(parse_value(c.input).value());
    // A failed read never equals the expected record, so an error fails the comparison too, and
    // the added text then shows its message.
    EXPECT_EQ(from_text, c.expected) << c.input << " read as " << shown(from_text);
    EXPECT_EQ(from_value, c.expected) << c.input << " read as " << shown(from_value);
  }
}

TEST(JsonFormDefaults, SkipIfDefaultComparesWithTheInitialiser) {
  EXPECT_EQ(write_json_text(Tuning{}), R"({"mode":"strict"})");
  // A zero is written because it differs from the initialiser 3. If it were skipped as an empty
  // value, reading it back would give 3.
  EXPECT_EQ(write_json_text(Tuning{0, "strict"}), R"({"retries":0,"mode":"strict"})");
  EXPECT_EQ(write_json_text(Tuning{7, ""}), R"({"retries":7,"mode":""})");
  // Each value must survive the trip, including those where a skipped member has to be restored
  // from its initialiser.
  for (const Tuning& t : {Tuning{}, Tuning{0, ""}, Tuning{9, "x"}})
    EXPECT_EQ(read_json_text<Tuning>(write_json_text(t)).value(), t);
}

// Form tables are checked where they are declared: a union's table must list one variant per
// alternative, and no table may outgrow the reader's fixed bookkeeping.
template <class U, const auto& Variants>
constexpr bool kUnionFormBuilds = requires { union_form<U>("U", UnionStyle::External, {}, Variants); };
constexpr VariantForm kTwoVariants[] = {unit_variant("ping", "Ping"), variant("say", "Say", kSay)};
static_assert(kUnionFormBuilds<Message, kMessageVariants>);
// Message has three alternatives against two rows here, and Reason below has two against three, so
// both too short and too long a table are refused.
static_assert(!kUnionFormBuilds<Message, kTwoVariants>);
static_assert(!kUnionFormBuilds<Reason, kMessageVariants>);
using Fields = decltype(RecordForm::fields);
using Variants = decltype(UnionForm::variants);
// Only the types are tested, so no table of this size is built. Each limit is checked at its exact
// edge: the largest size is accepted and one more is refused, for record fields and for union
// variants.
static_assert(std::is_constructible_v<Fields, const FieldForm (&)[kMaxRecordFields]>);
static_assert(!std::is_constructible_v<Fields, const FieldForm (&)[kMaxRecordFields + 1]>);
static_assert(std::is_constructible_v<Variants, const VariantForm (&)[kMaxUnionVariants]>);
static_assert(!std::is_constructible_v<Variants, const VariantForm (&)[kMaxUnionVariants + 1]>);

}  // namespace
}  // namespace tabrix::core::json
