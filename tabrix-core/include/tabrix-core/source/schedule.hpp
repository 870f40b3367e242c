#pragma once
// When something that runs on a schedule is next due: a dataset's scheduled refresh, a query
// dataset's refresh job, the engine's stored and built-in jobs.
//
// `Schedule` is the one general trigger. A dataset's `RefreshSchedule` and a query dataset's
// `QueryRefresh` are narrower settings that become a `Schedule` first. Daily and weekly schedules
// name a wall-clock time in an IANA zone; a time that clocks skip (the start of daylight saving)
// moves to the first minute after it that exists, and a time that occurs twice (its end) takes its
// first occurrence. A job's schedule is stored with what happened when it last ran, as a
// `JobEntry` of the tenant's jobs document.
//
// Nothing here fails: an unreadable time, a day list with no day, a time that cannot be resolved
// or an instant beyond the supported years all give no next instant, which callers take as "not
// due". A zone name the database lacks selects UTC. Instants are UTC; the current instant is
// always the caller's. Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

class TimeZone;

namespace json {
struct EnumForm;
struct RecordForm;
struct UnionForm;
}  // namespace json

namespace schedule {
/// Never due by itself.
struct Manual {
  friend bool operator==(const Manual&, const Manual&) = default;
};
/// Due `debounce` seconds after a change that came after the last run.
struct OnChange {
  std::uint64_t debounce = 0;
  friend bool operator==(const OnChange&, const OnChange&) = default;
};
/// Due `interval` seconds after the last run.
struct Every {
  std::uint64_t interval = 0;
  friend bool operator==(const Every&, const Every&) = default;
};
/// Due once a day at the wall-clock time `at` ("HH:MM") in the zone `tz`.
struct Daily {
  std::string at;
  std::string tz;
  friend bool operator==(const Daily&, const Daily&) = default;
};
/// Due at `at` in `tz` on the days of the week named by `days` ("mon" … "sun").
struct Weekly {
  std::string at;
  std::string tz;
  std::vector<std::string> days;
  friend bool operator==(const Weekly&, const Weekly&) = default;
};
}  // namespace schedule

/// The trigger of jobs and refreshes.
struct Schedule
    : std::variant<schedule::Manual, schedule::OnChange, schedule::Every, schedule::Daily, schedule::Weekly> {
  using variant::variant;
};

namespace refresh {
/// Every `minutes` minutes.
struct Interval {
  std::uint32_t minutes = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
};
/// Once a day at `at`.
struct Daily {
  std::string at;
  friend bool operator==(const Daily&, const Daily&) = default;
};
/// At `at` on the listed days.
struct Weekly {
  std::string at;
  std::vector<std::string> days;
  friend bool operator==(const Weekly&, const Weekly&) = default;
};
}  // namespace refresh

/// A dataset's refresh setting. It names no zone: the zone comes from where it is used.
struct RefreshSchedule : std::variant<refresh::Interval, refresh::Daily, refresh::Weekly> {
  using variant::variant;
};

enum class QueryRefreshMode : std::uint8_t { Manual, OnChange, Hourly, Daily };

/// A query dataset's refresh setting.
struct QueryRefresh {
  QueryRefreshMode mode = QueryRefreshMode::Manual;
  std::optional<std::string> at;         ///< the time of a daily refresh
  std::optional<std::string> time_zone;  ///< the zone of `at`; UTC when absent
  friend bool operator==(const QueryRefresh&, const QueryRefresh&) = default;
};

/// How a job's last run went.
enum class JobStatus : std::uint8_t { Never, Ok, Partial, Failed, Paused };

/// The state of one job in a tenant's jobs document. What the job runner keeps in `cursor` and in
/// the texts of `sources` is its own business; to this record both are opaque.
struct JobEntry {
  Schedule schedule;
  std::optional<UtcDateTime> last_run_at;
  std::optional<UtcDateTime> next_due_at;
  JobStatus last_status = JobStatus::Never;
  std::string last_message;                     ///< the message of the last run; empty when none
  std::optional<std::uint64_t> cursor;
  std::optional<std::uint64_t> owner_user_id;   ///< the user the job belongs to
  std::map<std::uint64_t, std::string> sources;
  std::optional<UtcDateTime> changed_at;        ///< the latest change of the job's subject
  friend bool operator==(const JobEntry&, const JobEntry&) = default;
};

/// A tenant's jobs document ("jobs.json"): job name to entry, written in ascending byte order of the
/// names. A query dataset's refresh job is named "query-refresh:" and the dataset's decimal id.
using JobsDocument = std::map<std::string, JobEntry>;

// JSON forms.
//
// `RefreshSchedule` and `Schedule` are objects tagged by "kind" ("interval", "daily", "weekly";
// "manual", "onChange", "every", "daily", "weekly"), the tag written first, every member of a
// variant required and written; keys beside the tag of "manual" are ignored. Readers also take
// the array form, tag first. `JobStatus` is its word ("never", "ok", "partial", "failed",
// "paused"). A `JobEntry` writes "schedule" and "lastStatus" always, "lastMessage" and "sources"
// when not empty and the other members when present; date-times are RFC 3339 in UTC ("Z"), read
// from any offset; the keys of "sources" are whole numbers written as decimal texts in numeric
// order. Only "schedule" is required.
const json::UnionForm& json_form(std::type_identity<RefreshSchedule>);
const json::UnionForm& json_form(std::type_identity<Schedule>);
const json::EnumForm& json_form(std::type_identity<JobStatus>);
/// "manual", "onChange", "hourly" or "daily".
const json::EnumForm& json_form(std::type_identity<QueryRefreshMode>);
/// {"mode", "at", "timeZone"}: "mode" required; "at" and "timeZone" none when absent or null,
/// left out when none and not checked here (saving a query dataset checks them).
const json::RecordForm& json_form(std::type_identity<QueryRefresh>);
const json::RecordForm& json_form(std::type_identity<JobEntry>);

/// What `next_run_at` needs of a query dataset's refresh job, from the job's stored state.
struct QueryJobState {
  std::optional<UtcDateTime> last_run;
  std::optional<UtcDateTime> changed_at;   ///< the latest change of the job's sources
  std::optional<UtcDateTime> pending_due;  ///< a run asked for, not yet made
  JobStatus status = JobStatus::Never;
};

/// A wall-clock time of day in whole minutes.
struct TimeOfDay {
  unsigned hour = 0;    ///< 0–23
  unsigned minute = 0;  ///< 0–59
  friend bool operator==(const TimeOfDay&, const TimeOfDay&) = default;
};

/// Reads "%H:%M": one or two digits of hour (0–23), ":", one or two digits of minute (0–59),
/// nothing else. "7:30" reads; "07:60", "24:00" and "07:30:00" do not.
[[nodiscard]] std::optional<TimeOfDay> parse_time_of_day(std::string_view text) noexcept;

/// The day a text names, Monday = 0 … Sunday = 6: "mon", "tue", "wed", "thu", "fri", "sat",
/// "sun" in any ASCII case, with surrounding white space. Full names ("monday") name no day.
[[nodiscard]] std::optional<unsigned> parse_weekday(std::string_view text) noexcept;

/// Interval becomes Every (minutes × 60 seconds); Daily and Weekly keep `at` (and `days`) and
/// take `zone` as their `tz`.
[[nodiscard]] Schedule schedule_from_refresh(const RefreshSchedule& refresh, std::string_view zone);

/// "manual": Manual; "onChange": OnChange after 300 seconds; "hourly": Every 3600 seconds;
/// "daily": Daily at `at` in `time_zone` (or "UTC"), or Manual when there is no `at`.
[[nodiscard]] Schedule schedule_from_query_refresh(const QueryRefresh& refresh);

/// The UTC instant of `date` (its time of day ignored) at `time` in `zone`: the first occurrence
/// of a time that occurs twice; for a time that does not occur, the first of the next 180 minutes
/// that does. Nothing when none does.
[[nodiscard]] std::optional<UtcDateTime> resolve_local_time(const TimeZone& zone, const NaiveDateTime& date,
                                                            TimeOfDay time) noexcept;

/// The next due instant of an Every, Daily or Weekly schedule; nothing for Manual and OnChange.
/// Without a last run the schedule is due `now`. Every: the last run plus the interval. Daily: the
/// first of the times `at` on the last run's local date and the two days after it that is later
/// than the last run. Weekly: the same over the last run's local date and the eight days after it,
/// on the listed days only. A date on which `at` cannot be resolved is passed over.
[[nodiscard]] std::optional<UtcDateTime> next_refresh_time(const Schedule& schedule,
                                                           const std::optional<UtcDateTime>& last_run,
                                                           const UtcDateTime& now) noexcept;

/// As `next_refresh_time`, and for OnChange: the change plus the debounce when there is a change
/// later than the last run (or no last run); nothing otherwise.
[[nodiscard]] std::optional<UtcDateTime> next_due_time(const Schedule& schedule,
                                                       const std::optional<UtcDateTime>& last_run,
                                                       const std::optional<UtcDateTime>& changed_at,
                                                       const UtcDateTime& now) noexcept;

/// The next run of a query dataset's refresh job: nothing when paused; otherwise the earlier of the
/// refresh's own due time (`next_due_time`) and a pending due instant later than the last run.
[[nodiscard]] std::optional<UtcDateTime> next_run_at(const QueryRefresh& refresh, const QueryJobState& state,
                                                     const UtcDateTime& now);

/// Whether a dataset's refresh setting may be stored: Interval of 15 to 1440 minutes; `at` of
/// exactly five bytes that reads as a time of day ("07:30", not "7:30"); Weekly `days` not empty,
/// each naming a day, none repeated (texts compared after ASCII lower-casing, untrimmed).
[[nodiscard]] bool refresh_schedule_is_valid(const RefreshSchedule& refresh) noexcept;

}  // namespace tabrix::core
