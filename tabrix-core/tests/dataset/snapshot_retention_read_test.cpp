// Reading a snapshot retention rule back from the stored schema: the rule, its then-keep days and
// its spans, where every key of the rule may be absent or null but a span needs both of its own.

#include <gtest/gtest.h>

#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/dataset/snapshot.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

namespace tabrix::core {
namespace {

using test::then_keep;

using test::expect_reads;

TEST(SnapshotRetentionRead, EveryKeyMayBeAbsentOrNull) {
  const SnapshotRetention nothing{};
  const SnapshotRetention thirty_days{Span{30, SpanUnit::Days}, std::nullopt, std::nullopt};
  using Case = test::ReadCase<SnapshotRetention>;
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
  };
  expect_reads<SnapshotRetention>(cases);
}

TEST(SnapshotRetentionRead, ThenKeepArrayMayEndAnywhere) {
  using Case = test::ReadCase<ThenKeep>;
  const Case cases[] = {
      {"[]", nullptr, ThenKeep{}},
      {"[[0,6]]", nullptr, ThenKeep{std::vector<std::uint8_t>{0, 6}, std::nullopt}},
      {R"([null,["last"]])", nullptr, ThenKeep{std::nullopt, std::vector<MonthDay>{"last"}}},
      {"[null,null,null]", "trailing characters at line 1 column 12"},
  };
  expect_reads<ThenKeep>(cases);
}

// A month day that is neither a whole number nor a text is refused just past the element, however
// it nests.
TEST(SnapshotRetentionRead, MonthDayRefusalPointsPastTheElement) {
  using Case = test::ReadCase<SnapshotRetention>;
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
  expect_reads<SnapshotRetention>(cases);
}

}  // namespace
}  // namespace tabrix::core
