/*
 * Pins down the JSON form of a run record from both sides: the exact text written, and what is
 * accepted or refused on reading. Whole records are compared by value, and refusals by their full
 * message with its position. Readings start either from raw text or from an already parsed value,
 * and the two word an overlong array differently because only text has columns to report.
 */
#include "tabrix-core/desktop/run_log.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::utc;

// Folds both outcomes into one string, so a table can list `ok` beside the refusals; the record
// that was read is dropped.
std::string run_log_error(std::string_view text) {
  auto r = json::read_json_text<RunLog>(text);
  return r ? "ok" : r.error().to_string();
}

TEST(RunLogForm, TheThreeRequiredMembersAloneGiveZerosAndEmptyTexts) {
  auto r = json::read_json_text<RunLog>(R"({"outcome":"ok","startedAt":"2024-05-01T10:00:00+02:00","kind":"read"})");
  ASSERT_TRUE(r) << r.error().to_string();
  RunLog expected;
  expected.kind = RunKind::Read;
  // Ten o'clock at an offset of two hours is eight o'clock UTC, and the offset itself is not kept:
  // the text written below ends in `Z`.
  expected.started_at = utc(2024, 5, 1, 8, 0);
  EXPECT_EQ(*r, expected);
  // Zeros and empty texts are written out, while the finish time, row count, mode and removed
  // count are left out when they hold nothing.
  EXPECT_EQ(json::write_json_text(*r),
            R"({"runLogId":0,"workspaceId":0,"datasetId":0,"reportId":0,"kind":"read","source":"","userId":0,)"
            R"("startedAt":"2024-05-01T08:00:00Z","outcome":"ok","message":""})");
}

TEST(RunLogForm, EveryMemberRoundTrips) {
  // The initializer is positional and its numbers all differ, so two members swapped by the reader
  // or the writer would show up in the comparison with the text.
  const RunLog log{1, 2, 3, 4, RunKind::Delivery, "scheduler", 5, utc(2024, 5, 1, 8, 0), utc(2024, 5, 1, 8, 1),
                   RunOutcome::Refused, 6, "not allowed", ReloadMode::Incremental, 7};
  const std::string text =
      R"({"runLogId":1,"workspaceId":2,"datasetId":3,"reportId":4,"kind":"delivery","source":"scheduler",)"
      R"("userId":5,"startedAt":"2024-05-01T08:00:00Z","finishedAt":"2024-05-01T08:01:00Z","outcome":"refused",)"
      R"("rowCount":6,"message":"not allowed","mode":"incremental","removed":7})";
  EXPECT_EQ(json::write_json_text(log), text);
  EXPECT_EQ(json::read_json_text<RunLog>(text).value(), log);
  EXPECT_EQ(json::read_json_value<RunLog>(*json::parse_value(text)).value(), log);
  // Zero counts are counts, not absence.
  RunLog zero = log;
  zero.row_count = 0;
  zero.removed = 0;
  EXPECT_EQ(json::read_json_text<RunLog>(json::write_json_text(zero)).value(), zero);
}

TEST(RunLogForm, ReadingRules) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A missing member is reported at the closing brace, as column 15 of `{"kind":"edit"}`, and a
  // repeated key at its closing quote. Null is taken by the four optional members but not by
  // `source`, which may be absent yet not null.
  const Case cases[] = {
      // Required members are checked in declaration order.
      {"{}", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"edit"})", "missing field `startedAt` at line 1 column 15"},
      {R"({"kind":"edit","startedAt":"2024-05-01T00:00:00Z"})", "missing field `outcome` at line 1 column 50"},
      {R"({"kind":"Edit"})", "unknown variant `Edit`, expected one of `refresh`, `read`, `delivery`, `edit` at line 1 column 14"},
      {R"({"kind":{"edit":null},"startedAt":"2024-05-01T00:00:00Z","outcome":{"failed":null}})", "ok"},
      {R"({"kind":"edit","startedAt":"2024-05-01T00:00:00Z","outcome":"ok","mode":"append"})",
       "unknown variant `append`, expected one of `replace`, `snapshot`, `incremental` at line 1 column 80"},
      {R"({"kind":"edit","startedAt":"2024-05-01T00:00:00Z","outcome":"ok","source":null})",
       "invalid type: null, expected a string at line 1 column 78"},
      {R"({"kind":"edit","startedAt":"2024-05-01T00:00:00Z","outcome":"ok","finishedAt":null,"rowCount":null,"mode":null,"removed":null})",
       "ok"},
      {R"({"kind":"edit","startedAt":"2024-05-01T00:00:00Z","outcome":"ok","userId":-3})",
       "invalid value: integer `-3`, expected u64 at line 1 column 76"},
      {R"({"kind":"edit","kind":"read"})", "duplicate field `kind` at line 1 column 21"},
      // Ten elements reach `outcome`; nine do not.
      {R"([1,2,3,4,"refresh","s",5,"2024-05-01T00:00:00Z",null,"ok"])", "ok"},
      {R"([1,2,3,4,"refresh","s",5,"2024-05-01T00:00:00Z",null])",
       "invalid length 9, expected struct RunLog with 14 elements at line 1 column 53"},
      {R"([0,0,0,0,"edit","",0,"2024-05-01T00:00:00Z",null,"ok",null,"",null,null,0])", "trailing characters at line 1 column 73"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_log_error(c.text), c.error) << c.text;

  // These are the fifteen elements refused above as text, where the reader stops at column 73, the
  // start of the fifteenth. A parsed array knows its length, so here the message names 15 and
  // carries no position.
  auto long_array = json::parse_value(R"([0,0,0,0,"edit","",0,"2024-05-01T00:00:00Z",null,"ok",null,"",null,null,0])");
  auto r = json::read_json_value<RunLog>(*long_array);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid length 15, expected fewer elements in array");
}

}  // namespace
}  // namespace tabrix::core
