#pragma once
// The stored record of one run: a refresh, a read, a delivery or an edit, with its source, when it
// started and how it ended. Each is written once, filed under the month it started in.
//
// JSON form: {"runLogId":0,"workspaceId":0,"datasetId":0,"reportId":0,"kind":"refresh",
// "source":"","userId":0,"startedAt":"…Z","outcome":"ok","message":""}, members in declaration
// order; `finishedAt`, `rowCount`, `mode` and `removed` are written only when present. Reading:
// `kind`, `startedAt` and `outcome` are required (checked in that order); the ids are 0, `source`
// and `message` empty, and the rest absent when missing; null is refused for everything but the
// optional members. Also read from an array of the members in order, which must reach `outcome`
// ("struct RunLog with 14 elements"). Date-times are held and written in UTC as RFC 3339. Run
// records may have been left by other writers, so a whole record is read (by `parse_document` and
// the store's typed reads alike) with the dialect's `iso_date_times` set, which is its
// `json_dialect`: `startedAt` and `finishedAt` are strict RFC 3339 or a date-time without zone
// taken as UTC (`parse_iso_date_time`), any other text refused with "'<text>' is not an ISO 8601
// date-time", a value other than a text with "expected a string".

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

namespace json {
struct Dialect;
struct EnumForm;
struct RecordForm;
}  // namespace json

/// What ran: "refresh", "read", "delivery", "edit".
enum class RunKind : std::uint8_t { Refresh, Read, Delivery, Edit };

/// How a run ended: "ok", "failed", or "refused" (it was not allowed to start).
enum class RunOutcome : std::uint8_t { Ok, Failed, Refused };

/// The kind of reload rule a run applied, as a plain word: "replace", "snapshot", "incremental"
/// (the tags of `ReloadRule`).
enum class ReloadMode : std::uint8_t { Replace, Snapshot, Incremental };

struct RunLog {
  std::uint64_t run_log_id = 0;  ///< 0 until the run-record store gives it one
  std::uint64_t workspace_id = 0;
  std::uint64_t dataset_id = 0;  ///< 0 for a run of no dataset
  std::uint64_t report_id = 0;   ///< 0 for a run of no report
  RunKind kind = RunKind::Refresh;
  std::string source;  ///< the run's source, as the writer of the run log names it
  std::uint64_t user_id = 0;  ///< who started it; 0 for the scheduler
  UtcDateTime started_at;
  std::optional<UtcDateTime> finished_at;
  RunOutcome outcome = RunOutcome::Ok;
  std::optional<std::uint64_t> row_count;
  std::string message;
  std::optional<ReloadMode> mode;
  std::optional<std::uint64_t> removed;  ///< rows the run removed from the dataset
  friend bool operator==(const RunLog&, const RunLog&) = default;
};

const json::EnumForm& json_form(std::type_identity<RunKind>);
const json::EnumForm& json_form(std::type_identity<RunOutcome>);
const json::EnumForm& json_form(std::type_identity<ReloadMode>);
const json::RecordForm& json_form(std::type_identity<RunLog>);
/// The reading settings of a whole run record: `iso_date_times`.
json::Dialect json_dialect(std::type_identity<RunLog>);

}  // namespace tabrix::core
