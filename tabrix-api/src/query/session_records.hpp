#pragma once
// The records a Query Workbench session leaves in the query store, and the keys they live under.
//
// With Redis every key of a session comes from one template, "tbx:q:{tenant}:{session}:{part}":
//
//   part       | Redis type | holds
//   "meta"     | string     | the session's `SessionMeta`, compact JSON
//   "temps"    | hash       | one field per temp table: its name, its `TempMeta` as compact JSON
//   "t:{name}" | string     | the table's rows as `pack_temp_rows` packs them
//   "running"  | string     | the `RunningEntry` of the script running in the session
//
// The session id and a table's name go into keys exactly as given: no escaping, no change of
// case, no check of their characters (a name holding a colon only makes its key longer). The
// field names of "temps" are the one list of a session's tables that table keys are made from.
// Without Redis the store keeps each session in a map keyed by `local_session_key`.
//
// JSON forms (keys compared exactly; unknown keys skipped with their values; a key given twice
// refused; each record also read from a JSON array of its members in order):
// - `SessionMeta` ("struct SessionMeta"): {"tenantId","userId","expiresAt","zororudId"}; the first
//   three required, `zororudId` written only when the session has one (absent or null: none) and
//   the one member an array may leave out.
// - `TempMeta` ("struct TempMeta"): {"columns","rows","bytes","sources","name"}, all required;
//   `sources` an array of two-number arrays such as [[12,3],[15,8]].
// - `RunningEntry` ("struct RunningEntry"): {"replica","startedAt"}, both required.
//
// Everything here is pure and safe to call from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tabrix-core/dataset/selection.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace tabrix::api {

/// One open Workbench session.
struct SessionMeta {
  std::uint64_t tenant_id = 0;  ///< the workspace the session works in
  std::uint64_t user_id = 0;    ///< who opened it
  std::int64_t expires_at = 0;  ///< Unix seconds at which the session lapses
  std::optional<std::uint64_t> zororud_id;  ///< the asked question the session serves, if any
  friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
};

/// One temp table of a session, without its rows.
struct TempMeta {
  std::vector<core::Column> columns;  ///< in table order
  std::uint64_t rows = 0;
  /// The packed rows' length in bytes: what the per-table, per-tab and per-workspace temp-table
  /// quotas add up.
  std::uint64_t bytes = 0;
  /// Number pairs the Workbench records for the datasets the table's rows came from.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sources;
  std::string name;
  friend bool operator==(const TempMeta&, const TempMeta&) = default;
};

/// The script running in a session: which server process runs it and since when. Written with
/// NX, so a session has one at most; released by comparing the stored text with the text written,
/// so the same entry must always give the same text (`write_json_text` does).
struct RunningEntry {
  std::string replica;        ///< the replica id of the process running the script
  std::int64_t started_at = 0;  ///< Unix milliseconds, from the system clock, sub-milliseconds dropped
  friend bool operator==(const RunningEntry&, const RunningEntry&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<SessionMeta>);
const core::json::RecordForm& json_form(std::type_identity<TempMeta>);
const core::json::RecordForm& json_form(std::type_identity<RunningEntry>);

/// The parts that name a session key's role.
inline constexpr std::string_view kSessionMetaPart = "meta";
inline constexpr std::string_view kSessionTempsPart = "temps";
inline constexpr std::string_view kSessionRunningPart = "running";

/// "tbx:q:{tenant}:{session}:{part}".
[[nodiscard]] std::string session_key(std::uint64_t tenant, std::string_view session, std::string_view part);

/// The key of a temp table's rows: the session key whose part is "t:{name}".
[[nodiscard]] std::string temp_table_key(std::uint64_t tenant, std::string_view session, std::string_view name);

/// Appends one `temp_table_key` per name to `keys`, in the names' order, after what `keys` already
/// holds; names are neither checked nor de-duplicated. Room for all is reserved first.
void temp_table_keys(std::uint64_t tenant, std::string_view session, std::span<const std::string> names,
                     std::vector<std::string>& keys);

/// What deleting a session removes in its one DEL: the "meta" key, the "temps" key, then the key
/// of every table in `names` (the fields of "temps" as HKEYS gave them). Never the "running" key:
/// a running script's entry goes by its own release or expiry.
[[nodiscard]] std::vector<std::string> session_keys_to_delete(std::uint64_t tenant, std::string_view session,
                                                              std::span<const std::string> names);

/// The key of a session in the store without Redis: "{tenant}:{session}".
[[nodiscard]] std::string local_session_key(std::uint64_t tenant, std::string_view session);

/// How long a running entry lives: the Workbench time limit in whole seconds (any fraction
/// dropped, a negative limit counting as 0) plus 30 seconds, the margin that lets a run end and
/// release its entry before the entry could lapse under it.
[[nodiscard]] std::int64_t running_entry_seconds(std::chrono::nanoseconds script_limit) noexcept;

/// Unix milliseconds of `at`, sub-milliseconds dropped (towards the past, also before 1970).
[[nodiscard]] std::int64_t unix_millis(std::chrono::system_clock::time_point at) noexcept;

}  // namespace tabrix::api
