/*
 * Checks date arithmetic and the reading of date texts against fixed values, mostly in tables that
 * pair an input with its result. The arithmetic carries parts that run over, and it answers NaN,
 * or a text with NaN in it, when there is no date. Reading free text is stricter: parse_date_text
 * refuses an impossible date such as February 30 instead of carrying it. Months count from 0 for
 * utc_time_value but from 1 for date_time_text_from_parts and days_in_month, so a row cannot be
 * copied between those tables unchanged.
 */
#include "tabrix-formula/dates.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace tabrix::formula {
namespace {

constexpr double kNanInput = std::numeric_limits<double>::quiet_NaN();

TEST(UtcTimeValue, FollowsDateUtc) {
  struct Case {
    double year, month, day, hour, minute, second;
    // Milliseconds since the start of 1970 in UTC, or NaN where the parts make no date.
    double time;
  };
  // The range reaches 8.64e15 milliseconds either side of 1970, ends included: midnight of
  // September 13, 275760 is a time, and one second later is NaN.
  const Case cases[] = {
      {1970, 0, 1, 0, 0, 0, 0},
      {2024, 0, 15, 10, 30, 0, 1705314600000},
      {99, 11, 31, 0, 0, 0, 946598400000},        // 1999
      {100, 0, 1, 0, 0, 0, -59011459200000},      // the year 100 as written
      {-0.5, 0, 1, 0, 0, 0, -2208988800000},      // truncated to 0, then 1900
      {2024, 12, 1, 0, 0, 0, 1735689600000},      // month 12 is January of 2025
      {2024, -1, 1, 0, 0, 0, 1701388800000},      // month −1 is December of 2023
      {2024, 0, 1, 0, 0, -1, 1704067199000},
      {275760, 8, 13, 0, 0, 0, 8.64e15},
      {275760, 8, 13, 0, 0, 1, kNanInput},
      {-271821, 3, 20, 0, 0, 0, -8.64e15},
      {1000001, 0, 1, 0, 0, 0, kNanInput},
      {2024, kNanInput, 1, 0, 0, 0, kNanInput},
      {2024, 0, std::numeric_limits<double>::infinity(), 0, 0, 0, kNanInput},
      {1e6, 12, 1, 0, 0, 0, kNanInput},  // the year after the carry counts
      {2024, 0, 1e300, 0, 0, 0, kNanInput},
  };
  for (const Case& c : cases) {
    const double t = utc_time_value(c.year, c.month, c.day, c.hour, c.minute, c.second);
    // NaN equals nothing, itself included, so EXPECT_EQ could not pass on these rows.
    if (std::isnan(c.time)) {
      EXPECT_TRUE(std::isnan(t)) << c.year << "-" << c.month << "-" << c.day << " gave " << t;
    } else {
      EXPECT_EQ(t, c.time) << c.year << "-" << c.month << "-" << c.day;
    }
  }
}

TEST(DateTimeTextFromParts, CarriesOutOfRangeParts) {
  struct Case {
    double year, month, day, hour, minute, second;
    std::string_view text;
  };
  // Carries run through all the parts: hour 25 becomes 01:00 of the next day, and second -1 of
  // January 1, 2024 is the last second of 2023. Year padding counts the minus sign, so -5 becomes
  // "00-5", and longer years are not cut.
  const Case cases[] = {
      {2024, 13, 1, 0, 0, 0, "2025-01-01T00:00:00"},
      {2024, 3, 0, 0, 0, 0, "2024-02-29T00:00:00"},
      {2024, 1, 1, 25, 0, 0, "2024-01-02T01:00:00"},
      {2024, 1, 1, 0, 0, -1, "2023-12-31T23:59:59"},
      {1e300, 1, 1, 0, 0, 0, "0NaN-NaN-NaNTNaN:NaN:NaN"},
      {-5, 1, 1, 0, 0, 0, "00-5-01-01T00:00:00"},
      {12345, 1, 1, 0, 0, 0, "12345-01-01T00:00:00"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(date_time_text_from_parts(c.year, c.month, c.day, c.hour, c.minute, c.second), c.text) << c.text;
}

TEST(DaysInMonth, KnowsLeapYears) {
  struct Case {
    double year, month, days;
  };
  // 1900 is divisible by 100 but not by 400 and has no leap day, while 2000 has one. Year 0
  // therefore gives 28 days as 1900, and year 4 gives 29 as 1904.
  const Case cases[] = {{2024, 2, 29}, {2023, 2, 28}, {1900, 2, 28}, {2000, 2, 29}, {2023, 12, 31},
                        {2023, 4, 30}, {0, 2, 28},    {4, 2, 29}};  // years 0–99 are 1900–1999
  for (const Case& c : cases) EXPECT_EQ(days_in_month(c.year, c.month), c.days) << c.year << "-" << c.month;
  EXPECT_TRUE(std::isnan(days_in_month(kNanInput, 1)));
}

TEST(DateTextArithmetic, ReadsTheDateAtTheStartOfTheText) {
  // Whatever time the text holds is replaced by midnight.
  EXPECT_EQ(add_days_to_date_text("2024-01-31T15:45:00", 1), "2024-02-01T00:00:00");
  // The count is cut toward zero: -1.9 goes back one day, to the leap day, and not two.
  EXPECT_EQ(add_days_to_date_text("2024-03-01", -1.9), "2024-02-29T00:00:00");
  // A text that holds no date comes back unchanged, so callers get no error mark from it.
  EXPECT_EQ(add_days_to_date_text("hello", 1), "hello");
  EXPECT_EQ(add_days_to_date_text("", 1), "");
  EXPECT_EQ(add_days_to_date_text("hello world", 1), "hello world");
  // Unlike an unreadable text, a NaN count does not return the input: the date fields turn into
  // NaN and midnight stays.
  EXPECT_EQ(add_days_to_date_text("2024-01-01", kNanInput), "0NaN-NaN-NaNT00:00:00");

  EXPECT_EQ(date_day_number("1970-01-02"), 1);
  // Whole days, with the time ignored: 10:00 on the day before 1970 is -1 and no fraction.
  EXPECT_EQ(date_day_number("1969-12-31T10:00:00"), -1);
  EXPECT_TRUE(std::isnan(date_day_number("hello")));

  // Sunday is 0 and Saturday 6.
  EXPECT_EQ(date_weekday("2026-03-01"), 0);
  EXPECT_EQ(date_weekday("2026-03-07"), 6);
  EXPECT_TRUE(std::isnan(date_weekday("x")));
  EXPECT_EQ(date_weekday(""), 4);  // empty fields read as 0: day 0 of month −1 of 1900, a Thursday

  struct Week {
    std::string_view date;
    double week;
  };
  // A week can belong to the neighbouring year: January 3, 2021 is the Sunday that closes week 53
  // of 2020, and the Monday after it opens week 1.
  const Week weeks[] = {{"2021-01-03", 53}, {"2021-01-04", 1}, {"2026-01-08", 2}, {"2024-12-30", 1},
                        {"2020-12-31", 53}, {"2024-02-30", 9}};  // day 30 of February carries to March 1
  for (const Week& w : weeks) EXPECT_EQ(iso_week_number(w.date), w.week) << w.date;
  EXPECT_TRUE(std::isnan(iso_week_number("x")));
}

TEST(MonthLabel, NamesMonthStarts) {
  // Just a bare ten-character date on day 01 gets a label, and other texts are returned as they
  // are, even with a time added. Months 13 and 00 pass the form check but have no name, which
  // shows as "undefined".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"2024-03-01", "Mar-24"},          {"2024-12-01", "Dec-24"},
      {"2024-13-01", "undefined-24"},    {"2024-00-01", "undefined-24"},
      {"2024-03-02", "2024-03-02"},      {"2024-03-01T00:00:00", "2024-03-01T00:00:00"},
      {"", ""},                          {"abcd-ef-01", "abcd-ef-01"},
  };
  for (const auto& [text, label] : cases) EXPECT_EQ(month_label(text), label) << text;
}

TEST(ExpandYear, ReadsTwoDigitYearsIntoAWindow) {
  // One or two digits fall into the window 1930 to 2029, so 29 is 2029 and 30 is 1930. The number
  // of digits decides, not the value: "0024" stays the year 24.
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"00", 2000}, {"29", 2029}, {"30", 1930}, {"99", 1999}, {"7", 2007},
      {"2024", 2024}, {"0024", 24}, {"x", 2000}, {"12345", 12345},
  };
  for (const auto& [digits, year] : cases) EXPECT_EQ(expand_year(digits), year) << digits;
}

TEST(MonthFromName, KnowsTheMonthWordsOnly) {
  // Short forms and full names match in any case, with "sept" as an extra, and 0 means no month. A
  // mere beginning or a longer word is not enough, as "febr" and "septembers" show.
  const std::pair<std::string_view, int> cases[] = {
      {"jan", 1}, {"JAN", 1}, {"January", 1}, {"sept", 9}, {"Sep", 9}, {"september", 9}, {"june", 6},
      {"mars", 0}, {"febr", 0}, {"", 0}, {"septembers", 0}, {"ja", 0},
  };
  for (const auto& [word, month] : cases) EXPECT_EQ(month_from_name(word), month) << word;
}

TEST(ParseDateText, ReadsTheFormsPeopleWrite) {
  constexpr auto kFull = ParsedDate::kFullDate;
  constexpr auto kMonth = ParsedDate::kMonth;
  struct Case {
    std::string_view text;
    std::string_view date;  // empty: invalid
    // Not looked at when date is empty, so the invalid rows leave it out.
    ParsedDate::Precision precision = ParsedDate::kFullDate;
  };
  // With slashes the month comes first, unless the first number is above 12: 3/4/2024 is March 4,
  // 13/4/2024 is April 13, and 13/14/2024 is nothing. Offsets are applied, so 10:30 at +02:00
  // becomes 08:30 and 23:30 at -01:00 runs into the next day. "2024-03-01" counts as a month,
  // while "1ST jan '24" is a full date.
  const Case cases[] = {
      {"2024-02-30T10:00:00", ""},
      {"2024-02-29T23:59:59", "2024-02-29T23:59:59", kFull},
      {"2024-03-01", "2024-03-01T00:00:00", kMonth},
      {"2024-13-01", ""},
      {"2024-03-15", "2024-03-15T00:00:00", kFull},
      {"  2024-03-15\u3000", "2024-03-15T00:00:00", kFull},
      {"2024-01-15T10:30:00+02:00", "2024-01-15T08:30:00", kFull},
      {"2024-01-15T23:30-01:00", "2024-01-16T00:30:00", kFull},
      {"2024-01-15t23:30-0100", "2024-01-16T00:30:00", kFull},
      {"2024-01-15T24:00:00Z", "2024-01-16T00:00:00", kFull},
      {"2024-01-15T25:00:00Z", ""},
      {"2024-02-30T10:00Z", ""},
      {"2024-01-15T10:30:00.123Z", "2024-01-15T10:30:00", kFull},
      {"0050-01-15T10:00Z", "1950-01-15T10:00:00", kFull},
      {"0050-01-15T00:00:00.000Z", ""},
      {"2024-01-15T10:30:00.123", "2024-01-15T10:30:00", kFull},
      {"2024-01-15T10:30:00Z x", ""},
      {"Mon, 15 Jan 2024", "2024-01-15T00:00:00", kFull},
      {"Monday 15 Jan 2024", "2024-01-15T00:00:00", kFull},
      {"Mon,15 Jan 2024", ""},
      {"15th January 2024", "2024-01-15T00:00:00", kFull},
      {"1ST jan '24", "2024-01-01T00:00:00", kFull},
      {"January 15, 2024", "2024-01-15T00:00:00", kFull},
      {"Jan. 15 2024", "2024-01-15T00:00:00", kFull},
      {"Jan, 15 2024", ""},
      {"2024 January 15", "2024-01-15T00:00:00", kFull},
      {"2024-1-5", "2024-01-05T00:00:00", kFull},
      {"2024/1.5", "2024-01-05T00:00:00", kFull},
      {"3/4/2024", "2024-03-04T00:00:00", kFull},
      {"13/4/2024", "2024-04-13T00:00:00", kFull},
      {"13/14/2024", ""},
      {"3-4/2024", ""},
      {"1/2/24", "2024-01-02T00:00:00", kFull},
      {"1/2/30", "1930-01-02T00:00:00", kFull},
      {"1/2/024", ""},
      {"Jan 15 2024 3pm", "2024-01-15T15:00:00", kFull},
      {"Jan 15 2024 3 P.M.", "2024-01-15T15:00:00", kFull},
      {"Jan 15 2024 12 a.m.", "2024-01-15T00:00:00", kFull},
      {"Jan 15 2024 12pm", "2024-01-15T12:00:00", kFull},
      {"Jan 15, 2024, 10:30:15", "2024-01-15T10:30:15", kFull},
      {"2024-01-15 10:30", "2024-01-15T10:30:00", kFull},
      {"2024-01-15T10:30a", "2024-01-15T10:30:00", kFull},
      {"Jan 15 2024 13pm", ""},
      {"Jan 15 2024 0am", ""},
      {"Jan 15 2024 24:00", ""},
      {"Jan 15 2024 10", ""},
      {"Jan 15 2024 10:30 GMT", ""},
      {"Jan 15 2024 10:61", ""},
      {"March 2024", "2024-03-01T00:00:00", kMonth},
      {"Mar '24", "2024-03-01T00:00:00", kMonth},
      {"Mar2024", "2024-03-01T00:00:00", kMonth},
      {"2024 March", "2024-03-01T00:00:00", kMonth},
      {"2024 Mar.", "2024-03-01T00:00:00", kMonth},
      {"03/2024", "2024-03-01T00:00:00", kMonth},
      {"2024-3", "2024-03-01T00:00:00", kMonth},
      {"2024.3", ""},
      {"13/2024", ""},
      {"March 2024 10:00", ""},
      {"Mars 2024", ""},
      {"0999-01-01", ""},
      {"1000-01-02", "1000-01-02T00:00:00", kFull},
      {"10000-01-02", ""},
      {"2024-01-15T10:30:00 plus a text that runs on well past forty-eight units", ""},
      {"today", ""},
      {"1/1", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    const ParsedDate parsed = parse_date_text(c.text);
    if (c.date.empty()) {
      EXPECT_EQ(parsed.precision, ParsedDate::kInvalid) << c.text << " read as " << format_parsed_date(parsed);
      // An invalid row has no date or precision left to compare.
      continue;
    }
    // Checked apart from the text, which cannot show it: a month and the full date of its first
    // day are both written as that day at midnight.
    EXPECT_EQ(parsed.precision, c.precision) << c.text;
    EXPECT_EQ(format_parsed_date(parsed), c.date) << c.text;
  }
}

}  // namespace
}  // namespace tabrix::formula
