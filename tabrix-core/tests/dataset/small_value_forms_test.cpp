// The engine's small values (spans, retention rules, month days, connection fields) as JSON values,
// and its word readers from buffered content, where a word is never given by its index.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/dataset/snapshot.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

TEST(SmallValueForms, ValuesWrittenByTheEngine) {
  // Weekdays stay unset in this rule, so the expected text has monthDays alone.
  ThenKeep mixed;
  // The explicit types pick the kind of each month day: the numbers are written bare and "last" in
  // quotes.
  mixed.month_days = std::vector<MonthDay>{std::uint32_t{1}, std::uint32_t{15}, std::string("last")};
  // The two rule types treat unset parts differently. A retention rule writes all three keys, with
  // null for an unset one, while ThenKeep leaves the key out and becomes {} when both are unset.
  const struct {
    json::Value value;
    std::string_view text;
  } cases[] = {
      {json::write_json_value(Span{3, SpanUnit::Weeks}), R"({"count":3,"unit":"weeks"})"},
      {json::write_json_value(SpanUnit::Years), R"("years")"},
      {json::write_json_value(SnapshotRetention{}), R"({"keepAll":null,"thenKeep":null,"dropOlderThan":null})"},
      {json::write_json_value(ThenKeep{}), "{}"},
      {json::write_json_value(ThenKeep{std::vector<std::uint8_t>{1}, std::vector<MonthDay>{std::string("last")}}),
       R"({"weekdays":[1],"monthDays":["last"]})"},
      {json::write_json_value(mixed), R"({"monthDays":[1,15,"last"]})"},
      {json::write_json_value(ConnectionField{"a", "b"}), R"({"fromField":"a","toField":"b"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_compact(c.value), c.text);
}

TEST(SmallValueForms, WordsAndMonthDaysFromBufferedContent) {
  // Each case names a reader, its input and the outcome, which is either the value written back or
  // the error. Errors from buffered content carry no line and column; those from text do. A month
  // day is tried as a u32 and as a text: 4294967296 is one past the u32 limit, so it matches
  // neither, and the error names the enum instead of the range. A quoted "7" stays a text. A bare
  // 4 is refused as a source type, so a word cannot be given by its position. In the map form,
  // buffered content takes {} as well as null for the word's content, but not 1, and the map must
  // have exactly one key.
  const test::Refusal cases[] = {
      {test::from_buffered<MonthDay>, "31", "31"},
      {test::from_buffered<MonthDay>, R"("last")", R"("last")"},
      {test::from_buffered<MonthDay>, "-1", "data did not match any variant of untagged enum MonthDay"},
      {test::from_buffered<MonthDay>, "4294967296", "data did not match any variant of untagged enum MonthDay"},
      {test::from_buffered<MonthDay>, "1.5", "data did not match any variant of untagged enum MonthDay"},
      {test::from_buffered<MonthDay>, "true", "data did not match any variant of untagged enum MonthDay"},
      {test::from_text<MonthDay>, "7", "7"},
      {test::from_text<MonthDay>, R"("7")", R"("7")"},
      {test::from_buffered<SourceType>, "4", "invalid type: integer `4`, expected string or map"},
      {test::from_buffered<SourceType>, R"({"mysql":{}})", R"("mysql")"},
      {test::from_buffered<SourceType>, R"({"mysql":1})", "invalid type: integer `1`, expected unit"},
      {test::from_buffered<SourceType>, "{}", "invalid value: map, expected map with a single key"},
      {test::from_buffered<CollisionMode>, R"("Add")", "unknown variant `Add`, expected `add` or `overwrite`"},
      {test::from_buffered<CollisionMode>, R"("merge")", "unknown variant `merge`, expected `add` or `overwrite`"},
      {test::from_buffered<DeletedWhen>, R"({"notBlank":null})", R"("notBlank")"},
      {test::from_text<SpanUnit>, R"({"weeks":null})", R"("weeks")"},
      {test::from_text<SpanUnit>, R"("Weeks")",
       "unknown variant `Weeks`, expected one of `days`, `weeks`, `months`, `years` at line 1 column 7"},
  };
  test::expect_refusals(cases);
}

}  // namespace
}  // namespace tabrix::core
