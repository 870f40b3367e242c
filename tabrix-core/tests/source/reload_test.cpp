/*
 * Checks how the bounds of a reload window are turned from relative dates, fixed dates and spans
 * into text, and how that text is later read back to sort row values as inside, outside or too
 * old. Most tests walk a table of cases, and text_of flattens optional dates to strings so that a
 * missing result can stand in the same column as a date. Today's date is passed in as an argument,
 * so the expected values are fixed. The later tests cover the step from text to instants, where a
 * flag decides whether offsets and zones are applied or plain wall clocks are compared.
 */
#include "tabrix-core/source/reload.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "tabrix-core/time/time_zone.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

namespace tabrix::core {
namespace {

using test::civil_day;
using test::fixed_input;
using test::relative_input;

// The result is dereferenced without a check, so the text passed in must be a readable date-time.
NaiveDateTime at(std::string_view text) { return *read_date_time(text); }

// An empty optional becomes "none". Midnight prints as a bare date and other times get whole
// seconds, so a fraction does not show: 10:20:30.25 comes out as 10:20:30, and an expected value
// cannot tell the two apart.
std::string text_of(const std::optional<NaiveDateTime>& d) {
  if (!d) return "none";
  std::string out = format_bound_date(*d, false);
  // Both parts are tested because half a second past midnight has second_of_day 0; it would
  // otherwise look like exact midnight.
  if (d->second_of_day() != 0 || d->nanosecond() != 0)
    out += fmt::format("T{:02}:{:02}:{:02}", d->hour(), d->minute(), d->second());
  return out;
}

// The machine's own zone never matters: every test below runs under this odd one.
class ZoneIndependent : public ::testing::Environment {
 public:
  // The last argument makes setenv overwrite a TZ that is already set. GoogleTest calls SetUp
  // before the first test runs.
  void SetUp() override { setenv("TZ", "Pacific/Chatham", 1); }
};
// The initialiser of this constant is what registers the environment, since that must happen
// before the tests are started. GoogleTest takes ownership of the object, so it must not be
// deleted here.
[[maybe_unused]] const auto* const kOddZone = ::testing::AddGlobalTestEnvironment(new ZoneIndependent);

// The start-of tokens go to the first day of their period, so 31 March gives 1 February for last
// month with no clamping of the day. DaysAgo takes 0 to 36500 and gives nothing for a negative,
// larger or missing count. The span from 1924-03-01 to 2024-03-01 is 36525 days, so 36500 days
// back lands 25 days later, on 1924-03-26. A step before the earliest year also gives nothing
// instead of wrapping.
TEST(RelativeToken, DatesAgainstToday) {
  using enum RelativeToken;
  struct Case {
    RelativeToken token;
    // Set for DaysAgo rows; the other tokens are resolved without it.
    std::optional<std::int64_t> days;
    NaiveDateTime today;
    const char* expected;
  };
  const Case cases[] = {
      {Today, {}, civil_day(2024, 5, 15), "2024-05-15"},
      {Yesterday, {}, civil_day(2024, 1, 1), "2023-12-31"},
      {StartOfWeek, {}, civil_day(2024, 6, 10), "2024-06-10"},  // a Monday
      {StartOfWeek, {}, civil_day(2024, 6, 16), "2024-06-10"},  // a Sunday
      {StartOfWeek, {}, civil_day(1969, 12, 31), "1969-12-29"}, // before the epoch
      {StartOfMonth, {}, civil_day(2024, 2, 29), "2024-02-01"},
      {StartOfQuarter, {}, civil_day(2024, 5, 20), "2024-04-01"},
      {StartOfQuarter, {}, civil_day(2024, 12, 31), "2024-10-01"},
      {StartOfYear, {}, civil_day(2024, 8, 8), "2024-01-01"},
      {StartOfLastMonth, {}, civil_day(2024, 1, 15), "2023-12-01"},
      {StartOfLastMonth, {}, civil_day(2024, 3, 31), "2024-02-01"},
      {DaysAgo, 0, civil_day(2024, 3, 1), "2024-03-01"},
      {DaysAgo, 36500, civil_day(2024, 3, 1), "1924-03-26"},
      {DaysAgo, 36501, civil_day(2024, 3, 1), "none"},
      {DaysAgo, -1, civil_day(2024, 3, 1), "none"},
      {DaysAgo, {}, civil_day(2024, 3, 1), "none"},
      {Yesterday, {}, civil_day(NaiveDateTime::kMinYear, 1, 1), "none"},
      {StartOfLastMonth, {}, civil_day(NaiveDateTime::kMinYear, 1, 31), "none"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text_of(resolve_relative_token(c.token, c.days, c.today)), c.expected)
        << static_cast<int>(c.token) << " on " << text_of(c.today);
}

// Months and years keep the day of the month where they can and otherwise fall back to the month's
// last day: 13 months before 2024-01-31 is 2022-12-31. A count that reaches too far is not an
// error here, unlike a relative token; the cut-off stops at the earliest date. The year limit is
// exact: 2024 - 264167 = -262143 still exists and keeps 5 March, while one year more falls back to
// 1 January of that year.
TEST(SpanCutoff, CalendarArithmeticAndTheEarliestDate) {
  using enum SpanUnit;
  // First day of the earliest year, and the result for spans that overflow as well as for those
  // that merely reach too far back.
  const std::string earliest = "-262143-01-01";
  struct Case {
    Span span;
    NaiveDateTime today;
    std::string expected;
  };
  // The large counts sit on either side of 2,147,483,647. 306,783,378 weeks are 2,147,483,646 days
  // and fit, one week more does not; 178,956,971 years are 2,147,483,652 months and do not fit
  // either.
  const Case cases[] = {
      {{1, Months}, civil_day(2024, 3, 31), "2024-02-29"},
      {{1, Months}, civil_day(2023, 3, 31), "2023-02-28"},
      {{13, Months}, civil_day(2024, 1, 31), "2022-12-31"},
      {{0, Months}, civil_day(2024, 3, 31), "2024-03-31"},
      {{1, Years}, civil_day(2024, 2, 29), "2023-02-28"},
      {{0, Years}, civil_day(2024, 2, 29), "2024-02-29"},
      {{10, Days}, civil_day(2024, 3, 5), "2024-02-24"},
      {{2, Weeks}, civil_day(2024, 3, 5), "2024-02-20"},
      {{4'294'967'295, Days}, civil_day(2024, 3, 5), earliest},
      {{4'294'967'295, Weeks}, civil_day(2024, 3, 5), earliest},
      {{4'294'967'295, Months}, civil_day(2024, 3, 5), earliest},
      {{4'294'967'295, Years}, civil_day(2024, 3, 5), earliest},
      {{2'147'483'648, Months}, civil_day(2024, 3, 5), earliest},  // beyond the signed 32-bit month count
      // 306,783,378 weeks stay within the signed 32-bit day count, one more does not.
      {{306'783'378, Weeks}, civil_day(2024, 3, 5), earliest},  // representable count, but before the earliest
      {{306'783'379, Weeks}, civil_day(2024, 3, 5), earliest},
      {{2'147'483'647, Days}, civil_day(2024, 3, 5), earliest},
      {{178'956'971, Years}, civil_day(2024, 3, 5), earliest},  // 12 × count leaves the 32-bit range
      {{264'167, Years}, civil_day(2024, 3, 5), "-262143-03-05"},
      {{264'168, Years}, civil_day(2024, 3, 5), earliest},
  };
  for (const Case& c : cases)
    EXPECT_EQ(format_bound_date(span_cutoff(c.span, c.today), false), c.expected)
        << c.span.count << " unit " << static_cast<int>(c.span.unit);
}

// The flag appends the time of day. Years are padded to four digits, and a sign appears for
// negative years and for those above 9999; the ParseInstant table reads both signed shapes back.
TEST(FormatBoundDate, FourDigitYearsPlainOthersSigned) {
  EXPECT_EQ(format_bound_date(civil_day(2024, 3, 5), false), "2024-03-05");
  EXPECT_EQ(format_bound_date(civil_day(2024, 3, 5), true), "2024-03-05T00:00:00");
  EXPECT_EQ(format_bound_date(civil_day(5, 1, 2), false), "0005-01-02");
  EXPECT_EQ(format_bound_date(civil_day(-1, 12, 31), false), "-0001-12-31");
  EXPECT_EQ(format_bound_date(civil_day(10000, 1, 1), true), "+10000-01-01T00:00:00");
}

// A bare date is validated and then written in the form the flag asks for. Text with a time part
// passes through untouched, so "2024-03-05T08:30" does not gain seconds even when the date-time
// form is wanted. Padding, short digits and a designator after a bare date are refused, not
// repaired.
TEST(ResolveBound, FixedRelativeAndRefusedBounds) {
  const NaiveDateTime today = civil_day(2024, 6, 12);
  InputValue null_bound;
  null_bound.kind = ValueKind::Null;
  InputValue last_run;
  last_run.kind = ValueKind::LastRun;
  // Relative kind with no token. This gets its own message, apart from a token that is present but
  // does not resolve, such as DaysAgo without a count.
  InputValue no_token;
  no_token.kind = ValueKind::Relative;
  struct Case {
    InputValue bound;
    // Whether a date-only result is written with T00:00:00.
    bool date_time_form;
    std::string expected;
  };
  const Case cases[] = {
      {fixed_input("2024-03-05"), false, "2024-03-05"},
      {fixed_input("2024-03-05"), true, "2024-03-05T00:00:00"},
      {fixed_input("2024-03-05T08:30:00Z"), false, "2024-03-05T08:30:00Z"},
      {fixed_input("2024-03-05T08:30"), true, "2024-03-05T08:30"},
      {fixed_input("2024-03-05T08:30:00.5+05:30"), false, "2024-03-05T08:30:00.5+05:30"},
      // Longer texts are kept as written; the window check reads them.
      {fixed_input("2024-13-05T08:30"), false, "2024-13-05T08:30"},
      {fixed_input("2024-3-5"), false, "'2024-3-5' is not a date"},
      {fixed_input("2024-02-30"), false, "'2024-02-30' is not a date"},
      {fixed_input("2024-03-05Z"), false, "'2024-03-05Z' is not a date"},
      {fixed_input(" 2024-03-05"), false, "' 2024-03-05' is not a date"},
      {fixed_input(20240305), false, "a fixed bound needs a date"},
      {InputValue{}, false, "a fixed bound needs a date"},
      {relative_input(RelativeToken::StartOfMonth), false, "2024-06-01"},
      {relative_input(RelativeToken::StartOfMonth), true, "2024-06-01T00:00:00"},
      {relative_input(RelativeToken::DaysAgo, 36501), false, "the relative bound does not resolve"},
      {relative_input(RelativeToken::DaysAgo), false, "the relative bound does not resolve"},
      {no_token, false, "a relative bound needs a token"},
      {null_bound, false, "a bound is a fixed or relative date"},
      {last_run, false, "a bound is a fixed or relative date"},
  };
  for (const Case& c : cases) {
    auto r = resolve_bound(c.bound, today, c.date_time_form);
    // The resolved text and the refusal are both strings, so one expected column serves both
    // outcomes.
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.expected;
  }
}

// With 31 March as today, the start of the month is 2024-03-01 and one month back is clamped to
// 2024-02-29. The flag applies to the cut-off as well as to the bounds.
TEST(ResolveReloadWindow, ResolvesThenChecks) {
  ReloadWindow w;
  w.field = "Ordered";
  w.from = relative_input(RelativeToken::StartOfMonth);
  w.to = fixed_input("2024-07-01");
  w.drop_older_than = Span{1, SpanUnit::Months};
  auto r = resolve_reload_window(w, civil_day(2024, 3, 31), false, " Europe/Berlin ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "' Europe/Berlin ' is not an IANA time zone");  // kept as given, then refused

  r = resolve_reload_window(w, civil_day(2024, 3, 31), false, "Europe/Berlin");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (ResolvedWindow{"Ordered", "2024-03-01", "2024-07-01", "2024-02-29", "Europe/Berlin"}));
  EXPECT_EQ(resolve_reload_window(w, civil_day(2024, 3, 31), true, "  ")->drop_before, "2024-02-29T00:00:00");
  // A blank zone becomes no zone at all. This matters because the window check refuses an empty
  // zone name but accepts an absent one.
  EXPECT_EQ(resolve_reload_window(w, civil_day(2024, 3, 31), true, "  ")->time_zone, std::nullopt);

  // The first refusal wins: the bad `from` before the bad field.
  ReloadWindow bad = w;
  // Field and start are both wrong from here on, and each repair below uncovers the next refusal:
  // first the bound that does not resolve, then the blank field, then the order of the two ends.
  bad.field = " ";
  bad.from = fixed_input(1);
  EXPECT_EQ(resolve_reload_window(bad, civil_day(2024, 3, 31), false, {}).error(), "a fixed bound needs a date");
  // The same day as `to`. The end is exclusive, so such a window would hold nothing and is refused
  // once the field is valid.
  bad.from = fixed_input("2024-07-01");
  EXPECT_EQ(resolve_reload_window(bad, civil_day(2024, 3, 31), false, {}).error(), "the window needs a field");
  bad.field = "Ordered";
  EXPECT_EQ(resolve_reload_window(bad, civil_day(2024, 3, 31), false, {}).error(),
            "the window's end must be after its start");

  // A span reaching past the earliest date gives a cut-off that reads back in either form.
  ReloadWindow forever = w;
  forever.drop_older_than = Span{999'999, SpanUnit::Years};
  for (bool date_time_form : {false, true}) {
    auto f = resolve_reload_window(forever, civil_day(2024, 3, 31), date_time_form, {});
    // Success also means the window check could read the cut-off text, as it refuses a drop_before
    // that is not a date.
    ASSERT_TRUE(f) << f.error();
    EXPECT_EQ(f->drop_before, date_time_form ? "-262143-01-01T00:00:00" : "-262143-01-01");
  }
}

// The field is checked before the start, so a tab as field hides the unreadable "x". A bare date
// counts as midnight, which makes "2024-01-01" and "2024-01-01T00:00:00" equal and the window
// empty. Zone names must match in case, and an empty string is refused where an absent zone
// passes.
TEST(CheckResolvedWindow, RefusalsInOrder) {
  struct Case {
    ResolvedWindow window;
    const char* expected;
  };
  const Case cases[] = {
      {{"f", "2024-01-01", {}, {}, {}}, "ok"},
      {{"\t", "x", {}, {}, {}}, "the window needs a field"},
      {{"f", "2024-13-01T00:00", {}, {}, {}}, "'2024-13-01T00:00' is not a date"},
      {{"f", "2024-01-01", "soon", {}, {}}, "'soon' is not a date"},
      {{"f", "2024-01-01", "2024-01-01T00:00:00", {}, {}}, "the window's end must be after its start"},
      {{"f", "2024-01-02", "2024-01-01", {}, {}}, "the window's end must be after its start"},
      // Zone designators are not applied here: 10:00+05:00 reads as 10:00, after 09:00Z.
      {{"f", "2024-01-01T09:00Z", "2024-01-01T10:00+05:00", {}, {}}, "ok"},
      {{"f", "2024-01-01", {}, "2024-02-30", {}}, "'2024-02-30' is not a date"},
      {{"f", "2024-01-01", {}, {}, "UTC"}, "ok"},
      {{"f", "2024-01-01", {}, {}, "Etc/UTC"}, "ok"},
      {{"f", "2024-01-01", {}, {}, "America/Argentina/Buenos_Aires"}, "ok"},
      {{"f", "2024-01-01", {}, {}, "europe/berlin"}, "'europe/berlin' is not an IANA time zone"},
      {{"f", "2024-01-01", {}, {}, "localtime"}, "'localtime' is not an IANA time zone"},
      {{"f", "2024-01-01", {}, {}, ""}, "'' is not an IANA time zone"},
  };
  for (const Case& c : cases) {
    auto r = check_resolved_window(c.window);
    EXPECT_EQ(r ? "ok" : r.error(), c.expected) << c.window.from;
  }
}

// With the utc flag off, the wall clock is returned as written and both the designator and the
// zone are ignored. With it on, a designator in the text wins over the zone: 10:00+05:30 gives
// 04:30 even with Berlin passed in. Text without a designator is taken as local time in the zone,
// or as UTC if there is none, so midnight on 1 July in Berlin is 22:00 the day before.
TEST(ParseInstant, ShapesDesignatorsAndZones) {
  // The table holds pointers to these locals, so they must outlive it.
  const auto berlin = TimeZone::find("Europe/Berlin").value();
  const auto new_york = TimeZone::find("America/New_York").value();
  const auto lord_howe = TimeZone::find("Australia/Lord_Howe").value();  // a half-hour shift
  // Expected instants checked against Python's zoneinfo.
  struct Case {
    const char* text;
    bool utc;
    const TimeZone* zone;
    const char* expected;
  };
  // A local time skipped by a clock change has no instant. One that occurs twice takes the
  // earlier: 02:30 in Berlin on 27 October is read at +02:00 and gives 00:30, not 01:30. Lord Howe
  // shifts by 30 minutes, so 02:15 is already inside its gap, and 01:45 on 7 April is read at
  // +11:00.
  const Case cases[] = {
      {"2024-03-05", false, nullptr, "2024-03-05"},
      {"2024-3-05x", false, nullptr, "none"},
      {"2024-03-05T10:20", false, nullptr, "2024-03-05T10:20:00"},
      {"2024-03-05T10:20:30.25", false, nullptr, "2024-03-05T10:20:30"},
      {"2024-03-05T10:00:00+05:30", false, nullptr, "2024-03-05T10:00:00"},
      {"2024-03-05T10:00:00+05:30", true, &berlin, "2024-03-05T04:30:00"},
      {"2024-03-05T01:00Z", true, nullptr, "2024-03-05T01:00:00"},
      {"2024-03-05T01:00-02:00", true, nullptr, "2024-03-05T03:00:00"},
      {"2024-03-05T10:00:00", true, nullptr, "2024-03-05T10:00:00"},
      {"2024-07-01T12:00:00", true, &berlin, "2024-07-01T10:00:00"},
      {"2024-07-01", true, &berlin, "2024-06-30T22:00:00"},
      {"2024-07-01T12:00:00", false, &berlin, "2024-07-01T12:00:00"},
      {"2024-03-31T02:30:00", true, &berlin, "none"},               // the spring gap
      {"2024-10-27T02:30:00", true, &berlin, "2024-10-27T00:30:00"},  // twice: the earlier
      {"2024-03-10T02:30", true, &new_york, "none"},
      {"2024-11-03T01:30", true, &new_york, "2024-11-03T05:30:00"},
      {"2024-10-06T02:15", true, &lord_howe, "none"},
      {"2024-04-07T01:45", true, &lord_howe, "2024-04-06T14:45:00"},
      {"-0001-12-31", false, nullptr, "-0001-12-31"},
      {"+10000-01-01T00:00:00", false, nullptr, "+10000-01-01"},
      {"2024-03-05 10:00", false, nullptr, "none"},
      {"", false, nullptr, "none"},
  };
  for (const Case& c : cases) EXPECT_EQ(text_of(parse_instant(c.text, c.utc, c.zone)), c.expected) << c.text;
}

// The start belongs to the window and the end does not. The drop cut-off is strict too: a value
// exactly on 2024-01-01 is not older. Values that are missing, null, empty, numeric or unreadable
// give Unknown and are never older, so a row without a usable date is not counted as past the
// cut-off.
TEST(WindowTest, HalfOpenWindowAndUnknownValues) {
  const ResolvedWindow w{"d", "2024-03-01", "2024-04-01", "2024-01-01", {}};
  const ResolvedWindow open{"d", "2024-03-01", {}, {}, {}};
  // An end that cannot be read behaves like an open end, so a late date still counts as inside.
  const ResolvedWindow bad_to{"d", "2024-03-01", "later", {}, {}};
  struct Case {
    const ResolvedWindow* window;
    // An empty optional stands for a row without the field and is passed as a null pointer;
    // json::Value() is a field that is present but null.
    std::optional<json::Value> value;
    WindowTest expected;
    bool older;
  };
  using enum WindowTest;
  const Case cases[] = {
      {&w, "2024-03-01", Inside, false},
      {&w, "2024-03-31T23:59:59.999", Inside, false},
      {&w, "2024-04-01", Outside, false},
      {&w, "2024-02-29T23:59", Outside, false},
      {&w, "2023-12-31", Outside, true},
      {&w, "2024-01-01", Outside, false},
      {&w, std::nullopt, Unknown, false},
      {&w, json::Value(), Unknown, false},
      {&w, "", Unknown, false},
      {&w, 20240301, Unknown, false},
      {&w, "1.3.2024", Unknown, false},
      {&open, "9999-12-31", Inside, false},
      {&bad_to, "9999-12-31", Inside, false},
  };
  for (const Case& c : cases) {
    const json::Value* v = c.value ? &*c.value : nullptr;
    EXPECT_EQ(window_test(*c.window, v, false), c.expected) << c.older;
    EXPECT_EQ(older_than_drop_before(*c.window, v, false), c.older);
  }
  // An unreadable start, unlike an unreadable end, leaves the window undecided even for a good
  // value.
  const ResolvedWindow unreadable_from{"d", "March", {}, {}, {}};
  const json::Value v = "2024-03-05";
  EXPECT_EQ(window_test(unreadable_from, &v, false), Unknown);
}

TEST(WindowTest, ZonedWindowComparesInstants) {
  // In Berlin the window starts 2024-03-01T00:00+01:00, i.e. 2024-02-29T23:00Z.
  const ResolvedWindow w{"d", "2024-03-01", {}, "2024-01-01", "Europe/Berlin"};
  const json::Value late_utc = "2024-02-29T23:30:00Z";
  EXPECT_EQ(window_test(w, &late_utc, true), WindowTest::Inside);
  // With the flag off the Z is ignored, so 23:30 on 29 February is compared with midnight on 1
  // March and falls before it.
  EXPECT_EQ(window_test(w, &late_utc, false), WindowTest::Outside);
  // A zone the database lacks compares wall clocks, as without a zone.
  const ResolvedWindow nowhere{"d", "2024-03-01", {}, {}, "Mars/Olympus"};
  EXPECT_EQ(window_test(nowhere, &late_utc, true), WindowTest::Outside);
  // A row stamped in the spring gap has no instant.
  const json::Value gap = "2024-03-31T02:30:00";
  EXPECT_EQ(window_test(w, &gap, true), WindowTest::Unknown);
  const json::Value old = "2023-12-31T23:30:00Z";  // 2024-01-01T00:30 in Berlin, but the cut-off is 23:00Z
  EXPECT_FALSE(older_than_drop_before(w, &old, true));
  // One second before the cut-off instant, 2023-12-31T23:00Z.
  const json::Value older = "2023-12-31T22:59:59Z";
  EXPECT_TRUE(older_than_drop_before(w, &older, true));
}

// Ten minutes are taken off the run's UTC instant and the result is given as the zone's wall
// clock: 07:00Z becomes 06:50Z, which is 08:50 in Berlin. In Kathmandu 00:05Z steps back to 23:55
// the previous day and, at +05:45, reads 05:40. Without a previous run the result is the start of
// 1900. An unknown or absent zone leaves the time in UTC.
TEST(LastRunInstant, TenMinutesOfOverlapInTheZone) {
  const auto run = UtcDateTime(at("2024-06-10T07:00:00"));
  EXPECT_EQ(last_run_instant(std::nullopt, "Europe/Berlin"), at("1900-01-01T00:00:00"));
  EXPECT_EQ(last_run_instant(run, "Europe/Berlin"), at("2024-06-10T08:50:00"));
  EXPECT_EQ(last_run_instant(UtcDateTime(at("2024-01-01T00:05:00")), "Asia/Kathmandu"), at("2024-01-01T05:40:00"));
  EXPECT_EQ(last_run_instant(run, "Mars/Olympus"), at("2024-06-10T06:50:00"));
  EXPECT_EQ(last_run_instant(run, std::nullopt), at("2024-06-10T06:50:00"));
  // Ten minutes before the earliest date cannot be represented, so the instant stays where it is.
  const auto first = UtcDateTime(civil_day(NaiveDateTime::kMinYear, 1, 1));
  EXPECT_EQ(last_run_instant(first, std::nullopt), first.wall());
}

// The slot is rewritten in place. Its own type decides before the default does: Date gives a bare
// date, another type such as Text gives a date-time even if the default is Date, and with neither
// set the result is a date-time. Fractions of a second are cut off, not rounded, so 09.75 becomes
// 09.
TEST(FixLastRunInput, BecomesAFixedDateOrDateTime) {
  const NaiveDateTime when = at("2024-05-06T07:08:09.75");
  InputValue last_run;
  last_run.kind = ValueKind::LastRun;
  // These leftovers are filled in so that comparing the whole object shows them cleared; a stale
  // token or day count would make the result unequal.
  last_run.value = "old";
  last_run.values = json::Array{1, 2};
  last_run.token = RelativeToken::Today;
  last_run.days = 3;
  auto typed = [&](std::optional<ValueType> t) {
    InputValue v = last_run;
    v.type = t;
    return v;
  };
  // The kind stays at its default, the one resolve_bound treats as fixed.
  auto result = [](ValueType type, const char* text) {
    InputValue v;
    v.type = type;
    v.value = text;
    return v;
  };
  struct Case {
    std::optional<InputValue> slot;
    std::optional<ValueType> default_type;
    std::optional<InputValue> expected;
  };
  const Case cases[] = {
      {typed(ValueType::Date), {}, result(ValueType::Date, "2024-05-06")},
      {typed({}), {}, result(ValueType::Datetime, "2024-05-06T07:08:09")},
      {typed(ValueType::Text), ValueType::Date, result(ValueType::Datetime, "2024-05-06T07:08:09")},
      {typed({}), ValueType::Date, result(ValueType::Date, "2024-05-06")},
      {std::nullopt, ValueType::Date, std::nullopt},
      {fixed_input("x"), ValueType::Date, fixed_input("x")},
      {relative_input(RelativeToken::Today), {}, relative_input(RelativeToken::Today)},
  };
  for (const Case& c : cases) {
    // The function edits its argument and the table is const, so each case works on a copy. Empty
    // slots and inputs of another kind must come back unchanged.
    auto slot = c.slot;
    fix_last_run_input(slot, when, c.default_type);
    EXPECT_EQ(slot, c.expected);
  }
  // A leap second has to survive as :60 and not roll over into the next day.
  std::optional<InputValue> leap = typed({});
  fix_last_run_input(leap, at("2016-12-31T23:59:60"), {});
  EXPECT_EQ(leap->value, json::Value("2016-12-31T23:59:60"));
}

}  // namespace
}  // namespace tabrix::core
