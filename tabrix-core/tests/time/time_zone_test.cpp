// Zones after the last transition their file lists: offsets and wall-clock readings against
// Python's zoneinfo from 2030 to 2100, across the stored table's end and in later years.
#include "tabrix-core/time/time_zone.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "offset_oracle.hpp"
#include "time/civil.hpp"

namespace tabrix::core::test {
namespace {

UtcDateTime utc_at(std::int64_t year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0) {
  return UtcDateTime(NaiveDateTime::from_civil(year, month, day, hour, minute).value());
}

NaiveDateTime wall_at(std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
  return NaiveDateTime::from_civil(year, month, day, hour, minute).value();
}

TEST(TimeZone, FollowsTheFilesRuleAfterItsLastTransition) {
  const TimeZone berlin = TimeZone::find("Europe/Berlin").value();
  EXPECT_EQ(berlin.offset_at(utc_at(2038, 7, 1)), 7200);
  EXPECT_EQ(berlin.offset_at(utc_at(2038, 12, 1)), 3600);
  EXPECT_EQ(berlin.offset_at(utc_at(2099, 8, 15, 12)), 7200);
  EXPECT_EQ(berlin.wall_clock(utc_at(2040, 3, 25, 1)), wall_at(2040, 3, 25, 3, 0));

  // The gap and the repeated hour of 2040, and the repeated hour at the table's last transition.
  EXPECT_EQ(berlin.map_local(wall_at(2040, 3, 25, 2, 30)).kind, LocalTimeMapping::Kind::Missing);
  for (const std::int64_t year : {2037, 2040}) {
    const unsigned day = year == 2037 ? 25 : 28;
    const LocalTimeMapping twice = berlin.map_local(wall_at(year, 10, day, 2, 30));
    EXPECT_EQ(twice.kind, LocalTimeMapping::Kind::Ambiguous) << year;
    EXPECT_EQ(twice.earlier, utc_at(year, 10, day, 0, 30)) << year;
    EXPECT_EQ(twice.later, utc_at(year, 10, day, 1, 30)) << year;
  }
  const LocalTimeMapping summer = berlin.map_local(wall_at(2040, 7, 1, 12, 0));
  EXPECT_EQ(summer.kind, LocalTimeMapping::Kind::Unique);
  EXPECT_EQ(summer.earlier, utc_at(2040, 7, 1, 10, 0));

  // At the end of the supported years the rule still answers, and a reading past them is refused.
  const auto last = UtcDateTime(*NaiveDateTime::from_civil(NaiveDateTime::kMaxYear, 7, 1));
  EXPECT_EQ(berlin.offset_at(last), 7200);
  const auto latest = NaiveDateTime::from_civil(NaiveDateTime::kMaxYear, 12, 31, 23, 30).value();
  EXPECT_EQ(berlin.map_local(latest).kind, LocalTimeMapping::Kind::Unique);
  EXPECT_EQ(TimeZone::find("America/New_York")->map_local(latest).kind, LocalTimeMapping::Kind::Missing);
}

TEST(TimeZone, AgreesWithZoneinfoFrom2030To2100) {
  if (!has_program("python3")) GTEST_SKIP() << "python3 is missing";
  // Northern and southern daylight time, half-hour and 45-minute offsets and shifts, a zone without
  // daylight time now, one whose table runs past 2080, rule times before midnight and past 24:00,
  // daylight time that sets the clocks back (Dublin's winter), a link, and UTC.
  const std::vector<std::string> names = {
      "Europe/Berlin",    "America/New_York", "America/Sao_Paulo", "Australia/Lord_Howe", "Pacific/Chatham",
      "Africa/Casablanca", "America/Santiago", "Pacific/Auckland", "Asia/Tehran",         "America/Nuuk",
      "America/Godthab",  "Asia/Jerusalem",   "Europe/Dublin",     "UTC"};
  std::vector<OracleSubject> subjects;
  for (const std::string& name : names) subjects.push_back({true, name, 2030, 2100, {2037, 2038, 2040}});
  const auto scans = ask_offset_oracle(subjects);
  ASSERT_TRUE(scans) << "python3 could not answer";

  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const auto zone = TimeZone::find(name);
    ASSERT_TRUE(zone) << name;
    const OracleScan& scan = (*scans)[i];
    expect_same_states(scan, [&](std::int64_t t) {
      return std::to_string(zone->offset_at(UtcDateTime::from_unix_seconds(t).value()));
    }, name);

    for (const OracleLocal& local : scan.locals) {
      const auto wall = NaiveDateTime::from_days(civil::floor_div(local.wall, civil::kSecondsPerDay),
                                                 static_cast<std::uint32_t>(civil::floor_mod(local.wall, 86'400)));
      ASSERT_TRUE(wall) << name << " " << local.wall;
      const LocalTimeMapping mapped = zone->map_local(*wall);
      std::vector<std::int64_t> ours;
      if (mapped.kind != LocalTimeMapping::Kind::Missing) ours.push_back(mapped.earlier.unix_seconds());
      if (mapped.kind == LocalTimeMapping::Kind::Ambiguous) ours.push_back(mapped.later.unix_seconds());
      EXPECT_EQ(ours, local.instants) << name << " at the wall-clock second " << local.wall;
    }
  }
}

}  // namespace
}  // namespace tabrix::core::test
