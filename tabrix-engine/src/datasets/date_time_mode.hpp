#pragma once
// Changing a dataset's date-time mode: every Date value of every live row is brought from one form
// to the other in a named zone (wall-clock readings such as 2024-03-10T09:30, or zoned texts such
// as 2024-03-10T09:30+01:00), the rows are published as the dataset's next version in the same
// generation (`rewrite_rows_under_lease`), and the new mode is stored in the schema.
//
// The row count that decides whether rows must be rewritten at all, the rewrite, and the schema
// write all happen under the dataset's lease, in that order, and the lease is given back only
// after the mode is stored. A commit therefore either lands before the count (and is rewritten with
// the rest) or after the mode is stored (and is read in the new mode): no row is ever stored in one
// form while the schema names the other, except after a crash between the publication and the
// schema write, which the same request, sent again, repairs: the rows already converted no longer
// have the old form, so converting them again changes nothing, and the mode is then stored.
//
// Conversions only touch texts they can read. A text in the target form already, a bare date, a
// text that is not a date-time of the accepted shapes, a leap second and any value that is not a
// text stay as they are.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/time/time_zone.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/snapshots/snapshot_dates.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {

/// The clock reading in `zone` of a zoned date-time text (a suffix "Z" or "±HH:MM" after
/// YYYY-MM-DDTHH:MM, YYYY-MM-DDTHH:MM:SS, or the latter with one to three fraction digits),
/// printed without suffix in the input's precision: minutes, seconds, or exactly three fraction
/// digits. Nothing for a text without suffix, a bare date with one, an unreadable date-time, a leap
/// second, or a result outside the years that print in four digits.
[[nodiscard]] std::optional<std::string> zoned_to_wall_clock(std::string_view text, const core::TimeZone& zone);

/// A wall-clock text of one of the shapes above followed, unchanged, by the offset `zone` has at
/// that reading, "+HH:MM" or "-HH:MM" (zero is "+00:00"). A reading that occurs twice takes the
/// earlier offset (the one in force before the clocks went back); a reading the clocks skip takes
/// the offset in force at the instant whose UTC reading equals the text. Nothing for a text that
/// does not read (one with a suffix, a bare date) and for a leap second.
[[nodiscard]] std::optional<std::string> wall_clock_to_zoned(std::string_view text, const core::TimeZone& zone);

/// One date-time text as a dataset moving to `mode` stores it, in `zone`: to `Zoned`, nothing for a
/// text that already carries a suffix ("Z" or "±HH:MM", as `core::split_zone_suffix` finds it),
/// else `wall_clock_to_zoned`; to `WallClock`, `zoned_to_wall_clock`. Nothing means the text stays
/// as it is.
[[nodiscard]] std::optional<std::string> rewrite_zone_text(std::string_view text, core::DateTimeMode mode,
                                                           const core::TimeZone& zone);

/// `record` with the text values of `date_fields` rewritten for `mode` in `zone` by
/// `rewrite_zone_text`. Nothing when no value changed; otherwise a copy in which only those values
/// differ (the caller stamps versions).
[[nodiscard]] std::optional<core::Record> convert_record_date_times(const core::Record& record,
                                                                    std::span<const std::uint32_t> date_fields,
                                                                    core::DateTimeMode mode,
                                                                    const core::TimeZone& zone);

/// The snapshot dates that converting to wall-clock time in `zone` brings together, in ascending
/// order of the key they would share: `key` that key, `keys` the stored keys falling together
/// (ascending), `existing` the live rows under the first of them and `incoming` those under the
/// others. The empty key never takes part; a label that does not convert keeps its own key.
[[nodiscard]] std::vector<EngineError::SnapshotCollision> snapshot_merges(const SnapshotDates& dates,
                                                                          const core::TimeZone& zone);

/// What a date-time rewrite is asked to do.
struct DateTimeRewrite {
  core::DateTimeMode mode = core::DateTimeMode::WallClock;  ///< the new mode
  /// The snapshot column of the policy being set, trimmed; nothing when it has none.
  std::optional<std::string> snapshot_field;
  core::TimeZone zone;                ///< the zone the values are read and written in
  bool allow_snapshot_merge = false;  ///< let snapshot dates that fall together share one date
  std::uint64_t who = 0;              ///< the acting user
};

/// What a published date-time rewrite did.
struct DateTimeRewriteOutcome {
  std::uint64_t rows = 0;        ///< live rows of which at least one value changed
  std::uint32_t generation = 0;  ///< the storage generation, unchanged by the rewrite
  core::DatasetSchema schema;    ///< the schema as stored after the mode was
  friend bool operator==(const DateTimeRewriteOutcome&, const DateTimeRewriteOutcome&) = default;
};

/// For a caller that holds the dataset's `lease`: reads the schema fresh; when converting to
/// wall-clock time with a snapshot column that is a field of the schema, collects the current
/// version's snapshot dates and refuses with SnapshotExists (`snapshot_collisions` of
/// `snapshot_merges`, "{n} snapshot dates are already stored") when some fall together and the
/// request does not allow it, writing nothing; then rewrites the rows through
/// `convert_record_date_times` (purpose "timezone") and stores the mode through
/// `update_dataset_schema`, with `policy` (when given) applied after the mode in the same write.
/// Errors are those of the reads, of `collect_snapshot_dates`, of `rewrite_rows_under_lease` (the
/// current version and schema unchanged) and of `update_dataset_schema` (the rewritten version is
/// then current while the schema names the old mode, until the request is sent again). `sync_jobs`
/// goes to that schema write, which runs it for a query dataset.
///
/// `engine` and `lease` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<DateTimeRewriteOutcome, EngineError>> rewrite_date_time_rows(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, const store::Lease& lease,
    DateTimeRewrite rewrite, SchemaEdit policy = {}, DatasetJobsSync sync_jobs = {});

/// A change of a dataset's date-time mode, as the rows-policy request gives it.
struct DateTimeModeChange {
  core::DateTimeMode mode = core::DateTimeMode::WallClock;  ///< the new mode
  std::optional<std::string> snapshot_field;                ///< as `DateTimeRewrite`
  /// The IANA name (exact, case-sensitive; links count) as sent; needed only when rows exist.
  std::optional<std::string> time_zone;
  bool allow_snapshot_merge = false;
  std::uint64_t who = 0;
};

/// What a change of date-time mode did.
struct DateTimeModeChanged {
  /// Rows rewritten; nothing when the current version held no rows and only the mode was stored.
  std::optional<std::uint64_t> rows;
  core::DatasetSchema schema;  ///< the schema as stored after the mode was
  friend bool operator==(const DateTimeModeChanged&, const DateTimeModeChanged&) = default;
};

/// Takes the dataset's lease (`acquire_dataset_lease`: Busy with the lease's path when held), reads
/// the current version fresh under it, and then, still under it: when the version has no rows,
/// stores the mode (and `policy`, as `rewrite_date_time_rows`) without looking at the zone;
/// otherwise refuses a missing zone (Invalid "timeZone (an IANA name) is required to change the
/// date-time mode of a dataset with rows") or an unknown one (Invalid "unknown time zone '{name}'")
/// and runs `rewrite_date_time_rows`. The lease is given back however this ends. After a rewrite
/// it logs "date-time mode rewritten" and announces the replaced dataset. `sync_jobs` goes to the
/// schema write that stores the mode (`update_dataset_schema`): a caller that stores `policy` here
/// finds nothing left to write afterwards, so this write is the one that keeps a query dataset's
/// refresh job in step.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<DateTimeModeChanged, EngineError>> rewrite_date_time_mode(
    std::shared_ptr<Engine> engine, std::uint64_t tenant, std::uint64_t dataset, DateTimeModeChange change,
    SchemaEdit policy = {}, DatasetJobsSync sync_jobs = {});

}  // namespace tabrix::engine
