/*
 * Works out when a job is next due from its schedule, its last run and, for change-driven jobs,
 * the time of the last change. The settings types RefreshSchedule and QueryRefresh are first
 * converted to a Schedule. For a query, next_run_at does that conversion and adds pausing and a
 * pending due time; next_due_time handles change-driven schedules and hands the others to
 * next_refresh_time. Daily and weekly times are searched date by date in the schedule's own zone
 * and returned as UTC. An empty result means there is no due time to act on. JSON forms for these
 * types close the code.
 */
#include "tabrix-core/source/schedule.hpp"
#include "text/ascii.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "time/civil.hpp"
#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/time/time_zone.hpp"

namespace tabrix::core {
namespace {

// The index is the weekday number used by parse_weekday and monday_weekday, so the list has to
// start with Monday.
constexpr std::array<std::string_view, 7> kDayNames = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// How long past a skipped wall-clock time the search for one that exists goes.
constexpr int kGapSearchMinutes = 180;

// One or two digits at `at`.
std::optional<unsigned> two_digits(std::string_view text, std::size_t& at) noexcept {
  if (at >= text.size() || !is_ascii_digit(text[at])) return std::nullopt;
  unsigned v = static_cast<unsigned>(text[at++] - '0');
  // A third digit is left unread for the caller to trip over: "123:00" yields 12 and then fails
  // where a colon is expected.
  if (at < text.size() && is_ascii_digit(text[at])) v = v * 10 + static_cast<unsigned>(text[at++] - '0');
  return v;
}

// Monday = 0 … Sunday = 6.
unsigned monday_weekday(std::int64_t days) noexcept { return (civil::weekday(days) + 6) % 7; }

// Stored intervals are unsigned 64-bit: one beyond the signed range lies past every supported
// year, and must not wrap into a negative step that would make the job due in the past.
std::optional<UtcDateTime> plus_seconds(const UtcDateTime& t, std::uint64_t seconds) noexcept {
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  auto moved = t.wall().add_seconds(static_cast<std::int64_t>(seconds));
  if (!moved) return std::nullopt;
  return UtcDateTime(*moved);
}

// The last run's local date in the zone, as a day count.
std::optional<std::int64_t> local_day(const TimeZone& zone, const UtcDateTime& last_run) noexcept {
  auto wall = zone.wall_clock(last_run);
  if (!wall) return std::nullopt;
  return wall->days();
}

// The first time `time` on the dates from `first` for `count` days (those that `wanted` accepts)
// that is later than `last_run`. A date whose time cannot be resolved (a day the zone skipped
// whole, as Samoa skipped 2011-12-30) is passed over: ending the search there would leave the
// schedule never due again, since its last run would stay before that day.
template <class Wanted>
std::optional<UtcDateTime> first_after(const TimeZone& zone, std::int64_t first, int count, TimeOfDay time,
                                       const UtcDateTime& last_run, Wanted wanted) noexcept {
  // Dates are tried in ascending order, so the first candidate that passes is taken without
  // looking at later ones.
  for (int i = 0; i < count; ++i) {
    const auto date = NaiveDateTime::from_days(first + i);
    if (!date) return std::nullopt;
    if (!wanted(date->days())) continue;
    const auto candidate = resolve_local_time(zone, *date, time);
    // The comparison is strict. A job that ran exactly at its scheduled time moves on to a later
    // date instead of being due again at once.
    if (candidate && *candidate > last_run) return candidate;
  }
  return std::nullopt;
}

std::optional<UtcDateTime> next_daily(const schedule::Daily& s, const UtcDateTime& last_run) noexcept {
  const auto time = parse_time_of_day(s.at);
  if (!time) return std::nullopt;
  const TimeZone zone = TimeZone::find_or_utc(s.tz);
  const auto day = local_day(zone, last_run);
  if (!day) return std::nullopt;
  // Three dates are tried, starting with the local day of the last run. With a time of 09:00, a
  // last run at 08:00 gives the same day and one at 10:00 the next; the third date covers a next
  // day that the zone skipped.
  return first_after(zone, *day, 3, *time, last_run, [](std::int64_t) { return true; });
}

std::optional<UtcDateTime> next_weekly(const schedule::Weekly& s, const UtcDateTime& last_run) noexcept {
  const auto time = parse_time_of_day(s.at);
  if (!time) return std::nullopt;
  const TimeZone zone = TimeZone::find_or_utc(s.tz);
  std::array<bool, 7> listed{};
  bool any = false;
  for (const std::string& d : s.days) {
    // Unknown day names are ignored here. The schedule has no due time if none of its names is
    // recognised.
    if (auto n = parse_weekday(d)) {
      listed[*n] = true;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  const auto day = local_day(zone, last_run);
  if (!day) return std::nullopt;
  // The search must reach the same weekday a week later. If just "mon" is listed and Monday's time
  // has passed, the next match is at i = 7, the eighth date tried.
  return first_after(zone, *day, 9, *time, last_run, [&](std::int64_t d) { return listed[monday_weekday(d)]; });
}

// The length of 5 demands two digits on each side of the colon: "09:05" passes, while "9:05" is
// refused although parse_time_of_day accepts it.
bool at_is_valid(std::string_view at) noexcept { return at.size() == 5 && parse_time_of_day(at).has_value(); }

}  // namespace

// Accepts one or two digits on each side of a colon, up to 23:59. The entire text must be used, so
// "24:00", "9:30 " and "9:30:00" all fail.
std::optional<TimeOfDay> parse_time_of_day(std::string_view text) noexcept {
  std::size_t at = 0;
  const auto hour = two_digits(text, at);
  if (!hour || at >= text.size() || text[at++] != ':') return std::nullopt;
  const auto minute = two_digits(text, at);
  if (!minute || at != text.size() || *hour > 23 || *minute > 59) return std::nullopt;
  return TimeOfDay{*hour, *minute};
}

// Matches the three-letter names after trimming and ignoring ASCII case: " Tue" gives 1, but
// "tuesday" gives nothing.
std::optional<unsigned> parse_weekday(std::string_view text) noexcept {
  const std::string_view name = trim_white_space(text);
  for (unsigned i = 0; i < kDayNames.size(); ++i)
    if (equal_ignoring_ascii_case(name, kDayNames[i])) return i;
  return std::nullopt;
}

Schedule schedule_from_refresh(const RefreshSchedule& refresh, std::string_view zone) {
  // Minutes are widened to 64 bits before the multiplication, so the product is not computed in a
  // narrower type; 1440 minutes become 86400 seconds. The zone plays no part in an interval.
  if (const auto* i = std::get_if<refresh::Interval>(&refresh))
    return schedule::Every{std::uint64_t{i->minutes} * 60};
  if (const auto* d = std::get_if<refresh::Daily>(&refresh)) return schedule::Daily{d->at, std::string(zone)};
  const auto& w = std::get<refresh::Weekly>(refresh);
  return schedule::Weekly{w.at, std::string(zone), w.days};
}

Schedule schedule_from_query_refresh(const QueryRefresh& refresh) {
  switch (refresh.mode) {
    case QueryRefreshMode::Manual:
      break;
    case QueryRefreshMode::OnChange:
      // The 300 is a debounce in seconds, which next_due_time adds to the time of the change.
      return schedule::OnChange{300};
    case QueryRefreshMode::Hourly:
      return schedule::Every{3600};
    case QueryRefreshMode::Daily:
      // Daily without a time falls through to Manual, so it has no due time of its own. A missing
      // zone means UTC.
      if (refresh.at) return schedule::Daily{*refresh.at, refresh.time_zone.value_or("UTC")};
      break;
  }
  return schedule::Manual{};
}

// Uses just the day of `date`; any time of day it carries is replaced by `time`. If the wall-clock
// time does not exist, later minutes are tried: with clocks going from 02:00 to 03:00, 02:30
// resolves to 03:00 after 30 steps.
std::optional<UtcDateTime> resolve_local_time(const TimeZone& zone, const NaiveDateTime& date,
                                              TimeOfDay time) noexcept {
  const auto local = NaiveDateTime::from_days(date.days(), time.hour * 3600 + time.minute * 60);
  if (!local) return std::nullopt;
  for (int minutes = 0; minutes <= kGapSearchMinutes; ++minutes) {
    const auto tried = local->add_minutes(minutes);
    if (!tried) return std::nullopt;
    const LocalTimeMapping mapped = zone.map_local(*tried);
    // When clocks go back and a time occurs twice, the earlier instant is used.
    if (mapped.kind != LocalTimeMapping::Kind::Missing) return mapped.earlier;
  }
  // Reached when the gap outlasts the search. On a day skipped whole, 09:00 ends here, whereas
  // 22:00 reaches the following midnight after 120 steps.
  return std::nullopt;
}

std::optional<UtcDateTime> next_refresh_time(const Schedule& schedule, const std::optional<UtcDateTime>& last_run,
                                             const UtcDateTime& now) noexcept {
  // This test comes before the one for a missing last run; otherwise a manual job that has not run
  // yet would be due immediately.
  if (std::holds_alternative<schedule::Manual>(schedule) || std::holds_alternative<schedule::OnChange>(schedule))
    return std::nullopt;
  if (!last_run) return now;
  // The result is not raised to `now`, so after a long pause it can lie in the past, meaning the
  // job is overdue.
  if (const auto* every = std::get_if<schedule::Every>(&schedule)) return plus_seconds(*last_run, every->interval);
  if (const auto* daily = std::get_if<schedule::Daily>(&schedule)) return next_daily(*daily, *last_run);
  // Weekly is what remains after the checks above. A new Schedule alternative needs its own
  // branch: std::get would throw for it, and inside a noexcept function that ends the program.
  return next_weekly(std::get<schedule::Weekly>(schedule), *last_run);
}

std::optional<UtcDateTime> next_due_time(const Schedule& schedule, const std::optional<UtcDateTime>& last_run,
                                         const std::optional<UtcDateTime>& changed_at,
                                         const UtcDateTime& now) noexcept {
  if (const auto* on_change = std::get_if<schedule::OnChange>(&schedule)) {
    // A change counts if it is later than the last run; one at the same instant is taken as
    // already covered.
    if (!changed_at || (last_run && !(*last_run < *changed_at))) return std::nullopt;
    // The wait runs from the change and not from `now`: a change at 10:00:00 with a debounce of
    // 300 is due at 10:05:00. Moving changed_at forward therefore postpones the run.
    return plus_seconds(*changed_at, on_change->debounce);
  }
  return next_refresh_time(schedule, last_run, now);
}

std::optional<UtcDateTime> next_run_at(const QueryRefresh& refresh, const QueryJobState& state,
                                       const UtcDateTime& now) {
  // Pausing wins over everything else, a pending due time included.
  if (state.status == JobStatus::Paused) return std::nullopt;
  std::optional<UtcDateTime> pending;
  // A pending time holds until a run happens at or after it; an earlier run leaves it standing.
  if (state.pending_due && (!state.last_run || *state.last_run < *state.pending_due)) pending = state.pending_due;
  const auto due = next_due_time(schedule_from_query_refresh(refresh), state.last_run, state.changed_at, now);
  // The earlier time wins, so a pending 15:00 today comes before a daily run tomorrow. With a
  // manual schedule the pending time is the sole source of a run.
  if (due && pending) return std::min(*due, *pending);
  return due ? due : pending;
}

bool refresh_schedule_is_valid(const RefreshSchedule& refresh) noexcept {
  // Intervals run from 15 minutes to one day (1440 minutes), both ends included.
  if (const auto* i = std::get_if<refresh::Interval>(&refresh)) return i->minutes >= 15 && i->minutes <= 1440;
  if (const auto* d = std::get_if<refresh::Daily>(&refresh)) return at_is_valid(d->at);
  const auto& w = std::get<refresh::Weekly>(refresh);
  if (!at_is_valid(w.at) || w.days.empty()) return false;
  // Stricter than next_weekly, which passes over unknown names: here a single unknown day, or a
  // repeat such as "mon" and "MON", makes the schedule invalid.
  for (std::size_t i = 0; i < w.days.size(); ++i) {
    if (!parse_weekday(w.days[i])) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (equal_ignoring_ascii_case(w.days[j], w.days[i])) return false;
  }
  return true;
}

// --- JSON forms

namespace {

using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kIntervalFields[] = {field<&refresh::Interval::minutes>("minutes")};
constexpr FieldForm kRefreshDailyFields[] = {field<&refresh::Daily::at>("at")};
constexpr FieldForm kRefreshWeeklyFields[] = {
    field<&refresh::Weekly::at>("at"),
    field<&refresh::Weekly::days>("days"),
};
constexpr RecordForm kInterval{"struct variant RefreshSchedule::Interval", kIntervalFields};
constexpr RecordForm kRefreshDaily{"struct variant RefreshSchedule::Daily", kRefreshDailyFields};
constexpr RecordForm kRefreshWeekly{"struct variant RefreshSchedule::Weekly", kRefreshWeeklyFields};
constexpr json::VariantForm kRefreshVariants[] = {
    json::variant("interval", "Interval", kInterval),
    json::variant("daily", "Daily", kRefreshDaily),
    json::variant("weekly", "Weekly", kRefreshWeekly),
};
// Each variant's fields sit beside its "kind" tag, as in {"kind":"daily","at":"09:00"}. There is
// no zone in this form, which is why schedule_from_refresh takes one separately.
constexpr json::UnionForm kRefreshSchedule =
    json::union_form<RefreshSchedule>("RefreshSchedule", json::UnionStyle::Internal, "kind", kRefreshVariants);

constexpr FieldForm kOnChangeFields[] = {field<&schedule::OnChange::debounce>("debounce")};
// "interval" is in seconds, unlike the "minutes" of RefreshSchedule: an hourly job is
// {"kind":"every","interval":3600}.
constexpr FieldForm kEveryFields[] = {field<&schedule::Every::interval>("interval")};
constexpr FieldForm kDailyFields[] = {
    field<&schedule::Daily::at>("at"),
    field<&schedule::Daily::tz>("tz"),
};
constexpr FieldForm kWeeklyFields[] = {
    field<&schedule::Weekly::at>("at"),
    field<&schedule::Weekly::tz>("tz"),
    field<&schedule::Weekly::days>("days"),
};
constexpr RecordForm kOnChange{"struct variant Schedule::OnChange", kOnChangeFields};
constexpr RecordForm kEvery{"struct variant Schedule::Every", kEveryFields};
constexpr RecordForm kDaily{"struct variant Schedule::Daily", kDailyFields};
constexpr RecordForm kWeekly{"struct variant Schedule::Weekly", kWeeklyFields};
constexpr json::VariantForm kScheduleVariants[] = {
    json::unit_variant("manual", "Manual"),
    json::variant("onChange", "OnChange", kOnChange),
    json::variant("every", "Every", kEvery),
    json::variant("daily", "Daily", kDaily),
    json::variant("weekly", "Weekly", kWeekly),
};
constexpr json::UnionForm kSchedule =
    json::union_form<Schedule>("Schedule", json::UnionStyle::Internal, "kind", kScheduleVariants);

// The words are tied to JobStatus by their order alone, so a new status must take the same place
// in both.
constexpr std::string_view kJobStatusWords[] = {"never", "ok", "partial", "failed", "paused"};
constexpr json::EnumForm kJobStatus = json::enum_form<JobStatus>(kJobStatusWords);

constexpr std::string_view kQueryRefreshModeWords[] = {"manual", "onChange", "hourly", "daily"};
constexpr json::EnumForm kQueryRefreshMode = json::enum_form<QueryRefreshMode>(kQueryRefreshModeWords);

constexpr FieldForm kQueryRefreshFields[] = {
    field<&QueryRefresh::mode>("mode"),
    field<&QueryRefresh::at>("at").skip_if_empty(),
    field<&QueryRefresh::time_zone>("timeZone").skip_if_empty(),
};
constexpr RecordForm kQueryRefresh{"struct QueryRefresh", kQueryRefreshFields};

// Unlike the other optional details, "lastStatus" is defaulted without skip_if_empty, so it is not
// left out on writing. "schedule" has neither modifier, which makes it the one field with no
// fallback.
constexpr FieldForm kJobEntryFields[] = {
    field<&JobEntry::schedule>("schedule"),
    field<&JobEntry::last_run_at>("lastRunAt").skip_if_empty(),
    field<&JobEntry::next_due_at>("nextDueAt").skip_if_empty(),
    field<&JobEntry::last_status>("lastStatus").defaulted(),
    field<&JobEntry::last_message>("lastMessage").defaulted().skip_if_empty(),
    field<&JobEntry::cursor>("cursor").skip_if_empty(),
    field<&JobEntry::owner_user_id>("ownerUserId").skip_if_empty(),
    field<&JobEntry::sources>("sources").defaulted().skip_if_empty(),
    field<&JobEntry::changed_at>("changedAt").skip_if_empty(),
};
constexpr RecordForm kJobEntry{"struct JobEntry", kJobEntryFields};

}  // namespace

const json::UnionForm& json_form(std::type_identity<RefreshSchedule>) { return kRefreshSchedule; }
const json::UnionForm& json_form(std::type_identity<Schedule>) { return kSchedule; }
const json::EnumForm& json_form(std::type_identity<JobStatus>) { return kJobStatus; }
const json::EnumForm& json_form(std::type_identity<QueryRefreshMode>) { return kQueryRefreshMode; }
const json::RecordForm& json_form(std::type_identity<QueryRefresh>) { return kQueryRefresh; }
const json::RecordForm& json_form(std::type_identity<JobEntry>) { return kJobEntry; }

}  // namespace tabrix::core
