// The rules of an append: the snapshot column, fill dates, counting uploaded dates (against Python's
// datetime for zoned texts), blanks and collisions, the schema changes and their write.
#include "tabrix-engine/imports/append_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "generation_fixture.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::engine {
namespace append_rules_test {
namespace {

using core::CollisionMode;
using core::FieldType;
using core::ScratchColumn;
using Collision = EngineError::SnapshotCollision;

// The tenant, the dataset id and kSchemaPath belong together: the path spells out both numbers, as
// u3 and datasets/5, so changing one constant alone would leave the write tests putting the schema
// where the engine does not look for it.
constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 5;
const std::string kSchemaPath = "u3/datasets/5/schema.json";

// Ids 1 to 3 are taken and next_field_id is 4, so the first field an append adds gets id 4 and the
// second gets 5. No filter exists yet, so the first one added gets id 1. The expected schemas
// further down count on these numbers.
core::DatasetSchema base_schema() {
  core::DatasetSchema s;
  s.dataset_id = kDataset;
  s.name = "Sales";
  s.fields = {{1, "Region", FieldType::Text}, {2, "Amount", FieldType::Number}, {3, "Day", FieldType::Date}};
  s.next_field_id = 4;
  s.next_filter_id = 1;
  return s;
}

// Gives the dataset a snapshot column by name without checking that the field exists or is a date,
// which lets tests set up settings over a text field or over a field that is gone.
core::DatasetSchema with_settings(core::DatasetSchema s, std::string field) {
  s.rows.snapshot = core::SnapshotSettings{std::move(field), false, false, {}};
  return s;
}

core::DatasetSchema zoned(core::DatasetSchema s) {
  s.rows.date_time_mode = core::DateTimeMode::Zoned;
  return s;
}

// The four makers differ in their flags alone. A column of texts shares a flag with a column of
// dates and is set apart by the last one, while zoned dates add the fourth member to what plain
// dates have.
ScratchColumn dates(std::string name) { return {std::move(name), false, true, false, false}; }
ScratchColumn zoned_dates(std::string name) { return {std::move(name), false, true, true, false}; }
ScratchColumn numbers(std::string name) { return {std::move(name), true, false, false, false}; }
ScratchColumn texts(std::string name) { return {std::move(name), false, true, false, true}; }

// Two overloads under one name, so that expect_outcome can compare displays whether a case writes
// its refusal as plain text or as a whole EngineError.
std::string shown(const std::string& text) { return text; }
std::string shown(const EngineError& e) { return e.to_string(); }

/// `want` is the value, or the refusal as its display (and its data, when given as an error).
template <class T, class E>
void expect_outcome(const std::expected<T, EngineError>& got, const std::expected<T, E>& want) {
  // The expected side decides the branch, so a value that arrives where a refusal was wanted, or
  // the reverse, fails on the ASSERT instead of reading the wrong half of the result.
  if (want) {
    // A failed ASSERT returns from this helper alone. The caller's loop goes on to its next case,
    // and the caller's SCOPED_TRACE tells which case failed.
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, *want);
    return;
  }
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), shown(want.error()));
  // The check has to be made at compile time: with E as std::string the expected error has no data
  // member, and an ordinary if would not compile.
  if constexpr (std::is_same_v<E, EngineError>) {
    EXPECT_EQ(got.error().data, want.error().data);
  }
}

}  // namespace
}  // namespace append_rules_test

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stand in the namespace of
// AppendDatePlan. That is why append_rules_test is closed before it and opened again after it.
void PrintTo(const AppendDatePlan& plan, std::ostream* out) {
  *out << "stored {";
  for (const auto& [key, count] : plan.stored) *out << " " << key << ":" << count;
  *out << " } blank " << plan.stored_blank << " collisions {";
  // Each collision prints as key:existing/incoming, so 7 stored rows against 10 uploaded ones on
  // one date read 2024-01-01:7/10.
  for (const auto& c : plan.collisions) *out << " " << c.key << ":" << c.existing << "/" << c.incoming;
  *out << " } overwrite {";
  for (const std::string& key : plan.overwrite) *out << " " << key;
  *out << " }";
}

namespace append_rules_test {
namespace {

// --- The snapshot column --------------------------------------------------------------------

TEST(AppendRules, TheSnapshotColumnIsChosenAndCheckedAgainstSchemaAndFile) {
  // Settings of the dataset come first: the rule may then stay silent or repeat the same name,
  // exactly but for surrounding blanks. Without settings the rule has to name a column of the
  // file, a field of the dataset or SnapshotDate.
  struct Case {
    const char* label;
    core::DatasetSchema schema;
    std::vector<ScratchColumn> upload;
    // Absent means that the rule says nothing. A text of blanks is a different input that must end
    // in the same outcome, so both forms have cases, with and without settings.
    std::optional<std::string> snapshot_field;
    std::expected<AppendSnapshotColumn, std::string> want;
  };
  // Day appears twice on purpose. The cases expect index 1, the first of the two, and not index 2.
  const std::vector<ScratchColumn> plain = {texts("Region"), dates("Day"), dates("Day")};
  const std::string not_dates = "invalid: the snapshot column 'Day' holds values that are not dates";
  // The wanted column holds the name, its index in the file (absent when the file lacks it) and
  // whether it is the stamp. SnapshotDate spelled exactly so is accepted although neither file nor
  // dataset has it, whereas snapshotdate is looked up like any other name and refused. Settings
  // whose field is gone pass here with no index; write_append_schema is the step that reports such
  // a field as corrupt.
  const std::vector<Case> cases = {
      {"settings, rule silent", with_settings(base_schema(), "Day"), plain, std::nullopt, AppendSnapshotColumn{"Day", 1, false}},
      {"settings, rule names it with spaces", with_settings(base_schema(), "Day"), plain, " \tDay ",
       AppendSnapshotColumn{"Day", 1, false}},
      {"settings, rule blank counts as silent", with_settings(base_schema(), "Day"), plain, "   ",
       AppendSnapshotColumn{"Day", 1, false}},
      {"settings, rule names it in lower case", with_settings(base_schema(), "Day"), plain, "day",
       std::unexpected("invalid: the dataset's snapshot column is 'Day'; snapshotField names another")},
      {"no settings, rule silent", base_schema(), plain, std::nullopt,
       std::unexpected("invalid: the dataset has no snapshot column yet: snapshotField names the file's column, "
                       "or SnapshotDate adds one")},
      {"no settings, rule blank", base_schema(), plain, " ",
       std::unexpected("invalid: the dataset has no snapshot column yet: snapshotField names the file's column, "
                       "or SnapshotDate adds one")},
      {"no settings, the file's column", base_schema(), {texts("Region"), dates("When")}, "When",
       AppendSnapshotColumn{"When", 1, false}},
      {"no settings, SnapshotDate not in the file", base_schema(), plain, "SnapshotDate",
       AppendSnapshotColumn{"SnapshotDate", std::nullopt, true}},
      {"no settings, SnapshotDate in the file", base_schema(), {dates("SnapshotDate")}, " SnapshotDate",
       AppendSnapshotColumn{"SnapshotDate", 0, true}},
      {"no settings, snapshotdate is no stamp", base_schema(), plain, "snapshotdate",
       std::unexpected("invalid: 'snapshotdate' is not a column of the file or the dataset")},
      {"no settings, neither file nor dataset", base_schema(), plain, "When",
       std::unexpected("invalid: 'When' is not a column of the file or the dataset")},
      {"no settings, a date field the file lacks", base_schema(), {texts("Region")}, "Day",
       AppendSnapshotColumn{"Day", std::nullopt, false}},
      {"a text field", base_schema(), plain, "Region",
       std::unexpected("invalid: 'Region' is Text; the snapshot column must be a date field")},
      {"a number field", base_schema(), plain, "Amount",
       std::unexpected("invalid: 'Amount' is Number; the snapshot column must be a date field")},
      {"settings naming a text field", with_settings(base_schema(), "Region"), plain, std::nullopt,
       std::unexpected("invalid: 'Region' is Text; the snapshot column must be a date field")},
      {"settings whose field is gone", with_settings(base_schema(), "Gone"), plain, std::nullopt,
       AppendSnapshotColumn{"Gone", std::nullopt, false}},
      {"file column with numbers", base_schema(), {numbers("Day")}, "Day", std::unexpected(not_dates)},
      {"file column with texts", base_schema(), {texts("Day")}, "Day", std::unexpected(not_dates)},
      {"zoned dates, wall-clock dataset", base_schema(), {zoned_dates("Day")}, "Day", std::unexpected(not_dates)},
      {"zoned dates, zoned dataset", zoned(base_schema()), {zoned_dates("Day")}, "Day",
       AppendSnapshotColumn{"Day", 0, false}},
      {"only the first column of the name counts", base_schema(), {dates("Day"), numbers("Day")}, "Day",
       AppendSnapshotColumn{"Day", 0, false}},
      {"a new column of the file is checked too", base_schema(), {numbers("When")}, "When",
       std::unexpected("invalid: the snapshot column 'When' holds values that are not dates")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    expect_outcome(choose_snapshot_column(c.schema, c.upload, c.snapshot_field), c.want);
  }
}

// --- Fill dates -----------------------------------------------------------------------------

TEST(AppendRules, FillDatesMustHaveADateShapeInTheDatasetsMode) {
  // There are three outcomes to tell apart: an empty optional when no fill was given, the text
  // when it has a date shape, and a refusal. Hence the optional inside the expected.
  struct Case {
    const char* member;
    std::optional<std::string> text;
    core::DateTimeMode mode;
    std::expected<std::optional<std::string>, std::string> want;
  };
  using core::DateTimeMode;
  // The refusal repeats the member name and the text unchanged, so a case with a leading space
  // also checks that the space shows up in the message.
  const auto refused = [](const char* member, const char* text) {
    return std::unexpected(fmt::format("invalid: {} '{}' is not a date in this dataset's date-time mode", member, text));
  };
  // The cases mark the edges of the shape: three fraction digits pass and four do not, a zone
  // needs a time before it and a dataset in zoned mode, and an offset of +24:00 is out of range. A
  // plain date passes in both modes.
  const std::vector<Case> cases = {
      {"fill", std::nullopt, DateTimeMode::WallClock, std::optional<std::string>()},
      {"fill", " \t", DateTimeMode::WallClock, std::optional<std::string>()},
      {"fill", "2024-03-31", DateTimeMode::WallClock, std::optional<std::string>("2024-03-31")},
      // The shape is all that is tested.
      {"fill", "2024-13-45", DateTimeMode::WallClock, std::optional<std::string>("2024-13-45")},
      {"fill", "2024-03-31T10:15:30.125", DateTimeMode::WallClock,
       std::optional<std::string>("2024-03-31T10:15:30.125")},
      {"fill", "31/03/2024", DateTimeMode::WallClock, refused("fill", "31/03/2024")},
      {"existingFill", "31/03/2024", DateTimeMode::WallClock, refused("existingFill", "31/03/2024")},
      {"fill", "2024-03-31T10:15:30.1234", DateTimeMode::WallClock, refused("fill", "2024-03-31T10:15:30.1234")},
      // Kept as given: spaces around a date are not taken away, so the date is refused.
      {"fill", " 2024-03-31", DateTimeMode::WallClock, refused("fill", " 2024-03-31")},
      {"fill", "2024-03-31T10:15Z", DateTimeMode::WallClock, refused("fill", "2024-03-31T10:15Z")},
      {"fill", "2024-03-31T10:15Z", DateTimeMode::Zoned, std::optional<std::string>("2024-03-31T10:15Z")},
      {"existingFill", "2024-03-31T10:15:30-05:30", DateTimeMode::Zoned,
       std::optional<std::string>("2024-03-31T10:15:30-05:30")},
      {"fill", "2024-03-31Z", DateTimeMode::Zoned, refused("fill", "2024-03-31Z")},
      {"fill", "2024-03-31T10:15+24:00", DateTimeMode::Zoned, refused("fill", "2024-03-31T10:15+24:00")},
      {"fill", "2024-03-31", DateTimeMode::Zoned, std::optional<std::string>("2024-03-31")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.member, c.text.value_or("<absent>")));
    expect_outcome(read_fill_date(c.member, c.text, c.mode), c.want);
  }
}

// An appended snapshot date becomes a cell as written, or is refused naming the field.
TEST(AppendRules, AnAppendedSnapshotDateIsCheckedInTheDatasetsMode) {
  // The kept flag has no meaning for an absent text. The loop tests for absence first and expects
  // success without a value there, so false in the two absent rows does not stand for a refusal.
  struct Case {
    bool zoned;
    std::optional<std::string_view> text;
    bool kept;
  };
  // Every text is tried in both modes except the last two. 2024-3-31 fails in both because the
  // month needs two digits, while the zoned time passes in the zoned mode alone.
  const std::vector<Case> cases = {
      {true, std::nullopt, false},   {false, std::nullopt, false},
      {true, "2024-03-31T10:15:30Z", true},  {false, "2024-03-31T10:15:30Z", false},
      {true, "2024-03-31", true},    {false, "2024-03-31", true},
      {true, "2024-3-31", false},    {false, "2024-3-31", false},
      {true, "2024-03-31Z", false},  {false, " 2024-03-31", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.zoned ? "zoned" : "wall clock", c.text.value_or("<absent>")));
    const auto got = check_snapshot_date_text(c.zoned, "Day", c.text);
    if (!c.text) {
      // No text is a success holding an empty optional, which a caller must not mistake for the
      // refusal that a malformed text gets.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, std::nullopt);
    } else if (c.kept) {
      ASSERT_TRUE(got) << got.error().to_string();
      // The cell holds the text as it was written. Unlike snapshot_date_key, this check does not
      // turn a zoned time into UTC.
      EXPECT_EQ(*got, std::optional<core::CellValue>(core::CellValue(std::string(*c.text))));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(),
                fmt::format("invalid: Day '{}' is not a date in this dataset's date-time mode", *c.text));
    }
  }
}

// --- Counting the upload --------------------------------------------------------------------

TEST(AppendRules, UploadedRowsCountUnderTheirDateTheFillOrAsBlank) {
  const core::CellValue date("2024-03-01");
  // 01:30 at two hours ahead of UTC is 23:30 on the day before, and 2024 is a leap year, so this
  // row counts under 2024-02-29T23:30:00Z.
  const core::CellValue zoned_date("2024-03-01T01:30+02:00");
  const core::CellValue null_cell;
  const core::CellValue empty_text("");
  const core::CellValue number(20240301);
  const core::CellValue boolean(true);
  // Three of the eight rows are blank in different ways: a null pointer for a row without the
  // column, a null cell and an empty text. A number and a boolean are not blank; each counts under
  // its text form.
  const std::vector<const core::CellValue*> row_cells = {&date,       &zoned_date, nullptr, &null_cell,
                                                         &empty_text, &number,     &boolean, &date};
  struct Case {
    const char* label;
    std::optional<std::string> fill_key;
    bool discard;
    // The three parts are the counts by date, the blank rows and the discarded rows. In each case
    // they add up to the eight rows, so no row is lost or counted twice.
    UploadedDates want;
  };
  const DateCounts dated = {{"2024-03-01", 2}, {"2024-02-29T23:30:00Z", 1}, {"20240301", 1}, {"true", 1}};
  DateCounts filled = dated;
  // The three blank rows move to the fill date. The key is not in the map yet, so the += creates
  // it at 0 and leaves it at 3.
  filled["2024-03-31"] += 3;
  const std::vector<Case> cases = {
      {"blanks counted", std::nullopt, false, {dated, 3, 0}},
      {"blanks discarded", std::nullopt, true, {dated, 0, 3}},
      {"blanks filled", "2024-03-31", false, {filled, 0, 0}},
      {"a fill wins over discarding", "2024-03-31", true, {filled, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UploadedDates counted;
    // The fill is handed over as a key already worked out, and count applies it to blank cells
    // before it looks at discard. That order is what the last case checks.
    for (const core::CellValue* cell : row_cells) counted.count(cell, c.fill_key, c.discard);
    EXPECT_EQ(counted, c.want);
  }
  // The key of a zoned time is in UTC and writes out the seconds even where the text has none:
  // 00:15 at one hour behind UTC becomes 01:15:00Z.
  EXPECT_EQ(snapshot_date_key("2024-03-31T00:15-01:00"), "2024-03-31T01:15:00Z");
}

// The oracle reads each row's date text (or its absence) and keys zoned texts by its own datetime
// arithmetic; a text that is not a readable zoned date-time keeps its bytes.
constexpr std::string_view kCountingOracle = R"PY(
import json, re, sys
from datetime import datetime, timedelta, timezone
ZONED = re.compile(r'^(\d{4}-\d{2}-\d{2}T\d{2}:\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?(Z|([+-])(\d{2}):(\d{2}))$')
def key(text):
    m = ZONED.match(text)
    if not m:
        return text
    base, sec, frac, zone, sign, hh, mm = m.groups()
    if zone != 'Z' and (int(hh) >= 24 or int(mm) >= 60):
        return text
    try:
        t = datetime.strptime(base + ':' + (sec or '00'), '%Y-%m-%dT%H:%M:%S')
    except ValueError:
        return text
    ms = int((frac or '0').ljust(3, '0'))
    offset = 0 if zone == 'Z' else (1 if sign == '+' else -1) * (int(hh) * 60 + int(mm))
    t = t + timedelta(milliseconds=ms) - timedelta(minutes=offset)
    out = t.strftime('%Y-%m-%dT%H:%M:%S')
    if t.microsecond >= 1000:
        out += '.%03d' % (t.microsecond // 1000)
    return out + 'Z'
lines = open(sys.argv[1]).read().split('\n')
fill = json.loads(lines[0])
counts, blank = {}, 0
for line in lines[1:]:
    if not line:
        continue
    row = json.loads(line)
    k = key(row['v']) if isinstance(row.get('v'), str) else ''
    if k == '' and fill is not None:
        k = key(fill)
    if k == '':
        blank += 1
        continue
    counts[k] = counts.get(k, 0) + 1
for k in sorted(counts, key=lambda s: s.encode()):
    print(k, counts[k])
print('blank', blank)
)PY";

TEST(AppendRules, ZonedDatesCountUnderTheirUtcKeyAsPythonComputesIt) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  // A constant seed lets a failing list of texts come back when the same build runs again.
  std::mt19937 random(27);
  // +23:59 is the last offset that still reads as a zone. +24:00 does not, so a text that ends in
  // it must stay its own key instead of being moved to UTC.
  const std::vector<std::string> zones = {"Z", "+00:00", "+02:00", "-05:30", "+14:00", "-12:00", "+23:59", "+24:00"};
  // These cover a missing seconds part and fractions of one to three digits. The fraction .000
  // must vanish from the key, so that 10:00:07.000Z becomes 10:00:07Z, while .5 must come out as
  // .500.
  const std::vector<std::string> tails = {"", ":00", ":59", ":07.5", ":07.25", ":07.125", ":07.000"};
  auto pick = [&random](const auto& list) { return list[random() % list.size()]; };
  std::vector<std::string> texts;
  for (int i = 0; i < 600; ++i) {
    // One text in ten on average has no value, one is a plain date and one is a day that does not
    // exist. The other seven kinds become date-times with a zone.
    const int kind = static_cast<int>(random() % 10);
    if (kind == 0) {
      texts.emplace_back();  // no value
      continue;
    }
    // Few distinct days and hours, so that dates written in different zones meet on one key.
    std::string text = fmt::format("20{:02}-{:02}-{:02}T{:02}:{:02}{}", 23 + random() % 2, 1 + random() % 12,
                                   random() % 3 == 0 ? 31 : 1 + random() % 2, random() % 24, random() % 2 * 30,
                                   pick(tails));
    // The first ten characters are the date part. It carries no zone, so it is its own key and
    // does not meet the UTC key of a zoned time on the same day.
    if (kind == 1) text = text.substr(0, 10);           // a plain date
    if (kind == 2) text = "2024-02-30T10:00" + pick(zones);  // unreadable: kept as written
    if (kind >= 3) text += pick(zones);
    texts.push_back(std::move(text));
  }
  // The second fill is itself zoned: 00:30 at one hour ahead of UTC on 1 March has the key
  // 2024-02-29T23:30:00Z. Blank rows must therefore be counted under that key and not under the
  // text of the fill.
  for (const std::optional<std::string>& fill : {std::optional<std::string>(), std::optional<std::string>("2024-03-01T00:30+01:00")}) {
    SCOPED_TRACE(fill.value_or("no fill"));
    // The texts hold nothing JSON would escape.
    std::vector<std::string> lines = {fill ? "\"" + *fill + "\"" : "null"};
    UploadedDates counted;
    const std::optional<std::string> fill_key = fill ? std::optional(snapshot_date_key(*fill)) : std::nullopt;
    for (const std::string& text : texts) {
      // An empty text stands for a row without a value. Both sides must be told so in their own
      // way: an object without the member v for the oracle, a null pointer for count.
      if (text.empty()) {
        lines.emplace_back("{}");
        counted.count(nullptr, fill_key, false);
        continue;
      }
      const core::CellValue cell(text);
      // The raw strings around the text build one JSON object for each row, such as
      // {"v":"2024-03-01"}.
      lines.push_back(R"({"v":")" + text + R"("})");
      counted.count(&cell, fill_key, false);
    }
    std::string ours;
    // The comparison goes line by line, so the map must yield its keys in byte order, the order in
    // which the oracle sorts its own.
    for (const auto& [key, count] : counted.dates) ours += fmt::format("{} {}\n", key, count);
    // The blank line is printed even for 0, as the oracle does, so both lists end in the same kind
    // of line.
    ours += fmt::format("blank {}\n", counted.blank);
    const auto theirs = core::test::python_output(kCountingOracle, lines);
    ASSERT_TRUE(theirs) << "the oracle failed";
    // Line by line, so that a failure shows the first date that differs rather than both lists.
    const auto split = [](const std::string& text) {
      std::vector<std::string> lines;
      std::istringstream in(text);
      // getline yields no extra empty entry for the newline at the end of a text, so a trailing
      // newline on one side alone makes no difference.
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines;
    };
    const std::vector<std::string> a = split(ours), b = split(*theirs);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i)
      ASSERT_EQ(i < a.size() ? a[i] : "<none>", i < b.size() ? b[i] : "<none>") << "line " << i;
  }
}

// --- Blanks and collisions ------------------------------------------------------------------

TEST(AppendRules, BlanksAndCollisionsAreSettledOrRefused) {
  // An answer for the very date decides first, then on_collision as the default for all dates. A
  // collision that neither of them settles refuses the whole append.
  struct Case {
    const char* label;
    UploadedDates uploaded;
    DateCounts stored;
    std::vector<core::CollisionAnswer> answers;
    std::optional<CollisionMode> on_collision;
    std::optional<std::string> existing_fill;
    // The refusals are given as errors and not as texts, because the display of a collision tells
    // just how many dates collide. The dates and their row counts are in the data, which
    // expect_outcome then compares as well.
    std::expected<AppendDatePlan, EngineError> want;
  };
  const UploadedDates two_dates = {{{"2024-01-01", 10}, {"2024-02-01", 5}}, 0, 0};
  const DateCounts stored_jan = {{"2024-01-01", 7}, {"2023-12-01", 2}};
  // The counts are the rows already stored, 7, followed by the rows uploaded, 10. 2024-02-01 is
  // uploaded but not stored and 2023-12-01 is stored but not uploaded, so neither collides.
  const std::vector<Collision> jan = {{"2024-01-01", {}, 7, 10}};
  // Stored blanks are moved to the key of existingFill before collisions are looked for: 4 blanks
  // and 1 stored row on 2024-02-01 make 5 existing rows against 5 uploaded. The zoned fill 23:00
  // at one hour behind UTC becomes 2024-02-01T00:00:00Z, a different key from the plain
  // 2024-02-01, so that case has no collision and the answer for the plain date goes unused. The
  // second member of a plan is the number of stored blanks that were filled.
  const std::vector<Case> cases = {
      {"nothing collides", two_dates, {{"2023-12-01", 2}}, {}, std::nullopt, std::nullopt,
       AppendDatePlan{{{"2023-12-01", 2}}, 0, {}, {}}},
      {"unanswered", two_dates, stored_jan, {}, std::nullopt, std::nullopt,
       std::unexpected(EngineError::snapshot_collisions(jan))},
      {"overwrite for all", two_dates, stored_jan, {}, CollisionMode::Overwrite, std::nullopt,
       AppendDatePlan{stored_jan, 0, jan, {"2024-01-01"}}},
      {"add for all", two_dates, stored_jan, {}, CollisionMode::Add, std::nullopt,
       AppendDatePlan{stored_jan, 0, jan, {}}},
      {"an answer wins over the default", two_dates, stored_jan, {{"2024-01-01", CollisionMode::Add}},
       CollisionMode::Overwrite, std::nullopt, AppendDatePlan{stored_jan, 0, jan, {}}},
      {"a later answer replaces an earlier one", two_dates, stored_jan,
       {{"2024-01-01", CollisionMode::Add}, {"2024-01-01", CollisionMode::Overwrite}}, std::nullopt, std::nullopt,
       AppendDatePlan{stored_jan, 0, jan, {"2024-01-01"}}},
      {"an answer for another date answers nothing", two_dates, stored_jan,
       {{"2024-02-01", CollisionMode::Overwrite}, {"2024-01-01 ", CollisionMode::Add}}, std::nullopt, std::nullopt,
       std::unexpected(EngineError::snapshot_collisions(jan))},
      {"a refusal lists the answered dates too", two_dates, {{"2024-01-01", 7}, {"2024-02-01", 1}},
       {{"2024-02-01", CollisionMode::Add}}, std::nullopt, std::nullopt,
       std::unexpected(EngineError::snapshot_collisions({{"2024-01-01", {}, 7, 10}, {"2024-02-01", {}, 1, 5}}))},
      {"uploaded blanks with stored blanks", {{}, 3, 0}, {{"", 4}}, {}, std::nullopt, std::nullopt,
       std::unexpected(EngineError::snapshot_blank(3, 4))},
      {"uploaded blanks, stored blanks filled", {{}, 3, 0}, {{"", 4}}, {}, std::nullopt, "2024-01-01",
       std::unexpected(EngineError::snapshot_blank(3, 0))},
      {"stored blanks without existingFill", two_dates, {{"", 4}}, {}, CollisionMode::Add, std::nullopt,
       std::unexpected(EngineError::snapshot_blank(0, 4))},
      {"discarded rows are no refusal", {{{"2024-01-01", 1}}, 0, 9}, {}, {}, std::nullopt, std::nullopt,
       AppendDatePlan{{}, 0, {}, {}}},
      {"stored blanks filled onto an uploaded date collide", two_dates, {{"", 4}, {"2024-02-01", 1}}, {},
       std::nullopt, "2024-02-01",
       std::unexpected(EngineError::snapshot_collisions({{"2024-02-01", {}, 5, 5}}))},
      {"stored blanks filled with a zoned date meet its UTC key", two_dates, {{"", 4}},
       {{"2024-02-01", CollisionMode::Overwrite}}, std::nullopt, "2024-01-31T23:00-01:00",
       AppendDatePlan{{{"2024-02-01T00:00:00Z", 4}}, 4, {}, {}}},
      {"stored blanks filled, answered", two_dates, {{"", 4}}, {{"2024-02-01", CollisionMode::Overwrite}},
       std::nullopt, "2024-02-01", AppendDatePlan{{{"2024-02-01", 4}}, 4, {{"2024-02-01", {}, 4, 5}}, {"2024-02-01"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AppendOptions options;
    options.collisions = c.answers;
    options.on_collision = c.on_collision;
    // The fill for stored rows goes in as an argument of its own; options carries no more here
    // than the answers and the default.
    expect_outcome(settle_snapshot_dates(c.uploaded, c.stored, options, c.existing_fill), c.want);
  }
  EXPECT_EQ(EngineError::snapshot_collisions(jan).to_string(), "snapshotExists: 1 snapshot dates are already stored");
}

// Covers both sources of stored counts: a bare number of rows when the field does not exist yet,
// and the stored dates by key when it does. Blanks sit under the empty key either way.
TEST(AppendRules, StoredRowsWithoutTheFieldAreAllBlank) {
  // No stored rows must give an empty map and not an empty key with count 0. The explicit
  // std::uint64_t picks the overload that takes a number of rows.
  EXPECT_EQ(stored_date_counts(std::uint64_t{0}), DateCounts{});
  EXPECT_EQ(stored_date_counts(std::uint64_t{12}), (DateCounts{{"", 12}}));
  const SnapshotDates dates = {{"", {"", 2}}, {"2024-01-01", {"2024-01-01", 7}}};
  EXPECT_EQ(stored_date_counts(dates), (DateCounts{{"", 2}, {"2024-01-01", 7}}));
}

// --- Schema changes -------------------------------------------------------------------------

TEST(AppendRules, TheUploadsColumnsDecideNewFieldsAndRetypesOnce) {
  core::DatasetSchema schema = base_schema();
  // Filter 1 runs over field 2, Amount. The upload brings texts for that field, so the filter has
  // to be listed as retyped together with it.
  schema.filters = {{1, 2, FieldType::Number, false, {}, {core::FilterSource::Report}}};
  core::AppendScratch scratch;
  // One column for each kind of decision: no values at all gives a new Date field, numbers mixed
  // with dates give Text, texts for the existing Number field give a type change, and the stamp
  // column gives a Date.
  scratch.columns = {{"Empty", false, false, false, false}, {"Mixed", true, true, false, false},
                     texts("Amount"), dates("SnapshotDate")};
  const AppendSnapshotColumn stamped{"SnapshotDate", 3, true};
  const std::vector<core::NewField> want = {
      {"Empty", FieldType::Date}, {"Mixed", FieldType::Text}, {"SnapshotDate", FieldType::Date}};
  // The second round starts from the scratch that the first one filled, as a repeated attempt
  // does. The lists in it must come out the same and not twice as long.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(decide_append_fields(scratch, schema, stamped), want);
    EXPECT_EQ(scratch.new_fields, (std::vector<std::string>{"Empty", "Mixed", "SnapshotDate"}));
    EXPECT_EQ(scratch.type_changes, (std::vector<core::TypeChange>{{"Amount", FieldType::Number, FieldType::Text}}));
    EXPECT_EQ(scratch.retyped_filters, std::vector<std::uint32_t>{1});
  }
  // A stamp the file does not carry is added after the file's columns, once.
  scratch = {};
  scratch.columns = {dates("Day")};
  const std::vector<core::NewField> stamp_only = {{"SnapshotDate", FieldType::Date}};
  EXPECT_EQ(decide_append_fields(scratch, schema, {"SnapshotDate", std::nullopt, true}), stamp_only);
  EXPECT_EQ(decide_append_fields(scratch, schema, {"SnapshotDate", std::nullopt, true}), stamp_only);
  EXPECT_EQ(scratch.new_fields, std::vector<std::string>{"SnapshotDate"});
  // Day is already a date field, so nothing is new. The scratch still lists SnapshotDate from the
  // calls before, which shows that the result comes from the columns, the schema and the snapshot
  // column passed in, not from the names kept there.
  EXPECT_TRUE(decide_append_fields(scratch, schema, {"Day", 0, false}).empty());
}

TEST(AppendRules, TheSchemaEditAddsRetypesSetsAndIndexesTheSnapshotColumn) {
  using core::FilterSource;
  // Amount is filtered in two ways here: alone in filter 1, and as the second part of filter 2,
  // whose first part is Region. A type change has to reach both.
  core::DatasetSchema retyping = base_schema();
  retyping.filters = {{1, 2, FieldType::Number, false, {}, {FilterSource::Report}},
                      {2, 1, FieldType::Text, true, {{1, FieldType::Text, true}, {2, FieldType::Number, false}},
                       {FilterSource::Key}}};
  retyping.next_filter_id = 3;
  core::DatasetSchema indexed = with_settings(base_schema(), "Day");
  // The case that uses this schema passes a column that is not a stamp. Since the flag must still
  // be true afterwards, the edit may not overwrite settings that exist.
  indexed.rows.snapshot->stamped = true;
  indexed.filters = {{1, 3, FieldType::Date, false, {}, {FilterSource::Report}}};
  indexed.next_filter_id = 2;

  struct Case {
    const char* label;
    core::DatasetSchema before;
    std::vector<core::NewField> new_fields;
    std::vector<core::TypeChange> type_changes;
    AppendSnapshotColumn column;
    // Each case states its result as an edit of before, so whatever the edit leaves out is checked
    // to have stayed the same.
    std::function<void(core::DatasetSchema&)> want;  ///< applied to `before`
  };
  const std::vector<Case> cases = {
      {"stamped: a new date field, settings and its filter", base_schema(),
       {{"Note", FieldType::Text}, {"SnapshotDate", FieldType::Date}}, {}, {"SnapshotDate", std::nullopt, true},
       [](core::DatasetSchema& s) {
         // New fields take their ids in the order of the list, 4 for Note and 5 for SnapshotDate,
         // and the new filter then refers to field 5. The counters must move past the ids handed
         // out.
         s.fields.push_back({4, "Note", FieldType::Text});
         s.fields.push_back({5, "SnapshotDate", FieldType::Date});
         s.next_field_id = 6;
         s.rows.snapshot = core::SnapshotSettings{"SnapshotDate", true, false, {}};
         s.filters.push_back({1, 5, FieldType::Date, false, {}, {FilterSource::SnapshotField}});
         s.next_filter_id = 2;
       }},
      {"retyped to text with every filter over it", retyping, {}, {{"Amount", FieldType::Number, FieldType::Text}},
       {"Day", 1, false},
       [](core::DatasetSchema& s) {
         s.fields[1].type = FieldType::Text;
         s.filters[0].value_type = FieldType::Text;
         // A filter that becomes Text also starts to fold case. The value type and the folding
         // change together, in a filter over one field as well as in the part of a filter over
         // several.
         s.filters[0].case_fold = true;
         // The part for Region was Text already and stays as it is; the one for field 2 alone
         // changes.
         s.filters[1].fields[1] = {2, FieldType::Text, true};
         s.rows.snapshot = core::SnapshotSettings{"Day", false, false, {}};
         s.filters.push_back({3, 3, FieldType::Date, false, {}, {FilterSource::SnapshotField}});
         s.next_filter_id = 4;
       }},
      {"a change for a field already text or gone does nothing", base_schema(), {},
       {{"Region", FieldType::Number, FieldType::Text}, {"Gone", FieldType::Date, FieldType::Text}},
       {"Day", std::nullopt, false},
       [](core::DatasetSchema& s) {
         s.rows.snapshot = core::SnapshotSettings{"Day", false, false, {}};
         s.filters.push_back({1, 3, FieldType::Date, false, {}, {FilterSource::SnapshotField}});
         s.next_filter_id = 2;
       }},
      {"settings kept, the filter gains the source", indexed, {{"Day", FieldType::Date}}, {}, {"Day", 0, false},
       [](core::DatasetSchema& s) { s.filters[0].sources.push_back(FilterSource::SnapshotField); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    core::DatasetSchema want = c.before;
    c.want(want);
    core::DatasetSchema schema = c.before;
    // The first call works on a fresh copy of before. The second one is given the schema just
    // edited, as happens when an append starts over after its schema was written.
    ASSERT_TRUE(apply_append_schema(schema, c.new_fields, c.type_changes, c.column));
    EXPECT_EQ(schema, want);
    // A repeated attempt finds its changes made and changes nothing more.
    ASSERT_TRUE(apply_append_schema(schema, c.new_fields, c.type_changes, c.column));
    EXPECT_EQ(schema, want);
  }
}

TEST(AppendRules, ANewFieldStoredWithAnotherTypeRefusesTheEditWhole) {
  const core::DatasetSchema before = base_schema();
  core::DatasetSchema schema = before;
  // Note alone would be accepted. It stands ahead of the refused Amount so that the last check
  // shows whether an earlier field was left behind in the schema.
  const std::vector<core::NewField> fields = {{"Note", FieldType::Text}, {"Amount", FieldType::Date}};
  auto got = apply_append_schema(schema, fields, {}, {"SnapshotDate", std::nullopt, true});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "invalid: field 'Amount' is Number and cannot become Date");
  EXPECT_EQ(schema, before);
}

// --- Writing the schema ---------------------------------------------------------------------

class AppendSchemaWriteTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  // The budget is far larger than these tests need, so it serves as a counter and does not make a
  // write fail.
  AppendSchemaWriteTest() { faults->set_write_budget(kBudget); }
  int writes() const { return static_cast<int>(kBudget - faults->writes_left().value()); }
  // This is a write too and uses up budget, so the tests read writes() after it and compare
  // differences.
  void put(const core::DatasetSchema& s) { ASSERT_TRUE(run(store::put_json(store, kSchemaPath, s))); }
  static constexpr std::uint64_t kBudget = 100'000;
};

TEST_F(AppendSchemaWriteTest, TheSchemaIsWrittenOnceAndARepeatedAttemptWritesNothing) {
  put(base_schema());
  const std::vector<core::NewField> fields = {{"SnapshotDate", FieldType::Date}};
  const std::vector<core::TypeChange> changes = {{"Amount", FieldType::Number, FieldType::Text}};
  const AppendSnapshotColumn column{"SnapshotDate", std::nullopt, true};
  const int before = writes();
  auto first = run(write_append_schema(*engine, kTenant, kDataset, fields, changes, column));
  ASSERT_TRUE(first) << first.error().to_string();
  // The new field, the type change, the settings and the filter must all go out in one write, so
  // that no stored state has just some of them.
  EXPECT_EQ(writes() - before, 1);
  // The result pairs the schema as stored with the definition of the snapshot field, here with the
  // id 4 that the edit has just given it.
  EXPECT_EQ(first->second, (core::FieldDef{4, "SnapshotDate", FieldType::Date}));
  EXPECT_EQ(first->first.fields[1].type, FieldType::Text);
  EXPECT_EQ(first->first.rows.snapshot, (core::SnapshotSettings{"SnapshotDate", true, false, {}}));
  EXPECT_EQ(run(store::get_json<core::DatasetSchema>(store, kSchemaPath)).value()->document, first->first);

  const auto bytes_before = bytes(kSchemaPath);
  auto second = run(write_append_schema(*engine, kTenant, kDataset, fields, changes, column));
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, *first);
  // The count is still taken from before the first call, so 1 means that the second attempt added
  // no write. Comparing the bytes as well shows that the stored document is the same.
  EXPECT_EQ(writes() - before, 1);
  EXPECT_EQ(bytes(kSchemaPath), bytes_before);
}

TEST_F(AppendSchemaWriteTest, ASnapshotColumnThatNeverCameIsCorruptAndARefusalWritesNothing) {
  // The settings name a field that the schema does not have and that no upload column brings. With
  // no new field passed in, nothing can supply it.
  put(with_settings(base_schema(), "Gone"));
  const int before = writes();
  auto vanished = run(write_append_schema(*engine, kTenant, kDataset, {}, {}, {"Gone", std::nullopt, false}));
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error().to_string(), "corrupt: snapshot column 'Gone' vanished");

  auto refused = run(write_append_schema(*engine, kTenant, kDataset, {{"Region", FieldType::Date}}, {},
                                         {"Day", std::nullopt, false}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid: field 'Region' is Text and cannot become Date");
  // The number was taken before both calls, so this one check covers the corrupt case and the
  // refused type alike.
  EXPECT_EQ(writes(), before);
}

// --- The rule half as a whole ---------------------------------------------------------------

// A dataset whose snapshot column Day (field 3) holds 2024-01-01 on 7 stored rows and nothing on 2,
// and an upload of 10 rows on 2024-01-01 and 5 on 2024-02-01 in two chunks, with a new column Note.
class DecideAppendTest : public ::testing::Test, protected test::GenerationFixture {
 protected:
  // The inherited kDataset hides the constant of the same name at the top of the file. The id gets
  // a name of its own so that it is plain which one is meant, and the schema path is built from
  // it.
  static constexpr std::uint64_t kId = test::GenerationFixture::kDataset;
  const std::string schema_path = fmt::format("u{}/datasets/{}/schema.json", kTenant, kId);

  void SetUp() override {
    core::DatasetSchema s = with_settings(base_schema(), "Day");
    // base_schema fills in the id from the top of the file. The stored schema has to carry the id
    // it is stored under.
    s.dataset_id = kId;
    ASSERT_TRUE(run(store::put_json(store, schema_path, s)));
    std::vector<core::Record> rows;
    for (std::uint64_t id = 1; id <= 9; ++id) {
      core::Record r;
      r.record_id = id;
      r.version = 1;
      // Records 8 and 9 get no field 3. They are the two stored blanks that the tests expect.
      if (id <= 7) r.fields.insert_or_assign(3, core::CellValue("2024-01-01"));
      r.fields.insert_or_assign(1, core::CellValue("north"));
      rows.push_back(std::move(r));
    }
    auto m = manifest(1, 1);
    m.chunks = {put_chunk("gen1/chunks/a.bin", rows)};
    // The count and the next id must agree with the rows in the chunk: ids 1 to 9 are used, so 10
    // is the next one free.
    m.record_count = 9;
    m.next_record_id = 10;
    put_manifest(kTenant, kId, m);
    put_pins(kTenant, kId, pins(1, 2));
    scratch.columns = {dates("Day"), texts("Note")};
    // One entry for each uploaded chunk. The reader is then asked for the indexes 0 and 1, which
    // chunks_read records.
    scratch.chunks.resize(2);
  }

  std::expected<AppendDecision, EngineError> decide(const AppendOptions& options) {
    // The callbacks are named locals so that they live until run has finished the coroutine that
    // uses them.
    UploadChunkReader reader = [this](std::size_t chunk) { return read_upload(chunk); };
    AppendScratchSaver saver = [this](const core::AppendScratch& s) { return save(s); };
    return run(decide_append(engine, kTenant, kId, scratch, options, reader, saver));
  }
  boost::asio::awaitable<std::expected<std::vector<core::json::Object>, EngineError>> read_upload(std::size_t chunk) {
    // The log keeps the indexes in the order of the calls, over all attempts of a test, so that
    // repeated reads can be seen.
    chunks_read.push_back(chunk);
    std::vector<core::json::Object> rows(chunk == 0 ? 10 : 5);
    for (core::json::Object& row : rows) {
      row.insert("Day", core::CellValue(chunk == 0 ? "2024-01-01" : "2024-02-01"));
      row.insert("Note", core::CellValue("n"));
    }
    co_return rows;
  }
  boost::asio::awaitable<std::expected<void, EngineError>> save(const core::AppendScratch& s) {
    // A copy is kept, so later changes to the scratch do not alter what a test sees as saved at
    // that moment.
    saved.push_back(s);
    co_return std::expected<void, EngineError>();
  }

  core::AppendScratch scratch;
  std::vector<std::size_t> chunks_read;
  std::vector<core::AppendScratch> saved;
};

TEST_F(DecideAppendTest, RefusalsComeBeforeAnyWriteAndAnAnsweredAppendWritesItsSchema) {
  const auto schema_before = bytes(schema_path);
  AppendOptions options;
  auto blank = decide(options);
  ASSERT_FALSE(blank);
  // 2024-01-01 collides as well at this point, but the blanks are reported first: 0 uploaded and 2
  // stored.
  EXPECT_EQ(blank.error().data, (EngineError::Data{EngineError::SnapshotBlankCounts{0, 2}}));

  // The two stored blanks now land on 2024-02-01, where 5 rows are uploaded. That makes a second
  // collision next to the 7 against 10 on 2024-01-01.
  options.existing_fill = "2024-02-01";
  auto collided = decide(options);
  ASSERT_FALSE(collided);
  EXPECT_EQ(collided.error().data, (EngineError::Data{std::vector<Collision>{{"2024-01-01", {}, 7, 10},
                                                                              {"2024-02-01", {}, 2, 5}}}));
  EXPECT_TRUE(saved.empty());
  EXPECT_EQ(bytes(schema_path), schema_before);
  // Each refused attempt had read both chunks. The counts are not carried over, so the next
  // attempt reads and counts them again.
  EXPECT_EQ(chunks_read, (std::vector<std::size_t>{0, 1, 0, 1}));

  // The two dates are settled by different means: 2024-02-01 by its own answer, Add, and
  // 2024-01-01 by the default, Overwrite. So 2024-01-01 alone ends up in the overwrite list.
  options.collisions = {{"2024-02-01", CollisionMode::Add}};
  options.on_collision = CollisionMode::Overwrite;
  auto decided = decide(options);
  ASSERT_TRUE(decided) << decided.error().to_string();
  EXPECT_EQ(decided->dates, (AppendDatePlan{{{"2024-01-01", 7}, {"2024-02-01", 2}},
                                            2,
                                            {{"2024-01-01", {}, 7, 10}, {"2024-02-01", {}, 2, 5}},
                                            {"2024-01-01"}}));
  EXPECT_EQ(decided->uploaded, (UploadedDates{{{"2024-01-01", 10}, {"2024-02-01", 5}}, 0, 0}));
  EXPECT_EQ(decided->snapshot_field, (core::FieldDef{3, "Day", FieldType::Date}));
  EXPECT_EQ(decided->column, (AppendSnapshotColumn{"Day", 0, false}));
  EXPECT_EQ(decided->manifest.record_count, 9u);
  // The scratch is saved once, by the attempt that went through, and with the new column Note
  // already listed in it.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].new_fields, std::vector<std::string>{"Note"});
  const core::DatasetSchema stored = run(store::get_json<core::DatasetSchema>(store, schema_path)).value()->document;
  EXPECT_EQ(stored, decided->schema);
  EXPECT_EQ(core::find_field(stored, "Note")->type, FieldType::Text);
  // The dataset started without filters. The single one is the filter on Day that the append added
  // for its snapshot column.
  ASSERT_EQ(stored.filters.size(), 1u);
  EXPECT_EQ(stored.filters[0].field_id, 3u);
}

TEST_F(DecideAppendTest, WithoutTheFieldEveryStoredRowIsBlankAndTheStampIsAdded) {
  core::DatasetSchema s = base_schema();
  s.dataset_id = kId;
  // Seven stored records still hold a value under field 3, but the schema no longer has that
  // field, so all nine rows count as blank.
  s.fields.pop_back();  // no Day
  ASSERT_TRUE(run(store::put_json(store, schema_path, s)));
  scratch.columns = {texts("Note")};
  AppendOptions options;
  options.snapshot_field = "SnapshotDate";
  // The file does not carry SnapshotDate, so every uploaded row is blank and takes this date. It
  // does nothing for the stored rows, which is why the first attempt is refused with 0 uploaded
  // and 9 stored.
  options.fill = "2024-03-31";
  auto refused = decide(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "snapshotBlank: 0 uploaded and 9 stored rows have no snapshot date");

  options.existing_fill = "2024-03-01";
  auto decided = decide(options);
  ASSERT_TRUE(decided) << decided.error().to_string();
  // Both chunks fall on the one fill date, 10 rows and 5 rows. The nine stored rows go to the
  // other fill date, so nothing collides and no answer is needed.
  EXPECT_EQ(decided->uploaded.dates, (DateCounts{{"2024-03-31", 15}}));
  EXPECT_EQ(decided->dates.stored, (DateCounts{{"2024-03-01", 9}}));
  // Removing Day did not lower next_field_id, so id 3 is not used again: Note gets 4 and the
  // stamp, added after the file's columns, gets 5.
  EXPECT_EQ(decided->snapshot_field, (core::FieldDef{5, "SnapshotDate", FieldType::Date}));
  EXPECT_EQ(decided->schema.rows.snapshot, (core::SnapshotSettings{"SnapshotDate", true, false, {}}));
}

}  // namespace
}  // namespace append_rules_test
}  // namespace tabrix::engine
