// The JSON forms of a snapshot dataset's settings and retention rule.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <span>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/dataset/snapshot.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

namespace tabrix::core {
namespace {

using test::then_keep;

using test::expect_form;
using test::expect_reads;

using Weekdays = std::vector<std::uint8_t>;
using MonthDays = std::vector<MonthDay>;

// Cases read as an optional rule (null is none).
using RetentionCase = test::ReadCase<std::optional<SnapshotRetention>>;

// Weekday 0 is Sunday. The three parts are, in order, the span in which everything is kept, the
// days kept after it and the age past which snapshots are dropped.
SnapshotRetention sundays() {
  return {Span{30, SpanUnit::Days}, ThenKeep{Weekdays{0}, std::nullopt}, Span{1, SpanUnit::Years}};
}

SnapshotRetention keep_all(Span span) { return {span, std::nullopt, std::nullopt}; }

TEST(SnapshotJson, WrittenAndReadBack) {
  expect_form(sundays(),
              R"({"keepAll":{"count":30,"unit":"days"},"thenKeep":{"weekdays":[0]},)"
              R"("dropOlderThan":{"count":1,"unit":"years"}})");
  // Inside thenKeep the unset weekdays are left out, while the unset spans around it are written
  // as null.
  expect_form(then_keep({std::nullopt, MonthDays{1u, "last"}}),
              R"({"keepAll":null,"thenKeep":{"monthDays":[1,"last"]},"dropOlderThan":null})");
  // A thenKeep with no lists and one with two empty lists are different values and keep different
  // forms: {} here, and both keys with [] in the next check.
  expect_form(then_keep({}), R"({"keepAll":null,"thenKeep":{},"dropOlderThan":null})");
  expect_form(then_keep({Weekdays{}, MonthDays{}}),
              R"({"keepAll":null,"thenKeep":{"weekdays":[],"monthDays":[]},"dropOlderThan":null})");
  expect_form(SnapshotRetention{}, R"({"keepAll":null,"thenKeep":null,"dropOlderThan":null})");
  // The JSON form does not judge the rule. Weekdays 7 and 255, the largest u32 as a day, and the
  // texts "15" and "" pass through unchanged, and "15" keeps its quotes so that it does not turn
  // into the number 15.
  expect_form(then_keep({Weekdays{7, 255}, MonthDays{4294967295u, "15", ""}}),
              R"({"keepAll":null,"thenKeep":{"weekdays":[7,255],"monthDays":[4294967295,"15",""]},)"
              R"("dropOlderThan":null})");
  expect_form(SnapshotSettings{"SnapshotDate", false, true, sundays()},
              R"({"field":"SnapshotDate","stamped":false,"lockOlder":true,"retention":{"keepAll":{"count":30,)"
              R"("unit":"days"},"thenKeep":{"weekdays":[0]},"dropOlderThan":{"count":1,"unit":"years"}}})");
  // With no retention the key is left out of the settings altogether, unlike the null parts inside
  // a retention rule.
  expect_form(SnapshotSettings{}, R"({"field":"","stamped":false,"lockOlder":false})");
}

TEST(SnapshotJson, RetentionReads) {
  // A rule with nothing set is not the same as no rule: null reads as none, while {}, [] and three
  // nulls read as this value.
  const SnapshotRetention nothing{};
  const SnapshotRetention two_weeks = keep_all({2, SpanUnit::Weeks});
  // Objects may hold unknown keys, which are skipped with all they contain, and known keys in any
  // order, but a known key given twice is refused even when both are null. Arrays are read by
  // position, and the optional parts may be missing from the end; a span needs both of its
  // elements. Numbers must fit their type: 4294967295 is the largest count and 255 the largest
  // weekday. 4294967296 is still reported as an integer out of range, while 2.0 is a wrong type.
  // For the array of four nulls, column 17 is where the fourth one starts.
  const RetentionCase cases[] = {
      {"null", nullptr, std::nullopt},
      {"{}", nullptr, nothing},
      {"[]", nullptr, nothing},
      {"[null,null,null]", nullptr, nothing},
      {R"({"other":[1,{"x":2}],"keepAll":null})", nullptr, nothing},
      {R"({"keepAll":{"count":2,"unit":"weeks"}})", nullptr, two_weeks},
      {R"({"keepAll":[2,"weeks"]})", nullptr, two_weeks},
      {R"({"keepAll":{"unit":{"weeks":null},"count":2}})", nullptr, two_weeks},
      {R"([[2,"weeks"]])", nullptr, two_weeks},
      {R"({"dropOlderThan":{"count":4294967295,"unit":"months"}})", nullptr,
       SnapshotRetention{std::nullopt, std::nullopt, Span{4294967295, SpanUnit::Months}}},
      {R"({"thenKeep":[null,[1,"last"]]})", nullptr, then_keep({std::nullopt, MonthDays{1u, "last"}})},
      {R"({"thenKeep":{"weekdays":null,"monthDays":["15"]}})", nullptr, then_keep({std::nullopt, MonthDays{"15"}})},
      {R"({"thenKeep":{"weekdays":[0,7,255]}})", nullptr, then_keep({Weekdays{0, 7, 255}, std::nullopt})},
      {R"({"thenKeep":[]})", nullptr, then_keep({})},
      {"[null,null,null,null]", "trailing characters at line 1 column 17"},
      {R"({"keepAll":{"count":2}})", "missing field `unit` at line 1 column 22"},
      {R"({"keepAll":{"unit":"days"}})", "missing field `count` at line 1 column 26"},
      {R"({"keepAll":[2]})", "invalid length 1, expected struct Span with 2 elements at line 1 column 14"},
      {R"({"keepAll":{"count":2,"unit":"fortnights"}})",
       "unknown variant `fortnights`, expected one of `days`, `weeks`, `months`, `years` at line 1 column 41"},
      {R"({"keepAll":{"count":2,"unit":{"weeks":1}}})", "invalid type: integer `1`, expected unit at line 1 column 39"},
      {R"({"keepAll":{"count":-2,"unit":"days"}})", "invalid value: integer `-2`, expected u32 at line 1 column 22"},
      {R"({"keepAll":{"count":2.0,"unit":"days"}})",
       "invalid type: floating point `2.0`, expected u32 at line 1 column 23"},
      {R"({"keepAll":{"count":4294967296,"unit":"days"}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
      {R"({"keepAll":{"count":2,"count":2,"unit":"days"}})", "duplicate field `count` at line 1 column 29"},
      {R"({"keepAll":null,"keepAll":null})", "duplicate field `keepAll` at line 1 column 25"},
      {R"({"keepAll":"2 weeks"})", "invalid type: string \"2 weeks\", expected struct Span at line 1 column 20"},
      {R"({"thenKeep":{"weekdays":[256]}})", "invalid value: integer `256`, expected u8 at line 1 column 28"},
      {R"({"thenKeep":{"weekdays":[-1]}})", "invalid value: integer `-1`, expected u8 at line 1 column 27"},
      {R"({"thenKeep":{"weekdays":[1.5]}})", "invalid type: floating point `1.5`, expected u8 at line 1 column 28"},
      {R"({"thenKeep":{"weekdays":"0"}})", "invalid type: string \"0\", expected a sequence at line 1 column 27"},
      {R"({"thenKeep":{"monthDays":{"1":null}}})", "invalid type: map, expected a sequence at line 1 column 25"},
      {R"({"thenKeep":true})", "invalid type: boolean `true`, expected struct ThenKeep at line 1 column 16"},
      {"true", "invalid type: boolean `true`, expected struct SnapshotRetention at line 1 column 4"},
  };
  expect_reads<std::optional<SnapshotRetention>>(cases);
}

TEST(SnapshotJson, MonthDayIsADayNumberOrAText) {
  // An element that is neither fails the whole rule, wherever it stands in the list.
  const char* const unmatched[] = {"15.0", "1e1", "-1", "4294967296", "true", "null", "[1]", "{}", R"({"last":null})"};
  for (const char* element : unmatched) {
    // Doubled braces stand for single ones in the format string, so "true" gives
    // {"thenKeep":{"monthDays":[1,true]}}. The valid 1 in front puts the bad element second in the
    // list.
    const std::string text = fmt::format(R"({{"thenKeep":{{"monthDays":[1,{}]}}}})", element);
    auto r = json::read_json_text<SnapshotRetention>(text);
    // Must stop the test here, as the next line reads the error, which is there only when the read
    // failed.
    ASSERT_FALSE(r) << text;
    // Only the message is compared, because the column moves with the length of the element. The
    // position is checked once, after the loop.
    EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum MonthDay") << text;
  }
  // Column 30 is the last character of 15.0, which starts at column 27. A whole value does not
  // help: a number written with a fraction is not a day number.
  EXPECT_EQ(json::read_json_text<SnapshotRetention>(R"({"thenKeep":{"monthDays":[15.0]}})").error().to_string(),
            "data did not match any variant of untagged enum MonthDay at line 1 column 30");
  // The quotes decide the kind: 31 is a day number, while "31" stays a text and is not turned into
  // a number.
  EXPECT_EQ(json::read_json_text<MonthDay>("31"), MonthDay{31u});
  EXPECT_EQ(json::read_json_text<MonthDay>(R"("31")"), MonthDay{std::string("31")});
  EXPECT_EQ(json::read_json_text<MonthDay>(R"("l\u0061st")"), MonthDay{std::string("last")});
}

TEST(SnapshotJson, SettingsRetentionNullOrAbsentIsNone) {
  const SnapshotSettings bare{"D", false, false, std::nullopt};
  // Three ways to say there is no rule: the key left out, a null under the key, and a null in
  // fourth place of the array form. The first two also show that the missing flags read as false.
  for (const char* text : {R"({"field":"D"})", R"({"field":"D","retention":null})", R"(["D",false,false,null])"}) {
    auto r = json::read_json_text<SnapshotSettings>(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, bare) << text;
  }
  auto empty_rule = json::read_json_text<SnapshotSettings>(R"({"field":"D","retention":{}})");
  ASSERT_TRUE(empty_rule);
  // An empty object is a rule with nothing set, so the settings hold a value here where null would
  // leave none.
  EXPECT_EQ(empty_rule->retention, SnapshotRetention{});
  // The array form puts keepAll first, so the 1 is read as a span and refused at column 15. This
  // error comes before any complaint about the absent field name.
  EXPECT_EQ(json::read_json_text<SnapshotSettings>(R"({"retention":[1]})").error().to_string(),
            "invalid type: integer `1`, expected struct Span at line 1 column 15");
}

}  // namespace
}  // namespace tabrix::core
