/*
 * Holds the JSON form of Pins to exact texts: what is written, what reads back, and each refusal
 * with its column. The same text is read both directly and from an already parsed value, and both
 * must give the same struct. A struct that came from JSON is then asked which versions it pins.
 */
#include "tabrix-core/storage/pins.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

constexpr auto read_pins = &test::read_error<Pins>;

TEST(PinsJson, OnlyCurrentReadsWithDefaultCountersAndIsWrittenBackWithThem) {
  auto pins = json::read_json_text<Pins>(R"({"current":5})");
  ASSERT_TRUE(pins) << pins.error().to_string();
  // An absent counter reads as 2 for the next version and 1 for the next generation, not as zero.
  EXPECT_EQ(*pins, (Pins{5, std::nullopt, {}, {}, {}, {}, 2, 1}));
  EXPECT_EQ(json::write_json_text(*pins), R"({"current":5,"nextVersion":2,"nextGeneration":1})");
  // A null `latest` equals an absent one; a null map or counter is refused below.
  EXPECT_EQ(json::read_json_text<Pins>(R"({"current":5,"latest":null})").value(), *pins);
}

TEST(PinsJson, MapsAreWrittenInKeyOrderWithNumbersAsTextAndReadBack) {
  Pins pins;
  pins.current = 9;
  pins.latest = 8;
  // Given as 10 then 2 but expected as 2 then 10: keys sort as numbers, since as text "10" would
  // come first.
  pins.shares = {{10, 6}, {2, 5}};
  pins.saved = {{7, {3, 4}}};
  pins.runs = {{"run-b", 6}, {"run-a", 5}};
  pins.awaiting = {{"run-b", {7, 11}}};
  pins.next_version = 12;
  pins.next_generation = 4;
  const std::string_view text =
      R"({"current":9,"latest":8,"shares":{"2":5,"10":6},"saved":{"7":[3,4]},"runs":{"run-a":5,"run-b":6},)"
      R"("awaiting":{"run-b":[7,11]},"nextVersion":12,"nextGeneration":4})";
  EXPECT_EQ(json::write_json_text(pins), text);
  EXPECT_EQ(json::read_json_text<Pins>(text).value(), pins);
  EXPECT_EQ(json::read_json_value<Pins>(*json::parse_value(text)).value(), pins);
  // The saved version's versions count as pinned once read.
  auto read = json::read_json_text<Pins>(R"({"current":1,"saved":{"7":[3,4]}})").value();
  // Versions 3 and 4 are listed values; 7 is only the key of the saved entry.
  EXPECT_TRUE(is_pinned(read, 3));
  EXPECT_TRUE(is_pinned(read, 4));
  EXPECT_FALSE(is_pinned(read, 7));
}

// A missing field is noticed at the closing brace, column 12 of `{"latest":3}`, and a duplicate at
// the end of its second key, column 22. 4294967296 is one more than a u32 holds.
TEST(PinsJson, Refusals) {
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {R"({"latest":3})", "missing field `current` at line 1 column 12"},
      {R"({"current":1,"shares":null})", "invalid type: null, expected a map at line 1 column 26"},
      {R"({"current":1,"saved":{"7":null}})", "invalid type: null, expected a sequence at line 1 column 30"},
      {R"({"current":1,"saved":{"x":[1]}})", "invalid value: expected key to be a number in quotes at line 1 column 23"},
      {R"({"current":1,"shares":{"-1":2}})", "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {R"({"current":1,"nextGeneration":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {R"({"current":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 13"},
      {R"({"current":1,"current":2})", "duplicate field `current` at line 1 column 22"},
      {R"({"current":1,"nextVersion":null})", "invalid type: null, expected u64 at line 1 column 31"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_pins(c.text), c.error) << c.text;
}

}  // namespace
}  // namespace tabrix::core
