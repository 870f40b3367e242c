// The date and time records against Python's datetime: Python draws the cases and answers them in
// one run; each answer is compared with ours here.

#include <gtest/gtest.h>

#include <charconv>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tesmark/tds/codec/calendar.hpp"
#include "tesmark/tds/codec/value_text.hpp"

namespace tesmark {
namespace {

// Kinds of line (inputs, then " = " and the answer; for the reading kinds, then " | " and the
// value's result text):
//   d2 DAYS SCALE INCREMENTS = Y-M-D H:M:S NANOS     a DateTime2 read as a date-time
//   d1 DAYS SCALE INCREMENTS = DAYS1900 FRAGMENTS    the same as a legacy datetime
//   dt DAYS FRAGMENTS = Y-M-D H:M:S NANOS            a legacy DateTime read as a date-time
//   sd DAYS MINUTES = Y-M-D H:M:S NANOS              a SmallDateTime
//   tm SCALE INCREMENTS = H:M:S NANOS                a Time read as a time of day
//   do DAYS SCALE INCREMENTS OFFSET = Y-M-D H:M:S NANOS +HH:MM   local date-time of a DateTimeOffset
//   wr Y M D H MI S US OFFSET = DAYS INCREMENTS OFFSET  a calendar value with offset, written
constexpr std::string_view kCalendarOracle = R"PY(
import random
from datetime import date, datetime, timedelta, timezone

rng = random.Random(96)
one = date(1, 1, 1)
y1900 = date(1900, 1, 1)
out = []

def stamp(d, seconds, nanos):
    h, rest = divmod(seconds, 3600)
    return f"{d.year:04d}-{d.month:02d}-{d.day:02d} {h:02d}:{rest // 60:02d}:{rest % 60:02d} {nanos}"

def clock(seconds, nanos):
    h, rest = divmod(seconds, 3600)
    text = f"{h:02d}:{rest // 60:02d}:{rest % 60:02d}"
    if nanos % 10**9 == 0:
        return text
    if nanos % 10**6 == 0:
        return text + f".{nanos // 10**6:03d}"
    if nanos % 10**3 == 0:
        return text + f".{nanos // 10**3:06d}"
    return text + f".{nanos:09d}"

def text(d, seconds, nanos, sep=" "):
    return f"{d.year:04d}-{d.month:02d}-{d.day:02d}{sep}{clock(seconds, nanos)}"

def increments(scale):
    r = rng.random()
    if r < 0.05:
        return 86400 * 10**scale - 1
    if r < 0.10:
        # a day or more: the time wraps past midnight, within the wire's field
        return rng.randrange(86400 * 10**scale, (1 << (24 if scale <= 2 else 32 if scale <= 4 else 40)))
    return rng.randrange(0, 86400 * 10**scale)

def split(inc, scale):
    total = inc * 10**(9 - scale)
    return (total // 10**9) % 86400, total % 10**9

for _ in range(20000):
    days = rng.choice([0, 3652058, rng.randrange(0, 3652059)])
    scale = rng.randrange(0, 8)
    inc = increments(scale)
    s, ns = split(inc, scale)
    d = one + timedelta(days=days)
    out.append(f"d2 {days} {scale} {inc} = {stamp(d, s, ns)} | {text(d, s, ns)}")
    if d >= y1900 and inc < 86400 * 10**scale:
        frags = inc * 10**(9 - scale) * 300 // 10**9
        out.append(f"d1 {days} {scale} {inc} = {(d - y1900).days} {frags}")

for _ in range(20000):
    days = rng.randrange((one - y1900).days, (date(9999, 12, 31) - y1900).days + 1)
    frags = rng.choice([0, 1, 299, 25919999, rng.randrange(0, 25920000)])
    d = y1900 + timedelta(days=days)
    s, ns = frags // 300, frags * 10**9 // 300 % 10**9
    out.append(f"dt {days} {frags} = {stamp(d, s, ns)} | {text(d, s, ns)}")

for _ in range(10000):
    days = rng.randrange(0, 65536)
    minutes = rng.randrange(0, 1440)
    d = y1900 + timedelta(days=days)
    out.append(f"sd {days} {minutes} = {stamp(d, minutes * 60, 0)} | {text(d, minutes * 60, 0)}")

for _ in range(10000):
    scale = rng.randrange(0, 8)
    inc = increments(scale)
    s, ns = split(inc, scale)
    out.append(f"tm {scale} {inc} = {s // 3600:02d}:{s // 60 % 60:02d}:{s % 60:02d} {ns} | {clock(s, ns)}")

for _ in range(20000):
    days = rng.randrange(1, 3652058)
    scale = rng.randrange(0, 8)
    inc = rng.randrange(0, 86400 * 10**scale)
    offset = rng.choice([-840, 840, 0, rng.randrange(-840, 841)])
    s, ns = split(inc, scale)
    utc = datetime.combine(one + timedelta(days=days), datetime.min.time(), timezone.utc) + timedelta(seconds=s)
    local = utc.astimezone(timezone(timedelta(minutes=offset)))
    lsec = local.hour * 3600 + local.minute * 60 + local.second
    zone = local.isoformat()[-6:]
    out.append(f"do {days} {scale} {inc} {offset} = {stamp(local.date(), lsec, ns)} {zone}"
               f" | {text(local.date(), lsec, ns, 'T')}{zone}")

for _ in range(20000):
    offset = rng.randrange(-840, 841)
    local = datetime(rng.randrange(2, 9999), rng.randrange(1, 13), rng.randrange(1, 29), rng.randrange(0, 24),
                     rng.randrange(0, 60), rng.randrange(0, 60), rng.randrange(0, 10**6),
                     timezone(timedelta(minutes=offset)))
    u = local.astimezone(timezone.utc)
    inc = ((u.hour * 3600 + u.minute * 60 + u.second) * 10**6 + u.microsecond) * 10
    out.append(f"wr {local.year} {local.month} {local.day} {local.hour} {local.minute} {local.second} "
               f"{local.microsecond} {offset} = {u.toordinal() - 1} {inc} {offset}")

print("\n".join(out))
)PY";

// Must match stamp in the Python script character for character. The nanoseconds follow as a plain
// number without padding, so 5 ns prints as 5.
std::string stamp_text(const tabrix::core::NaiveDateTime& t) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} {}", t.year(), t.month(), t.day(), t.hour(), t.minute(),
                     t.second(), t.nanosecond());
}

// The sign is taken off before splitting, so that it appears once: -5400 seconds are -90 minutes
// and print as -01:30. Zero gets a plus sign, as in Python's isoformat.
std::string offset_text(std::int32_t seconds) {
  const std::int32_t minutes = seconds / 60;
  const std::int32_t a = minutes < 0 ? -minutes : minutes;
  return fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', a / 60, a % 60);
}

// Our answer to one line's inputs, in the line's own form.
std::string calendar_answer(const std::string& kind, std::istringstream& in);

// The answer and, for a reading kind, " | " and the value's result text.
std::string calendar_and_text_answer(const std::string& kind, std::istringstream& in) {
  // calendar_answer consumes the inputs, so the place after the kind is kept for reading them a
  // second time.
  const std::streampos start = in.tellg();
  std::string answer = calendar_answer(kind, in);
  // These two kinds have no text part in the script's lines.
  if (kind == "d1" || kind == "wr") return answer;
  // Reading the last number runs into the end of the string and sets the end flag. Clearing the
  // state and seeking back lets the same inputs be read again.
  in.clear();
  in.seekg(start);
  std::optional<ColumnValue> value;
  if (kind == "d2") {
    std::uint32_t days = 0;
    // Read as unsigned and narrowed later: extracting into a std::uint8_t would take a single
    // character, turning the digit 7 into 55.
    unsigned scale = 0;
    std::uint64_t inc = 0;
    in >> days >> scale >> inc;
    value = ColumnValue::of(DateTime2{Date{days}, Time{inc, static_cast<std::uint8_t>(scale)}});
  } else if (kind == "dt") {
    std::int32_t days = 0;
    std::uint32_t fragments = 0;
    in >> days >> fragments;
    value = ColumnValue::of(DateTime{days, fragments});
  } else if (kind == "sd") {
    unsigned days = 0;
    unsigned minutes = 0;
    in >> days >> minutes;
    value = ColumnValue::of(SmallDateTime{static_cast<std::uint16_t>(days), static_cast<std::uint16_t>(minutes)});
  } else if (kind == "tm") {
    unsigned scale = 0;
    std::uint64_t inc = 0;
    in >> scale >> inc;
    value = ColumnValue::of(Time{inc, static_cast<std::uint8_t>(scale)});
  } else if (kind == "do") {
    std::uint32_t days = 0;
    unsigned scale = 0;
    std::uint64_t inc = 0;
    std::int16_t offset = 0;
    in >> days >> scale >> inc >> offset;
    value = ColumnValue::of(DateTimeOffset{{Date{days}, Time{inc, static_cast<std::uint8_t>(scale)}}, offset});
  }
  // Still empty for a kind that no branch knows; the answer then already says so.
  if (!value) return answer;
  // The placeholder matches no line of the script, so a value without text counts as a wrong
  // answer rather than being passed over.
  return answer + " | " + column_value_text(*value).value_or("(no text)");
}

// Parses the inputs of one line, converts the record and prints the result as the script does.
// Failures are returned as words instead of raised: they differ from every expected answer, so the
// test reports them beside the line that caused them.
std::string calendar_answer(const std::string& kind, std::istringstream& in) {
  // The result has two layers: the outer one fails when the value cannot be converted, and the
  // inner one is empty for a NULL. Both must be checked before the date-time is read.
  const auto date_time = [](const ColumnValue& v) -> std::string {
    const auto r = date_time_from_value(v);
    if (!r) return "error " + r.error().display();
    if (!*r) return "null";
    return stamp_text(**r);
  };
  // Both kinds share the same inputs; d2 reads the record directly and d1 first turns it into the
  // legacy type. The script writes d1 lines just for dates from 1900 on and times below a full
  // day.
  if (kind == "d2" || kind == "d1") {
    std::uint32_t days = 0;
    unsigned scale = 0;
    std::uint64_t inc = 0;
    in >> days >> scale >> inc;
    const DateTime2 v{Date{days}, Time{inc, static_cast<std::uint8_t>(scale)}};
    if (kind == "d2") return date_time(ColumnValue::of(v));
    const auto legacy = datetime2_to_datetime(v);
    if (!legacy) return "error " + legacy.error().display();
    // Read back, the legacy value names the same day.
    const auto back = date_time_from_value(ColumnValue::of(*legacy));
    const auto again = date_time_from_value(ColumnValue::of(v));
    // Only the days are compared, because the legacy type keeps 1/300 of a second and the times
    // may differ.
    if (!back || !*back || !again || !*again || (*back)->days() != (*again)->days()) return "another day";
    return fmt::format("{} {}", legacy->days, legacy->seconds_fragments);
  }
  if (kind == "dt") {
    // Signed, since days count from 1900-01-01 and the script goes back to year 1, which is day
    // -693595.
    std::int32_t days = 0;
    std::uint32_t fragments = 0;
    in >> days >> fragments;
    return date_time(ColumnValue::of(DateTime{days, fragments}));
  }
  if (kind == "sd") {
    unsigned days = 0;
    unsigned minutes = 0;
    in >> days >> minutes;
    // The script draws days below 65536 and minutes below 1440, so neither cast loses anything.
    return date_time(
        ColumnValue::of(SmallDateTime{static_cast<std::uint16_t>(days), static_cast<std::uint16_t>(minutes)}));
  }
  if (kind == "tm") {
    unsigned scale = 0;
    std::uint64_t inc = 0;
    in >> scale >> inc;
    const auto r = time_of_day_from_value(ColumnValue::of(Time{inc, static_cast<std::uint8_t>(scale)}));
    if (!r || !*r) return "error";
    // The script also draws increments of a day or more and expects them to wrap: at scale 0,
    // 86400 must read as 00:00:00 and 86401 as 00:00:01.
    const std::uint32_t s = (*r)->second_of_day;
    return fmt::format("{:02}:{:02}:{:02} {}", s / 3600, s / 60 % 60, s % 60, (*r)->nanosecond);
  }
  if (kind == "do") {
    std::uint32_t days = 0;
    unsigned scale = 0;
    std::uint64_t inc = 0;
    std::int16_t offset = 0;
    in >> days >> scale >> inc >> offset;
    // The date and time in the record are UTC and the offset is in minutes. The answer shows the
    // local side, so midnight UTC with an offset of -60 prints as 23:00:00 on the day before,
    // followed by -01:00.
    const DateTimeOffset v{{Date{days}, Time{inc, static_cast<std::uint8_t>(scale)}}, offset};
    const auto r = date_time_offset_from_value(ColumnValue::of(v));
    if (!r) return "error " + r.error().display();
    if (!*r) return "null";
    return stamp_text((*r)->local()) + " " + offset_text((*r)->offset_seconds());
  }
  // The opposite direction: a local calendar time with an offset is turned into a record, and the
  // record's fields are the answer.
  if (kind == "wr") {
    std::int64_t year = 0;
    unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::uint32_t micro = 0;
    std::int32_t offset = 0;
    in >> year >> month >> day >> hour >> minute >> second >> micro >> offset;
    // The script gives microseconds and the constructor takes nanoseconds; at most 999999000, the
    // product fits 32 bits.
    const auto local = tabrix::core::NaiveDateTime::from_civil(year, month, day, hour, minute, second, micro * 1000);
    if (!local) return "bad calendar value";
    // The line holds minutes, while this type counts the offset in seconds.
    const auto value = tabrix::core::OffsetDateTime::from_local(*local, offset * 60);
    if (!value) return "bad offset";
    const DateTimeOffset v = datetimeoffset_from_offset_date_time(*value);
    // The increments in the script are units of 100 ns, ten to a microsecond, so they can be
    // compared only at scale 7.
    if (v.datetime2.time.scale != 7) return "scale " + std::to_string(v.datetime2.time.scale);
    // And the record reads back as the value it was made from.
    const auto back = date_time_offset_from_value(ColumnValue::of(v));
    if (!back || !*back || !(**back == *value)) return "no round trip";
    // Days and increments are in UTC. Local 2000-01-01 00:30 at +60 is 23:30 on the day before, so
    // the record holds day 730118 and 846000000000 increments.
    return fmt::format("{} {} {}", v.datetime2.date.days, v.datetime2.time.increments, v.offset);
  }
  return "unknown kind " + kind;
}

// The script runs once and its output is checked line by line. The part before the equals sign is
// parsed and answered here, and the part after it must equal our answer exactly. Its generator has
// a fixed seed, so a failing line comes back on the next run.
TEST(CalendarOracle, RecordsConvertAndPrintAsPythonsDatetimeCountsThem) {
  // Without an interpreter the test is skipped; an interpreter that fails to run the script is a
  // failure.
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const auto printed = tabrix::core::test::python_output(kCalendarOracle, {});
  ASSERT_TRUE(printed.has_value()) << "the oracle failed";
  std::istringstream lines(*printed);
  std::size_t compared = 0;
  std::size_t wrong = 0;
  for (std::string line; std::getline(lines, line);) {
    // The first match is the separator, because the inputs before it are a word and plain numbers.
    const std::size_t eq = line.find(" = ");
    ASSERT_NE(eq, std::string::npos) << line;
    std::istringstream in(line.substr(0, eq));
    std::string kind;
    in >> kind;
    const std::string ours = calendar_and_text_answer(kind, in);
    ++compared;
    // The separator is three characters long. wrong goes up only on a mismatch, and from the 21st
    // on mismatches are counted but no longer printed, which keeps the log readable when a whole
    // kind is off.
    if (ours != line.substr(eq + 3) && ++wrong <= 20) ADD_FAILURE() << line << "\n  ours: " << ours;
  }
  EXPECT_EQ(wrong, 0u);
  // Guards against output that ends early. The kinds other than d1 make 100000 lines in all, and
  // the d1 lines, whose number depends on the dates drawn, come on top.
  EXPECT_GE(compared, 100000u);
}

}  // namespace
}  // namespace tesmark
