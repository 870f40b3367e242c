/*
 * Pins down the JSON form of schedules, refresh schedules, job entries and the document that maps
 * job names to entries. Values are compared with exact text, so member order, omitted members and
 * number formats are part of what is tested. Refusals are compared with the full message,
 * including the column, which also shows at what point the reader gives up. Reading is more
 * lenient than storing: a separate validity check runs on a refresh schedule after it has been
 * read.
 */
#include <gtest/gtest.h>

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-testing/json_test_support.hpp"

namespace tabrix::core {
namespace {

using test::expect_form;
using test::value_error;

using DayNames = std::vector<std::string>;

UtcDateTime utc(std::string_view text) { return parse_rfc3339_utc(text).value(); }

// Written byte for byte, and read back to the same value from the text and from a parsed value.
template <class T>
std::string text_error(std::string_view text) {
  // A successful read becomes "ok", so a text that should be refused but is accepted shows up as a
  // plain mismatch in the table.
  auto r = json::read_json_text<T>(text);
  return r ? "ok" : r.error().to_string();
}


// The extremes show that integers keep full precision: 18446744073709551615 would be rounded if it
// passed through a double. An empty day list is still written as [], and refresh schedules carry
// no time zone of their own.
TEST(ScheduleJson, EveryVariantWrittenTagFirstAndReadBack) {
  expect_form(Schedule(schedule::Manual{}), R"({"kind":"manual"})");
  expect_form(Schedule(schedule::OnChange{30}), R"({"kind":"onChange","debounce":30})");
  expect_form(Schedule(schedule::Every{UINT64_MAX}), R"({"kind":"every","interval":18446744073709551615})");
  expect_form(Schedule(schedule::Daily{"00:10", "UTC"}), R"({"kind":"daily","at":"00:10","tz":"UTC"})");
  expect_form(Schedule(schedule::Weekly{"09:00", "Europe/Berlin", DayNames{"mon", "fri"}}),
              R"({"kind":"weekly","at":"09:00","tz":"Europe/Berlin","days":["mon","fri"]})");
  expect_form(RefreshSchedule(refresh::Interval{4294967295}), R"({"kind":"interval","minutes":4294967295})");
  expect_form(RefreshSchedule(refresh::Daily{"07:30"}), R"({"kind":"daily","at":"07:30"})");
  expect_form(RefreshSchedule(refresh::Weekly{"07:30", DayNames{}}), R"({"kind":"weekly","at":"07:30","days":[]})");
}

// The tag may come after the members it governs, so the reader has to keep what it has seen until
// the tag is known. In the array form the tag comes first and the members follow by position: at,
// tz, then days for a weekly schedule.
TEST(ScheduleJson, TagAnywhereUnknownKeysIgnoredAndTheArrayForm) {
  struct Case {
    const char* text;
    Schedule expected;
  };
  const Case cases[] = {
      {R"({"interval":60,"kind":"every"})", schedule::Every{60}},
      {R"({"kind":"every","note":{"deep":[1,2]},"interval":60})", schedule::Every{60}},
      // Whatever stands beside a manual tag is ignored, and it is written back alone.
      {R"({"kind":"manual","interval":60})", schedule::Manual{}},
      {R"({"tz":"UTC","at":"00:10","kind":"daily"})", schedule::Daily{"00:10", "UTC"}},
      {R"(["every",60])", schedule::Every{60}},
      {R"(["manual"])", schedule::Manual{}},
      {R"(["weekly","09:00","UTC",["sat"]])", schedule::Weekly{"09:00", "UTC", DayNames{"sat"}}},
      {" {\"kind\" : \"onChange\" , \"debounce\" : 5 }\n", schedule::OnChange{5}},
  };
  // Each text is read twice, once directly and once through a parsed value, and both must give the
  // same schedule.
  for (const Case& c : cases) {
    auto read = json::read_json_text<Schedule>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.expected) << c.text;
    EXPECT_EQ(json::read_json_value<Schedule>(*json::parse_value(c.text)).value(), c.expected) << c.text;
  }
  EXPECT_EQ(json::write_json_text(json::read_json_text<Schedule>(R"({"kind":"manual","interval":60})").value()),
            R"({"kind":"manual"})");
  // The hour without a leading zero is accepted here, as the reader does not look at the shape of
  // the time.
  EXPECT_EQ(json::read_json_text<RefreshSchedule>(R"({"days":["mon"],"kind":"weekly","at":"7:30"})").value(),
            RefreshSchedule(refresh::Weekly{"7:30", DayNames{"mon"}}));
}

// The reader takes any text for `at` and any list of days; the document check refuses what cannot
// be stored.
TEST(ScheduleJson, StoredRefreshSchedulesReadThenChecked) {
  struct Case {
    const char* text;
    // Whether the schedule passes the validity check. Each row must read without error first, so a
    // false here comes from the check and not from the reader.
    bool storable;
  };
  // The boundary for intervals is 15 minutes: 15 passes and 14 does not. A time needs a two-digit
  // hour, and a weekly schedule with an empty day list is refused.
  const Case cases[] = {
      {R"({"kind":"interval","minutes":15})", true},
      {R"({"kind":"interval","minutes":14})", false},
      {R"({"kind":"daily","at":"07:30"})", true},
      {R"({"kind":"daily","at":"7:30"})", false},
      {R"({"kind":"weekly","at":"07:30","days":["mon","Mon"]})", false},
      {R"({"kind":"weekly","at":"07:30","days":[]})", false},
  };
  for (const Case& c : cases) {
    auto read = json::read_json_text<RefreshSchedule>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().to_string();
    EXPECT_EQ(refresh_schedule_is_valid(*read), c.storable) << c.text;
  }
  // Minutes turn into seconds on conversion, 15 * 60 = 900. The zone passed in has no place in an
  // interval schedule and is dropped; a weekly one takes it over as tz.
  EXPECT_EQ(json::write_json_text(schedule_from_refresh(refresh::Interval{15}, "UTC")),
            R"({"kind":"every","interval":900})");
  EXPECT_EQ(json::write_json_text(schedule_from_refresh(refresh::Weekly{"07:30", DayNames{"fri"}}, "Europe/Berlin")),
            R"({"kind":"weekly","at":"07:30","tz":"Europe/Berlin","days":["fri"]})");
}

// The columns differ by the kind of fault. A bad tag is reported as soon as it is read: a second
// "kind" at column 22, the end of the repeated key. Faults in the other members are reported at
// the closing bracket of the object or array, so the interval -1, which ends at column 29, gives
// column 30. A change to when members are decoded would move these numbers.
TEST(ScheduleJson, Refusals) {
  struct Case {
    // A function pointer lets one table mix both schedule types and both ways of reading.
    std::string (*read)(std::string_view);
    const char* text;
    const char* error;
  };
  // Numbers are not converted: 5.0 and 6e1 are whole but count as floating point, and "60" stays a
  // string. In the array form the reported length leaves out the tag, so ["every"] has length 0
  // and ["every",1,2] has length 2.
  const Case cases[] = {
      {text_error<Schedule>, "5", "invalid type: integer `5`, expected internally tagged enum Schedule at line 1 column 1"},
      {text_error<Schedule>, R"("every")",
       "invalid type: string \"every\", expected internally tagged enum Schedule at line 1 column 7"},
      {text_error<RefreshSchedule>, "null",
       "invalid type: null, expected internally tagged enum RefreshSchedule at line 1 column 4"},
      {text_error<Schedule>, R"({"interval":60})", "missing field `kind` at line 1 column 15"},
      {text_error<Schedule>, R"({"kind":"every","kind":"every","interval":1})",
       "duplicate field `kind` at line 1 column 22"},
      {text_error<Schedule>, R"({"kind":"hourly"})",
       "unknown variant `hourly`, expected one of `manual`, `onChange`, `every`, `daily`, `weekly` at line 1 column 16"},
      {text_error<Schedule>, R"({"kind":"Every","interval":1})",
       "unknown variant `Every`, expected one of `manual`, `onChange`, `every`, `daily`, `weekly` at line 1 column 15"},
      {text_error<RefreshSchedule>, R"({"kind":"every"})",
       "unknown variant `every`, expected one of `interval`, `daily`, `weekly` at line 1 column 15"},
      {text_error<Schedule>, R"({"kind":"every"})", "missing field `interval` at line 1 column 16"},
      {text_error<Schedule>, R"({"kind":"daily","at":"00:10"})", "missing field `tz` at line 1 column 29"},
      {text_error<Schedule>, R"({"kind":"every","interval":1,"interval":2})",
       "duplicate field `interval` at line 1 column 42"},
      {text_error<Schedule>, R"({"kind":"every","interval":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 30"},
      {text_error<Schedule>, R"({"kind":"every","interval":5.0})",
       "invalid type: floating point `5.0`, expected u64 at line 1 column 31"},
      {text_error<Schedule>, R"({"kind":"every","interval":6e1})",
       "invalid type: floating point `60.0`, expected u64 at line 1 column 31"},
      {text_error<Schedule>, R"({"kind":"every","interval":"60"})",
       "invalid type: string \"60\", expected u64 at line 1 column 32"},
      {text_error<Schedule>, R"({"kind":"every","interval":null})",
       "invalid type: null, expected u64 at line 1 column 32"},
      {text_error<Schedule>, R"({"kind":"onChange","debounce":-5})",
       "invalid value: integer `-5`, expected u64 at line 1 column 33"},
      {text_error<RefreshSchedule>, R"({"kind":"interval","minutes":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 40"},
      {text_error<RefreshSchedule>, R"({"kind":"weekly","at":"07:30","days":"mon"})",
       "invalid type: string \"mon\", expected a sequence at line 1 column 43"},
      {text_error<RefreshSchedule>, R"({"kind":"weekly","at":"07:30","days":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 41"},
      {text_error<Schedule>, R"(["every"])",
       "invalid length 0, expected struct variant Schedule::Every with 1 element at line 1 column 9"},
      {text_error<Schedule>, R"(["daily","00:10"])",
       "invalid length 1, expected struct variant Schedule::Daily with 2 elements at line 1 column 17"},
      {text_error<Schedule>, R"(["every",1,2])",
       "invalid length 2, expected 1 element in sequence at line 1 column 13"},
      {text_error<Schedule>, R"({"kind":"every","interval":60} x)", "trailing characters at line 1 column 32"},
      // The same refusals from a parsed value carry no position.
      {value_error<Schedule>, R"({"interval":60})", "missing field `kind`"},
      {value_error<Schedule>, R"({"kind":"hourly"})",
       "unknown variant `hourly`, expected one of `manual`, `onChange`, `every`, `daily`, `weekly`"},
      {value_error<Schedule>, R"({"kind":"every","interval":-1})", "invalid value: integer `-1`, expected u64"},
      {value_error<RefreshSchedule>, "[]", "missing field `kind`"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

// The schedule is the one member that must be present. On writing, absent optionals, an empty
// message and an empty source map are left out, while lastStatus is written even when it is
// "never".
TEST(JobEntryJson, OnlyTheScheduleReadsWithDefaultsAndWritesBackShort) {
  const char* text = R"({"schedule":{"kind":"every","interval":900}})";
  auto entry = json::read_json_text<JobEntry>(text);
  ASSERT_TRUE(entry) << entry.error().to_string();
  // The braces follow the member order of JobEntry, so inserting a member in the middle shifts the
  // values after it.
  EXPECT_EQ(*entry, (JobEntry{schedule::Every{900}, {}, {}, JobStatus::Never, "", {}, {}, {}, {}}));
  EXPECT_EQ(json::write_json_text(*entry), R"({"schedule":{"kind":"every","interval":900},"lastStatus":"never"})");

  // Optional members given as null are absent too.
  EXPECT_EQ(json::read_json_text<JobEntry>(R"({"lastRunAt":null,"nextDueAt":null,"cursor":null,)"
                                           R"("ownerUserId":null,"changedAt":null,"schedule":{"kind":"manual"}})")
                .value(),
            JobEntry{});
}

// Each member is given a value that is not its default, since a default one could be left out of
// the text and its place in the order would go untested.
TEST(JobEntryJson, EveryMemberWrittenInOrder) {
  JobEntry full;
  full.schedule = schedule::Daily{"00:10", "UTC"};
  full.last_run_at = utc("2024-06-10T10:00:00Z");
  // The fraction is written with three digits here and with six for changed_at below, while the
  // whole second in lastRunAt gets none.
  full.next_due_at = utc("2024-06-10T10:00:00.250Z");
  full.last_status = JobStatus::Partial;
  full.last_message = "2 of 3 \"done\"";
  full.cursor = 18446744073709551615u;
  full.owner_user_id = 7;
  // Given out of order on purpose. The keys are numbers and sort as such, so 9 is written before
  // 10 although both appear as quoted strings.
  full.sources = {{10, "b"}, {9, "a"}};
  full.changed_at = utc("2024-06-10T09:59:59.000001Z");
  expect_form(full,
              R"({"schedule":{"kind":"daily","at":"00:10","tz":"UTC"},"lastRunAt":"2024-06-10T10:00:00Z",)"
              R"("nextDueAt":"2024-06-10T10:00:00.250Z","lastStatus":"partial","lastMessage":"2 of 3 \"done\"",)"
              R"("cursor":18446744073709551615,"ownerUserId":7,"sources":{"9":"a","10":"b"},)"
              R"("changedAt":"2024-06-10T09:59:59.000001Z"})");

  // Date-times with an offset are held in UTC; statuses also come as a one-key object.
  auto read = json::read_json_text<JobEntry>(
      R"({"lastStatus":{"failed":null},"schedule":{"kind":"manual"},"lastRunAt":"2024-06-10T12:00:00+02:00"})");
  ASSERT_TRUE(read) << read.error().to_string();
  // 12:00 at +02:00 is 10:00 UTC, and the offset itself is not kept.
  EXPECT_EQ(read->last_run_at, utc("2024-06-10T10:00:00Z"));
  EXPECT_EQ(read->last_status, JobStatus::Failed);
}

// Null is refused for the schedule, the message and the sources, although it means absent for the
// optional members. Faults in an entry's own members are reported where they occur: the null for
// lastMessage ends at column 48 and is reported there, not at the closing brace in column 49. A
// missing schedule can be noticed only at the end of the object.
TEST(JobEntryJson, Refusals) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Status names must match in case, so "OK" is as unknown as "done". A source key that is not a
  // number is reported at its opening quote, column 42.
  const Case cases[] = {
      {R"({"lastStatus":"ok"})", "missing field `schedule` at line 1 column 19"},
      {R"({"schedule":null})", "invalid type: null, expected internally tagged enum Schedule at line 1 column 16"},
      {R"({"schedule":{"kind":"manual"},"lastMessage":null})",
       "invalid type: null, expected a string at line 1 column 48"},
      {R"({"schedule":{"kind":"manual"},"sources":null})", "invalid type: null, expected a map at line 1 column 44"},
      {R"({"schedule":{"kind":"manual"},"sources":{"x":"a"}})",
       "invalid value: expected key to be a number in quotes at line 1 column 42"},
      {R"({"schedule":{"kind":"manual"},"lastStatus":"done"})",
       "unknown variant `done`, expected one of `never`, `ok`, `partial`, `failed`, `paused` at line 1 column 49"},
      {R"({"schedule":{"kind":"manual"},"lastStatus":"OK"})",
       "unknown variant `OK`, expected one of `never`, `ok`, `partial`, `failed`, `paused` at line 1 column 47"},
      {R"({"schedule":{"kind":"manual"},"cursor":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 41"},
      {R"({"schedule":{"kind":"manual"},"lastRunAt":"yesterday"})",
       "input contains invalid characters at line 1 column 53"},
      {R"({"schedule":{"kind":"manual"},"schedule":{"kind":"manual"}})",
       "duplicate field `schedule` at line 1 column 40"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_error<JobEntry>(c.text), c.error) << c.text;
}

// Names are written sorted by their bytes, not in the order they were added. Upper case comes
// before lower case, which puts "Datasets" first, and "query-refresh:10" precedes
// "query-refresh:9" because '1' sorts before '9'. The numeric source keys of an entry sort the
// other way round.
TEST(JobsDocumentJson, JobNamesInByteOrder) {
  JobsDocument jobs;
  jobs["retention"] = JobEntry{schedule::Daily{"00:10", "UTC"}, {}, {}, JobStatus::Ok, "", {}, {}, {}, {}};
  jobs["query-refresh:9"] = JobEntry{};
  jobs["query-refresh:10"] = JobEntry{};
  jobs["Datasets"] = JobEntry{schedule::Every{60}, {}, {}, JobStatus::Never, "", {}, {}, {}, {}};
  expect_form(jobs, R"({"Datasets":{"schedule":{"kind":"every","interval":60},"lastStatus":"never"},)"
                    R"("query-refresh:10":{"schedule":{"kind":"manual"},"lastStatus":"never"},)"
                    R"("query-refresh:9":{"schedule":{"kind":"manual"},"lastStatus":"never"},)"
                    R"("retention":{"schedule":{"kind":"daily","at":"00:10","tz":"UTC"},"lastStatus":"ok"}})");
  // One bad entry refuses the whole document.
  EXPECT_EQ(text_error<JobsDocument>(R"({"a":{"schedule":{"kind":"manual"}},"b":{}})"),
            "missing field `schedule` at line 1 column 42");
}

}  // namespace
}  // namespace tabrix::core
