/*
 * Checks how a run record's message and source are shortened, and how the month key made from a
 * time is written and read back. The text cases measure in characters, while the month key cases
 * hold the reader to an exact byte shape. The tests share no state; each compares the result of a
 * plain call with a literal expectation.
 */
#include "tabrix-core/desktop/run_log_bounds.hpp"
#include "tabrix-testing/bytes_test_support.hpp"
#include "tabrix-testing/json_test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tabrix::core {
namespace {

using test::utc;

using test::repeat;

TEST(RunLogBounds, TextsAreCutByCharactersNotBytes) {
  struct Case {
    std::string message;
    std::string source;
    std::string bounded_message;
    std::string bounded_source;
  };
  const std::string euro = "\xE2\x82\xAC";
  // A message keeps 2000 characters and a source 64. A euro sign is three bytes, so 2000 of them
  // are 6000 bytes and still pass uncut. In the last row 1999 letters and the sign make 2000
  // characters, so the sign stays whole and the `b` goes.
  const Case cases[] = {
      {repeat("m", 2000), "", repeat("m", 2000), ""},
      {repeat("m", 2001), repeat("s", 65), repeat("m", 2000), repeat("s", 64)},
      {repeat(euro, 2000), repeat(euro, 64), repeat(euro, 2000), repeat(euro, 64)},
      {repeat(euro, 2001), repeat("\xF0\x9F\x98\x80", 70), repeat(euro, 2000),
       repeat("\xF0\x9F\x98\x80", 64)},
      {"  padded  ", "  src ", "  padded  ", "  src "},  // nothing is trimmed
      {repeat("a", 1999) + euro + "b", "", repeat("a", 1999) + euro, ""},
  };
  for (const Case& c : cases) {
    RunLog log;
    log.message = c.message;
    log.source = c.source;
    log.started_at = utc(2024, 1, 2);
    const RunLog bounded = bound_run_log_texts(log);
    EXPECT_EQ(bounded.message, c.bounded_message);
    EXPECT_EQ(bounded.source, c.bounded_source);
    EXPECT_EQ(bounded.started_at, log.started_at);
  }
}

TEST(RunLogBounds, IllFormedBytesCountAsOneCharacterEach) {
  RunLog log;
  // The byte FF cannot occur in UTF-8, so the 63 stray bytes count as 63 characters and the euro
  // sign is the 64th, which leaves no room for the `x`.
  log.source = repeat("\xFF", 63) + "\xE2\x82\xAC" + "x";
  EXPECT_EQ(bound_run_log_texts(log).source, repeat("\xFF", 63) + "\xE2\x82\xAC");
}

TEST(RunLogBounds, MonthKey) {
  // The year is padded to at least four digits with a minus sign in front, so the year 12345 gives
  // a longer key, a shape the parser tested below does not accept.
  EXPECT_EQ(format_month_key(utc(2024, 3, 31, 23, 59, 59)), "2024-03");
  EXPECT_EQ(format_month_key(utc(2024, 4, 1)), "2024-04");
  EXPECT_EQ(format_month_key(utc(987, 5, 17)), "0987-05");
  EXPECT_EQ(format_month_key(utc(12345, 12, 1)), "12345-12");
  EXPECT_EQ(format_month_key(utc(-1, 1, 1)), "-0001-01");
}

TEST(RunLogBounds, ACallersMonthKeyIsSevenBytesOfAMonthFrom01To12) {
  for (const char* text : {"2025-03", "0000-12", "9999-01", "2025-10"}) EXPECT_TRUE(parse_year_month(text)) << text;
  for (const char* text : {"2025-00", "2025-13", "2025-3", "2025/03", "2025-03-01", "2025-03 ", " 2025-03",
                           "-025-03", "2025-1a", "20a5-03", "", "12345-01"})
    EXPECT_FALSE(parse_year_month(text)) << text;
  // Every key this system files under reads back.
  EXPECT_TRUE(parse_year_month(format_month_key(utc(2025, 12, 31, 23, 59, 59))));
}

}  // namespace
}  // namespace tabrix::core
