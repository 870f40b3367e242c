#pragma once
// The records and keys of a Workbench session that the query store keeps: the least of them the
// store needs. The Workbench's session records module, written beside this store, gives the same
// names and forms their full contract and packs temp-table rows; this file goes when the two meet.
//
// With Redis every key of a session comes from one template, "tbx:q:{tenant}:{session}:{part}",
// with the parts "meta" (the `SessionMeta`), "temps" (a hash: temp-table key → `TempMeta`),
// "t:{key}" (a table's packed rows) and "running" (the `RunningEntry` of the running script). The
// session id and a table's key go into keys exactly as given. Without Redis the store keys each
// session by `local_session_key`.
//
// JSON forms, compact: `SessionMeta` {"tenantId","userId","expiresAt","zororudId"} (`zororudId`
// written only when present); `TempMeta` {"columns","rows","bytes","sources","name"};
// `RunningEntry` {"replica","startedAt"}.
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
#include "tabrix-query/select/temp_rows.hpp"

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace tabrix::api {

/// One open Workbench session.
struct SessionMeta {
  std::uint64_t tenant_id = 0;              ///< the workspace the session works in
  std::uint64_t user_id = 0;                ///< who opened it
  std::int64_t expires_at = 0;              ///< Unix seconds at which the session lapses
  std::optional<std::uint64_t> zororud_id;  ///< the Ask token's zororud it was opened with, if any
  friend bool operator==(const SessionMeta&, const SessionMeta&) = default;
};

/// One temp table of a session, without its rows.
struct TempMeta {
  std::vector<core::Column> columns;  ///< in table order
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;  ///< the packed rows' length: what the temp-table quotas add up
  /// The (dataset id, access fingerprint) pairs of the datasets the rows came from.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> sources;
  std::string name;  ///< as first stored
  friend bool operator==(const TempMeta&, const TempMeta&) = default;
};

/// The script running in a session: which replica took its slot, and when.
struct RunningEntry {
  std::string replica;
  std::int64_t started_at = 0;  ///< Unix milliseconds
  friend bool operator==(const RunningEntry&, const RunningEntry&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<SessionMeta>);
const core::json::RecordForm& json_form(std::type_identity<TempMeta>);
const core::json::RecordForm& json_form(std::type_identity<RunningEntry>);

inline constexpr std::string_view kSessionMetaPart = "meta";
inline constexpr std::string_view kSessionTempsPart = "temps";
inline constexpr std::string_view kSessionRunningPart = "running";

/// "tbx:q:{tenant}:{session}:{part}".
[[nodiscard]] std::string session_key(std::uint64_t tenant, std::string_view session, std::string_view part);

/// The key of a temp table's rows: the session key whose part is "t:{name}".
[[nodiscard]] std::string temp_table_key(std::uint64_t tenant, std::string_view session, std::string_view name);

/// What deleting a session removes in its one DEL: the "meta" key, the "temps" key, then the rows
/// key of every table in `names`, in order. Never the "running" key.
[[nodiscard]] std::vector<std::string> session_keys_to_delete(std::uint64_t tenant, std::string_view session,
                                                              std::span<const std::string> names);

/// "{tenant}:{session}".
[[nodiscard]] std::string local_session_key(std::uint64_t tenant, std::string_view session);

/// The life of a running entry and of the slot counters: the script time limit in whole seconds
/// (a negative limit counting as 0) plus 30.
[[nodiscard]] std::int64_t running_entry_seconds(std::chrono::nanoseconds script_limit) noexcept;

/// Unix milliseconds of `at`, sub-milliseconds dropped towards the past.
[[nodiscard]] std::int64_t unix_millis(std::chrono::system_clock::time_point at) noexcept;

/// A temp table's rows packed: one zstd frame (level 3) of the compact JSON array of its rows,
/// each an array of its cells (blank → null, NaN and the infinities → null).
[[nodiscard]] std::string pack_temp_rows(const query::TempRows& rows);

}  // namespace tabrix::api
