#include "tabrix-core/source/schedule.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/time/time_zone.hpp"

namespace tabrix::core {
namespace {

UtcDateTime wall_utc(std::string_view text) { return UtcDateTime(*read_date_time(text)); }

std::string text_of(const std::optional<UtcDateTime>& t) {
  if (!t) return "none";
  std::string out;
  write_rfc3339(out, *t);
  return out;
}

using DayNames = std::vector<std::string>;

TEST(NextRefreshTime, NeverRunIsDueNowManualAndOnChangeNever) {
  const UtcDateTime now = wall_utc("2024-06-10T12:00:00");
  const Schedule due_now[] = {schedule::Every{60}, schedule::Daily{"09:00", "UTC"},
                              schedule::Weekly{"09:00", "UTC", DayNames{"mon"}}};
  for (const Schedule& s : due_now) EXPECT_EQ(next_refresh_time(s, std::nullopt, now), now);
  EXPECT_EQ(next_refresh_time(schedule::Manual{}, std::nullopt, now), std::nullopt);
  EXPECT_EQ(next_refresh_time(schedule::OnChange{5}, std::nullopt, now), std::nullopt);
  EXPECT_EQ(next_due_time(schedule::OnChange{5}, std::nullopt, std::nullopt, now), std::nullopt);
  EXPECT_EQ(next_due_time(schedule::Manual{}, std::nullopt, now, now), std::nullopt);
}

TEST(NextRefreshTime, EveryAddsItsIntervalToTheLastRun) {
  const UtcDateTime run = wall_utc("2024-06-10T10:00:00");
  EXPECT_EQ(text_of(next_refresh_time(schedule::Every{60}, run, run)), "2024-06-10T10:01:00Z");
  // A sum beyond the supported years is no instant, not a wrapped one; an interval beyond the
  // signed range is not a step back.
  EXPECT_EQ(next_refresh_time(schedule::Every{INT64_MAX}, run, run), std::nullopt);
  EXPECT_EQ(next_refresh_time(schedule::Every{std::uint64_t{INT64_MAX} + 60}, run, run), std::nullopt);
  EXPECT_EQ(next_refresh_time(schedule::Every{UINT64_MAX - 3599}, run, run), std::nullopt);
  EXPECT_EQ(next_due_time(schedule::OnChange{UINT64_MAX}, std::nullopt, run, run), std::nullopt);
}

TEST(NextDueTime, OnChangeAfterTheLastRun) {
  const UtcDateTime run = wall_utc("2024-06-10T10:00:00");
  const UtcDateTime now = wall_utc("2024-06-10T12:00:00");
  const UtcDateTime just_after = UtcDateTime(*NaiveDateTime::from_days(run.wall().days(), 36'000, 1));
  const Schedule s = schedule::OnChange{300};
  EXPECT_EQ(next_due_time(s, run, run, now), std::nullopt);
  EXPECT_EQ(text_of(next_due_time(s, run, just_after, now)), "2024-06-10T10:05:00.000000001Z");
  EXPECT_EQ(text_of(next_due_time(s, std::nullopt, run, now)), "2024-06-10T10:05:00Z");
  EXPECT_EQ(next_due_time(s, now, run, now), std::nullopt);
  EXPECT_EQ(text_of(next_due_time(schedule::Every{60}, run, std::nullopt, now)), "2024-06-10T10:01:00Z");
}

// Expected instants checked against Python's zoneinfo.
TEST(NextRefreshTime, DailyAndWeeklyInZones) {
  struct Case {
    Schedule schedule;
    const char* last_run;
    const char* expected;
  };
  const Case cases[] = {
      // The same-day candidate equals the last run, so it is not the answer.
      {schedule::Daily{"09:00", "Europe/Berlin"}, "2024-06-10T07:00:00", "2024-06-11T07:00:00Z"},
      {schedule::Daily{"09:00", "Europe/Berlin"}, "2024-06-10T06:59:59", "2024-06-10T07:00:00Z"},
      // 02:30 does not exist on 2024-03-31: the first minute after it that does, 03:00.
      {schedule::Daily{"02:30", "Europe/Berlin"}, "2024-03-30T01:30:00", "2024-03-31T01:00:00Z"},
      // 02:30 occurs twice on 2024-10-27: the first occurrence.
      {schedule::Daily{"02:30", "Europe/Berlin"}, "2024-10-26T00:30:00", "2024-10-27T00:30:00Z"},
      // Lord Howe Island moves its clocks by half an hour.
      {schedule::Daily{"02:15", "Australia/Lord_Howe"}, "2024-10-04T15:45:00", "2024-10-05T15:30:00Z"},
      // A zone the database lacks is UTC.
      {schedule::Daily{"09:00", "Mars/Olympus"}, "2024-06-10T10:00:00", "2024-06-11T09:00:00Z"},
      {schedule::Daily{"09:00", "europe/berlin"}, "2024-06-10T10:00:00", "2024-06-11T09:00:00Z"},
      {schedule::Daily{"9:00", "UTC"}, "2024-06-10T10:00:00", "2024-06-11T09:00:00Z"},
      {schedule::Daily{"24:00", "UTC"}, "2024-06-10T10:00:00", "none"},
      {schedule::Daily{"09:00:00", "UTC"}, "2024-06-10T10:00:00", "none"},
      // Samoa skipped 2011-12-30 whole: that day is passed over.
      {schedule::Daily{"10:00", "Pacific/Apia"}, "2011-12-29T21:00:00", "2011-12-30T20:00:00Z"},
      // The local date of the last run decides: 23:30 UTC is already the next day in Berlin.
      {schedule::Daily{"00:30", "Europe/Berlin"}, "2024-06-10T23:00:00", "2024-06-11T22:30:00Z"},
      {schedule::Weekly{"10:00", "America/New_York", DayNames{" Mon", "fri\t"}}, "2024-06-11T15:00:00",
       "2024-06-14T14:00:00Z"},
      {schedule::Weekly{"10:00", "America/New_York", DayNames{"monday"}}, "2024-06-11T15:00:00", "none"},
      {schedule::Weekly{"10:00", "America/New_York", DayNames{}}, "2024-06-11T15:00:00", "none"},
      {schedule::Weekly{"10:00", "America/New_York", DayNames{"xyz", "MON"}}, "2024-06-11T15:00:00",
       "2024-06-17T14:00:00Z"},
      // Only the last run's own day, earlier in the day: a week later.
      {schedule::Weekly{"08:00", "UTC", DayNames{"mon"}}, "2024-06-10T09:00:00", "2024-06-17T08:00:00Z"},
      {schedule::Weekly{"09:00", "UTC", DayNames{"mon"}}, "2024-06-10T09:00:00", "2024-06-17T09:00:00Z"},
      {schedule::Weekly{"xx", "UTC", DayNames{"mon"}}, "2024-06-10T09:00:00", "none"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const UtcDateTime run = wall_utc(c.last_run);
    EXPECT_EQ(text_of(next_refresh_time(c.schedule, run, run)), c.expected) << "case " << i;
  }
}

TEST(ResolveLocalTime, GapsMoveForwardOverlapsTakeTheFirst) {
  const TimeZone berlin = TimeZone::find("Europe/Berlin").value();
  const NaiveDateTime spring = *NaiveDateTime::from_civil(2024, 3, 31);
  EXPECT_EQ(text_of(resolve_local_time(berlin, spring, {2, 0})), "2024-03-31T01:00:00Z");
  EXPECT_EQ(text_of(resolve_local_time(berlin, spring, {2, 59})), "2024-03-31T01:00:00Z");
  EXPECT_EQ(text_of(resolve_local_time(berlin, spring, {1, 59})), "2024-03-31T00:59:00Z");
  const NaiveDateTime autumn = *NaiveDateTime::from_civil(2024, 10, 27);
  EXPECT_EQ(text_of(resolve_local_time(berlin, autumn, {2, 0})), "2024-10-27T00:00:00Z");
  EXPECT_EQ(text_of(resolve_local_time(berlin, autumn, {3, 0})), "2024-10-27T02:00:00Z");
  // More than 180 minutes of a skipped day never exist.
  const TimeZone apia = TimeZone::find("Pacific/Apia").value();
  EXPECT_EQ(resolve_local_time(apia, *NaiveDateTime::from_civil(2011, 12, 30), {10, 0}), std::nullopt);
  const TimeZone utc_zone;
  EXPECT_EQ(text_of(resolve_local_time(utc_zone, *NaiveDateTime::from_civil(-5, 1, 1), {3, 4})),
            "-0005-01-01T03:04:00Z");
}

TEST(ScheduleFrom, RefreshAndQueryRefreshSettings) {
  EXPECT_EQ(schedule_from_refresh(refresh::Interval{15}, "Europe/Berlin"), Schedule(schedule::Every{900}));
  EXPECT_EQ(schedule_from_refresh(refresh::Daily{"07:30"}, "Europe/Berlin"),
            Schedule(schedule::Daily{"07:30", "Europe/Berlin"}));
  EXPECT_EQ(schedule_from_refresh(refresh::Weekly{"07:30", DayNames{"mon"}}, "UTC"),
            Schedule(schedule::Weekly{"07:30", "UTC", DayNames{"mon"}}));
  using enum QueryRefreshMode;
  EXPECT_EQ(schedule_from_query_refresh({Manual, "06:00", "UTC"}), Schedule(schedule::Manual{}));
  EXPECT_EQ(schedule_from_query_refresh({OnChange, {}, {}}), Schedule(schedule::OnChange{300}));
  EXPECT_EQ(schedule_from_query_refresh({Hourly, {}, {}}), Schedule(schedule::Every{3600}));
  EXPECT_EQ(schedule_from_query_refresh({Daily, {}, "Europe/Berlin"}), Schedule(schedule::Manual{}));
  EXPECT_EQ(schedule_from_query_refresh({Daily, "06:00", {}}), Schedule(schedule::Daily{"06:00", "UTC"}));
  EXPECT_EQ(schedule_from_query_refresh({Daily, "06:00", "Asia/Tokyo"}),
            Schedule(schedule::Daily{"06:00", "Asia/Tokyo"}));
}

TEST(NextRunAt, PendingRunsAgainstTheSchedule) {
  const UtcDateTime now = wall_utc("2024-06-10T12:00:00");
  const UtcDateTime run = wall_utc("2024-06-10T10:00:00");
  const QueryRefresh hourly{QueryRefreshMode::Hourly, {}, {}};
  const QueryRefresh manual{QueryRefreshMode::Manual, {}, {}};
  const QueryRefresh on_change{QueryRefreshMode::OnChange, {}, {}};
  struct Case {
    const QueryRefresh* refresh;
    QueryJobState state;
    const char* expected;
  };
  const Case cases[] = {
      {&hourly, {run, {}, {}, JobStatus::Ok}, "2024-06-10T11:00:00Z"},
      {&hourly, {run, {}, wall_utc("2024-06-10T10:30:00"), JobStatus::Ok}, "2024-06-10T10:30:00Z"},
      {&hourly, {run, {}, wall_utc("2024-06-10T09:30:00"), JobStatus::Failed}, "2024-06-10T11:00:00Z"},
      {&hourly, {run, {}, wall_utc("2024-06-10T10:30:00"), JobStatus::Paused}, "none"},
      {&manual, {run, {}, {}, JobStatus::Ok}, "none"},
      {&manual, {run, {}, run, JobStatus::Ok}, "none"},  // pending no later than the last run
      {&manual, {{}, {}, run, JobStatus::Never}, "2024-06-10T10:00:00Z"},
      {&hourly, {{}, {}, {}, JobStatus::Never}, "2024-06-10T12:00:00Z"},
      {&on_change, {run, wall_utc("2024-06-10T11:00:00"), {}, JobStatus::Ok}, "2024-06-10T11:05:00Z"},
      {&on_change, {run, wall_utc("2024-06-10T11:00:00"), wall_utc("2024-06-10T11:01:00"), JobStatus::Ok},
       "2024-06-10T11:01:00Z"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(text_of(next_run_at(*cases[i].refresh, cases[i].state, now)), cases[i].expected) << "case " << i;
}

TEST(RefreshScheduleIsValid, IntervalsTimesAndDays) {
  struct Case {
    RefreshSchedule refresh;
    bool valid;
  };
  const Case cases[] = {
      {refresh::Interval{14}, false},
      {refresh::Interval{15}, true},
      {refresh::Interval{1440}, true},
      {refresh::Interval{1441}, false},
      {refresh::Daily{"07:30"}, true},
      {refresh::Daily{"7:30"}, false},
      {refresh::Daily{"23:59"}, true},
      {refresh::Daily{"24:00"}, false},
      {refresh::Daily{"07:3x"}, false},
      {refresh::Weekly{"07:30", DayNames{"mon", "fri"}}, true},
      {refresh::Weekly{"07:30", DayNames{}}, false},
      {refresh::Weekly{"07:30", DayNames{"mon", "MON"}}, false},
      {refresh::Weekly{"07:30", DayNames{"mon", " mon"}}, true},
      {refresh::Weekly{"07:30", DayNames{"monday"}}, false},
      {refresh::Weekly{"7:30", DayNames{"mon"}}, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(refresh_schedule_is_valid(cases[i].refresh), cases[i].valid) << "case " << i;
}

TEST(ParseWeekday, ThreeLetterNamesOnly) {
  EXPECT_EQ(parse_weekday("mon"), 0u);
  EXPECT_EQ(parse_weekday(" SUN\n"), 6u);
  EXPECT_EQ(parse_weekday("\u00a0Wed"), 2u);
  EXPECT_EQ(parse_weekday("monday"), std::nullopt);
  EXPECT_EQ(parse_weekday("m on"), std::nullopt);
  EXPECT_EQ(parse_weekday(""), std::nullopt);
}

TEST(TimeZone, LooksUpExactNamesAndNeverTheMachinesZone) {
  EXPECT_TRUE(TimeZone::find("Europe/Berlin"));
  EXPECT_TRUE(TimeZone::find("US/Eastern"));  // a link
  EXPECT_FALSE(TimeZone::find("europe/berlin"));
  EXPECT_FALSE(TimeZone::find("localtime"));
  EXPECT_FALSE(TimeZone::find(""));
  EXPECT_EQ(TimeZone::find_or_utc("Mars/Olympus").name(), "UTC");
  EXPECT_EQ(TimeZone().offset_at(wall_utc("2024-06-10T10:00:00")), 0);
  EXPECT_EQ(TimeZone::find("Asia/Kathmandu")->offset_at(wall_utc("2024-06-10T10:00:00")), 5 * 3600 + 45 * 60);
  // Before the zone file's years its first known offset holds; after them its rule does (winter
  // time at the last second of the supported years, whose wall clock lies past them).
  const auto far = UtcDateTime(*NaiveDateTime::from_civil(NaiveDateTime::kMaxYear, 12, 31, 23, 59, 59));
  EXPECT_EQ(TimeZone::find("Europe/Berlin")->wall_clock(far), std::nullopt);
  const auto early = UtcDateTime(*NaiveDateTime::from_civil(NaiveDateTime::kMinYear, 1, 1));
  EXPECT_EQ(TimeZone::find("Europe/Berlin")->map_local(early.wall()).kind, LocalTimeMapping::Kind::Missing);
  const auto mapped = TimeZone::find("Europe/Berlin")->map_local(*early.wall().add_seconds(86'400));
  EXPECT_EQ(mapped.kind, LocalTimeMapping::Kind::Unique);
  EXPECT_EQ(text_of(mapped.earlier), "-262143-01-01T23:06:32Z");  // local mean time, +0:53:28
}

}  // namespace
}  // namespace tabrix::core
