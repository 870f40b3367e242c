/*
 * Checks how the text a database sends for a value becomes a cell, for each column kind. A table
 * of hand-written rows fixes the JSON that comes out; later tests feed thousands of generated
 * texts to the same readers and compare them with another judge: Python's datetime.fromisoformat
 * and float, std::from_chars, or the general date-time readers. Text that cannot be read as its
 * kind must come back unchanged, so both sides have to agree on refusals too. The generators use
 * fixed seeds, and their tests count the texts that were read, so agreement on refusals alone does
 * not pass.
 */
#include "values/source_cells.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::connect {
namespace source_cells_test {

namespace core = tabrix::core;
using Kind = connect::ColumnKind;

struct CellRow {
  // Picks the reading rules, so one text can give different cells: "-0" is the number 0 as Integer
  // and the text "FALSE" as Boolean.
  Kind kind;
  // Every row in the table holds a text; a missing value has its own test below.
  std::optional<std::string_view> text;
  // Set only by rows of kind DateTimeOffset. For 10:00:00 +02:00, true keeps the local time and
  // writes the offset after it, and false writes the UTC time 08:00:00 with no offset.
  bool keep_offsets;
  std::string_view cell;  ///< the compact JSON of the cell: 42 is an integer, 42.0 a float
};

// Text that does not read as its kind comes back as it was, spaces included. A number follows its
// text and not its column: 42.0 in an Integer column is a float, and so is 9223372036854775808,
// one past the signed 64-bit range. Past the double range the text stays, while 1e-400 shrinks to
// 0.0. A named infinity or NaN is null, as JSON has no number for it. Durations take days out of
// the hours, so 838:59:59 is 34 days (816 hours) and 22:59:59. Their fractions have seven digits,
// cut and not rounded: .123456789 gives .1234567.
constexpr CellRow kCellRows[] = {
    // Numbers, for all three number kinds alike.
    {Kind::Integer, " 42 ", false, "42"},
    {Kind::Integer, "42.0", false, "42.0"},
    {Kind::Integer, "1e3", false, "1000.0"},
    {Kind::Integer, "12345678901234567890", false, "1.2345678901234567e+19"},
    {Kind::Integer, "-9223372036854775808", false, "-9223372036854775808"},
    {Kind::Integer, "9223372036854775808", false, "9.223372036854776e+18"},
    {Kind::Integer, "+7", false, "7"},
    {Kind::Integer, "-0", false, "0"},
    {Kind::Integer, "1,234", false, R"("1,234")"},
    {Kind::Integer, "", false, R"("")"},
    {Kind::Integer, "  ", false, R"("  ")"},
    {Kind::Integer, "Infinity", false, "null"},
    {Kind::Integer, "NaN", false, "null"},
    {Kind::Decimal, "-inf", false, "null"},
    {Kind::Decimal, "1e400", false, R"("1e400")"},
    {Kind::Integer, " -1.5E+309 ", false, R"(" -1.5E+309 ")"},
    {Kind::Decimal, "1e-400", false, "0.0"},
    {Kind::Decimal, "12.50", false, "12.5"},
    {Kind::Decimal, ".5", false, "0.5"},
    {Kind::Decimal, "+-5", false, R"("+-5")"},
    {Kind::Decimal, "1e", false, R"("1e")"},
    {Kind::Float, "0x10", false, R"("0x10")"},
    {Kind::Float, "nan(1)", false, "\"nan(1)\""},
    {Kind::Float, "-2.5E-3", false, "-0.0025"},
    // Booleans.
    {Kind::Boolean, "Yes", false, R"("TRUE")"},
    {Kind::Boolean, " t ", false, R"("TRUE")"},
    {Kind::Boolean, "-3", false, R"("TRUE")"},
    {Kind::Boolean, "TRUE", false, R"("TRUE")"},
    {Kind::Boolean, "0", false, R"("FALSE")"},
    {Kind::Boolean, "No", false, R"("FALSE")"},
    {Kind::Boolean, "f", false, R"("FALSE")"},
    {Kind::Boolean, "-0", false, R"("FALSE")"},
    {Kind::Boolean, "maybe", false, R"("maybe")"},
    {Kind::Boolean, "-", false, R"("-")"},
    {Kind::Boolean, "+", false, R"("+")"},
    {Kind::Boolean, "", false, R"("")"},
    {Kind::Boolean, "+-1", false, R"("+-1")"},
    {Kind::Boolean, "99999999999999999999", false, R"("99999999999999999999")"},
    // Dates.
    {Kind::Date, "2024-03-01 13:45:00", false, R"("2024-03-01")"},
    {Kind::Date, "2024-03-01", false, R"("2024-03-01")"},
    {Kind::Date, "01/03/2024", false, R"("01/03/2024")"},
    {Kind::Date, "2023-02-29", false, R"("2023-02-29")"},
    {Kind::Date, "2024-02-29", false, R"("2024-02-29")"},
    // Date-times.
    {Kind::DateTime, "2024-03-01 13:45", false, R"("2024-03-01T13:45:00")"},
    {Kind::DateTime, "2024-03-01T13:45:00.123456", false, R"("2024-03-01T13:45:00.123")"},
    {Kind::DateTime, "2024-03-01T13:45:00.000999", false, R"("2024-03-01T13:45:00")"},
    {Kind::DateTime, " 2024-03-01 ", false, R"("2024-03-01T00:00:00")"},
    {Kind::DateTime, "2024-03-01 24:00:00", false, R"("2024-03-01 24:00:00")"},
    {Kind::DateTime, "2024-03-01 13:45.5", false, R"("2024-03-01 13:45.5")"},
    {Kind::DateTime, "2024-03-01T13", false, R"("2024-03-01T13")"},
    // Date-times with offsets, kept or brought to UTC.
    {Kind::DateTimeOffset, "2024-03-01 10:00:00 +02:00", true, R"("2024-03-01T10:00:00+02:00")"},
    {Kind::DateTimeOffset, "2024-03-01 10:00:00 +02:00", false, R"("2024-03-01T08:00:00")"},
    {Kind::DateTimeOffset, "2024-03-01T10:00:00Z", true, R"("2024-03-01T10:00:00+00:00")"},
    {Kind::DateTimeOffset, "2024-03-01T10:00:00Z", false, R"("2024-03-01T10:00:00")"},
    {Kind::DateTimeOffset, "2024-03-01T10:00:00", true, R"("2024-03-01T10:00:00")"},
    {Kind::DateTimeOffset, "2024-03-01 10:00:00.123456+05:30", true,
     R"("2024-03-01T10:00:00.123+05:30")"},
    {Kind::DateTimeOffset, "2024-03-01 22:30:00-03", false, R"("2024-03-02T01:30:00")"},
    {Kind::DateTimeOffset, "2024-03-01 00:10:00+0530", false, R"("2024-02-29T18:40:00")"},
    {Kind::DateTimeOffset, "2024-03-01 10:00:00-00:30", true, R"("2024-03-01T10:00:00-00:30")"},
    {Kind::DateTimeOffset, "2024-03-01 10:00:00-00", true, R"("2024-03-01T10:00:00+00:00")"},
    {Kind::DateTimeOffset, "2024-03-01 10:00:00+24", true, R"("2024-03-01 10:00:00+24")"},
    {Kind::DateTimeOffset, "2024-03-01 10:00:00+2", true, R"("2024-03-01 10:00:00+2")"},
    {Kind::DateTimeOffset, "2024-03-01+02:00", true, R"("2024-03-01+02:00")"},
    {Kind::DateTimeOffset, "2024-03-01T10:00:00 +02:00", true, R"("2024-03-01T10:00:00 +02:00")"},
    {Kind::DateTimeOffset, "2024-03-01T10:00:00 Z", true, R"("2024-03-01T10:00:00 Z")"},
    {Kind::DateTimeOffset, "2024-03-01 10:00:00Z", true, R"("2024-03-01T10:00:00+00:00")"},
    {Kind::DateTimeOffset, "2024-03-01 10:00 : 00 + 01 : 00", false, R"("2024-03-01T09:00:00")"},
    {Kind::DateTimeOffset, "2024-03-01t10:00:00+01:00", false, R"("2024-03-01t10:00:00+01:00")"},
    // Durations.
    {Kind::Time, "1 day 02:03:04.5", false, R"("1.02:03:04.5000000")"},
    {Kind::Time, "-00:30:00", false, R"("-00:30:00")"},
    {Kind::Time, "-00:00:00", false, R"("00:00:00")"},
    {Kind::Time, "838:59:59", false, R"("34.22:59:59")"},
    {Kind::Time, "-838:59:59.000001", false, R"("-34.22:59:59.0000010")"},
    {Kind::Time, "12:05", false, R"("12:05:00")"},
    {Kind::Time, "2 days 00:00:00.123456789", false, R"("2.00:00:00.1234567")"},
    {Kind::Time, "12:5", false, R"("12:5")"},
    {Kind::Time, "12:60", false, R"("12:60")"},
    {Kind::Time, "3 days", false, R"("3 days")"},
    {Kind::Time, "1 year 02:00", false, R"("1 year 02:00")"},
    {Kind::Time, "-1 days +02:03:04", false, R"("-1 days +02:03:04")"},
    {Kind::Time, "99999999999999999999:00", false, R"("99999999999999999999:00")"},
    // Kept as received.
    {Kind::Text, " a b ", false, R"(" a b ")"},
    {Kind::Guid, "6F9619FF-8B86-D011-B42D-00C04FC964FF", false,
     R"("6F9619FF-8B86-D011-B42D-00C04FC964FF")"},
    {Kind::Unsupported, "\\x00ff", false, "null"},
};

// Comparing the written JSON checks the cell's type along with its value: "1,234" in quotes is a
// text cell, 1000.0 a float cell and null an empty one.
TEST(SourceCells, EachKindHasOneNormalForm) {
  for (const CellRow& row : kCellRows) {
    const core::CellValue cell = cell_from_source_text(row.text, row.kind, row.keep_offsets);
    EXPECT_EQ(core::json::to_compact(cell), row.cell)
        << "text '" << row.text.value_or("<null>") << "' kind " << static_cast<int>(row.kind)
        << (row.keep_offsets ? " keeping offsets" : "");
  }
}

TEST(SourceCells, NullIsNullForEveryKind) {
  // Walks the kinds by their numbers, from 0 up to Unsupported. A kind numbered above Unsupported
  // would not be visited, so a new one belongs before it.
  for (int k = 0; k <= static_cast<int>(Kind::Unsupported); ++k) {
    for (const bool keep : {false, true}) {
      EXPECT_TRUE(cell_from_source_text(std::nullopt, static_cast<Kind>(k), keep).is_null()) << k;
    }
  }
}

// The parsed value holds the local time together with its offset, and to_utc() derives the instant
// from the two. The cell needs both views: the local one when offsets are kept, the UTC one when
// they are not.
TEST(SourceCells, OffsetKeepsTheLocalTimeAndGivesTheInstant) {
  const auto read = parse_offset_date_time("2024-03-01 01:30:00.5 +02:00");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->offset_seconds(), 7200);
  EXPECT_EQ(format_date_time_millis(read->local()), "2024-03-01T01:30:00.500");
  // UTC is the local time minus the offset: 01:30 less two hours is 23:30 on the day before, which
  // is 29 February because 2024 is a leap year.
  EXPECT_EQ(format_date_time_millis(read->to_utc().wall()), "2024-02-29T23:30:00.500");
  // The minutes of an offset stop at 59, so +23:60 is refused although it would add up to a whole
  // day, while -23:59 is still read.
  EXPECT_FALSE(parse_offset_date_time("2024-03-01 01:30:00 +23:60"));
  ASSERT_TRUE(parse_offset_date_time("2024-03-01 01:30:00 -23:59"));
  // A letter in the offset refuses the whole text; the digit before it is not taken as an offset
  // of its own.
  EXPECT_FALSE(parse_offset_date_time("2024-03-01 01:30:00 +0a"));
}

TEST(SourceCells, MillisecondTextOfYearsAndLeapSeconds) {
  // A leap second is held as second 59 with a nanosecond count of a full second or more. Here
  // 1,250,000,000 ns is one second and 250 ms, so the text must carry the one second over and show
  // 60.250.
  const auto leap = core::NaiveDateTime::from_civil(2016, 12, 31, 23, 59, 59, 1'250'000'000);
  ASSERT_TRUE(leap);
  EXPECT_EQ(format_date_time_millis(*leap), "2016-12-31T23:59:60.250");
  // A year before 0 is written with a sign and still four digits, and a time without a fraction
  // gets no point at all.
  const auto early = core::NaiveDateTime::from_civil(-1, 1, 2, 3, 4, 5);
  ASSERT_TRUE(early);
  EXPECT_EQ(format_date_time_millis(*early), "-0001-01-02T03:04:05");
}

// The date-time readers against Python's datetime.fromisoformat over generated texts of the forms
// both read: four-digit years, two-digit fields, "T" or a space, fractions of 1 to 9 digits and
// offsets "Z", "+HH", "+HHMM" and "+HH:MM", with fields past their ranges mixed in.
std::string source_cells_micro_text(const core::NaiveDateTime& t) {
  // Whole division cuts the nanoseconds to microseconds, as fromisoformat cuts digits past the
  // sixth: .1234567 gives 123456 on both sides. Rounding here would make the two differ.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", t.year(), t.month(), t.day(),
                     t.hour(), t.minute(), t.second(), t.nanosecond() / 1000);
}

std::vector<std::string> source_cells_generated_texts(bool with_offsets) {
  // Each mode has its own fixed seed, so a failing text turns up again on the next run of the same
  // build.
  std::mt19937_64 random(with_offsets ? 88 : 55);
  auto pick = [&](int low, int high) {
    return static_cast<int>(std::uniform_int_distribution<int>(low, high)(random));
  };
  // Mostly valid fields, now and then one past its range.
  auto field = [&](int low, int high, int wrong_low, int wrong_high) {
    // One draw in twenty comes from the wrong range. An hour, field(0, 23, 24, 25), is mostly 0 to
    // 23 and now and then 24 or 25.
    return pick(0, 19) == 0 ? pick(wrong_low, wrong_high) : pick(low, high);
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 20'000; ++i) {
    // With offsets the year stays away from 1 and 9999, the ends of Python's datetime. Midnight on
    // 1 January of year 1 at +02:00 would fall before year 1 in UTC, and the script could not
    // convert it.
    const int year = with_offsets ? pick(1000, 8999) : pick(1, 9999);
    // The day mostly ends at 28, which every month has. In a quarter of the draws it may reach 31,
    // so texts such as 30 February or 31 April test the length of the month and not just the range
    // of the field.
    std::string text = fmt::format("{:04}-{:02}-{:02}", year, field(1, 12, 0, 13),
                                   field(1, pick(0, 3) == 0 ? 31 : 28, 29, 32));
    // Form 0 is a date alone, 1 adds hours and minutes, 2 adds seconds and 3 a fraction. With
    // offsets the time always runs to the seconds, and form 3 still adds the fraction.
    const int form = pick(0, 3);
    if (form > 0 || with_offsets) {
      text += pick(0, 1) == 0 ? 'T' : ' ';
      text += fmt::format("{:02}:{:02}", field(0, 23, 24, 25), field(0, 59, 60, 61));
      // The wrong seconds start at 61, so 60 never appears. Python's datetime refuses second 60,
      // and these texts do not compare the two readers on it.
      if (form >= 2 || with_offsets) text += fmt::format(":{:02}", field(0, 59, 61, 62));
      if (form == 3) {
        const int digits = pick(1, 9);
        for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + pick(0, 9));
        // The digits are appended first and the point is then put in front of them: "...:05" with
        // 123 added becomes "...:05.123".
        text.insert(text.size() - static_cast<std::size_t>(digits), ".");
      }
    }
    if (with_offsets) {
      const char sign = pick(0, 1) == 0 ? '+' : '-';
      // Hours of 24 and 25 lie past the offsets Python takes, which must be shorter than one day.
      // The minutes below never leave 0 to 59.
      const int hours = field(0, 14, 24, 25);
      const int minutes = pick(0, 3) == 0 ? 0 : pick(0, 59);
      // One text in five gets no offset. The script answers "none" for it, so
      // parse_offset_date_time has to refuse it as well.
      switch (pick(0, 4)) {
        case 0: text += 'Z'; break;
        case 1: text += fmt::format("{}{:02}", sign, hours); break;
        case 2: text += fmt::format("{}{:02}{:02}", sign, hours, minutes); break;
        case 3: text += fmt::format("{}{:02}:{:02}", sign, hours, minutes); break;
        default: break;  // no offset at all
      }
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

// Prints exactly one line for each input line, refusals included, because the answers are matched
// to the texts by position. Plain mode prints the time as read; offsets mode prints the time in
// UTC and then the offset in seconds. The [:-1] drops the empty piece that split leaves after the
// final newline.
constexpr std::string_view kSourceCellsOracle = R"(
import sys
from datetime import datetime, timezone
with_offsets = sys.argv[1] == 'offsets'
def micro(d):
    return f'{d.year:04}-{d.month:02}-{d.day:02}T{d.hour:02}:{d.minute:02}:{d.second:02}.{d.microsecond:06}'
for line in open(sys.argv[2]).read().split('\n')[:-1]:
    try:
        d = datetime.fromisoformat(line)
    except ValueError:
        print('none'); continue
    if not with_offsets:
        print('none' if d.tzinfo else micro(d)); continue
    if d.tzinfo is None:
        print('none'); continue
    offset = int(d.utcoffset().total_seconds())
    print(micro(d.astimezone(timezone.utc).replace(tzinfo=None)) + f' {offset}')
)";

std::vector<std::string> source_cells_python(bool with_offsets, const std::vector<std::string>& texts) {
  core::test::TempFolder folder;
  std::string lines;
  // Each text ends in a newline, the last one too; the script drops what follows the final newline
  // and would lose a text without it.
  for (const std::string& text : texts) lines += text + "\n";
  const auto script = folder.write("oracle.py", kSourceCellsOracle);
  const auto input = folder.write("lines", lines);
  const auto printed = core::test::run_program(
      fmt::format("python3 '{}' {} '{}'", script.string(), with_offsets ? "offsets" : "plain",
                  input.string()));
  std::vector<std::string> answers;
  // A failed run gives an empty list, which the caller's comparison of sizes reports as a failure.
  if (!printed) return answers;
  std::istringstream in(*printed);
  for (std::string line; std::getline(in, line);) answers.push_back(line);
  return answers;
}

// Our reading of every generated text against Python's, and enough texts read to mean something.
template <class Ours>
void source_cells_compare_with_python(bool with_offsets, Ours ours) {
  const std::vector<std::string> texts = source_cells_generated_texts(with_offsets);
  const std::vector<std::string> expected = source_cells_python(with_offsets, texts);
  // Has to hold before the loop, which indexes both lists with the same i. Fewer answers than
  // texts means that the script failed or stopped early.
  ASSERT_EQ(expected.size(), texts.size());
  int read = 0;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::optional<std::string> answer = ours(texts[i]);
    if (answer) ++read;
    EXPECT_EQ(answer.value_or("none"), expected[i]) << texts[i];
  }
  // More than half of the 20,000 texts must be read, since two readers that refuse everything
  // would also agree.
  EXPECT_GT(read, 10'000);
}

// Calls the reader itself and not cell_from_source_text, because a cell is written with
// milliseconds only and would hide a difference in the digits after them.
TEST(SourceCells, DateTimeTextsReadAsPythonReadsThem) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  source_cells_compare_with_python(false, [](const std::string& text) -> std::optional<std::string> {
    const auto read = parse_date_time_text(text);
    return read ? std::optional(source_cells_micro_text(*read)) : std::nullopt;
  });
}

TEST(SourceCells, OffsetDateTimeTextsReadAsPythonReadsThem) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  source_cells_compare_with_python(true, [](const std::string& text) -> std::optional<std::string> {
    const auto read = parse_offset_date_time(text);
    if (!read) return std::nullopt;
    // The UTC time and the offset together also fix the local time, so a slip in any of the three
    // shows up in this one line.
    return fmt::format("{} {}", source_cells_micro_text(read->to_utc().wall()), read->offset_seconds());
  });
}


// Number texts over the characters of numbers, against Python's float(): the same texts read, to
// the same double (a whole number in the 64-bit range as its integer: "-0" is 0); a number past
// the double range, which Python reads as an infinity, keeps its text.
constexpr std::string_view kSourceCellsFloatOracle = R"(
import sys, struct
for line in open(sys.argv[1]).read().split('\n')[:-1]:
    try:
        x = float(line)
    except ValueError:
        print('none'); continue
    if line.lstrip('+-').isdigit() and line[1:].lstrip('0123456789') == '' and -2**63 <= int(line) < 2**63:
        x = float(int(line))
    if x in (float('inf'), float('-inf')) and line.lstrip('+-').lower() not in ('inf', 'infinity'):
        print('none'); continue
    print('inf' if x != x or x in (float('inf'), float('-inf')) else struct.pack('>d', x).hex())
)";

TEST(SourceCells, NumberTextsReadAsPythonReadsThem) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  std::mt19937_64 random(107);
  // The order matters to the draw below: indexes 0 to 9 are the digits and 10 to 14 the five other
  // characters, taken one time in three.
  constexpr std::string_view kChars = "0123456789.eE+-";
  // Edges that random short texts would not reach. 308 nines still fit a double while 309
  // overflow, and 1.7976931348623159e308 lies just far enough above the largest double to round to
  // infinity. The 1 after 400 zeros is so small that it becomes 0.
  std::vector<std::string> texts{"1e400", "-1e400", "1e-400", "9223372036854775807",
                                 "9223372036854775808", "-9223372036854775809", "1.e5", ".e5",
                                 "1" + std::string(999, '0'), "-" + std::string(309, '9'), std::string(308, '9'),
                                 "0." + std::string(400, '0') + "1", "1.7976931348623159e308"};
  while (texts.size() < 20'000) {
    std::string text;
    const std::size_t length = 1 + random() % 9;
    for (std::size_t i = 0; i < length; ++i) {
      // Digits more often than the rest, so that many texts are numbers.
      text += kChars[random() % 3 == 0 ? 10 + random() % 5 : random() % 10];
    }
    texts.push_back(std::move(text));
  }
  const auto printed = core::test::python_output(kSourceCellsFloatOracle, texts);
  ASSERT_TRUE(printed);
  std::istringstream in(*printed);
  int numbers = 0;
  for (const std::string& text : texts) {
    std::string expected;
    // Answers are read in step with the texts, one line each, so a script that stops early ends
    // the test here and does not shift the later comparisons.
    ASSERT_TRUE(std::getline(in, expected));
    const core::CellValue cell = cell_from_source_text(text, Kind::Float, false);
    // Three outcomes are compared as words: "none" for a cell that kept its text, "inf" for a null
    // cell, and otherwise the bits of the double. These characters cannot spell inf or nan, so the
    // script never answers "inf" here and a null cell would fail.
    std::string ours = "none";
    if (cell.is_null()) {
      ours = "inf";
    } else if (cell.is_number()) {
      ++numbers;
      // A number cell may be held as a float, a signed or an unsigned integer. The integers are
      // widened to double because the script does the same with whole numbers in the 64-bit range.
      const double value = cell.if_float()      ? *cell.if_float()
                           : cell.if_signed() ? static_cast<double>(*cell.if_signed())
                                              : static_cast<double>(*cell.if_unsigned());
      // Sixteen hex digits of the bit pattern, in the order struct.pack('>d') writes them: 1.0 is
      // 3ff0000000000000. This catches a difference in the last bit and in the sign of zero.
      ours = fmt::format("{:016x}", std::bit_cast<std::uint64_t>(value));
    } else {
      EXPECT_EQ(cell.if_text(), text);
    }
    EXPECT_EQ(ours, expected) << text;
  }
  EXPECT_GT(numbers, 5'000);
}

// Texts near the shape databases send date-times in, with each place now and then wrong: the cells
// of both date-time kinds equal what the general readers' results give when written.
std::vector<std::string> source_cells_near_common_texts() {
  std::mt19937_64 random(1107);
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  auto two = [&](int low, int high, int wrong_high) {
    // One field in sixteen is drawn from 0 up to the wrong limit. That range still holds valid
    // values, so the share of bad fields is a little lower.
    return fmt::format("{:02}", pick(0, 15) == 0 ? pick(0, wrong_high) : pick(low, high));
  };
  std::vector<std::string> texts;
  for (int i = 0; i < 40'000; ++i) {
    // Years where a reader may slip: 0 and 9999 are the ends of four digits, 1900 is no leap year
    // and 2000 is one.
    constexpr int kYears[] = {0, 1, 1582, 1900, 1970, 2000, 2024, 9999};
    const int year = pick(0, 3) == 0 ? kYears[pick(0, 7)] : pick(0, 9999);
    std::string text = fmt::format("{:04}-{}-{}", year, two(1, 12, 99), two(1, pick(0, 2) == 0 ? 31 : 28, 99));
    // The first four entries are the two accepted separators; the last two, 't' and 'x', are
    // picked about once in 21 texts and must refuse the text.
    constexpr char kSeparators[] = {' ', 'T', ' ', 'T', 't', 'x'};
    text += pick(0, 20) == 0 ? kSeparators[pick(4, 5)] : kSeparators[pick(0, 3)];
    text += fmt::format("{}:{}:{}", two(0, 23, 99), two(0, 59, 99), two(0, 59, 61));
    if (pick(0, 2) > 0) {
      text += pick(0, 30) == 0 ? "," : ".";
      // Zero digits leave a bare point or comma, and ten or eleven go past the nine that
      // nanoseconds can hold.
      const int digits = pick(0, 11);
      // Zeros are drawn more often than other digits, so fractions such as .000999, whose
      // milliseconds are all zero, do turn up.
      for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + (pick(0, 2) == 0 ? 0 : pick(0, 9)));
    }
    const std::string sign = pick(0, 1) == 0 ? "+" : "-";
    const std::string hours = two(0, 14, 25);
    const std::string minutes = pick(0, 2) == 0 ? "00" : two(0, 59, 99);
    switch (pick(0, 8)) {
      case 0: text += "Z"; break;
      case 1: text += "z"; break;
      case 2: text += sign + hours; break;
      case 3: text += sign + hours + minutes; break;
      case 4: case 5: text += sign + hours + ":" + minutes; break;
      case 6: text += " " + sign + hours + ":" + minutes; break;
      // Cuts the offset's minutes to a single digit, as in +02:3, a form close to a valid one.
      case 7: text += sign + hours + ":" + minutes.substr(0, 1); break;
      default: break;
    }
    if (pick(0, 20) == 0) text.insert(pick(0, 1) == 0 ? std::size_t{0} : text.size(), " ");
    // Drops one character at any place, which can turn a two-digit field into one digit or join
    // two fields.
    if (pick(0, 40) == 0) text.erase(static_cast<std::size_t>(pick(0, static_cast<int>(text.size()) - 1)), 1);
    texts.push_back(std::move(text));
  }
  return texts;
}

TEST(SourceCells, DateTimeCellsAreTheGeneralReadersResultsWritten) {
  int read_with_offset = 0;
  int read_plain = 0;
  for (const std::string& text : source_cells_near_common_texts()) {
    // Starts from the text itself, written as a JSON string, since that is the cell of an
    // unreadable text. Both expectations are replaced only if the general reader reads it.
    std::string expected = core::json::to_compact(core::CellValue(std::string_view(text)));
    std::string expected_utc = expected;
    if (const auto read = parse_offset_date_time(text)) {
      ++read_with_offset;
      const std::int32_t offset = read->offset_seconds();
      // The sign is taken off before dividing. At -00:30 the offset is -1800 seconds; the hours
      // are 0 and could not carry the minus, so it is written on its own.
      const std::int32_t minutes = (offset < 0 ? -offset : offset) / 60;
      expected = fmt::format("\"{}{}{:02}:{:02}\"", format_date_time_millis(read->local()),
                             offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
      expected_utc = fmt::format("\"{}\"", format_date_time_millis(read->to_utc().wall()));
    }
    EXPECT_EQ(core::json::to_compact(cell_from_source_text(text, Kind::DateTimeOffset, true)), expected)
        << text;
    EXPECT_EQ(core::json::to_compact(cell_from_source_text(text, Kind::DateTimeOffset, false)), expected_utc)
        << text;

    // The same text without its offset, as a plain date-time.
    const std::string plain = text.substr(0, text.find_first_of("Zz+-", 8));
    expected = core::json::to_compact(core::CellValue(std::string_view(plain)));
    if (const auto read = parse_date_time_text(plain)) {
      ++read_plain;
      expected = fmt::format("\"{}\"", format_date_time_millis(*read));
    }
    EXPECT_EQ(core::json::to_compact(cell_from_source_text(plain, Kind::DateTime, false)), expected)
        << plain;
  }
  EXPECT_GT(read_with_offset, 15'000);
  EXPECT_GT(read_plain, 15'000);
}

// Signs and digits around the 18 and 19 digits of the 64-bit range and the 15 digits of a double,
// some with a point and digits or a letter after them: a whole number in the range is its integer
// cell, as std::from_chars reads it; any other number is the float std::from_chars reads.
TEST(SourceCells, NumberCellsAtTheirDigitCounts) {
  std::mt19937_64 random(1108);
  // The ends of the signed 64-bit range and one past them, signs and points without digits, and
  // 9007199254740993.0, which is 2^53 + 1 and has no exact double.
  std::vector<std::string> texts{"9223372036854775807", "-9223372036854775808", "9223372036854775808",
                                 "999999999999999999", "-999999999999999999", "1000000000000000000",
                                 "9999999999999999999", "18446744073709551615", "+0", "-", "+",
                                 ".", "-.", "5.", ".5", "-0.0", "+.25", "999999999999999.9",
                                 "9007199254740993.0", "0.000000000000001", "123456789012345."};
  while (texts.size() < 20'000) {
    std::string text = random() % 3 == 0 ? (random() % 2 == 0 ? "-" : "+") : "";
    const std::size_t digits = random() % 22;
    // The first digit is never 0, so the number of digits drawn is also the number that counts.
    for (std::size_t i = 0; i < digits; ++i) text += static_cast<char>('0' + (i == 0 ? 1 + random() % 9 : random() % 10));
    if (random() % 3 == 0) {
      text += '.';
      const std::size_t fraction = random() % 12;
      for (std::size_t i = 0; i < fraction; ++i) text += static_cast<char>('0' + random() % 10);
    }
    if (random() % 12 == 0) text += "x";
    texts.push_back(std::move(text));
  }
  int wholes = 0;
  for (const std::string& text : texts) {
    const core::CellValue cell = cell_from_source_text(text, Kind::Integer, false);
    const char* const end = text.data() + text.size();
    // std::from_chars takes a minus but no plus, so a leading plus is stepped over. It stays in
    // front of a minus, since "+-5" would otherwise be read as -5, and a lone "+" stays so that it
    // reads as nothing.
    const char* const first = text.starts_with('+') && text.size() > 1 && text[1] != '-' ? text.data() + 1 : text.data();
    std::int64_t whole = 0;
    const auto read = std::from_chars(first, end, whole);
    // Reading has to reach the end of the text: from "5." the integer reader takes 5 and stops at
    // the point, and the text then goes on to the float check.
    if (read.ec == std::errc() && read.ptr == end) {
      ++wholes;
      // Non-negative wholes are held unsigned.
      const bool held = whole < 0 ? cell.if_signed() && *cell.if_signed() == whole
                                  : cell.if_unsigned() && *cell.if_unsigned() == static_cast<std::uint64_t>(whole);
      EXPECT_TRUE(held) << text << " is " << core::json::to_compact(cell);
      continue;
    }
    double number = 0;
    const auto as_float = std::from_chars(first, end, number);
    if (as_float.ec == std::errc() && as_float.ptr == end) {
      ASSERT_TRUE(cell.if_float()) << text;
      // Comparing bits and not values keeps -0.0 apart from 0.0, which == treats as equal.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*cell.if_float()), std::bit_cast<std::uint64_t>(number)) << text;
    } else {
      EXPECT_EQ(cell.if_text(), text);
    }
  }
  EXPECT_GT(wholes, 5'000);
}

}  // namespace source_cells_test
}  // namespace qvr::connect
