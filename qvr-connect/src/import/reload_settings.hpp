#pragma once
// How an import carries out its dataset's reload rule. The connector never merges rows itself: it
// reads what the rule needs (the moment of the last run put in place of "since the last run"
// values, the window's bounds as conditions), checks that the window's column is a date column of
// the read, and tells the import route how to merge the uploaded rows through options appended to
// the upload's query string.
//
// The import run calls these in order: `effective_reload_rule`, `import_time_zone_text`,
// `apply_reload_settings`, then, once the read is prepared, `check_window_field` and
// `import_query_options`.
//
// A rule has three forms only (replace, snapshot append, incremental); there is no other.
//
// Pure functions, safe from any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "qvr-connect/query/prepared_read.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/source/reload.hpp"
#include "tabrix-core/source/reload_rule.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/source/source_query.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace qvr::connect {

/// The column a snapshot append adds when its rule names none.
inline constexpr std::string_view kDefaultSnapshotField = "SnapshotDate";

/// The rule an import applies; none for a plain replace. A replace rule (or no rule) gives none; a
/// snapshot rule is always applied; an incremental rule only once the dataset holds data, that is
/// when `generation` or `record_count` (the members the reporting API gave for the dataset, null
/// when it gave none) is an integer above zero; a member that is absent, negative or not an
/// integer counts as no data, and the import is then a plain replace.
[[nodiscard]] std::optional<tabrix::core::ReloadRule> effective_reload_rule(
    const std::optional<tabrix::core::ReloadRule>& rule, const tabrix::core::json::Value* generation,
    const tabrix::core::json::Value* record_count);

/// The zone an import reads its date-times in, as a name: the read's `time_zone` when it has one
/// (even a blank one), else the connection's, trimmed of White_Space; none when that is empty,
/// "UTC" or "Etc/UTC". The name is not looked up here.
[[nodiscard]] std::optional<std::string> import_time_zone_text(const tabrix::core::ConnectionSpec& connection,
                                                               const tabrix::core::Query& read);

/// The read an import runs, and what it settled on the way.
struct ReloadSettings {
  tabrix::core::Query read;  ///< the read with its "since the last run" values fixed and the window's conditions added
  std::optional<tabrix::core::ResolvedWindow> window;  ///< the incremental rule's window, resolved
  /// The moment "since the last run" values stand for; none when the read has no such value.
  std::optional<tabrix::core::NaiveDateTime> since;
  friend bool operator==(const ReloadSettings&, const ReloadSettings&) = default;
};

/// `read` made ready for `rule` (the effective rule; none for a plain replace):
/// 1. When a filter or a parameter of the read takes the last run's moment, `since` is
///    `last_run_instant` of `last_run` (counted only under an incremental rule; otherwise as if
///    there had been no run, 1900-01-01T00:00:00) in `zone_text`, and every such value becomes
///    that moment fixed (`fix_last_run_input`; a parameter without a type of its own takes its
///    declared type: the read's parameter's, else the query text's declaration of that name).
/// 2. An incremental rule with a window: the window resolved by `resolve_reload_window` for
///    `today` (the current date in the read's zone), `date_time_form` and `zone_text`, and added
///    to the read by `apply_reload_window`. A refusal is `invalidInput` "The window can't be read:
///    {resolver's sentence}.".
[[nodiscard]] std::expected<ReloadSettings, ConnectorError> apply_reload_settings(
    const tabrix::core::Query& read, const std::optional<tabrix::core::ReloadRule>& rule,
    const std::optional<tabrix::core::UtcDateTime>& last_run, const std::optional<std::string>& zone_text,
    const tabrix::core::NaiveDateTime& today, bool date_time_form);

/// Whether the window's column `field` carries a time of day: found among `prepared.columns` by
/// exact name, else ignoring ASCII case; a date column gives false, a date-time column (with or
/// without offset) true. Refusals: a column of any other kind, `invalidInput` "The window's field
/// {field} isn't a date column of the read."; no such column, `shapeChanged` "The window's field
/// {field} isn't a column of the read any more.".
[[nodiscard]] std::expected<bool, ConnectorError> check_window_field(const PreparedRead& prepared,
                                                                     std::string_view field);

/// The query-string tail of the upload that tells the import route how to merge, each value
/// percent-encoded (`percent_encode`), starting with "&" unless empty:
/// - no rule (replace): "&readStartedAt=…" when `with_read_start`, else nothing;
/// - snapshot: "&mode=append", "&snapshotField=…" (the rule's field, else "SnapshotDate"), then
///   "&fill=…", "&blanks=…", "&existingFill=…" each when present and not blank, then
///   "&onCollision=add" or "=overwrite" when the rule says; never the read's start;
/// - incremental: "&mode=incremental", "&window=…" when `window` is given
///   (`resolved_window_parameter`), "&keys=…" (a JSON array of the names) when the rule has keys,
///   "&deleted=…" ({"field":…,"when":"true"|"notBlank"}) when it has a deletion flag, and last
///   "&readStartedAt=…".
/// JSON values are compact. `read_started_at` is written in UTC to whole seconds (the fraction
/// dropped) with the offset "+00:00": "2024-05-06T07:08:09+00:00".
[[nodiscard]] std::string import_query_options(const std::optional<tabrix::core::ReloadRule>& rule,
                                               bool with_read_start,
                                               const std::optional<tabrix::core::ResolvedWindow>& window,
                                               const tabrix::core::UtcDateTime& read_started_at);

}  // namespace qvr::connect
