/*
 * Checks how a reload rule, the last run and the time zone shape an import: which rule takes
 * effect, which query options are sent, and how the read itself is rewritten. The functions are
 * called directly on values parsed from short JSON texts, and rewritten queries are compared by
 * their JSON. Option strings are pinned byte for byte and also decoded by a Python script, and
 * last-run times are compared with Python's zoneinfo. These two comparisons are skipped where
 * python3 is not installed.
 */
#include "import/reload_settings.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tabrix-core/json/form.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::connect {
namespace reload_settings_test {

namespace core = tabrix::core;
using core::json::Value;

// A rule that fails to parse is reported as a test failure, and a default rule is returned so that
// the remaining cases still run.
core::ReloadRule rule_of(std::string_view json) {
  auto rule = core::read_reload_rule_json(json);
  EXPECT_TRUE(rule) << json << ": " << rule.error().to_string();
  return rule ? std::move(*rule) : core::ReloadRule{};
}

// There is no fallback here: a text that does not parse makes `value()` throw and ends the test.
core::Query query_of(std::string_view json) { return core::json::read_json_text<core::Query>(json).value(); }

// Comparing written JSON makes the order of keys in a test's input irrelevant and shows a
// difference as readable text.
std::string query_text(const core::Query& query) { return core::json::write_json_text(query); }

// An impossible date throws at `value()`, so a typing slip in a case cannot turn into some other
// moment.
core::NaiveDateTime civil(std::int64_t y, unsigned mo, unsigned d, unsigned h = 0, unsigned mi = 0, unsigned s = 0,
                          std::uint32_t ns = 0) {
  return core::NaiveDateTime::from_civil(y, mo, d, h, mi, s, ns).value();
}

// The 987 ms are there to be dropped: the option below ends in second 09, so the moment is cut to
// whole seconds and not rounded up to 10.
const core::UtcDateTime kReadStart(civil(2024, 5, 6, 7, 8, 9, 987'000'000));
// The plus sign of the offset must be written as %2B, since a bare plus decodes to a space in a
// query string.
constexpr std::string_view kReadStartOption = "&readStartedAt=2024-05-06T07%3A08%3A09%2B00%3A00";
constexpr std::string_view kIncrementalKeys = R"({"kind":"incremental","keys":{"fields":["Id"]}})";

TEST(ReloadSettings, EffectiveRuleAppliesIncrementalOnlyToADatasetWithData) {
  const Value absent;  // null: the reporting API gave nothing
  struct Case {
    std::optional<std::string_view> rule;
    Value generation;
    Value records;
    bool applied;
  };
  // No rule and a replace rule both give none, while a snapshot applies whatever the counts say.
  // An incremental rule needs one of the two counts to be a positive integer: 1 and 0 will do, as
  // will a missing generation with 5 records. Negative numbers, the text "2" and the
  // floating-point 2.0 do not count.
  const Case cases[] = {
      {std::nullopt, Value(3), Value(3), false},
      {R"({"kind":"replace"})", Value(3), Value(3), false},
      {R"({"kind":"snapshot"})", Value(0), Value(0), true},
      {R"({"kind":"snapshot"})", absent, absent, true},
      {kIncrementalKeys, Value(0), Value(0), false},
      {kIncrementalKeys, absent, absent, false},
      {kIncrementalKeys, Value(1), Value(0), true},
      {kIncrementalKeys, absent, Value(5), true},
      {kIncrementalKeys, Value(-1), Value(-4), false},
      {kIncrementalKeys, Value("2"), Value(2.0), false},
  };
  for (const Case& c : cases) {
    std::optional<core::ReloadRule> rule;
    if (c.rule) rule = rule_of(*c.rule);
    // A null value in the table is passed as a null pointer, which stands for a count that was not
    // given.
    const auto effective = effective_reload_rule(rule, c.generation.is_null() ? nullptr : &c.generation,
                                                 c.records.is_null() ? nullptr : &c.records);
    SCOPED_TRACE(c.rule.value_or("none"));
    EXPECT_EQ(effective.has_value(), c.applied);
    if (c.applied) {
      // A rule that applies comes back unaltered.
      EXPECT_EQ(*effective, *rule);
    }
  }
}

TEST(ReloadSettings, ImportTimeZoneTextPrefersTheReadsOwnZone) {
  struct Case {
    std::optional<std::string> read_zone;
    std::string connection_zone;
    std::optional<std::string> text;
  };
  // Blanks around a zone are trimmed before it is judged, so " Etc/UTC " is UTC and gives no text.
  // The UTC names are matched in their exact letter case, so "utc" passes through as an ordinary
  // name.
  const Case cases[] = {
      {std::nullopt, "Europe/Berlin", "Europe/Berlin"},
      {std::nullopt, "  Europe/Berlin\t", "Europe/Berlin"},
      {"America/New_York", "Europe/Berlin", "America/New_York"},
      {"  ", "Europe/Berlin", std::nullopt},  // a blank zone of the read is UTC, whatever the connection says
      {"UTC", "Europe/Berlin", std::nullopt},
      {" Etc/UTC ", "Europe/Berlin", std::nullopt},
      {std::nullopt, "", std::nullopt},
      {"utc", "", "utc"},  // looked up later, where an unknown name is refused
  };
  for (const Case& c : cases) {
    core::ConnectionSpec connection;
    connection.time_zone = c.connection_zone;
    core::Query read;
    read.time_zone = c.read_zone;
    EXPECT_EQ(import_time_zone_text(connection, read), c.text) << c.read_zone.value_or("(none)") << " / " << c.connection_zone;
  }
}

TEST(ReloadSettings, QueryOptionsAreWrittenByteForByte) {
  // The values are the field, the start, the end, the moment before which rows are dropped, and
  // the zone. Those left empty must not show up in the JSON, so this window yields just `field`
  // and `from`.
  core::ResolvedWindow two_keys{"Day", "2024-05-01", std::nullopt, std::nullopt, std::nullopt};
  core::ResolvedWindow full{"At", "2024-05-01T00:00:00", "2024-06-01T00:00:00", "2023-05-01T00:00:00",
                            "Europe/Berlin"};
  struct Case {
    std::string_view name;
    std::optional<std::string_view> rule;
    // Decides about `readStartedAt` just where no rule applies. In the rows below, incremental
    // options carry it although this is false, and a snapshot leaves it out although this is true.
    bool with_read_start;
    // The window is passed already resolved, beside the rule. The options take its bounds from
    // here, which is why the full window can show an end that its rule does not mention.
    std::optional<core::ResolvedWindow> window;
    std::string expected;
  };
  // A blank `fill` is left out, while the text "0" for `blanks` is kept. Spaces become %20, not a
  // plus sign. Window, keys and deletion flag are JSON first and percent-encoded second, so the
  // quote in `a"b` is escaped twice and appears as %5C%22.
  const Case cases[] = {
      {"replace without the read's start", std::nullopt, false, std::nullopt, ""},
      {"replace with the read's start", std::nullopt, true, std::nullopt, std::string(kReadStartOption)},
      {"snapshot without a field", R"({"kind":"snapshot"})", true, std::nullopt,
       "&mode=append&snapshotField=SnapshotDate"},
      {"snapshot, blank fill, blanks 0", R"({"kind":"snapshot","fill":"  ","blanks":"0","snapshotField":"Taken on",)"
                                         R"("existingFill":"2024-01-01","onCollision":"overwrite"})",
       false, std::nullopt, "&mode=append&snapshotField=Taken%20on&blanks=0&existingFill=2024-01-01&onCollision=overwrite"},
      {"snapshot, every text", R"({"kind":"snapshot","fill":"2024-05-06","blanks":"discard","onCollision":"add"})",
       false, std::nullopt, "&mode=append&snapshotField=SnapshotDate&fill=2024-05-06&blanks=discard&onCollision=add"},
      {"incremental window of two keys", R"({"kind":"incremental","window":{"field":"Day","from":{"kind":"fixed","type":"date","value":"2024-05-01"}}})", false,
       two_keys,
       "&mode=incremental&window=%7B%22field%22%3A%22Day%22%2C%22from%22%3A%222024-05-01%22%7D" +
           std::string(kReadStartOption)},
      {"incremental, full window, keys with a quote, deletion flag",
       R"({"kind":"incremental","window":{"field":"At","from":{"kind":"fixed","type":"date","value":"2024-05-01"}},"keys":{"fields":["a\"b","Id"]},)"
       R"("deleted":{"field":"Gone","when":"notBlank"}})",
       false, full,
       "&mode=incremental&window=%7B%22field%22%3A%22At%22%2C%22from%22%3A%222024-05-01T00%3A00%3A00%22%2C%22to%22%3A%22"
       "2024-06-01T00%3A00%3A00%22%2C%22dropBefore%22%3A%222023-05-01T00%3A00%3A00%22%2C%22timeZone%22%3A%22Europe%2F"
       "Berlin%22%7D&keys=%5B%22a%5C%22b%22%2C%22Id%22%5D&deleted=%7B%22field%22%3A%22Gone%22%2C%22when%22%3A%22"
       "notBlank%22%7D" +
           std::string(kReadStartOption)},
      {"incremental keys, deletion when true", R"({"kind":"incremental","keys":{"fields":["Id"]},)"
                                               R"("deleted":{"field":"X","when":"true"}})",
       false, std::nullopt,
       "&mode=incremental&keys=%5B%22Id%22%5D&deleted=%7B%22field%22%3A%22X%22%2C%22when%22%3A%22true%22%7D" +
           std::string(kReadStartOption)},
  };
  for (const Case& c : cases) {
    std::optional<core::ReloadRule> rule;
    if (c.rule) rule = rule_of(*c.rule);
    EXPECT_EQ(import_query_options(rule, c.with_read_start, c.window, kReadStart), c.expected) << c.name;
  }
}

// Joins the two steps: on an empty dataset the incremental rule yields no effective rule, so the
// options are those of a plain replace, and the data is loaded in full.
TEST(ReloadSettings, AnIncrementalRuleOnAnEmptyDatasetSendsNoMode) {
  const core::ReloadRule incremental = rule_of(kIncrementalKeys);
  const Value zero(0);
  const auto effective = effective_reload_rule(incremental, &zero, &zero);
  EXPECT_EQ(import_query_options(effective, true, std::nullopt, kReadStart), kReadStartOption);
}

// A URL decoder and a JSON reader of their own read the options back as what was meant.
constexpr std::string_view kOptionsOracle = R"(import json, sys
from urllib.parse import parse_qsl
for line in open(sys.argv[1], encoding="utf-8"):
    pairs = []
    for key, value in parse_qsl(line.rstrip("\n").lstrip("&"), keep_blank_values=True, strict_parsing=True):
        pairs.append([key, json.loads(value) if key in ("window", "keys", "deleted") else value])
    print(json.dumps(pairs, separators=(",", ":"), ensure_ascii=False))
)";

TEST(ReloadSettings, QueryOptionsDecodeAsMeantByPython) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const core::ResolvedWindow window{"Tag é", "2024-05-01", "2024-05-08", std::nullopt, "Europe/Berlin"};
  // The names and values hold characters that carry meaning in a query string or in JSON:
  // ampersand, equals, percent, plus, space, slash, quote and letters outside ASCII. One left
  // unescaped would split a pair or change its value once decoded.
  const std::vector<std::string> options = {
      import_query_options(rule_of(R"({"kind":"incremental","window":{"field":"Tag é","from":{"kind":"fixed","type":"date","value":"2024-05-01"}},)"
                                   R"("keys":{"fields":["a\"b","&=%+ ü"]},"deleted":{"field":"Gone","when":"true"}})"),
                           false, window, kReadStart),
      import_query_options(rule_of(R"({"kind":"snapshot","fill":"a&b=c","existingFill":"100%","snapshotField":"ä/ö"})"),
                           true, std::nullopt, kReadStart),
  };
  const auto out = core::test::python_output(kOptionsOracle, options);
  ASSERT_TRUE(out) << "python3 could not read the options";
  // One output line per option string, in the order given. The pairs are listed in the order they
  // were sent, so the order of the options is checked as well.
  EXPECT_EQ(*out,
            R"([["mode","incremental"],["window",{"field":"Tag é","from":"2024-05-01","to":"2024-05-08",)"
            R"("timeZone":"Europe/Berlin"}],["keys",["a\"b","&=%+ ü"]],["deleted",{"field":"Gone","when":"true"}],)"
            R"(["readStartedAt","2024-05-06T07:08:09+00:00"]])"
            "\n"
            R"([["mode","append"],["snapshotField","ä/ö"],["fill","a&b=c"],["existingFill","100%"]])"
            "\n");
}

// Reads of the last run's moment: a filter typed datetime, one typed date, a parameter typed by the
// text's declaration only, and one value that stays as it is.
constexpr std::string_view kSinceRead =
    R"({"object":{"name":"Orders","type":"table"},"columns":["Id","Changed"],)"
    R"("filters":[{"column":"Changed","operator":"ge","value":{"kind":"lastRun","type":"datetime"}},)"
    R"({"column":"Day","operator":"ge","value":{"kind":"lastRun","type":"date"}},)"
    R"({"column":"Id","operator":"gt","value":{"kind":"fixed","type":"int","value":3}}],)"
    R"("parameters":[{"name":"since","value":{"kind":"lastRun"}},{"name":"until","type":"datetime","value":{"kind":"lastRun"}}],)"
    R"("text":{"name":"","parameters":[{"name":"SINCE","type":"date"}]}})";

// Builds what `kSinceRead` should become. `{0}` goes to the values typed datetime and `{1}` to
// those typed date. The parameter `since` has no type of its own and takes date from the text's
// declaration `SINCE`, so the two names are matched without regard to letter case.
std::string fixed_read(std::string_view at_datetime, std::string_view at_date) {
  return fmt::format(
      R"({{"object":{{"name":"Orders","type":"table"}},"text":{{"name":"","parameters":[{{"name":"SINCE","type":"date"}}]}},)"
      R"("columns":["Id","Changed"],)"
      R"("filters":[{{"column":"Changed","operator":"ge","value":{{"kind":"fixed","type":"datetime","value":"{0}"}}}},)"
      R"({{"column":"Day","operator":"ge","value":{{"kind":"fixed","type":"date","value":"{1}"}}}},)"
      R"({{"column":"Id","operator":"gt","value":{{"kind":"fixed","type":"int","value":3}}}}],)"
      R"("parameters":[{{"name":"since","value":{{"kind":"fixed","type":"date","value":"{1}"}}}},)"
      R"({{"name":"until","type":"datetime","value":{{"kind":"fixed","type":"datetime","value":"{0}"}}}}]}})",
      at_datetime, at_date);
}

TEST(ReloadSettings, LastRunValuesBecomeTheMomentTenMinutesBefore) {
  const core::UtcDateTime noon(civil(2024, 5, 6, 12));
  struct Case {
    std::string_view name;
    std::optional<std::string_view> rule;
    std::optional<core::UtcDateTime> last_run;
    std::optional<std::string> zone;
    core::NaiveDateTime since;
  };
  // Ten minutes are taken off first and the zone applied after: noon UTC becomes 11:50, which
  // Berlin's summer clock shows as 13:50. Without a last run, or under a rule that is not
  // incremental, the moment is the start of 1900, so that nothing is filtered out.
  const Case cases[] = {
      {"incremental, UTC", kIncrementalKeys, noon, std::nullopt, civil(2024, 5, 6, 11, 50)},
      {"incremental, Berlin's wall clock", kIncrementalKeys, noon, "Europe/Berlin", civil(2024, 5, 6, 13, 50)},
      {"incremental without a run", kIncrementalKeys, std::nullopt, std::nullopt, civil(1900, 1, 1)},
      {"replace reads everything", std::nullopt, noon, "Europe/Berlin", civil(1900, 1, 1)},
      {"snapshot reads everything", R"({"kind":"snapshot"})", noon, std::nullopt, civil(1900, 1, 1)},
  };
  const core::Query read = query_of(kSinceRead);
  for (const Case& c : cases) {
    std::optional<core::ReloadRule> rule;
    if (c.rule) rule = rule_of(*c.rule);
    const auto settings = apply_reload_settings(read, rule, c.last_run, c.zone, civil(2024, 5, 6), false);
    ASSERT_TRUE(settings) << c.name << ": " << settings.error().message;
    EXPECT_EQ(settings->since, c.since) << c.name;
    EXPECT_EQ(settings->window, std::nullopt) << c.name;
    // Gives a text such as 2024-05-06T13:50:00. Values typed date receive the part before the T
    // alone.
    const std::string datetime = core::format_bound_date(c.since, false) +
                                 fmt::format("T{:02}:{:02}:{:02}", c.since.hour(), c.since.minute(), c.since.second());
    EXPECT_EQ(query_text(settings->read), query_text(query_of(fixed_read(datetime, core::format_bound_date(c.since, false)))))
        << c.name;
  }
}

TEST(ReloadSettings, AReadWithoutLastRunOrWindowIsUnchanged) {
  const core::Query read = query_of(R"({"object":{"name":"Orders","type":"table"},"columns":["Id"],)"
                                    R"("filters":[{"column":"Id","operator":"gt","value":{"kind":"fixed","type":"int","value":3}}]})");
  // The rule is incremental and a last run is known, yet the read uses neither. So no moment is
  // reported, and the read must come back equal to the one passed in.
  const auto settings =
      apply_reload_settings(read, rule_of(kIncrementalKeys), core::UtcDateTime(civil(2024, 5, 6, 12)), std::nullopt,
                            civil(2024, 5, 6), false);
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, (ReloadSettings{read, std::nullopt, std::nullopt}));
}

constexpr std::string_view kLastRunOracle = R"(import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo
for line in open(sys.argv[1]):
    zone, at = line.split()
    t = datetime.strptime(at, "%Y-%m-%dT%H:%M:%SZ").replace(tzinfo=timezone.utc) - timedelta(seconds=600)
    print(t.astimezone(ZoneInfo(zone)).strftime("%Y-%m-%dT%H:%M:%S"))
)";

TEST(ReloadSettings, LastRunWallClockAgreesWithZoneinfo) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  struct Case {
    std::string zone;
    core::NaiveDateTime last_run;
  };
  // Most of these moments lie just after a clock change that the ten minutes reach back across. On
  // 31 March, 01:05 UTC is 03:05 in Berlin; the right answer is 01:55, whereas taking ten minutes
  // off the wall clock would give 02:55, a time that does not exist that day. Lord Howe shifts by
  // half an hour, and the Kolkata case crosses a year's end in UTC.
  const Case cases[] = {
      {"Europe/Berlin", civil(2024, 5, 6, 12)},      {"Europe/Berlin", civil(2024, 1, 15, 12)},
      {"Europe/Berlin", civil(2024, 3, 31, 1, 5)},   {"Europe/Berlin", civil(2024, 10, 27, 1, 5)},
      {"America/New_York", civil(2024, 11, 3, 6, 5)}, {"Asia/Kolkata", civil(2024, 1, 1, 0, 5)},
      {"Australia/Lord_Howe", civil(2024, 4, 6, 15, 5)},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    std::string at;
    // The script splits a line at its blank and parses the time with a literal Z at the end, so
    // this writer's format and the script's pattern must be changed together.
    core::write_rfc3339(at, core::UtcDateTime(c.last_run));
    lines.push_back(c.zone + " " + at);
  }
  const auto out = core::test::python_output(kLastRunOracle, lines);
  ASSERT_TRUE(out) << "python3 could not run the zone oracle";
  std::istringstream expected(*out);
  const core::Query read = query_of(
      R"({"object":{"name":"T","type":"table"},"columns":["At"],)"
      R"("filters":[{"column":"At","operator":"ge","value":{"kind":"lastRun","type":"datetime"}}]})");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string wall;
    // The script prints one line per input line, so line i belongs to case i. An ASSERT stops the
    // test if the output runs short.
    ASSERT_TRUE(std::getline(expected, wall));
    const auto settings = apply_reload_settings(read, rule_of(kIncrementalKeys), core::UtcDateTime(cases[i].last_run),
                                                cases[i].zone, civil(2024, 5, 6), false);
    ASSERT_TRUE(settings);
    const auto& value = settings->read.filters.at(0).value;
    // All three layers are tested before the text is dereferenced: the filter's value, the value
    // inside it, and whether that is a text.
    ASSERT_TRUE(value && value->value && value->value->if_text()) << lines[i];
    EXPECT_EQ(*value->value->if_text(), wall) << lines[i];
  }
}

TEST(ReloadSettings, AnIncrementalWindowIsResolvedAndAddedAsConditions) {
  // Seven days before 15 May is 8 May. The bound goes to two places: a condition on `Day`, and the
  // parameter that the rule calls `@start`. That one finds the read's `START`, so neither the at
  // sign nor letter case matters in the match.
  const core::ReloadRule rule = rule_of(
      R"({"kind":"incremental","window":{"field":"Day","from":{"kind":"relative","token":"daysAgo","days":7},)"
      R"("parameters":{"from":"@start"}}})");
  const core::Query read = query_of(R"({"object":{"name":"Orders","type":"table"},"columns":["Day"],)"
                                    R"("parameters":[{"name":"START","value":null}]})");
  const auto settings = apply_reload_settings(read, rule, std::nullopt, "Europe/Berlin", civil(2024, 5, 15), false);
  ASSERT_TRUE(settings) << settings.error().message;
  // The rule sets no end, so the window has none and the read gains a lower bound alone. The zone
  // given to the call is kept in the window.
  EXPECT_EQ(settings->window,
            (core::ResolvedWindow{"Day", "2024-05-08", std::nullopt, std::nullopt, "Europe/Berlin"}));
  // No value of the read asks for the last run, so no such moment is reported even though the rule
  // is incremental.
  EXPECT_EQ(settings->since, std::nullopt);
  EXPECT_EQ(query_text(settings->read),
            R"({"object":{"name":"Orders","type":"table"},"columns":["Day"],)"
            R"("filters":[{"column":"Day","operator":"ge","value":{"kind":"fixed","type":"date","value":"2024-05-08"}}],)"
            R"("parameters":[{"name":"START","value":{"kind":"fixed","type":"date","value":"2024-05-08"}}]})");
}

TEST(ReloadSettings, AWindowThatCannotResolveIsRefused) {
  struct Case {
    std::string_view window;
    std::string message;
  };
  // The first window has a bound that is no date at all; in the second both bounds are dates, but
  // the end lies before the start. The message names the cause in either case.
  const Case cases[] = {
      {R"({"field":"Day","from":{"kind":"fixed","type":"date","value":"soon"}})",
       "The window can't be read: 'soon' is not a date."},
      {R"({"field":"Day","from":{"kind":"fixed","type":"date","value":"2024-05-08"},)"
       R"("to":{"kind":"fixed","type":"date","value":"2024-05-01"}})",
       "The window can't be read: the window's end must be after its start."},
  };
  const core::Query read = query_of(R"({"object":{"name":"Orders","type":"table"},"columns":["Day"]})");
  for (const Case& c : cases) {
    const auto rule = rule_of(fmt::format(R"({{"kind":"incremental","window":{}}})", c.window));
    const auto settings = apply_reload_settings(read, rule, std::nullopt, std::nullopt, civil(2024, 5, 15), false);
    ASSERT_FALSE(settings) << c.window;
    // The kind and the text of the error are both compared, so a change of wording has to be made
    // here as well.
    EXPECT_EQ(settings.error(), connect_error(ConnectorErrorKind::invalidInput, c.message));
  }
}

TEST(ReloadSettings, WindowFieldMustBeADateColumnOfTheRead) {
  auto column = [](std::string name, connect::ColumnKind kind) {
    connect::ColumnDescription c;
    c.name = std::move(name);
    c.kind = kind;
    return c;
  };
  PreparedRead prepared;
  // `day` and `Day` differ in letter case and in kind, and the text column comes first. The order
  // matters to the cases below.
  prepared.columns = {column("day", connect::ColumnKind::Text), column("Day", connect::ColumnKind::Date),
                      column("Changed", connect::ColumnKind::DateTime), column("Stamp", connect::ColumnKind::DateTimeOffset),
                      column("Count", connect::ColumnKind::Integer)};
  struct Case {
    std::string field;
    // A value is false for a Date column and true for DateTime and DateTimeOffset; an error means
    // that the field cannot serve as the window's field.
    std::expected<bool, ConnectorError> expected;
  };
  // `DAY` matches no name exactly, so the first match in other letter case is taken, which is the
  // text column `day`, and that is refused. A column of the wrong kind is invalid input, whereas a
  // missing one means that the shape of the read has changed.
  const Case cases[] = {
      {"Day", false},  // the exact name wins over an earlier one in other letter case
      {"changed", true},
      {"STAMP", true},
      {"DAY", std::unexpected(connect_error(ConnectorErrorKind::invalidInput,
                                            "The window's field DAY isn't a date column of the read."))},
      {"Count", std::unexpected(connect_error(ConnectorErrorKind::invalidInput,
                                              "The window's field Count isn't a date column of the read."))},
      {"Gone", std::unexpected(connect_error(ConnectorErrorKind::shapeChanged,
                                             "The window's field Gone isn't a column of the read any more."))},
  };
  for (const Case& c : cases) EXPECT_EQ(check_window_field(prepared, c.field), c.expected) << c.field;
}

}  // namespace reload_settings_test
}  // namespace qvr::connect
