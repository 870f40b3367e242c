// Reading a snapshot retention rule back from the stored schema: the rule, its then-keep days and
// its spans, where every key of the rule may be absent or null but a span needs both of its own.

#include <gtest/gtest.h>

#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/dataset/snapshot.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

namespace tabrix::core {
namespace {

using test::then_keep;

using test::expect_reads;

// A rule reads from an object or from an array whose places are keepAll, thenKeep and
// dropOlderThan, in that order. In "[null,null,[]]" the empty array stands third and is refused as
// a Span; a fourth element is refused at its first character, which is column 17 in
// "[null,null,null,null]".
TEST(SnapshotRetentionRead, EveryKeyMayBeAbsentOrNull) {
  // The rule with no part set. "{}", "[]" and three explicit nulls must all equal it, so a null
  // key and a missing key leave no difference in the result.
  const SnapshotRetention nothing{};
  // One value for three spellings: the span as an object, the span as an array of count then unit,
  // and the whole rule as an array with the span in first place.
  const SnapshotRetention thirty_days{Span{30, SpanUnit::Days}, std::nullopt, std::nullopt};
  using Case = test::ReadCase<SnapshotRetention>;
  // A row holds the text, then either nullptr and the value read, or the exact error. Null still
  // counts as a use of its key: in {"thenKeep":null,"thenKeep":{}} the second key ends at column
  // 27 and is refused there as a duplicate.
  const Case cases[] = {
      {"{}", nullptr, nothing},
      {"[]", nullptr, nothing},
      {R"({"keepAll":null,"thenKeep":null,"dropOlderThan":null})", nullptr, nothing},
      {R"({"keepAll":{"count":30,"unit":"days"}})", nullptr, thirty_days},
      {R"({"keepAll":[30,"days"]})", nullptr, thirty_days},
      {R"([{"count":30,"unit":"days"}])", nullptr, thirty_days},
      // No relation between the parts is checked while reading.
      {R"({"dropOlderThan":{"count":0,"unit":"years"}})", nullptr,
       SnapshotRetention{std::nullopt, std::nullopt, Span{0, SpanUnit::Years}}},
      {R"({"thenKeep":{"weekdays":[1,7,7]}})", nullptr, then_keep({std::vector<std::uint8_t>{1, 7, 7}, std::nullopt})},
      {R"({"thenKeep":{"weekdays":[]}})", nullptr, then_keep({std::vector<std::uint8_t>{}, std::nullopt})},
      {R"({"thenKeep":{"monthDays":[1,15,"x","5",""]}})", nullptr,
       then_keep({std::nullopt, std::vector<MonthDay>{1u, 15u, "x", "5", ""}})},
      {R"({"keepAll":5})", "invalid type: integer `5`, expected struct Span at line 1 column 12"},
      {R"({"thenKeep":null,"thenKeep":{}})", "duplicate field `thenKeep` at line 1 column 27"},
      {R"({"thenKeep":{"weekdays":[],"weekdays":[]}})", "duplicate field `weekdays` at line 1 column 37"},
      {R"({"keepAll":{}})", "missing field `count` at line 1 column 13"},
      {R"({"keepAll":[]})", "invalid length 0, expected struct Span with 2 elements at line 1 column 13"},
      {R"({"dropOlderThan":{"count":1.5,"unit":"days"}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 29"},
      {R"({"dropOlderThan":{"count":1,"unit":"day"}})",
       "unknown variant `day`, expected one of `days`, `weeks`, `months`, `years` at line 1 column 40"},
      {R"({"thenKeep":{"weekdays":[256]}})", "invalid value: integer `256`, expected u8 at line 1 column 28"},
      {"[null,null,null,null]", "trailing characters at line 1 column 17"},
      {"[null,null,[]]", "invalid length 0, expected struct Span with 2 elements at line 1 column 13"},
      {R"("all")", "invalid type: string \"all\", expected struct SnapshotRetention at line 1 column 5"},
  };
  expect_reads<SnapshotRetention>(cases);
}

// A span's unit is a word, or an object whose one key is the word and holds null; anything that
// is neither a text nor an object is no value at all to this reader.
TEST(SnapshotRetentionRead, SpanUnitSpellings) {
  using Case = test::ReadCase<Span>;
  // Unlike the keys of a rule, count and unit are both required, and null is no unit. The count
  // fills an unsigned 32-bit number, so 4294967295 is read and -1 is refused, while 0 is read here
  // and left for check_retention to refuse. A unit object must close after its one key: with a
  // second key the error stands at column 31, the end of the first null.
  const Case cases[] = {
      {R"({"count":0,"unit":"days"})", nullptr, Span{0, SpanUnit::Days}},
      {R"({"count":4294967295,"unit":{"weeks":null}})", nullptr, Span{4294967295u, SpanUnit::Weeks}},
      {R"(["2",{"years":null}])", "invalid type: string \"2\", expected u32 at line 1 column 4"},
      {R"([2,{"years":null}])", nullptr, Span{2, SpanUnit::Years}},
      {R"({"count":1,"unit":"Days"})",
       "unknown variant `Days`, expected one of `days`, `weeks`, `months`, `years` at line 1 column 24"},
      {R"({"count":1,"unit":{"Weeks":null}})",
       "unknown variant `Weeks`, expected one of `days`, `weeks`, `months`, `years` at line 1 column 26"},
      {R"({"count":1,"unit":7})", "expected value at line 1 column 19"},
      {R"({"count":1,"unit":null})", "expected value at line 1 column 19"},
      {R"({"count":1,"unit":["days"]})", "expected value at line 1 column 19"},
      {R"({"count":1,"unit":{}})", "expected value at line 1 column 20"},
      {R"({"count":1,"unit":{"weeks":1}})", "invalid type: integer `1`, expected unit at line 1 column 28"},
      {R"({"count":1,"unit":{"weeks":null,"days":null}})", "expected value at line 1 column 31"},
      {R"({"count":1,"unit":{1:null}})", "key must be a string at line 1 column 20"},
      {R"({"unit":"days"})", "missing field `count` at line 1 column 15"},
      {"{}", "missing field `count` at line 1 column 2"},
      {R"({"count":1})", "missing field `unit` at line 1 column 11"},
      {R"({"count":1,"count":1,"unit":"days"})", "duplicate field `count` at line 1 column 18"},
      {R"({"count":-1,"unit":"days"})", "invalid value: integer `-1`, expected u32 at line 1 column 11"},
      {"[1]", "invalid length 1, expected struct Span with 2 elements at line 1 column 3"},
      {"1", "invalid type: integer `1`, expected struct Span at line 1 column 1"},
  };
  expect_reads<Span>(cases);
}

// The array places are weekdays, then monthDays, and a place left out stays absent: "[[0,6]]" sets
// weekdays alone, and a null has to fill the first place to reach monthDays.
TEST(SnapshotRetentionRead, ThenKeepArrayMayEndAnywhere) {
  using Case = test::ReadCase<ThenKeep>;
  // An absent list and an empty list are different values: {"weekdays":null} equals a default
  // ThenKeep, while {"monthDays":[]} holds a list with nothing in it. A month day is an unsigned
  // 32-bit number or a text, so 4294967296 matches neither and gets the untagged enum error, and
  // the text "5" stays a text.
  const Case cases[] = {
      {"[]", nullptr, ThenKeep{}},
      {"[[0,6]]", nullptr, ThenKeep{std::vector<std::uint8_t>{0, 6}, std::nullopt}},
      {R"([null,["last"]])", nullptr, ThenKeep{std::nullopt, std::vector<MonthDay>{"last"}}},
      {"[null,null,null]", "trailing characters at line 1 column 12"},
      // Neither the ranges nor the choice of one list is the reader's to check.
      {R"({"weekdays":null})", nullptr, ThenKeep{}},
      {R"({"weekdays":[7],"monthDays":[31,"last",0]})", nullptr,
       ThenKeep{std::vector<std::uint8_t>{7}, std::vector<MonthDay>{31u, "last", 0u}}},
      {R"({"monthDays":[4294967295,"5"]})", nullptr, ThenKeep{std::nullopt, std::vector<MonthDay>{4294967295u, "5"}}},
      {R"({"monthDays":[]})", nullptr, ThenKeep{std::nullopt, std::vector<MonthDay>{}}},
      {R"({"weekdays":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 15"},
      {R"({"weekdays":[1.5]})", "invalid type: floating point `1.5`, expected u8 at line 1 column 16"},
      {R"({"weekdays":["1"]})", "invalid type: string \"1\", expected u8 at line 1 column 16"},
      {R"({"weekdays":{}})", "invalid type: map, expected a sequence at line 1 column 12"},
      {R"({"monthDays":[1.5]})", "data did not match any variant of untagged enum MonthDay at line 1 column 17"},
      {R"({"monthDays":[true]})", "data did not match any variant of untagged enum MonthDay at line 1 column 18"},
      {R"({"monthDays":[4294967296]})", "data did not match any variant of untagged enum MonthDay at line 1 column 24"},
      {R"({"monthDays":"last"})", "invalid type: string \"last\", expected a sequence at line 1 column 19"},
      {R"({"monthDays":[],"monthDays":[]})", "duplicate field `monthDays` at line 1 column 27"},
      {"3", "invalid type: integer `3`, expected struct ThenKeep at line 1 column 1"},
  };
  // The column depends on what was consumed before the refusal: {"weekdays":{}} fails at column
  // 12, the colon, with the brace not yet taken, while {"monthDays":"last"} fails at column 19,
  // the closing quote.
  expect_reads<ThenKeep>(cases);
}

// A month day that is neither a whole number nor a text is refused just past the element, however
// it nests.
TEST(SnapshotRetentionRead, MonthDayRefusalPointsPastTheElement) {
  using Case = test::ReadCase<SnapshotRetention>;
  // The column is that of the element's last character, so a nested value has been read to its end
  // before it is refused: the inner [2] closes at column 31 and the object in the second row at
  // 37. A null element is refused too, although null in place of the whole list is accepted.
  const Case cases[] = {
      {R"({"thenKeep":{"monthDays":[1,[2]]}})",
       "data did not match any variant of untagged enum MonthDay at line 1 column 31"},
      {R"({"thenKeep":{"monthDays":["a",{"b":1}]}})",
       "data did not match any variant of untagged enum MonthDay at line 1 column 37"},
      {R"({"thenKeep":{"monthDays":[-1]}})",
       "data did not match any variant of untagged enum MonthDay at line 1 column 28"},
      {R"({"thenKeep":{"monthDays":[null]}})",
       "data did not match any variant of untagged enum MonthDay at line 1 column 30"},
  };
  // Reading the full rule adds the 12 characters of {"thenKeep": to each column; the -1 that ends
  // at column 28 here would end at 16 in a bare ThenKeep.
  expect_reads<SnapshotRetention>(cases);
}

}  // namespace
}  // namespace tabrix::core
