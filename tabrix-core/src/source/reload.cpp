/*
 * Turns a reload window of fixed or relative dates into concrete texts, and tests row values
 * against them. resolve_reload_window resolves each bound for a given today and checks the result;
 * window_test and older_than_drop_before then read those texts and the row's value through
 * parse_instant, so both sides are compared on the same footing. The last-run functions do the
 * matching work for queries that continue from the previous run. Dates that cannot be read come
 * back as an error, an empty optional or an unknown result, not as exceptions.
 */
#include "tabrix-core/source/reload.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>

#include "time/civil.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace tabrix::core {
namespace {

std::string not_a_date(std::string_view text) { return fmt::format("'{}' is not a date", text); }

// A date-time whose year is printed with a sign (outside 0–9999): the date as `read_ymd` reads
// it, then "T" and a time of one of the shapes of `read_date_time`.
std::optional<NaiveDateTime> read_signed_date_time(std::string_view text) noexcept {
  if (text.empty() || (text[0] != '+' && text[0] != '-')) return std::nullopt;
  const auto t = text.find('T');
  // Without a T the whole text must be a date, which then stands for midnight.
  if (t == std::string_view::npos) return civil::read_ymd(text);
  auto date = civil::read_ymd(text.substr(0, t));
  if (!date) return std::nullopt;
  // Borrows a plain date so that read_date_time can judge the time part alone:
  // +10000-05-01T08:30:00 is probed as 2000-01-01T08:30:00, and the time found is joined to the
  // real date.
  std::string probe = "2000-01-01";
  probe.append(text.substr(t));
  auto time = read_date_time(probe);
  if (!time) return std::nullopt;
  return NaiveDateTime::from_days(date->days(), time->second_of_day(), time->nanosecond());
}

// A reading without zone suffix, by the shape its length selects.
std::optional<NaiveDateTime> read_reading(std::string_view text) noexcept {
  // Ten characters is the length of a plain date such as 2024-05-01. The signed reading comes
  // last, for texts that read_date_time does not take.
  if (text.size() == 10) return civil::read_ymd(text);
  if (auto t = read_date_time(text)) return t;
  return read_signed_date_time(text);
}

// The zone of a window: its name when the database has it, else none.
std::optional<TimeZone> window_zone(const ResolvedWindow& window) {
  if (!window.time_zone) return std::nullopt;
  return TimeZone::find(*window.time_zone);
}

bool has_bound_shape(std::string_view text) noexcept {
  return is_iso_date_time_prefix(text) || split_zone_suffix(text).has_value();
}

}  // namespace

// Resolves a token to the start of a day, dropping the time of today. The result is empty when
// DaysAgo has no usable count or the day falls outside what NaiveDateTime can hold.
std::optional<NaiveDateTime> resolve_relative_token(RelativeToken token, std::optional<std::int64_t> days,
                                                    const NaiveDateTime& today) noexcept {
  const std::int64_t y = today.year();
  const unsigned m = today.month();
  switch (token) {
    case RelativeToken::Today:
      return NaiveDateTime::from_days(today.days());
    case RelativeToken::Yesterday:
      return NaiveDateTime::from_days(today.days() - 1);
    // Shifting the weekday by 6 counts the days since Monday: Wednesday is 3 and gives 9 % 7 = 2
    // days back, Monday gives 0 and Sunday gives 6.
    case RelativeToken::StartOfWeek:
      // Weekday 0 is Sunday; weeks start on Monday.
      return NaiveDateTime::from_days(today.days() - (civil::weekday(today.days()) + 6) % 7);
    case RelativeToken::StartOfMonth:
      return NaiveDateTime::from_civil(y, m, 1);
    case RelativeToken::StartOfQuarter:
      // Integer division finds the quarter: August gives (8 - 1) / 3 = 2, then 2 * 3 + 1 = 7, so
      // July.
      return NaiveDateTime::from_civil(y, (m - 1) / 3 * 3 + 1, 1);
    case RelativeToken::StartOfYear:
      return NaiveDateTime::from_civil(y, 1, 1);
    case RelativeToken::StartOfLastMonth:
      // January has no earlier month in its year, so it steps to December of the year before.
      return m == 1 ? NaiveDateTime::from_civil(y - 1, 12, 1) : NaiveDateTime::from_civil(y, m - 1, 1);
    case RelativeToken::DaysAgo:
      // The limits are checked before the subtraction, and a missing count is an error rather than
      // zero days.
      if (!days || *days < 0 || *days > kMaxDaysAgo) return std::nullopt;
      return NaiveDateTime::from_days(today.days() - *days);
  }
  return std::nullopt;
}

// Finds the day before which rows are too old. A span too large to count, or one reaching before
// the supported years, gives the earliest date, so an enormous span drops nothing that can be
// represented.
NaiveDateTime span_cutoff(const Span& span, const NaiveDateTime& today) noexcept {
  const NaiveDateTime earliest = *NaiveDateTime::from_civil(NaiveDateTime::kMinYear, 1, 1);
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  const std::int64_t count = span.count;
  std::optional<NaiveDateTime> out;
  switch (span.unit) {
    case SpanUnit::Days:
      if (count <= kMax) out = NaiveDateTime::from_days(today.days() - count);
      break;
    case SpanUnit::Weeks:
      // The limit is divided by 7 so that the span in days, not in weeks, stays within 32 bits: up
      // to 306783378 weeks are counted.
      if (count <= kMax / 7) out = NaiveDateTime::from_days(today.days() - 7 * count);
      break;
    case SpanUnit::Months:
      if (count <= kMax) out = civil::months_before(today, count);
      break;
    case SpanUnit::Years:
      // Years are counted as months, so 2 years go back 24 months through the same calendar rule
      // as the months unit.
      if (12 * count <= kMax) out = civil::months_before(today, 12 * count);
      break;
  }
  return out ? *out : earliest;
}

// Prints the date with a four-digit year, or with a sign outside 0 to 9999: year 10000 becomes
// +10000 and year -5 becomes -0005. The sign is what read_signed_date_time looks for when the text
// is read back. The time of the given date is ignored; date_time_form adds midnight.
std::string format_bound_date(const NaiveDateTime& date, bool date_time_form) {
  std::string out;
  const std::int64_t y = date.year();
  if (y >= 0 && y <= 9999)
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}", y, date.month(), date.day());
  else
    fmt::format_to(std::back_inserter(out), "{:+05}-{:02}-{:02}", y, date.month(), date.day());
  if (date_time_form) out += "T00:00:00";
  return out;
}

std::expected<std::string, std::string> resolve_bound(const InputValue& bound, const NaiveDateTime& today,
                                                      bool date_time_form) {
  switch (bound.kind) {
    case ValueKind::Fixed: {
      std::optional<std::string_view> text = bound.value ? bound.value->if_text() : std::nullopt;
      if (!text) return std::unexpected(std::string("a fixed bound needs a date"));
      if (!has_bound_shape(*text)) return std::unexpected(not_a_date(*text));
      // A text longer than a plain date already has its time or zone and is passed on unchanged,
      // whatever date_time_form says. check_resolved_window parses it later.
      if (text->size() > 10) return std::string(*text);
      // A short text must read as a real date and is printed anew, so 2024-05-01 becomes
      // 2024-05-01T00:00:00 when the date-time form is asked for.
      auto date = civil::read_ymd(*text);
      if (!date) return std::unexpected(not_a_date(*text));
      return format_bound_date(*date, date_time_form);
    }
    case ValueKind::Relative: {
      if (!bound.token) return std::unexpected(std::string("a relative bound needs a token"));
      auto date = resolve_relative_token(*bound.token, bound.days, today);
      if (!date) return std::unexpected(std::string("the relative bound does not resolve"));
      return format_bound_date(*date, date_time_form);
    }
    // Neither kind is a date a window can start or end with, so both end in the error below.
    case ValueKind::Null:
    case ValueKind::LastRun:
      break;
  }
  return std::unexpected(std::string("a bound is a fixed or relative date"));
}

std::expected<ResolvedWindow, std::string> resolve_reload_window(const ReloadWindow& window,
                                                                 const NaiveDateTime& today, bool date_time_form,
                                                                 std::optional<std::string_view> zone_name) {
  ResolvedWindow out;
  if (window.drop_older_than)
    out.drop_before = format_bound_date(span_cutoff(*window.drop_older_than, today), date_time_form);
  out.field = window.field;
  auto from = resolve_bound(window.from, today, date_time_form);
  if (!from) return std::unexpected(std::move(from.error()));
  out.from = std::move(*from);
  if (window.to) {
    auto to = resolve_bound(*window.to, today, date_time_form);
    if (!to) return std::unexpected(std::move(to.error()));
    out.to = std::move(*to);
  }
  // A blank zone name means no zone, so it is not refused as an unknown one.
  if (zone_name && !is_blank(*zone_name)) out.time_zone = std::string(*zone_name);
  // The check runs on the resolved texts because the order of relative bounds depends on today:
  // from yesterday to the start of the month is a valid window on the 1st of no month, and that
  // shows only now.
  if (auto checked = check_resolved_window(out); !checked) return std::unexpected(std::move(checked.error()));
  return out;
}

std::expected<void, std::string> check_resolved_window(const ResolvedWindow& window) {
  if (is_blank(window.field)) return std::unexpected(std::string("the window needs a field"));
  // Without the utc flag the bounds are compared as written, with any zone suffix read but not
  // applied.
  const auto from = parse_instant(window.from, false, nullptr);
  if (!from) return std::unexpected(not_a_date(window.from));
  if (window.to) {
    const auto to = parse_instant(*window.to, false, nullptr);
    if (!to) return std::unexpected(not_a_date(*window.to));
    // Equal bounds are refused too, since a window that excludes its end would then hold nothing.
    if (!(*to > *from)) return std::unexpected(std::string("the window's end must be after its start"));
  }
  if (window.drop_before && !parse_instant(*window.drop_before, false, nullptr))
    return std::unexpected(not_a_date(*window.drop_before));
  if (window.time_zone) {
    const std::string& name = *window.time_zone;
    // The two UTC names are accepted without asking the zone database; any other name must be
    // found there.
    if (name != "UTC" && name != "Etc/UTC" && !TimeZone::find(name))
      return std::unexpected(fmt::format("'{}' is not an IANA time zone", name));
  }
  return {};
}

// Reads a text as a point in time. Without utc it gives the clock reading as written and drops any
// suffix. With utc a suffix decides first, then the zone; a reading with neither is taken as it
// stands.
std::optional<NaiveDateTime> parse_instant(std::string_view text, bool utc, const TimeZone* zone) noexcept {
  if (auto split = split_zone_suffix(text)) {
    auto reading = read_reading(split->base);
    if (!reading || !utc) return reading;
    // The offset is taken away to reach UTC: 10:00 with an offset of 120 minutes becomes 08:00.
    // The result is empty if that leaves the supported years.
    return reading->add_minutes(-split->offset_minutes);
  }
  auto reading = read_reading(text);
  if (!reading || !utc || zone == nullptr) return reading;
  const LocalTimeMapping mapped = zone->map_local(*reading);
  // A local time skipped when clocks go forward has no instant, so the text counts as unreadable.
  // One that occurs twice takes the earlier instant.
  if (mapped.kind == LocalTimeMapping::Kind::Missing) return std::nullopt;
  return mapped.earlier.wall();
}

// Places a row's value in the window, start included and end excluded. A value that is absent, not
// text or unreadable gives Unknown, so the caller can tell it from a row that is truly outside.
WindowTest window_test(const ResolvedWindow& window, const json::Value* value, bool utc) {
  std::optional<std::string_view> text = value ? value->if_text() : std::nullopt;
  if (!text) return WindowTest::Unknown;
  const auto zone = window_zone(window);
  // Points into the local optional, which must stay alive for all the parsing below.
  const TimeZone* z = zone ? &*zone : nullptr;
  const auto at = parse_instant(*text, utc, z);
  const auto from = parse_instant(window.from, utc, z);
  if (!at || !from) return WindowTest::Unknown;
  if (*at < *from) return WindowTest::Outside;
  if (!window.to) return WindowTest::Inside;
  const auto to = parse_instant(*window.to, utc, z);
  // An end that cannot be read is treated like an open one.
  if (!to || *at < *to) return WindowTest::Inside;
  return WindowTest::Outside;
}

bool older_than_drop_before(const ResolvedWindow& window, const json::Value* value, bool utc) {
  if (!window.drop_before) return false;
  std::optional<std::string_view> text = value ? value->if_text() : std::nullopt;
  if (!text) return false;
  const auto zone = window_zone(window);
  const TimeZone* z = zone ? &*zone : nullptr;
  const auto at = parse_instant(*text, utc, z);
  const auto cutoff = parse_instant(*window.drop_before, utc, z);
  // Strictly before the cutoff: a value equal to it is not older. If either side cannot be read
  // the answer is false, so doubt does not mark a row as old.
  return at && cutoff && *at < *cutoff;
}

// Gives the moment from which the next run should look for rows, as a clock reading in the named
// zone. It starts 600 seconds before the last run, so a run at 12:00:00 UTC gives 11:50:00, or
// 13:50:00 in a zone two hours ahead. Without a last run it is the start of 1900, and an unknown
// zone leaves the reading in UTC.
NaiveDateTime last_run_instant(const std::optional<UtcDateTime>& last_run,
                               std::optional<std::string_view> zone_name) noexcept {
  if (!last_run) return *NaiveDateTime::from_civil(1900, 1, 1);
  // At the very start of the supported years the overlap cannot reach back: the start it is.
  const auto overlapped = last_run->wall().add_seconds(-600);
  const UtcDateTime since(overlapped ? *overlapped : *NaiveDateTime::from_civil(NaiveDateTime::kMinYear, 1, 1));
  if (zone_name) {
    if (auto zone = TimeZone::find(*zone_name)) {
      // At the very end of the supported years the zone's clock may run past them: keep UTC.
      if (auto wall = zone->wall_clock(since)) return *wall;
    }
  }
  return since.wall();
}

// Replaces a last-run value with the fixed text of the given moment and leaves other values alone.
// After this the slot no longer counts for uses_last_run.
void fix_last_run_input(std::optional<InputValue>& slot, const NaiveDateTime& at,
                        std::optional<ValueType> default_type) {
  if (!slot || slot->kind != ValueKind::LastRun) return;
  // The slot's own type goes before the default. With neither, the test below is still true, so
  // the value becomes a date-time.
  const std::optional<ValueType> type = slot->type ? slot->type : default_type;
  // The date is printed without midnight because the real time is added next: 11:50 on 1 May 2024
  // becomes 2024-05-01T11:50:00, or just 2024-05-01 for a Date.
  std::string text = format_bound_date(at, false);
  ValueType new_type = ValueType::Date;
  if (type != ValueType::Date) {
    // A leap second is written as second 60, as date-time texts everywhere else write it.
    fmt::format_to(std::back_inserter(text), "T{:02}:{:02}:{:02}", at.hour(), at.minute(),
                   at.second() + (at.is_leap_second() ? 1 : 0));
    new_type = ValueType::Datetime;
  }
  InputValue fixed;
  fixed.kind = ValueKind::Fixed;
  fixed.type = new_type;
  fixed.value = json::Value(std::move(text));
  slot = std::move(fixed);
}

}  // namespace tabrix::core
