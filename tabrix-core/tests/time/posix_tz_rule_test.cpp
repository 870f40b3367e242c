// POSIX TZ rules: the forms read and refused, what a rule says of instants (against the C library's
// reading of the same rule as the TZ variable) and of wall-clock times, and the footer of zone files.
#include "time/posix_tz_rule.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "offset_oracle.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core::test {
namespace {

std::int64_t unix_at(std::int64_t year, unsigned month, unsigned day, unsigned hour = 0, unsigned minute = 0,
                     unsigned second = 0) {
  return UtcDateTime(NaiveDateTime::from_civil(year, month, day, hour, minute, second).value()).unix_seconds();
}

PosixTzRule rule(std::string_view text) {
  auto parsed = PosixTzRule::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed ? *parsed : *PosixTzRule::parse("UTC0");
}

TEST(PosixTzRule, RefusesTextsOutsideTheLanguage) {
  for (const std::string_view text : {
           "", "CET", "CET-", "CE-1", "<CE>-1", "<CET-1", "<C T>-1", "C1T-1", "-1", "CET-25", "CET-100",
           "CET-1:60", "CET-1:5", "CET-1:00:5", "CET-1:", "CET-1CEST", "CET-1CEST-2", "CET-1CEST,M3.5.0",
           "CET-1,M3.5.0,M10.5.0", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M0.5.0,M10.5.0",
           "CET-1CEST,M3.6.0,M10.5.0", "CET-1CEST,M3.0.0,M10.5.0", "CET-1CEST,M3.5.7,M10.5.0",
           "CET-1CEST,M3.5,M10.5.0", "CET-1CEST,M3.5.0,M10.5.0/3 ", "CET-1CEST,M3.5.0,M10.5.0,", " CET-1",
           "CET-1\n", "EST5EDT,J0,J300", "EST5EDT,J366,J300", "EST5EDT,366,300", "EST5EDT,J60/168,J300",
           "EST5EDT,J60/-168,J300", "EST5EDT,J60/,J300", "EST5EDT,,J300", "EST5EDT,J60,J300/2:3"}) {
    EXPECT_FALSE(PosixTzRule::parse(text)) << '"' << text << '"';
  }
}

TEST(PosixTzRule, ReadsEachFormOfDayAndTime) {
  struct Case {
    std::string_view text;
    std::int64_t at;
    PosixTzRule::Info expected;
  };
  const Case cases[] = {
      {"UTC0", unix_at(2040, 7, 1), {0, false, "UTC"}},
      {"<+0330>-3:30", unix_at(2040, 7, 1), {12'600, false, "+0330"}},
      {"<-03>+3", unix_at(2040, 7, 1), {-10'800, false, "-03"}},
      // The last Sunday of March 2040 is the 25th: daylight time from 01:00 UTC.
      {"CET-1CEST,M3.5.0,M10.5.0/3", unix_at(2040, 3, 25, 0, 59, 59), {3600, false, "CET"}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", unix_at(2040, 3, 25, 1), {7200, true, "CEST"}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", unix_at(2040, 10, 28, 0, 59, 59), {7200, true, "CEST"}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", unix_at(2040, 10, 28, 1), {3600, false, "CET"}},
      // A daylight offset of its own.
      {"CET-1CEST-2:30,M3.5.0,M10.5.0/3", unix_at(2040, 7, 1), {9000, true, "CEST"}},
      // J60 is 1 March even in a leap year; day 59 counted from 0 is 29 February in one.
      {"EST5EDT,J60,J300", unix_at(2040, 3, 1, 6, 59, 59), {-18'000, false, "EST"}},
      {"EST5EDT,J60,J300", unix_at(2040, 3, 1, 7), {-14'400, true, "EDT"}},
      {"EST5EDT,59,299", unix_at(2040, 2, 29, 6, 59, 59), {-18'000, false, "EST"}},
      {"EST5EDT,59,299", unix_at(2040, 2, 29, 7), {-14'400, true, "EDT"}},
      {"EST5EDT,59,299", unix_at(2041, 3, 1, 7), {-14'400, true, "EDT"}},
      // A start at -20:00 on 1 January falls on 31 December of the year before. (The C library and
      // zoneinfo compare an instant with its own year's start and end only, and keep standard time
      // until the new year here.)
      {"XXX3YYY,J1/-20,J200", unix_at(2040, 12, 31, 6, 59, 59), {-10'800, false, "XXX"}},
      {"XXX3YYY,J1/-20,J200", unix_at(2040, 12, 31, 7), {-7200, true, "YYY"}},
      // Daylight time all year: each end meets the next start.
      {"EST5EDT,0/0,J365/25", unix_at(2041, 1, 1, 5), {-14'400, true, "EDT"}},
      {"EST5EDT,0/0,J365/25", unix_at(2040, 12, 31, 12), {-14'400, true, "EDT"}},
  };
  for (const Case& c : cases) {
    const PosixTzRule r = rule(c.text);
    const PosixTzRule::Info got = r.info_at(c.at);
    EXPECT_EQ(got.offset, c.expected.offset) << c.text << " at " << c.at;
    EXPECT_EQ(got.is_dst, c.expected.is_dst) << c.text << " at " << c.at;
    EXPECT_EQ(got.abbreviation, c.expected.abbreviation) << c.text << " at " << c.at;
  }
  // Any instant at all has an answer.
  for (const std::int64_t extreme : {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    const std::int32_t offset = rule("CET-1CEST,M3.5.0,M10.5.0/3").info_at(extreme).offset;
    EXPECT_TRUE(offset == 3600 || offset == 7200) << offset;
  }
}

TEST(PosixTzRule, AgreesWithTheCLibrary) {
  if (!has_program("python3")) GTEST_SKIP() << "python3 is missing";
  // Rule times before midnight and past a day, daylight time that sets the clocks back, southern
  // hemisphere rules, offsets and times with minutes, and the day-of-year forms in leap and
  // century years.
  const std::vector<std::string> rules = {
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "<-02>2<-01>,M3.5.0/-1,M10.5.0/0",
      "IST-2IDT,M3.4.4/26,M10.5.0",
      "EET-2EEST,M3.4.4/50,M10.4.4/50",
      "IST-1GMT0,M10.5.0,M3.5.0/1",
      "AEST-10AEDT,M10.1.0,M4.1.0/3",
      "<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45",
      "<-06>6<-05>,M9.1.6/22,M4.1.6/22",
      "ACST-9:30ACDT,M10.1.0,M4.1.0/3",
      "EST5EDT,J60,J300/1:30:15",
      "EST5EDT,59/2,299",
      "<+0330>-3:30",
  };
  std::vector<OracleSubject> subjects;
  for (const std::string& text : rules) {
    subjects.push_back({false, text, 2038, 2041, {}});
    subjects.push_back({false, text, 2099, 2101, {}});
  }
  const auto scans = ask_offset_oracle(subjects);
  ASSERT_TRUE(scans) << "python3 could not answer";
  for (std::size_t i = 0; i < subjects.size(); ++i) {
    const PosixTzRule r = rule(subjects[i].text);
    expect_same_states((*scans)[i], [&](std::int64_t t) {
      const PosixTzRule::Info info = r.info_at(t);
      return fmt::format("{} {} {}", info.offset, info.is_dst ? 1 : 0, info.abbreviation);
    }, subjects[i].text);
  }
}

TEST(PosixTzRule, MapsWallClockTimesThroughGapsAndRepeats) {
  auto wall = [](std::int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute) {
    return unix_at(year, month, day, hour, minute);
  };
  struct Case {
    std::string_view text;
    std::int64_t local;
    std::vector<std::int32_t> offsets;
  };
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", wall(2040, 3, 25, 1, 59), {3600}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", wall(2040, 3, 25, 2, 0), {}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", wall(2040, 3, 25, 2, 59), {}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", wall(2040, 3, 25, 3, 0), {7200}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", wall(2040, 10, 28, 1, 59), {7200}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", wall(2040, 10, 28, 2, 0), {7200, 3600}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", wall(2040, 10, 28, 2, 59), {7200, 3600}},
      {"CET-1CEST,M3.5.0,M10.5.0/3", wall(2040, 10, 28, 3, 0), {3600}},
      // Daylight time behind standard time: the repeat comes when daylight time starts.
      {"IST-1GMT0,M10.5.0,M3.5.0/1", wall(2040, 10, 28, 1, 30), {3600, 0}},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", wall(2040, 3, 25, 1, 30), {}},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", wall(2040, 4, 1, 2, 30), {39'600, 36'000}},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", wall(2040, 10, 7, 2, 30), {}},
      {"<+0330>-3:30", wall(2040, 3, 21, 0, 0), {12'600}},
  };
  for (const Case& c : cases) {
    const PosixTzRule::LocalOffsets got = rule(c.text).local_offsets(c.local);
    EXPECT_EQ(std::vector<std::int32_t>(got.offsets, got.offsets + got.count), c.offsets) << c.text << " " << c.local;
  }
}

// --- Zone file footers ----------------------------------------------------------------------------

std::string big_endian(std::uint64_t value, int size) {
  std::string out;
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
  return out;
}

// A TZif file with one local time type, transitions at `times`, `leaps` leap-second records and
// the footer line `rule`.
std::string tzif_file(char version, const std::vector<std::int64_t>& times, std::string_view rule,
                      std::uint32_t leaps = 0) {
  auto header = [&] {
    return "TZif" + std::string(1, version) + std::string(15, '\0') + big_endian(0, 4) + big_endian(0, 4) +
           big_endian(leaps, 4) + big_endian(times.size(), 4) + big_endian(1, 4) + big_endian(4, 4);
  };
  auto block = [&](int time_size) {
    std::string out;
    for (const std::int64_t t : times) out += big_endian(static_cast<std::uint64_t>(t), time_size);
    out += std::string(times.size(), '\0');
    out += big_endian(3600, 4) + std::string(2, '\0') + std::string("CET\0", 4);
    out += std::string(leaps * (time_size + 4), '\0');
    return out;
  };
  std::string file = header() + block(4);
  if (version == '\0') return file;
  return file + header() + block(8) + "\n" + std::string(rule) + "\n";
}

TEST(TzifFooter, ReadsTheRuleAndTheLastTransition) {
  const std::string file = tzif_file('2', {-100, 2'139'958'800}, "CET-1CEST,M3.5.0,M10.5.0/3");
  const auto footer = read_tzif_footer(file);
  ASSERT_TRUE(footer);
  EXPECT_EQ(footer->rule, "CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(footer->last_transition, 2'139'958'800);

  const auto fixed = read_tzif_footer(tzif_file('3', {}, "UTC0"));
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->rule, "UTC0");
  EXPECT_EQ(fixed->last_transition, std::nullopt);
  EXPECT_EQ(read_tzif_footer(tzif_file('4', {}, ""))->rule, "");

  // No footer (version 1), leap-second records, any shorter or longer file, a corrupt count.
  EXPECT_FALSE(read_tzif_footer(tzif_file('\0', {1}, "")));
  EXPECT_FALSE(read_tzif_footer(tzif_file('2', {1}, "UTC0", 1)));
  for (std::size_t size = 0; size < file.size(); ++size)
    EXPECT_FALSE(read_tzif_footer(std::string_view(file).substr(0, size))) << size;
  EXPECT_FALSE(read_tzif_footer(file + "\n"));
  EXPECT_FALSE(read_tzif_footer("X" + file.substr(1)));
  std::string huge = file;
  huge.replace(32, 4, big_endian(0xFFFF'FFFF, 4));
  EXPECT_FALSE(read_tzif_footer(huge));
}

}  // namespace
}  // namespace tabrix::core::test
