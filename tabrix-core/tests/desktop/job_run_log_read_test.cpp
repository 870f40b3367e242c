// Job entries and run-log entries as read back: what an absent member gives, the array forms'
// lengths, and the lenient start and finish times of run logs that other writers left.
#include <gtest/gtest.h>

#include "tabrix-core/documents.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "time/iso_date_time.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::utc;

using test::read_error;

// Goes through parse_document, which takes the lenient times, whereas read_error uses the default
// settings. Success gives "read", so a table can hold accepted and refused inputs in the same
// column.
std::string run_log_read_error(std::string_view text) {
  auto r = parse_document<RunLog>(text);
  return r ? "read" : r.error().to_string();
}

TEST(ParseIsoDateTime, Rfc3339ThenAZoneLessDateTimeTakenAsUtc) {
  // Offsets are taken off to reach UTC, so 23:30 at -01:00 becomes 00:30 on the next day. The leap
  // second 23:59:60 is held as second 59 with 1'000'000'000 nanoseconds. The form without a zone
  // also takes single-digit months and days, as in 2024-3-1, but needs a capital T and the
  // seconds.
  struct Case {
    std::string_view text;
    // No value means that the text must be refused.
    std::optional<UtcDateTime> expected;
  } cases[] = {
      {"2024-03-01T10:00:00+02:00", utc(2024, 3, 1, 8, 0)},
      {"2024-03-01 10:00:00Z", utc(2024, 3, 1, 10, 0)},
      {"2024-03-01t10:00:00.5z", utc(2024, 3, 1, 10, 0, 0, 500'000'000)},
      {"2024-03-01T23:30:00-01:00", utc(2024, 3, 2, 0, 30)},
      {"2024-03-01T10:00:00.25", utc(2024, 3, 1, 10, 0, 0, 250'000'000)},
      {"2024-3-1T10:00:00", utc(2024, 3, 1, 10, 0)},
      {"2016-12-31T23:59:60Z", UtcDateTime(NaiveDateTime::from_civil(2016, 12, 31, 23, 59, 59, 1'000'000'000).value())},
      {"2024-03-01", std::nullopt},
      {"2024-03-01 10:00:00", std::nullopt},  // a space needs a zone
      {"2024-03-01t10:00:00", std::nullopt},  // so does a small t
      {"2024-03-01T10:00", std::nullopt},
      {"2024-03-01T10:00:00+0200", std::nullopt},
      {"2024-03-01T10:00:00+24:00", std::nullopt},
      {"2024-03-01T10:00:00 UTC", std::nullopt},
      {" 2024-03-01T10:00:00Z", std::nullopt},
      {"2024-03-01T10:00:00.", std::nullopt},
      {"2024-02-30T10:00:00Z", std::nullopt},
      {"2024-03-01T24:00:00", std::nullopt},
      {"", std::nullopt},
      // Years outside 0–9999 carry a sign and four digits or more, with or without a zone.
      {"+10100-01-01T00:00:00Z", utc(10100, 1, 1, 0, 0)},
      {"-0001-12-31T23:00:00-01:00", utc(0, 1, 1, 0, 0)},
      {"+10100-01-01T00:00:00", utc(10100, 1, 1, 0, 0)},
      {"+101-01-01T00:00:00Z", std::nullopt},
      {"10100-01-01T00:00:00Z", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_iso_date_time(c.text), c.expected) << c.text;
}

// What the run-record writer makes of any time it holds, the run-record reader takes back.
TEST(RunLogRead, WrittenTimesReadBackAtEveryYear) {
  // Takes both ends of the supported range and the years on either side of the points where the
  // written form changes: -1 and 0, then 9999 and 10000, since years outside 0 to 9999 need a
  // sign. The literals are spelled as std::int64_t because a braced list in a range-for must have
  // a single element type.
  for (const std::int64_t year : {NaiveDateTime::kMinYear, std::int64_t{-1}, std::int64_t{0}, std::int64_t{9999},
                                  std::int64_t{10000}, std::int64_t{10100}, NaiveDateTime::kMaxYear}) {
    RunLog log;
    // Five nanoseconds make the start time need its full fraction, while the finish time is a
    // whole second at the very end of the year, so both ways of writing seconds are read back.
    log.started_at = utc(year, 1, 1, 0, 0, 0, 5);
    log.finished_at = utc(year, 12, 31, 23, 59, 59);
    const std::string written = json::write_json_text(log);
    auto back = parse_document<RunLog>(written);
    ASSERT_TRUE(back) << written << ": " << back.error().to_string();
    EXPECT_EQ(*back, log) << written;
  }
  // A long year without a zone takes the fallback path and is still written with its sign, now
  // with a "Z".
  auto long_year = parse_document<RunLog>(R"({"kind":"read","startedAt":"+10100-01-01T00:00:00","outcome":"ok"})");
  ASSERT_TRUE(long_year) << long_year.error().to_string();
  EXPECT_EQ(json::write_json_text(long_year->started_at), R"("+10100-01-01T00:00:00Z")");
}

TEST(JobEntryRead, OnlyTheScheduleIsRequiredInEitherForm) {
  // A default entry already holds the manual schedule, so naming that schedule and nothing else
  // must give an equal entry, as an object or as an array of one element.
  const JobEntry bare{};
  EXPECT_EQ(json::read_json_text<JobEntry>(R"({"schedule":{"kind":"manual"}})").value(), bare);
  EXPECT_EQ(json::read_json_text<JobEntry>(R"([{"kind":"manual"}])").value(), bare);
  // The schedule is itself in array form here. The keys of the sources are numbers in quotes, and
  // a repeated key is not an error: "9" is given as "b" and then as "c", and the later value
  // stays.
  auto full = json::read_json_text<JobEntry>(
      R"([["daily","07:00","UTC"],null,"2024-03-01T10:00:00Z","failed","boom",3,4,{"9":"b","2":"a","9":"c"},null])");
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_EQ(*full, (JobEntry{schedule::Daily{"07:00", "UTC"}, {}, utc(2024, 3, 1, 10, 0), JobStatus::Failed, "boom", 3, 4,
                             {{2, "a"}, {9, "c"}}, {}}));

  // Null counts as absent for lastRunAt and cursor but is refused for lastStatus, which has a
  // default yet is not optional. Too few elements give a length error, while a tenth element after
  // the nine gives "trailing characters". Columns count from 1, and a missing member is reported
  // at the closing brace, so "{}" fails at column 2.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[]", "invalid length 0, expected struct JobEntry with 9 elements at line 1 column 2"},
      {"{}", "missing field `schedule` at line 1 column 2"},
      {R"({"schedule":{"kind":"manual"},"lastRunAt":null,"cursor":null})", "read"},
      {R"({"schedule":{"kind":"manual"},"lastStatus":null})", "expected value at line 1 column 44"},
      {R"({"schedule":{"kind":"manual"},"lastStatus":"stopped"})",
       "unknown variant `stopped`, expected one of `never`, `ok`, `partial`, `failed`, `paused` at line 1 column 52"},
      {R"({"schedule":{"kind":"manual"},"sources":{"a":"x"}})",
       "invalid value: expected key to be a number in quotes at line 1 column 42"},
      {R"({"schedule":{"kind":"manual"},"sources":{"1":2}})", "invalid type: integer `2`, expected a string at line 1 column 46"},
      {R"({"schedule":{"kind":"weekly"}})", "missing field `at` at line 1 column 29"},
      {R"([{"kind":"manual"},null,null,"ok","",null,null,{},null,1])", "trailing characters at line 1 column 56"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_error<JobEntry>(c.text), c.error) << c.text;
}

TEST(RunLogRead, DefaultsAndTheRequiredMembersInOrder) {
  // Members not set here keep their defaults, so comparing whole logs also checks that the reader
  // adds nothing of its own for absent members.
  RunLog expected;
  expected.kind = RunKind::Refresh;
  expected.started_at = utc(2024, 3, 1, 8, 0);
  expected.outcome = RunOutcome::Ok;
  auto bare = parse_document<RunLog>(R"({"kind":"refresh","startedAt":"2024-03-01T10:00:00+02:00","outcome":"ok"})");
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(*bare, expected);
  // Ten elements reach `outcome`; the four after it are none or empty.
  EXPECT_EQ(parse_document<RunLog>(R"([0,0,0,0,"refresh","",0,"2024-03-01T08:00:00Z",null,"ok"])")
                .value(),
            expected);

  // With several members missing, the first in member order is reported: kind, then startedAt,
  // then outcome. The nine-element array stops just before outcome and fails by length instead.
  // Null is fine for mode, removed and finishedAt, but not for reportId, which is a plain number
  // with a default.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"{}", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"read"})", "missing field `startedAt` at line 1 column 15"},
      {R"({"kind":"read","startedAt":"2024-03-01T10:00:00Z"})", "missing field `outcome` at line 1 column 50"},
      {R"([0,0,0,0,"refresh","",0,"2024-03-01T08:00:00Z",null])",
       "invalid length 9, expected struct RunLog with 14 elements at line 1 column 52"},
      {R"({"kind":"read","startedAt":"2024-03-01T10:00:00Z","outcome":"ok","mode":null,"removed":null,"finishedAt":null})",
       "read"},
      {R"({"kind":"read","startedAt":"2024-03-01T10:00:00Z","outcome":"ok","mode":"append"})",
       "unknown variant `append`, expected one of `replace`, `snapshot`, `incremental` at line 1 column 80"},
      {R"({"kind":"read","startedAt":"2024-03-01T10:00:00Z","outcome":"ok","reportId":null})",
       "invalid type: null, expected u64 at line 1 column 80"},
  };
  for (const Case& c : cases) EXPECT_EQ(run_log_read_error(c.text), c.error) << c.text;
}

TEST(RunLogRead, StartAndFinishTimesAreLenientForTheRunLogReaderOnly) {
  // The time comes last so that a case needs just its value and a closing brace. This text is 42
  // characters long and errors point at the last character of the value: 17 ends at column 44 and
  // null at column 46. Changing it shifts the columns expected below.
  const std::string head = R"({"kind":"read","outcome":"ok","startedAt":)";
  struct Case {
    std::string time;
    const char* error;  // nothing when it reads as `expected`
    UtcDateTime expected{};
  } cases[] = {
      {R"("2024-03-01T10:00:00+02:00")", nullptr, utc(2024, 3, 1, 8, 0)},
      {R"("2024-03-01 10:00:00Z")", nullptr, utc(2024, 3, 1, 10, 0)},
      {R"("2024-03-01T10:00:00.25")", nullptr, utc(2024, 3, 1, 10, 0, 0, 250'000'000)},
      {R"("2024-03-01")", "'2024-03-01' is not an ISO 8601 date-time at line 1 column 54"},
      {R"("2024-03-01 10:00:00")", "'2024-03-01 10:00:00' is not an ISO 8601 date-time at line 1 column 63"},
      {"null", "invalid type: null, expected a string at line 1 column 46"},
      {"17", "invalid type: integer `17`, expected a string at line 1 column 44"},
  };
  for (const Case& c : cases) {
    const std::string text = head + c.time + "}";
    auto r = parse_document<RunLog>(text);
    // Accepted times are parsed twice, first as the start and then as the finish behind a fixed
    // valid start, so a failure in the second parse can only come from finishedAt.
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << text << ": " << r.error().to_string();
      EXPECT_EQ(r->started_at, c.expected) << text;
      // The finish time reads the same way, and null there is none.
      auto finished = parse_document<RunLog>(head + R"("2024-01-01T00:00:00Z","finishedAt":)" + c.time + "}");
      ASSERT_TRUE(finished) << c.time;
      EXPECT_EQ(finished->finished_at, c.expected);
    } else {
      EXPECT_EQ(r ? "read" : r.error().to_string(), c.error) << text;
    }
  }
  EXPECT_EQ(run_log_read_error(head + R"("2024-01-01T00:00:00Z","finishedAt":null})"), "read");
  // The message quotes the refused text without naming the member, so the column is what tells a
  // bad finish time from a bad start time.
  EXPECT_EQ(run_log_read_error(head + R"("2024-01-01T00:00:00Z","finishedAt":"soon"})"),
            "'soon' is not an ISO 8601 date-time at line 1 column 84");

  // A read with the default settings keeps to RFC 3339, and every reader writes RFC 3339 in UTC.
  EXPECT_EQ(read_error<RunLog>(head + R"("2024-03-01T10:00:00.25"})"), "premature end of input at line 1 column 66");
  auto lenient = parse_document<RunLog>(head + R"("2024-03-01T10:00:00.25"})");
  ASSERT_TRUE(lenient);
  // The fraction .25 is written with three digits as .250. Optional members without a value are
  // left out, while zero ids and empty strings are written.
  EXPECT_EQ(json::write_json_text(*lenient),
            R"({"runLogId":0,"workspaceId":0,"datasetId":0,"reportId":0,"kind":"read","source":"","userId":0,)"
            R"("startedAt":"2024-03-01T10:00:00.250Z","outcome":"ok","message":""})");
}

}  // namespace
}  // namespace tabrix::core
