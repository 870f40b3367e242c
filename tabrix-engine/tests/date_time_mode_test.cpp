// Date-time mode changes: the conversions of single texts against Python's zoneinfo across the
// transitions of ten zones, what a record and a snapshot-date list become, and the rewrite of a
// stored dataset under its lease, including a commit that lands while the rewrite waits for it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "generation_fixture.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/date_time_mode.hpp"
#include "tabrix-engine/publication.hpp"
#include "tabrix-engine/view_loading.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::engine::test {
namespace {

using core::DateTimeMode;
using core::json::Value;

// The name has to be one that find knows, because the result is unwrapped without a check.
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

// UTC and Asia/Kathmandu keep a single offset over the sampled years, and the test below exempts
// them by name from its minimum of 100 lines. A zone added here has to change its offset at least
// once in that time or be exempted too.
constexpr std::string_view kZones[] = {"Europe/Berlin",    "America/St_Johns",   "UTC",
                                       "Asia/Kathmandu",   "Australia/Lord_Howe", "America/New_York",
                                       "Pacific/Chatham",  "America/Sao_Paulo",  "Africa/Casablanca",
                                       "Pacific/Apia"};

// `at` printed in one of the accepted precisions, chosen by `shape`: minutes, seconds, or one to
// three fraction digits.
std::string reading_text(const core::NaiveDateTime& at, std::size_t shape) {
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}", at.year(), at.month(), at.day(), at.hour(),
                                at.minute());
  // Shapes 0, 5, 10 and so on stop at the minutes, the shortest form that both directions read.
  if (shape % 5 == 0) return out;
  out += fmt::format(":{:02}", at.second());
  // The fraction is a fixed text and not the one `at` carries. That does no harm, since the text
  // is only an input which the engine and Python both read. Shape 7, for example, gives 7 % 5 = 2
  // and so ".5".
  static constexpr const char* kFractions[] = {"", ".5", ".25", ".125"};
  // The remainder is 1 to 4 here, because 0 has already returned, so the index stays within the
  // four entries.
  return out + kFractions[shape % 5 - 1];
}

// Writes an offset in minutes as the end of a text. Zero becomes "Z", so the "+00:00" spelling
// does not come from here.
std::string offset_suffix(int minutes) {
  if (minutes == 0) return "Z";
  // The sign is taken off first, as division and remainder of a negative number would both come
  // out negative: -210 gives 210, then 3 and 30, written "-03:30".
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
  // Holds the offset in force at the last midnight looked at. It starts one day ahead of the loop,
  // so that the first day already has something to be compared with.
  std::int32_t before = z.offset_at(first);
  std::size_t shape = 0;
  auto offset_at = [&](std::int64_t seconds) { return z.offset_at(core::UtcDateTime::from_unix_seconds(seconds).value()); };
  // Sampling once a day at UTC midnight keeps the search cheap, and the exact hour is looked for
  // only on a day whose offset differs. A change undone before the next midnight would pass
  // unnoticed.
  for (std::int64_t day = first.unix_seconds() + 86400; day < last; day += 86400) {
    const std::int32_t after = offset_at(day);
    if (after == before) continue;
    // The first whole UTC hour past the change (Lord Howe changes on a half hour): the steps
    // around it reach back past the change itself.
    std::int64_t hour = day - 86400 + 3600;
    while (offset_at(hour) == before) hour += 3600;
    // The change lies within the hour before `hour`, as the offset one hour earlier was still the
    // old one. Eight steps of 457 seconds make 3,656, just over an hour, so the steps start before
    // the change and end well after it.
    for (std::int64_t step = -8; step <= 8; ++step) {
      // 7.5 minutes and 7 seconds apart, so that every precision sees a change in its last digits.
      const auto instant = core::UtcDateTime::from_unix_seconds(hour + step * 457, 500'000'000).value().wall();
      // Each instant is read on both clocks, and the one not in force yields the awkward readings.
      // When Berlin goes from +01:00 to +02:00 at 01:00Z, the instant 01:30Z reads 02:30 with the
      // old offset, a time that the clocks there skip.
      for (const std::int32_t offset : {before, after}) {
        const auto local = instant.add_seconds(offset).value();
        // `shape` runs on through both inner loops. A step writes six lines and there are five
        // precisions, so each offset and suffix moves on by one precision per step and meets all
        // of them within the 17 steps.
        lines.push_back(fmt::format("zoned\t{}\t{}", name, reading_text(local, shape++)));
      }
      // The suffixes are minutes: none, +05:30, -03:30 and +14:00, independent of the zone under
      // test.
      for (const int suffix : {0, 330, -210, 840}) {
        // The clock reading moves by the same amount as the suffix that follows it, so the text
        // still names the same instant: 10:00Z with 330 becomes 15:30+05:30.
        const auto written = instant.add_minutes(suffix).value();
        lines.push_back(fmt::format("wallClock\t{}\t{}{}", name, reading_text(written, shape++), offset_suffix(suffix)));
      }
    }
    // The next change is measured from the new offset. Without this, every later day on that
    // offset would count as a change.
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
};

// Every case is one line of direction, zone and text, parted by tabs. Python answers all lines in
// a single run, one answer per line in the same order, and the answers are then matched to the
// lines by position alone.
TEST(DateTimeConversionTest, ConvertedTextsAgreeWithPythonZoneinfoAcrossTransitionsOfTenZones) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  std::vector<std::string> lines;
  for (const std::string_view name : kZones) {
    auto around = cases_around_transitions(name);
    if (name != "UTC" && name != "Asia/Kathmandu") {
      // One change yields 17 steps of 2 + 4 lines, 102 in all, so this fails for a zone in which
      // no change was found.
      EXPECT_GE(around.size(), 100u) << name << " shows no transitions";
    }
    lines.insert(lines.end(), around.begin(), around.end());
    for (const std::string& text : kOddTexts) {
      // Odd texts go through both directions in each zone, since a text that one direction refuses
      // may be just what the other converts.
      lines.push_back(fmt::format("zoned\t{}\t{}", name, text));
      lines.push_back(fmt::format("wallClock\t{}\t{}", name, text));
    }
  }
  auto out = core::test::python_output(kOracle, lines);
  ASSERT_TRUE(out) << "the oracle failed";
  std::istringstream theirs(*out);
  std::size_t wrong = 0, converted = 0;
  for (const std::string& line : lines) {
    std::string expected;
    ASSERT_TRUE(std::getline(theirs, expected)) << "the oracle stopped before " << line;
    // Only the first two tabs part the line, as in the oracle's split, so an empty text comes out
    // as an empty string and not as a missing field.
    const std::size_t tab = line.find('\t'), second = line.find('\t', tab + 1);
    const std::string text = line.substr(second + 1);
    const core::TimeZone z = zone(line.substr(tab + 1, second - tab - 1));
    const auto ours = line.starts_with("zoned") ? wall_clock_to_zoned(text, z) : zoned_to_wall_clock(text, z);
    converted += ours ? 1 : 0;
    // The oracle prints "-" for a text it leaves alone, so a refusal on our side is compared in
    // that form. The count goes up only on a mismatch, and after 20 the mismatches are counted but
    // no longer printed.
    if (ours.value_or("-") != expected && ++wrong <= 20) {
      ADD_FAILURE() << line << ": ours " << ours.value_or("-") << ", zoneinfo " << expected;
    }
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_GT(converted, lines.size() / 2);  // the table must mostly convert, or it shows little
}

TEST(DateTimeConversionTest, KnownReadingsInBerlinStJohnsAndUtc) {
  struct Case {
    DateTimeMode to;
    const char* zone;
    const char* text;
    std::optional<std::string> expected;
  };
  // In Berlin 02:30 on 2024-10-27 occurs twice and takes the first offset, +02:00. On 2024-03-31
  // it does not occur; 02:30Z lies after the change at 01:00Z, so it also gets +02:00. Going to
  // wall-clock rewrites a fraction to three digits (.5 becomes .500), while going to zoned keeps
  // the text and appends the offset, which for UTC is +00:00 and not Z.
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
  };
  for (const Case& c : cases) {
    const core::TimeZone z = zone(c.zone);
    EXPECT_EQ(c.to == DateTimeMode::Zoned ? wall_clock_to_zoned(c.text, z) : zoned_to_wall_clock(c.text, z),
              c.expected)
        << c.text << " in " << c.zone;
  }
}

// --- Records and snapshot dates -----------------------------------------------------------------

core::Record record_of(std::vector<std::pair<std::uint32_t, Value>> fields) {
  // The id, versions and key are fixed values other than zero or empty, so a conversion that
  // touched one of them would show when whole records are compared.
  core::Record r;
  r.record_id = 9;
  r.version = 4;
  for (auto& [field, value] : fields) {
    r.fields.insert_or_assign(field, std::move(value));
    // Each field gets a version beside its value, so both maps hold the same field ids.
    r.field_versions.insert_or_assign(field, 2);
  }
  r.key = "k9";
  return r;
}

TEST(DateTimeConversionTest, ARecordChangesOnlyInTheTextsOfItsDateFields) {
  const core::TimeZone berlin = zone("Europe/Berlin");
  const std::vector<std::uint32_t> dates = {2, 3, 5};  // 5 is absent from every record
  // The text inside would convert if it stood alone in the field, so the case using this list
  // shows that nested texts are left as they are.
  const Value list = Value(core::json::Array{Value("2024-03-10T08:30Z")});
  struct Case {
    const char* label;
    DateTimeMode mode;
    core::Record in;
    std::optional<core::Record> out;
  };
  // An absent result means that no date field changed. As soon as one text converts, the whole
  // record comes back with its other values, versions and deleted mark as they were.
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

SnapshotDates dates_of(std::vector<std::tuple<std::string, std::string, std::uint64_t>> entries) {
  SnapshotDates out;
  // A key given twice keeps its last entry.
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
  // It is the label that converts: 02:30:00+02:00 stays 02:30:00 and 01:30:00Z becomes 02:30:00,
  // which is also the third date's own key. The date of 1 December becomes 01:00:00, shared with
  // no other, and so is not reported.
  const std::vector<EngineError::SnapshotCollision> expected = {
      {"2024-10-27T02:30:00", {"2024-10-27T00:30:00Z", "2024-10-27T01:30:00Z", "2024-10-27T02:30:00"}, 3, 7}};
  EXPECT_EQ(snapshot_merges(dates, berlin), expected);
  // In UTC the same labels become 00:30:00, 01:30:00 and 02:30:00, all different, so nothing falls
  // together.
  EXPECT_TRUE(snapshot_merges(dates, zone("UTC")).empty());
}

}  // namespace
}  // namespace tabrix::engine::test
