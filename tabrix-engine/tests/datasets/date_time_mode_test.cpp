// Date-time mode changes: the conversions of single texts against Python's zoneinfo across the
// transitions of eleven zones, what a record and a snapshot-date list become, and the rewrite of a
// stored dataset under its lease, including a commit that lands while the rewrite waits for it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "generation_fixture.hpp"
#include "imports/import_fixture.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "datasets/date_time_mode.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "views/view_loading.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine::test {
namespace {

using core::DateTimeMode;
using core::json::Value;

// `value()` throws for an unknown name, so a typing error in a table fails the test at once.
core::TimeZone zone(std::string_view name) { return core::TimeZone::find(name).value(); }

// --- Single texts -------------------------------------------------------------------------------

// The conversion rules restated over zoneinfo: a reading that occurs twice takes its first
// occurrence (fold 0), one in a gap the offset at the instant whose UTC clock reads the same.
constexpr const char* kOracle = R"py(import re, sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

def read(text):
    if not re.fullmatch(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d{1,3})?)?", text, re.ASCII):
        return None
    try:
        if len(text) == 16:
            return datetime.strptime(text, "%Y-%m-%dT%H:%M")
        base, _, frac = text.partition(".")
        at = datetime.strptime(base, "%Y-%m-%dT%H:%M:%S")
        return at.replace(microsecond=int(frac.ljust(3, "0")) * 1000 if frac else 0)
    except ValueError:
        return None

def split(text):
    if text.endswith("Z"):
        base, minutes = text[:-1], 0
    else:
        m = re.fullmatch(r"(.*)([+-])(\d\d):(\d\d)", text, re.ASCII | re.S)
        if not m or int(m[3]) >= 24 or int(m[4]) >= 60:
            return None
        base, minutes = m[1], (int(m[3]) * 60 + int(m[4])) * (1 if m[2] == "+" else -1)
    return (base, minutes) if len(base) >= 16 else None

def to_wall_clock(text, zone):
    parts = split(text)
    if parts is None or read(parts[0]) is None:
        return None
    base, minutes = parts
    try:
        local = read(base).replace(tzinfo=timezone(timedelta(minutes=minutes))).astimezone(zone)
    except OverflowError:
        return None
    if not 0 <= local.year <= 9999:
        return None
    out = f"{local.year:04}-{local.month:02}-{local.day:02}T{local.hour:02}:{local.minute:02}"
    if len(base) == 16:
        return out
    out += f":{local.second:02}"
    return out if len(base) == 19 else out + f".{local.microsecond // 1000:03}"

def to_zoned(text, zone):
    reading = read(text)
    if reading is None:
        return None
    offset = None
    for fold in (0, 1):
        at = reading.replace(tzinfo=zone, fold=fold)
        if at.astimezone(timezone.utc).astimezone(zone).replace(tzinfo=None) == reading:
            offset = at.utcoffset()
            break
    if offset is None:
        offset = reading.replace(tzinfo=timezone.utc).astimezone(zone).utcoffset()
    seconds = int(offset.total_seconds())
    sign, size = ("-" if seconds < 0 else "+"), abs(seconds)
    return f"{text}{sign}{size // 3600:02}:{size // 60 % 60:02}"

for line in open(sys.argv[1], encoding="utf-8"):
    mode, name, text = line.rstrip("\n").split("\t", 2)
    zone = ZoneInfo(name)
    out = to_zoned(text, zone) if mode == "zoned" else to_wall_clock(text, zone)
    print("-" if out is None else out)
)py";

// Zones with whole-hour, half-hour and quarter-hour offsets, with daylight saving in both
// hemispheres. Lord Howe shifts by only half an hour, and Apia skipped a whole day at the end of
// 2011. UTC, Kathmandu and Kolkata have no change in the years covered, and the test below exempts
// them from its minimum.
constexpr std::string_view kZones[] = {"Europe/Berlin",    "America/St_Johns",   "UTC",
                                       "Asia/Kathmandu",   "Australia/Lord_Howe", "America/New_York",
                                       "Pacific/Chatham",  "America/Sao_Paulo",  "Africa/Casablanca",
                                       "Pacific/Apia",     "Asia/Kolkata"};

// `at` printed in one of the accepted precisions, chosen by `shape`: minutes, seconds, or one to
// three fraction digits.
std::string reading_text(const core::NaiveDateTime& at, std::size_t shape) {
  // The year, month and the rest are padded to a fixed width, since the accepted shapes have fixed
  // digit counts.
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}", at.year(), at.month(), at.day(), at.hour(),
                                at.minute());
  // Shapes 0, 5, 10 and so on stop at the minutes.
  if (shape % 5 == 0) return out;
  out += fmt::format(":{:02}", at.second());
  static constexpr const char* kFractions[] = {"", ".5", ".25", ".125"};
  // Remainders 1 to 4 pick entries 0 to 3. Shape 7 has remainder 2 and gets ".5". The fraction
  // comes from the shape alone; the one in `at` is not printed.
  return out + kFractions[shape % 5 - 1];
}

// The sign is taken off first because division and remainder of a negative number would both be
// negative: -210 has size 210 and becomes "-03:30". Zero is written as "Z", so that form is
// covered too.
std::string offset_suffix(int minutes) {
  if (minutes == 0) return "Z";
  const int size = minutes < 0 ? -minutes : minutes;
  return fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', size / 60, size % 60);
}

// Texts on both sides of every change of the zone's offset from 2010 to 2026: the readings just
// before and after it in both offsets (so gaps and repeated readings), and the instants around it
// written with a few suffixes.
std::vector<std::string> cases_around_transitions(std::string_view name) {
  const core::TimeZone z = zone(name);
  std::vector<std::string> lines;
  const core::UtcDateTime first = core::UtcDateTime::from_unix_seconds(1'262'304'000).value();  // 2010
  const std::int64_t last = 1'798'761'600;                                                      // 2027
  // The offset in force before the next change. It is carried along the loop and compared with one
  // sample per day.
  std::int32_t before = z.offset_at(first);
  std::size_t shape = 0;
  auto offset_at = [&](std::int64_t seconds) { return z.offset_at(core::UtcDateTime::from_unix_seconds(seconds).value()); };
  // Compares midnight UTC of each day with the day before. A difference puts the change within the
  // last 24 hours, and the hourly search below then narrows it down.
  for (std::int64_t day = first.unix_seconds() + 86400; day < last; day += 86400) {
    const std::int32_t after = offset_at(day);
    if (after == before) continue;
    // The first whole UTC hour past the change (Lord Howe changes on a half hour): the steps
    // around it reach back past the change itself.
    std::int64_t hour = day - 86400 + 3600;
    while (offset_at(hour) == before) hour += 3600;
    // Eight steps of 457 seconds are 3656 seconds, so the cases reach a little more than an hour
    // to each side, enough to span a one-hour gap or repeat.
    for (std::int64_t step = -8; step <= 8; ++step) {
      // 7.5 minutes and 7 seconds apart, so that every precision sees a change in its last digits.
      const auto instant = core::UtcDateTime::from_unix_seconds(hour + step * 457, 500'000'000).value().wall();
      // Applying both offsets to one instant gives the odd readings. Berlin moves from +01:00 to
      // +02:00 on 2024-03-31 at 01:00 UTC. One step later, at 01:07:37 UTC, the old offset gives
      // 02:07:37, which lies in the gap, and the new one 03:07:37, which exists.
      for (const std::int32_t offset : {before, after}) {
        const auto local = instant.add_seconds(offset).value();
        // Each step writes six texts, two here and four below. Six is one more than a multiple of
        // five, so a given place in the step moves on to the next precision each time: the first
        // text has shapes 0, 6, 12, that is remainders 0, 1, 2.
        lines.push_back(fmt::format("zoned\t{}\t{}", name, reading_text(local, shape++)));
      }
      // The clock reading is shifted by the same minutes that the suffix states, so the four texts
      // of a step name the same instant, up to the digits their precision drops.
      for (const int suffix : {0, 330, -210, 840}) {
        const auto written = instant.add_minutes(suffix).value();
        // Mode, zone and text, parted by tabs. The Python script splits at the first two tabs, and
        // the comparison loop in the test takes the line apart in the same way.
        lines.push_back(fmt::format("wallClock\t{}\t{}{}", name, reading_text(written, shape++), offset_suffix(suffix)));
      }
    }
    // Later days are compared with the new offset; otherwise every day after the change would look
    // like another one.
    before = after;
  }
  return lines;
}

// Texts that one direction or both must leave alone, or that sit at the edges of what reads.
const std::vector<std::string> kOddTexts = {
    "2024-03-10",          "2024-03-10Z",          "2024-03-10+01:00",          "2024-03-10T08:30",
    "2024-03-10T08:30Z",   "2024-03-10T08:30:00Z", "2024-03-10T08:30:00.5Z",   "2024-03-10T08:30:00.25-03:30",
    "2024-03-10T08:30:00.125+05:45", "2024-03-10T08:30:00.1234Z", "2024-03-10T08:30:00.Z", "2024-03-10T08:30:00.",
    "2024-03-10T08:30+24:00", "2024-03-10T08:30+23:59", "2024-03-10T08:30+05:60", "2024-03-10T08:30-00:00",
    "2024-03-10T08:30+0100", "2024-03-10T08:30z",  "2024-03-10t08:30",         "2024-03-10 08:30",
    " 2024-03-10T08:30",   "2024-03-10T08:30 ",    "2024-13-01T00:00",         "2024-02-30T10:00",
    "2023-02-29T10:00Z",   "2024-02-29T10:00Z",    "2024-03-10T24:00",         "2024-03-10T23:60",
    "2024-03-10T10:00:60", "2016-12-31T23:59:60Z", "2024-03-10T10:00:61",      "",
    "hello",               "Z",                    "2024-3-10T08:30",          "1900-01-01T12:00",         "1960-06-01T12:00:00+01:00",
    "2037-07-01T12:00",    "2037-07-01T12:00:00Z",
    // Local mean times and other offsets of whole seconds (Kolkata: +05:53:28, +05:53:20,
    // +05:21:10): the suffix keeps hours and minutes, the wall clock takes the seconds too.
    "1850-06-01T12:00",    "1850-06-01T12:00:00Z", "1860-06-01T12:00:00.5",    "1860-06-01T12:00:00.5Z",
    "1900-01-01T12:00:00Z", "1900-01-01T12:00Z",   "1943-06-01T12:00",         "1943-06-01T12:00:00+06:30",
};

TEST(DateTimeConversionTest, RewrittenTextsAgreeWithPythonZoneinfoAcrossTransitionsOfElevenZones) {
  // The comparison needs Python with its zoneinfo module. Where there is no python3 the test is
  // skipped, while the table of known readings below still runs.
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  std::vector<std::string> lines;
  for (const std::string_view name : kZones) {
    auto around = cases_around_transitions(name);
    if (name != "UTC" && name != "Asia/Kathmandu" && name != "Asia/Kolkata") {
      // One change yields 17 steps of 6 texts, 102 lines, so a single one is enough to pass. The
      // check catches a zone whose data shows no change, for which the comparison would prove
      // little.
      EXPECT_GE(around.size(), 100u) << name << " shows no transitions";
    }
    lines.insert(lines.end(), around.begin(), around.end());
    // Each odd text goes through both directions, since what one of them leaves alone the other
    // may have to convert.
    for (const std::string& text : kOddTexts) {
      lines.push_back(fmt::format("zoned\t{}\t{}", name, text));
      lines.push_back(fmt::format("wallClock\t{}\t{}", name, text));
    }
  }
  // The whole table goes to the script in one run, which prints one line for each line it reads.
  auto out = core::test::python_output(kOracle, lines);
  ASSERT_TRUE(out) << "the oracle failed";
  std::istringstream theirs(*out);
  std::size_t wrong = 0, converted = 0;
  // Answers are matched by position alone, so the loop must read exactly one for each case. If the
  // output ends early the test stops there, as later comparisons would mean nothing.
  for (const std::string& line : lines) {
    std::string expected;
    ASSERT_TRUE(std::getline(theirs, expected)) << "the oracle stopped before " << line;
    const std::size_t tab = line.find('\t'), second = line.find('\t', tab + 1);
    // May be empty, since the empty string is among the odd texts.
    const std::string text = line.substr(second + 1);
    const core::TimeZone z = zone(line.substr(tab + 1, second - tab - 1));
    // The first word of the line picks the direction, as it does in the script.
    const auto ours = rewrite_zone_text(text, line.starts_with("zoned") ? DateTimeMode::Zoned : DateTimeMode::WallClock, z);
    converted += ours ? 1 : 0;
    // "-" stands for "left alone" on both sides. `wrong` grows only on a mismatch, because `&&`
    // stops before it otherwise. Mismatches are counted to the end, but only the first 20 are
    // printed.
    if (ours.value_or("-") != expected && ++wrong <= 20) {
      ADD_FAILURE() << line << ": ours " << ours.value_or("-") << ", zoneinfo " << expected;
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(converted, lines.size() / 2);  // the table must mostly convert, or it shows little
}

// Each case also as a dataset changing mode rewrites it: a text that already has the new form, or
// that is no date-time of the accepted shapes, stays (nothing).
TEST(DateTimeConversionTest, KnownReadingsInBerlinNewYorkStJohnsKolkataAndUtc) {
  // Here `expected` without a value means that the text must stay as it is.
  struct Case {
    DateTimeMode to;
    const char* zone;
    const char* text;
    std::optional<std::string> expected;
  };
  // Going to wall-clock time, a fraction is written with three digits (".5" becomes ".500"); going
  // to zoned, the text is kept as it is and the suffix added. UTC then gets "+00:00" and not "Z".
  // In the gap of 2024-03-31, 02:30 read as UTC falls after the change at 01:00, hence +02:00. In
  // Kolkata in 1900, 12:00:00 plus 5:21:10 makes 17:21:10.
  const std::vector<Case> cases = {
      {DateTimeMode::WallClock, "Europe/Berlin", "2024-03-10T08:30:00Z", "2024-03-10T09:30:00"},
      {DateTimeMode::WallClock, "Europe/Berlin", "2024-03-10T08:30Z", "2024-03-10T09:30"},
      {DateTimeMode::WallClock, "Europe/Berlin", "2024-03-10T08:30:00.5Z", "2024-03-10T09:30:00.500"},
      {DateTimeMode::WallClock, "Europe/Berlin", "2024-07-01T12:00:00+02:00", "2024-07-01T12:00:00"},
      {DateTimeMode::WallClock, "Europe/Berlin", "2024-03-10Z", std::nullopt},
      {DateTimeMode::WallClock, "Europe/Berlin", "2024-03-10T08:30", std::nullopt},
      {DateTimeMode::Zoned, "Europe/Berlin", "2024-07-01T12:00", "2024-07-01T12:00+02:00"},
      {DateTimeMode::Zoned, "Europe/Berlin", "2024-01-15T12:00:00.25", "2024-01-15T12:00:00.25+01:00"},
      {DateTimeMode::Zoned, "Europe/Berlin", "2024-10-27T02:30", "2024-10-27T02:30+02:00"},
      {DateTimeMode::Zoned, "Europe/Berlin", "2024-03-31T02:30", "2024-03-31T02:30+02:00"},
      {DateTimeMode::Zoned, "Europe/Berlin", "2024-03-10", std::nullopt},
      {DateTimeMode::Zoned, "Europe/Berlin", "2024-03-10T08:30Z", std::nullopt},
      {DateTimeMode::WallClock, "Europe/Berlin", "9999-12-31T23:30Z", std::nullopt},  // year 10000
      {DateTimeMode::Zoned, "UTC", "2024-07-01T12:00", "2024-07-01T12:00+00:00"},
      {DateTimeMode::Zoned, "America/St_Johns", "2024-01-15T12:00:00", "2024-01-15T12:00:00-03:30"},
      {DateTimeMode::Zoned, "Europe/Berlin", "2025-07-15T09:30:00.5", "2025-07-15T09:30:00.5+02:00"},
      {DateTimeMode::Zoned, "Europe/Berlin", "2025-07-15T09:30:00+05:00", std::nullopt},
      {DateTimeMode::Zoned, "Europe/Berlin", "soon", std::nullopt},
      {DateTimeMode::Zoned, "Europe/Berlin", "2025-10-26T02:30", "2025-10-26T02:30+02:00"},  // fold: earlier
      {DateTimeMode::Zoned, "Europe/Berlin", "2025-03-30T02:30", "2025-03-30T02:30+02:00"},  // gap
      {DateTimeMode::WallClock, "America/New_York", "2025-01-15T14:30Z", "2025-01-15T09:30"},
      {DateTimeMode::WallClock, "America/New_York", "2025-01-15T14:30:00+00:00", "2025-01-15T09:30:00"},
      {DateTimeMode::WallClock, "America/New_York", "2025-01-15T14:30:00.5Z", "2025-01-15T09:30:00.500"},
      {DateTimeMode::WallClock, "America/New_York", "2025-01-15T14:30+24:00", std::nullopt},
      {DateTimeMode::WallClock, "America/New_York", "2025-01-15T14:30+01:60", std::nullopt},
      // Madras mean time, +05:21:10: the suffix drops the seconds, the wall clock applies them.
      {DateTimeMode::Zoned, "Asia/Kolkata", "1900-01-01T12:00", "1900-01-01T12:00+05:21"},
      {DateTimeMode::WallClock, "Asia/Kolkata", "1900-01-01T12:00:00Z", "1900-01-01T17:21:10"},
  };
  for (const Case& c : cases) {
    const core::TimeZone z = zone(c.zone);
    // Calls the function for one direction directly; the line after it asks for the same through
    // the function that takes the mode. The two must agree, for refusals as well.
    EXPECT_EQ(c.to == DateTimeMode::Zoned ? wall_clock_to_zoned(c.text, z) : zoned_to_wall_clock(c.text, z),
              c.expected)
        << c.text << " in " << c.zone;
    EXPECT_EQ(rewrite_zone_text(c.text, c.to, z), c.expected) << c.text << " in " << c.zone << ", rewritten";
  }
}

// --- Records and snapshot dates -----------------------------------------------------------------

core::Record record_of(std::vector<std::pair<std::uint32_t, Value>> fields) {
  // Record id, versions and key are fixed. The expected records come from the same helper, so a
  // conversion that touched one of these would not compare equal. Raising versions is thus not the
  // job of the function under test.
  core::Record r;
  r.record_id = 9;
  r.version = 4;
  for (auto& [field, value] : fields) {
    r.fields.insert_or_assign(field, std::move(value));
    r.field_versions.insert_or_assign(field, 2);
  }
  r.key = "k9";
  return r;
}

TEST(DateTimeConversionTest, ARecordChangesOnlyInTheTextsOfItsDateFields) {
  const core::TimeZone berlin = zone("Europe/Berlin");
  const std::vector<std::uint32_t> dates = {2, 3, 5};  // 5 is absent from every record
  // A date-time inside a list. Only a value that is itself a text is converted, so this one must
  // come through untouched.
  const Value list = Value(core::json::Array{Value("2024-03-10T08:30Z")});
  // `out` without a value means that no field changed, which is how the function reports that
  // there is nothing to write.
  struct Case {
    const char* label;
    DateTimeMode mode;
    core::Record in;
    std::optional<core::Record> out;
  };
  // In the first case field 1 holds the same text as field 2 and keeps it, because 1 is not among
  // the date fields. The offsets follow the season: March is +01:00 in Berlin, July +02:00. The
  // deleted record is converted like the others here; skipping deleted rows happens in the rewrite
  // of the dataset.
  const std::vector<Case> cases = {
      {"both dates converted, the text field left", DateTimeMode::WallClock,
       record_of({{1, Value("2024-03-10T08:30Z")}, {2, Value("2024-03-10T08:30Z")}, {3, Value("2024-07-01T10:00:00Z")}}),
       record_of({{1, Value("2024-03-10T08:30Z")}, {2, Value("2024-03-10T09:30")}, {3, Value("2024-07-01T12:00:00")}})},
      {"one of two converted", DateTimeMode::WallClock,
       record_of({{2, Value("2024-03-10")}, {3, Value("2024-07-01T10:00:00Z")}}),
       record_of({{2, Value("2024-03-10")}, {3, Value("2024-07-01T12:00:00")}})},
      {"values that are not texts", DateTimeMode::Zoned,
       record_of({{2, Value(nullptr)}, {3, Value(std::int64_t{20240310})}}), std::nullopt},
      {"a list, an object and a boolean", DateTimeMode::WallClock,
       record_of({{2, list}, {3, Value(core::json::Object{{"at", Value("2024-03-10T08:30Z")}})}}), std::nullopt},
      {"already zoned, a bare date", DateTimeMode::Zoned,
       record_of({{2, Value("2024-03-10T08:30+01:00")}, {3, Value("2024-03-10")}}), std::nullopt},
      {"zoned from wall-clock", DateTimeMode::Zoned,
       record_of({{2, Value("2024-03-10T08:30")}, {3, Value(true)}}),
       record_of({{2, Value("2024-03-10T08:30+01:00")}, {3, Value(true)}})},
      {"a deleted row as any other", DateTimeMode::Zoned,
       [] { auto r = record_of({{3, Value("2024-03-10T08:30")}}); r.deleted = true; return r; }(),
       [] { auto r = record_of({{3, Value("2024-03-10T08:30+01:00")}}); r.deleted = true; return r; }()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert_record_date_times(c.in, dates, c.mode, berlin), c.out) << c.label;
  }
}

// Each entry is the key, the label and the number of rows. The label matters on its own, as it may
// be written with another offset than the key.
SnapshotDates dates_of(std::vector<std::tuple<std::string, std::string, std::uint64_t>> entries) {
  SnapshotDates out;
  for (auto& [key, label, rows] : entries) out[key] = SnapshotDateInfo{label, rows};
  return out;
}

TEST(DateTimeConversionTest, SnapshotDatesThatFallTogetherAreGroupedUnderTheirSharedKey) {
  const core::TimeZone berlin = zone("Europe/Berlin");
  // Both readings of the repeated hour; a date whose label is already wall-clock keeps its key and
  // joins them; the empty key never takes part.
  const SnapshotDates dates = dates_of({{"", "", 4},
                                        {"2024-10-27T00:30:00Z", "2024-10-27T02:30:00+02:00", 3},
                                        {"2024-10-27T01:30:00Z", "2024-10-27T01:30:00Z", 2},
                                        {"2024-10-27T02:30:00", "2024-10-27T02:30:00", 5},
                                        {"2024-11-01", "2024-11-01", 1},
                                        {"2024-12-01T00:00:00Z", "2024-12-01T00:00:00Z", 7}});
  // 00:30 UTC is 02:30 at +02:00, and 01:30 UTC is 02:30 again at +01:00; the third entry reads
  // 02:30 already. The last two numbers are the rows of the first date, 3, and those of the others
  // together, 2 + 5 = 7. The December date becomes 01:00 with no partner and is not reported.
  const std::vector<EngineError::SnapshotCollision> expected = {
      {"2024-10-27T02:30:00", {"2024-10-27T00:30:00Z", "2024-10-27T01:30:00Z", "2024-10-27T02:30:00"}, 3, 7}};
  EXPECT_EQ(snapshot_merges(dates, berlin), expected);
  // In UTC the three readings stay 00:30, 01:30 and 02:30, so nothing falls together.
  EXPECT_TRUE(snapshot_merges(dates, zone("UTC")).empty());
}

// --- Rewriting a stored dataset --------------------------------------------------------------------

// One row of the stored dataset: its two Date values as stored, and as they must read after the
// change to wall-clock time in Berlin. An absent value is `Value()` with `present` false.
struct RowCase {
  std::uint64_t id;
  Value day;
  Value shipped;
  Value day_after;
  Value shipped_after;
  // A deleted row is stored with a higher version and must come through the rewrite unchanged.
  bool deleted = false;
};

// Rows 1 and 2 share a day that falls together with row 3's in Berlin. Rows 4 and 5 have a bare
// date as their day, which stays, and row 5 a number where a date is expected. Row 6 is deleted.
// Row 7 crosses midnight: 18:00 at -05:00 is 23:00 UTC and so 00:00 on the 25th in Berlin.
const std::vector<RowCase> kRows = {
    {1, Value("2024-10-27T00:30:00Z"), Value("2024-03-10T08:30Z"), Value("2024-10-27T02:30:00"),
     Value("2024-03-10T09:30")},
    {2, Value("2024-10-27T00:30:00Z"), Value("2024-03-10"), Value("2024-10-27T02:30:00"), Value("2024-03-10")},
    {3, Value("2024-10-27T01:30:00Z"), Value(nullptr), Value("2024-10-27T02:30:00"), Value(nullptr)},
    {4, Value("2024-07-01"), Value("2024-07-01T10:00:00.5+00:00"), Value("2024-07-01"),
     Value("2024-07-01T12:00:00.500")},
    {5, Value("2024-07-01"), Value(std::int64_t{7}), Value("2024-07-01"), Value(std::int64_t{7})},
    {6, Value("2024-10-27T01:30:00Z"), Value("2024-10-27T01:30:00Z"), Value("2024-10-27T01:30:00Z"),
     Value("2024-10-27T01:30:00Z"), true},
    {7, Value("2024-12-24T18:00:00-05:00"), Value("never"), Value("2024-12-25T00:00:00"), Value("never")},
};

core::Record stored_row(const RowCase& c) {
  core::Record r;
  r.record_id = c.id;
  // The deletion counts as a second change to the row, while its field versions stay at 1.
  r.version = c.deleted ? 2 : 1;
  r.fields.insert_or_assign(1, Value(c.id % 2 == 0 ? "North" : "South"));
  r.fields.insert_or_assign(2, c.day);
  r.fields.insert_or_assign(3, c.shipped);
  for (const std::uint32_t f : {1u, 2u, 3u}) r.field_versions.insert_or_assign(f, 1);
  r.deleted = c.deleted;
  return r;
}

// States the rule the rewrite has to follow: a row with no changed value keeps its version, any
// other goes up by one, and only the fields that changed take the new number. Row 2 gets version 2
// with Day at 2 and Shipped still at 1.
core::Record converted_row(const RowCase& c) {
  core::Record r = stored_row(c);
  // Leaves before the version is raised, so deleted rows and rows without a change are expected
  // exactly as stored.
  if (c.deleted || (c.day == c.day_after && c.shipped == c.shipped_after)) return r;
  ++r.version;
  if (!(c.day == c.day_after)) r.field_versions.insert_or_assign(2, r.version);
  if (!(c.shipped == c.shipped_after)) r.field_versions.insert_or_assign(3, r.version);
  // Both values can be set without a test, as an unchanged one is equal to what is there.
  r.fields.insert_or_assign(2, c.day_after);
  r.fields.insert_or_assign(3, c.shipped_after);
  return r;
}

core::DatasetSchema orders_schema() {
  core::DatasetSchema schema;
  schema.dataset_id = GenerationFixture::kDataset;
  schema.name = "Orders";
  schema.fields = {{1, "Region", core::FieldType::Text},
                   {2, "Day", core::FieldType::Date},
                   {3, "Shipped", core::FieldType::Date}};
  schema.next_field_id = 4;
  // Filter 1 is on Day because Day is the snapshot field, filter 2 on a text field. Neither
  // changes type when the mode changes, and both are expected to keep their ids.
  schema.filters = {core::FilterDef{1, 2, core::FieldType::Date, false, {}, {core::FilterSource::SnapshotField}},
                    core::FilterDef{2, 1, core::FieldType::Text, true, {}, {core::FilterSource::Report}}};
  schema.next_filter_id = 3;
  // Makes Day the snapshot column, so its values are the snapshot dates that may fall together.
  schema.rows.snapshot = core::SnapshotSettings{"Day", true, false, std::nullopt};
  // The starting mode; the tests below change it to wall-clock.
  schema.rows.date_time_mode = DateTimeMode::Zoned;
  return schema;
}

// Version `version` of the orders dataset in generation 2, current, holding `rows` in one chunk (none
// when empty).
void put_orders_version(asio::io_context& io, const store::DocumentStore& store, const std::vector<RowCase>& rows,
                        std::uint64_t version) {
  const auto tenant = GenerationFixture::kTenant, dataset = GenerationFixture::kDataset;
  core::DatasetManifest m = EngineFixture::manifest(version, 2);
  std::vector<core::Record> records;
  for (const RowCase& c : rows) records.push_back(stored_row(c));
  if (!records.empty()) {
    auto frame = core::encode_chunk(records).value();
    // The reference repeats checksum, row count, byte size and the first and last record id of the
    // chunk. The rows must therefore be given in ascending order of id.
    m.chunks.push_back(core::ChunkRef{fmt::format("gen2/chunks/v{}.bin", version), frame.checksum, records.size(),
                                      frame.bytes.size(), records.front().record_id, records.back().record_id});
    // The bytes are moved away only here, after their size has gone into the reference above.
    ASSERT_TRUE(run_on(io, store.put_object(dataset_subpath(tenant, dataset, m.chunks.back().path),
                                            std::move(frame.bytes))));
  }
  // Deleted rows are in the chunk but not in the count: the seven rows give 6.
  for (const core::Record& r : records) m.record_count += r.deleted ? 0 : 1;
  m.next_record_id = records.size() + 1;
  // Version 5 gets 3, and the rewrite that makes version 6 is expected to move it on to 4.
  m.next_seq = version - 2;
  core::Pins pins = EngineFixture::pins(version, version + 1);
  pins.next_generation = 3;
  ASSERT_TRUE(run_on(io, store::put_json(store, dataset_manifest_path(tenant, dataset, version), m)));
  // The pins come last, since they are what makes the version current: by then its chunk and
  // manifest are in place.
  ASSERT_TRUE(run_on(io, store::put_json(store, dataset_pins_path(tenant, dataset), pins)));
}

// The orders dataset with version 5 current.
void put_orders(asio::io_context& io, const store::DocumentStore& store, const std::vector<RowCase>& rows) {
  ASSERT_TRUE(run_on(io, store::put_json(store, dataset_schema_path(GenerationFixture::kTenant,
                                                                    GenerationFixture::kDataset),
                                         orders_schema())));
  put_orders_version(io, store, rows, 5);
}

// What put_orders leaves behind, to compare against after a refusal.
core::Pins orders_pins() {
  core::Pins p = EngineFixture::pins(5, 6);
  p.next_generation = 3;
  return p;
}

// The usual request: Day stays the snapshot column and merging is allowed, so that tests about
// other matters are not stopped by the two dates that fall together. The closing 42 turns up again
// in the trace event.
DateTimeModeChange to_wall_clock_in(std::string zone_name, bool allow_merge = true) {
  return DateTimeModeChange{DateTimeMode::WallClock, "Day", std::move(zone_name), allow_merge, 42};
}

struct DateTimeModeFixture : GenerationFixture {
  // Seeds the store before the test body runs. Tests that need no rows, or other ones, pass their
  // own list.
  explicit DateTimeModeFixture(const std::vector<RowCase>& rows = kRows) { put_orders(io, store, rows); }

  // An empty policy means that nothing but the mode is changed in the schema.
  std::expected<DateTimeModeChanged, EngineError> change(DateTimeModeChange c, SchemaEdit policy = {}) {
    return run(rewrite_date_time_mode(engine, kTenant, kDataset, std::move(c), std::move(policy)));
  }
  core::Pins stored_pins() { return run(load_dataset_pins(*engine, kTenant, kDataset)).value(); }
  core::DatasetSchema stored_schema() { return run(load_dataset_schema(*engine, kTenant, kDataset)).value(); }
  // Every row of the current version, deleted ones too, ascending.
  std::vector<core::Record> current_rows() {
    // Goes by the current version at the time of the call, so after a rewrite this reads the new
    // rows.
    auto m = run(current_manifest(*engine, kTenant, kDataset, std::nullopt)).value();
    auto built = view(m);
    std::vector<core::Record> out;
    EXPECT_TRUE(run(for_each_record_batch(*built, true, [&](std::vector<core::Record> batch) {
      // Batches are appended as they come, so comparing with the expected rows also checks the
      // order. Returning success lets the reading go on.
      out.insert(out.end(), batch.begin(), batch.end());
      return std::expected<void, EngineError>();
    })));
    return out;
  }
  // Working space for the Python check, kept apart from the store's folder.
  TempFolder scratch;
};

// The full expected content, with unchanged and deleted rows in their places.
std::vector<core::Record> converted_rows(const std::vector<RowCase>& rows) {
  std::vector<core::Record> out;
  for (const RowCase& c : rows) out.push_back(converted_row(c));
  return out;
}

TEST(DateTimeModeTest, EveryDateValueIsConvertedIntoTheNextVersionAndTheModeStored) {
  DateTimeModeFixture f;
  // Set up after the fixture, so that only events from the change itself are counted.
  core::trace::test::CaptureEvents capture;
  auto done = f.change(to_wall_clock_in("Europe/Berlin"));
  ASSERT_TRUE(done) << done.error().to_string();
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tabrix_engine::zones");
  EXPECT_EQ(events[0].message, "date-time mode rewritten");
  using Field = std::variant<std::uint64_t, std::string>;
  // The third value, 5, is the number of rows changed and agrees with `done->rows` below.
  EXPECT_EQ(events[0].values, (std::vector<Field>{Field(std::uint64_t{3}), Field(std::uint64_t{7}),
                                                  Field(std::uint64_t{5}), Field(std::string("WallClock")),
                                                  Field(std::string("Europe/Berlin")), Field(std::uint64_t{42})}));
  EXPECT_EQ(done->rows, 5u);  // rows 1, 2, 3, 4 and 7; row 2 changed in one field, counted once
  EXPECT_EQ(done->schema.rows.date_time_mode, DateTimeMode::WallClock);
  EXPECT_EQ(f.stored_schema(), done->schema);
  core::DatasetSchema expected_schema = orders_schema();
  // The mode is the only difference allowed, so ids, filters and the snapshot settings must all
  // have come through.
  expected_schema.rows.date_time_mode = DateTimeMode::WallClock;
  EXPECT_EQ(done->schema, expected_schema);

  const core::Pins pins = f.stored_pins();
  EXPECT_EQ(pins.current, 6u);
  const core::DatasetManifest m = f.run(read_manifest(*f.engine, f.kTenant, f.kDataset, 6)).value();
  // The rewrite adds a version to the same generation and does not start a new one.
  EXPECT_EQ(m.generation, 2u);
  EXPECT_EQ(m.next_seq, 4u);
  // Converting does not change how many live rows there are: seven less the deleted one.
  EXPECT_EQ(m.record_count, 6u);
  // Compares whole records, so the row and field versions are checked along with the texts.
  EXPECT_EQ(f.current_rows(), converted_rows(kRows));
  EXPECT_TRUE(f.lease_is_free());

  // Python reads the new chunk and the rebuilt Day index back.
  std::vector<std::string> lines;
  // Row by row as JSON, the form in which the check takes the records it should find.
  for (const core::Record& r : converted_rows(kRows)) lines.push_back(core::json::write_json_text(r));
  if (auto said = import_test::check_dataset_files(f.folder.path(), f.scratch.path(), "--records", lines)) {
    EXPECT_EQ(*said, "ok\n");
  }
}

TEST(DateTimeModeTest, SnapshotDatesThatWouldFallTogetherRefuseTheChangeUnlessAllowed) {
  struct Case {
    const char* label;
    DateTimeModeChange change;
    bool refused;
  };
  // The check for merging dates needs a snapshot column that is a field. Without one, or with an
  // unknown name, the change passes although merging is not allowed. In UTC the two instants stay
  // 00:30 and 01:30, so there is nothing to merge either.
  const std::vector<Case> cases = {
      {"collision refused", to_wall_clock_in("Europe/Berlin", false), true},
      {"collision allowed", to_wall_clock_in("Europe/Berlin", true), false},
      {"no snapshot column in the new policy", {DateTimeMode::WallClock, std::nullopt, "Europe/Berlin", false, 42}, false},
      {"a snapshot column that is no field", {DateTimeMode::WallClock, "Nope", "Europe/Berlin", false, 42}, false},
      {"the same instants a day apart in UTC", to_wall_clock_in("UTC", false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new dataset for each case, as the accepted ones rewrite theirs.
    DateTimeModeFixture f;
    auto done = f.change(c.change);
    // Checked before the outcome, because the lease must be given back after a refusal as well as
    // after a success.
    EXPECT_TRUE(f.lease_is_free());
    if (!c.refused) {
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_EQ(f.stored_pins().current, 6u);
      continue;
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), "snapshotExists: 1 snapshot dates are already stored");
    // Rows 1 and 2 make the 2, row 3 the 1. The deleted row 6 has the same day as row 3 and is not
    // counted. The 1 in the message above is the number of groups, not of rows.
    const std::vector<EngineError::SnapshotCollision> merges = {
        {"2024-10-27T02:30:00", {"2024-10-27T00:30:00Z", "2024-10-27T01:30:00Z"}, 2, 1}};
    EXPECT_EQ(std::get<std::vector<EngineError::SnapshotCollision>>(done.error().data), merges);
    // The refusal comes before anything is published: pins and schema are exactly as seeded.
    EXPECT_EQ(f.stored_pins(), orders_pins());
    EXPECT_EQ(f.stored_schema(), orders_schema());
  }
}

TEST(DateTimeModeTest, WhatIsCheckedBeforeRowsAreRewritten) {
  struct Case {
    const char* label;
    std::vector<RowCase> rows;
    std::optional<std::string> zone;
    std::optional<std::string> error;
  };
  // The zone is looked at only if there are live rows to convert. With none, even a name that does
  // not exist is accepted, and a dataset with nothing but a deleted row counts as having none.
  // Zone names must match in case.
  const std::vector<Case> cases = {
      {"rows without a zone", kRows, std::nullopt,
       "invalid: timeZone (an IANA name) is required to change the date-time mode of a dataset with rows"},
      {"rows with a zone in the wrong case", kRows, "europe/berlin", "invalid: unknown time zone 'europe/berlin'"},
      {"no rows and no zone", {}, std::nullopt, std::nullopt},
      {"no rows and an unknown zone", {}, "Mars/Olympus", std::nullopt},
      {"only deleted rows", {kRows[5]}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DateTimeModeFixture f(c.rows);
    auto done = f.change(DateTimeModeChange{DateTimeMode::WallClock, "Day", c.zone, false, 42});
    EXPECT_TRUE(f.lease_is_free());
    EXPECT_EQ(f.stored_pins().current, 5u);  // no version written either way
    if (c.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().to_string(), *c.error);
      EXPECT_EQ(f.stored_schema(), orders_schema());
      continue;
    }
    ASSERT_TRUE(done) << done.error().to_string();
    // No value, as opposed to 0: there was no rewrite. A rewrite that finds nothing to convert
    // reports 0.
    EXPECT_EQ(done->rows, std::nullopt);
    EXPECT_EQ(f.stored_schema().rows.date_time_mode, DateTimeMode::WallClock);
  }
}

TEST(DateTimeModeTest, TheCallersPolicyIsStoredInTheSameWriteAsTheMode) {
  DateTimeModeFixture f;
  // Edits the schema in place and reports success; the change of mode goes into the same document.
  const SchemaEdit drop_snapshot = [](core::DatasetSchema& schema) -> std::expected<void, EngineError> {
    schema.rows.snapshot.reset();
    return {};
  };
  // The snapshot column is left out of the request to match the policy, which removes it. With no
  // such column the merging dates do not matter, though merging is not allowed.
  auto done = f.change(DateTimeModeChange{DateTimeMode::WallClock, std::nullopt, "Europe/Berlin", false, 42},
                       drop_snapshot);
  ASSERT_TRUE(done) << done.error().to_string();
  core::DatasetSchema expected = orders_schema();
  expected.rows.date_time_mode = DateTimeMode::WallClock;
  expected.rows.snapshot.reset();
  EXPECT_EQ(f.stored_schema(), expected);

  // A policy that refuses leaves the rewritten rows current and the old mode stored: the request
  // sent again finishes it.
  DateTimeModeFixture g;
  const SchemaEdit refuse = [](core::DatasetSchema&) -> std::expected<void, EngineError> {
    return std::unexpected(EngineError::invalid("no"));
  };
  auto refused = g.change(to_wall_clock_in("Europe/Berlin"), refuse);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid: no");
  EXPECT_TRUE(g.lease_is_free());
  EXPECT_EQ(g.stored_schema(), orders_schema());
  // The policy is applied after the rows have been published, so the refusal comes too late to
  // stop version 6.
  EXPECT_EQ(g.stored_pins().current, 6u);
}

TEST(DateTimeModeTest, ALeaseHeldElsewhereIsBusyAndChangesNothing) {
  EngineSettings settings;
  // With no waiting time the change gives up as soon as it finds the lease taken, and the test
  // does not have to wait.
  settings.lease_wait = std::chrono::seconds(0);
  DateTimeModeFixture f;
  // Same store and clock, different settings. The fixture's engine is replaced, so `change` below
  // uses this one too.
  f.engine = std::make_shared<Engine>(f.store, settings, f.clock);
  // Held until the end of the test, so it is in force throughout the attempt.
  auto held = f.run(acquire_dataset_lease(*f.engine, f.kTenant, f.kDataset));
  ASSERT_TRUE(held);
  auto done = f.change(to_wall_clock_in("Europe/Berlin"));
  ASSERT_FALSE(done);
  // The kind is compared and not the text: a caller can tell from it that trying again later may
  // work.
  EXPECT_EQ(done.error().kind, EngineError::Kind::Busy);
  EXPECT_EQ(f.stored_pins().current, 5u);
  EXPECT_EQ(f.stored_schema(), orders_schema());
  f.run(store::release_lease(std::move(*held)));
}

// A commit lands while the change waits for the lease (here: while its lease write is held up):
// the rows it brings are counted and converted, and the mode is in the schema before the lease is
// given back, so no later commit reads it stale.
TEST(DateTimeModeTest, RowsCommittedWhileTheChangeWaitsForTheLeaseAreConvertedAndTheModeStoredBeforeRelease) {
  DateTimeModeFixture f{std::vector<RowCase>{}};
  // The last number is how many matching writes go by first. "take" stops the first write to the
  // lease and "give" the second, the one that releases it.
  f.faults->add_hook(store::HookPoint{"take", "*/datasets/7/lease", store::HookPoint::When::Before,
                                      store::HookPoint::Action::Block, 0});
  f.faults->add_hook(store::HookPoint{"give", "*/datasets/7/lease", store::HookPoint::When::Before,
                                      store::HookPoint::Action::Block, 1});
  // Filled by the other thread and read only after the join, so it needs no lock.
  std::optional<std::expected<DateTimeModeChanged, EngineError>> done;
  std::thread changer([&] { done = f.change(to_wall_clock_in("Europe/Berlin")); });
  // If an assertion below returns early, the blocked thread still has to be let go and joined,
  // since destroying a std::thread that is still joinable ends the process. The guards are
  // declared after the thread and so are destroyed before it.
  ReleaseHookOnExit release_take{*f.faults, "take", changer};
  ReleaseHookOnExit release_give{*f.faults, "give", changer};
  // From here on the change is under way but does not have the lease yet. The time limit turns a
  // hang into a failure.
  ASSERT_TRUE(f.faults->wait_for_hook("take", std::chrono::seconds(20)));

  // The commit, through a store of its own: version 6 with the rows.
  auto elsewhere = folder_document_store(f.folder.path()).value();
  // The fixture's own context is being run by the other thread, so the commit needs one of its
  // own.
  asio::io_context io;
  // The dataset was empty at version 5 when the change was sent. These rows become version 6,
  // which the change must read once it has the lease.
  put_orders_version(io, elsewhere, kRows, 6);
  f.faults->release_hook("take");
  ASSERT_TRUE(f.faults->wait_for_hook("give", std::chrono::seconds(20)));
  // The release is being held up at this moment, so finding the new mode now proves that it was
  // stored while the lease was still held. Read after the join, it would not show the order.
  auto schema = run_on(io, store::get_json<core::DatasetSchema>(
                               elsewhere, dataset_schema_path(f.kTenant, f.kDataset)));
  ASSERT_TRUE(schema && *schema);
  EXPECT_EQ((*schema)->document.rows.date_time_mode, DateTimeMode::WallClock);
  f.faults->release_hook("give");
  changer.join();
  ASSERT_TRUE(done && *done) << (done ? done->error().to_string() : "no result");
  EXPECT_EQ((*done)->rows, 5u);
  // The commit made version 6 and the rewrite went on from there to 7, not from the 5 that was
  // current at the start.
  EXPECT_EQ(f.stored_pins().current, 7u);
  EXPECT_EQ(f.current_rows(), converted_rows(kRows));
}

// The lease runs out between the publication and the schema write: a commit may have taken it over
// and stored rows in the old form, so the mode is not stored, and the request sent again converts
// whatever is then current.
TEST(DateTimeModeTest, AChangeWhoseLeaseRanOutAfterPublishingLeavesTheModeUnstored) {
  DateTimeModeFixture f;
  // Stops right after the second write to the pins has gone through, when the converted version is
  // current and the schema has not been written.
  f.faults->add_hook(store::HookPoint{"published", "*/datasets/7/pins.json", store::HookPoint::When::After,
                                      store::HookPoint::Action::Block, 1});
  std::optional<std::expected<DateTimeModeChanged, EngineError>> done;
  std::thread changer([&] { done = f.change(to_wall_clock_in("Europe/Berlin")); });
  ReleaseHookOnExit release{*f.faults, "published", changer};
  ASSERT_TRUE(f.faults->wait_for_hook("published", std::chrono::seconds(20)));
  // The test clock is moved one second past the lease's lifetime while the change stands still, so
  // the lease has run out by the time it goes on.
  f.clock->advance(f.engine->settings().lease_ttl + std::chrono::seconds(1));
  f.faults->release_hook("published");
  changer.join();
  ASSERT_TRUE(done && !*done);
  EXPECT_EQ(done->error().to_string(), "concurrent update: lost the lease on dataset 7");
  // The published rows stay; only the mode is held back. Until the request is repeated the schema
  // names the old mode for converted rows.
  EXPECT_EQ(f.stored_pins().current, 6u);
  EXPECT_EQ(f.stored_schema(), orders_schema());

  auto again = f.change(to_wall_clock_in("Europe/Berlin"));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(f.stored_schema().rows.date_time_mode, DateTimeMode::WallClock);
  // The second run finds texts already in the new form and leaves them, so the row versions have
  // gone up once and not twice.
  EXPECT_EQ(f.current_rows(), converted_rows(kRows));
}

// --- A change killed half-way -----------------------------------------------------------------------

// One process on a shared folder: its own store with hook points in front, its own engine.
struct FolderProcess {
  // The store talks to the folder through the fault layer, so hooks set on `faults` apply to what
  // the engine does.
  explicit FolderProcess(const std::filesystem::path& root)
      : faults(std::make_shared<store::FaultInjectingStore>(store::SharedFileStore::open(root).value())),
        store(store::DocumentStore::routed(std::make_shared<store::TenantRouter>(faults), pool)),
        engine(std::make_shared<Engine>(store, EngineSettings{}, clock)) {}
  template <class T>
  T run(asio::awaitable<T> a) {
    return run_on(io, std::move(a));
  }
  std::expected<DateTimeModeChanged, EngineError> change() {
    return run(rewrite_date_time_mode(engine, GenerationFixture::kTenant, GenerationFixture::kDataset,
                                      to_wall_clock_in("Europe/Berlin")));
  }
  core::DatasetSchema schema() {
    return run(load_dataset_schema(*engine, GenerationFixture::kTenant, GenerationFixture::kDataset)).value();
  }
  core::Pins pins() {
    return run(load_dataset_pins(*engine, GenerationFixture::kTenant, GenerationFixture::kDataset)).value();
  }
  // Loads the schema anew on each call, so the rows are viewed with whatever schema is stored at
  // that time, the old mode included.
  std::vector<core::Record> rows() {
    const auto tenant = GenerationFixture::kTenant, dataset = GenerationFixture::kDataset;
    auto m = run(current_manifest(*engine, tenant, dataset, std::nullopt)).value();
    auto schema_now = std::make_shared<const core::DatasetSchema>(schema());
    auto view = run(view_for_generation(engine, schema_now, tenant, dataset, m)).value();
    std::vector<core::Record> out;
    EXPECT_TRUE(run(for_each_record_batch(*view, true, [&](std::vector<core::Record> batch) {
      out.insert(out.end(), batch.begin(), batch.end());
      return std::expected<void, EngineError>();
    })));
    return out;
  }

  // Members are initialised in the order they are declared here, whatever the constructor's list
  // says. The pool and the clock must stay above the store and the engine, which are built from
  // them.
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  std::shared_ptr<store::FaultInjectingStore> faults;
  // The start time is fixed, so each process begins at the same instant. A lease left by one is
  // therefore still running for the next until that one moves its clock on.
  std::shared_ptr<qvr::platform::ManualClock> clock =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds(1'709'647'629)});
  store::DocumentStore store;
  std::shared_ptr<Engine> engine;
};

TEST(DateTimeModeProcessTest, AChangeKilledAfterPublishingBeforeStoringTheModeConvergesWhenSentAgain) {
  TempFolder clean, crashed;
  // Both folders get the same content; each setup closes before the process that works on the
  // folder is opened.
  for (const TempFolder* root : {&clean, &crashed}) {
    FolderProcess setup(root->path());
    put_orders(setup.io, setup.store, kRows);
  }
  std::vector<core::Record> expected_rows;
  core::DatasetSchema expected_schema;
  {
    // The reference run, without interruption. Its rows and schema are what the interrupted run
    // has to arrive at.
    FolderProcess once(clean.path());
    auto done = once.change();
    ASSERT_TRUE(done) << done.error().to_string();
    expected_rows = once.rows();
    expected_schema = once.schema();
  }
  // Checks the reference against the table first, so that two runs with the same wrong result
  // would not pass.
  ASSERT_EQ(expected_rows, converted_rows(kRows));

  core::test::ChildProcess child([&] {
    FolderProcess p(crashed.path());
    // Ends the process just before the first write to the schema. The rows have been published by
    // then.
    p.faults->add_hook(store::HookPoint{"kill", "*/datasets/7/schema.json", store::HookPoint::When::Before,
                                        store::HookPoint::Action::Exit, 0});
    // Reached only if the hook did not fire. Then the child ends with 0 or 1, and neither is the
    // code expected below.
    return p.change() ? 0 : 1;
  });
  // The code with which the hook ends the process.
  ASSERT_EQ(child.wait(), 137);

  FolderProcess again(crashed.path());
  // The converted rows are current while the schema still names the old mode.
  EXPECT_EQ(again.pins().current, 6u);
  EXPECT_EQ(again.schema(), orders_schema());
  // What was published before the end is complete and readable, although the change itself was not
  // finished.
  EXPECT_EQ(again.rows(), expected_rows);

  // The killed process could not give its lease back. Both clocks start at the same time, so this
  // one must move past the lease's lifetime before the lease can be taken.
  again.clock->advance(again.engine->settings().lease_ttl + std::chrono::seconds(1));
  auto done = again.change();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(done->rows, 0u);  // nothing left in the old form
  EXPECT_EQ(again.schema(), expected_schema);
  EXPECT_EQ(again.rows(), expected_rows);
  // Even with no row to convert, the repeated request publishes a version of its own and moves the
  // current one from 6 to 7.
  EXPECT_EQ(again.pins().current, 7u);
}

}  // namespace
}  // namespace tabrix::engine::test
