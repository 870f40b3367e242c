#pragma once
// A Workbench session's temp tables (the #tables of its scripts), kept by the query store between
// the tab's runs: in Redis when the store has a Redis client, so that every replica sees them,
// else in the session's in-process entry.
//
// A table is named by the workspace id, the session id and its `temp_key`: its name in full
// Unicode lower case, so names differing only in letter case denote one table. It is kept as its
// `TempMeta` and its rows packed by `pack_temp_rows`, whose length is the table's `bytes`.
//
// Redis layout (keys of session_records.hpp): the session's "temps" hash holds one field per
// `temp_key` with the table's `TempMeta` JSON; the rows key "t:{temp_key}" holds the packed rows.
// A store gives both the remaining life of the session's meta key at that moment (1200 seconds
// when that key has no expiry or is gone). In process, tables live inside the session's entry and
// go with it.
//
// Three quotas bound what a store may add, counted in packed bytes against the store's
// `TempTableLimits`: one table; one tab's tables together (a table being replaced does not count);
// one workspace's tables together. Sizes in the refusals are whole mebibytes, rounded down. The
// limits are checked on totals read before the write, and nothing locks the session or the
// workspace between check and write: two stores at once in different tabs (or replicas) can
// together pass a limit. The workspace total walks the workspace's "temps" hashes with SCAN
// (MATCH, COUNT 500), never KEYS, and reads only their small `TempMeta` values.
//
// Errors: stored `TempMeta` that does not read is left out of lists and sums and read as none.
// A Redis failure is the Redis client's error text; `temps_put` tells a quota refusal from a
// failure (`TempStoreError`).
//
// Threads: any number of tasks at once; no lock is held across a wait.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/store.hpp"
#include "query/session_records.hpp"
#include "query/temp_table_rows.hpp"
#include "tabrix-core/dataset/selection.hpp"
#include "tabrix-query/select/rows/temp_rows.hpp"

namespace tabrix::api {

/// Why `temps_put` stored nothing.
struct TempStoreError {
  enum class Kind : std::uint8_t {
    Quota,    ///< a limit would be exceeded
    Failure,  ///< the store could not do its work
  };
  Kind kind = Kind::Failure;
  std::string message;
  friend bool operator==(const TempStoreError&, const TempStoreError&) = default;
};

/// A table's key: `name` in full Unicode lower case.
[[nodiscard]] std::string temp_key(std::string_view name);

/// "#{key} would take {size} MB compressed; a temp table holds at most {limit} MB. Narrow it with
/// WHERE or fewer columns" when `size` is over the table limit (a table of exactly the limit
/// passes); else nothing.
[[nodiscard]] std::optional<std::string> table_quota_refusal(std::string_view key, std::uint64_t size,
                                                             const TempTableLimits& limits);
/// "This tab's temp tables would take more than {limit} MB. Drop some with DROP TABLE first" when
/// `others` (the tab's other tables) plus `size` is over the tab limit; else nothing.
[[nodiscard]] std::optional<std::string> tab_quota_refusal(std::uint64_t others, std::uint64_t size,
                                                           const TempTableLimits& limits);
/// "The workspace's temp tables would take more than {limit} MB. Close some query tabs first"
/// when `elsewhere` (the workspace's other sessions) plus `others` plus `size` is over the
/// workspace limit; else nothing. Sums saturate instead of wrapping.
[[nodiscard]] std::optional<std::string> workspace_quota_refusal(std::uint64_t elsewhere, std::uint64_t others,
                                                                 std::uint64_t size, const TempTableLimits& limits);

/// The rows of `pack_temp_rows`'s bytes: numbers as doubles, null as blank. Fails with a text on
/// bytes that are no zstd frame, unpack past 4 GiB, or hold no array of arrays of cells.
[[nodiscard]] std::expected<query::TempRows, std::string> unpack_temp_rows(std::string_view packed);

/// The session's tables as (key, `TempMeta`), ascending by the keys' bytes; empty for a session
/// without any (also an unknown in-process session). With Redis, one HGETALL.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, TempMeta>>, std::string>>
temps_list(QueryStore& store, std::uint64_t tenant, std::string session);

/// The table's `TempMeta`, or none. With Redis, one HGET.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<TempMeta>, std::string>> temps_meta(
    QueryStore& store, std::uint64_t tenant, std::string session, std::string name);

/// Removes the table; true when one of that key existed. With Redis, HDEL of the field then DEL of
/// the rows key.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, std::string>> temps_remove(QueryStore& store,
                                                                                    std::uint64_t tenant,
                                                                                    std::string session,
                                                                                    std::string name);

/// Stores the table under `temp_key(name)`, replacing one of that key: packs the rows, checks the
/// three quotas in turn, then writes its `TempMeta` (the given columns, the row count, the packed
/// size, `sources`, and the name of the table it replaces when that one has one, else `name`).
/// With Redis the write is one pipeline: SET of the rows key EX the session's remaining life, HSET
/// of the field, EXPIRE of the hash. In process a session without an entry fails with "the
/// session has ended". A refusal or failure stores nothing.
[[nodiscard]] boost::asio::awaitable<std::expected<void, TempStoreError>> temps_put(
    QueryStore& store, std::uint64_t tenant, std::string session, std::string name, std::vector<core::Column> columns,
    const query::TempRows& rows, std::vector<std::pair<std::uint64_t, std::uint64_t>> sources);

/// Why `temps_read` gives no rows for a table whose rows value is missing (expired before its
/// `TempMeta`, or removed between the two reads).
inline constexpr std::string_view kTempRowsGone = "the table's rows are gone";

/// A stored table as `temps_read` finds it.
struct TempTableRead {
  TempMeta meta;
  /// The rows, or why there are none: "the table's rows are gone" when its rows value is missing,
  /// else why they do not unpack. The caller decides what either means.
  std::expected<query::TempRows, std::string> rows;
  friend bool operator==(const TempTableRead&, const TempTableRead&) = default;
};

/// The table's `TempMeta` and rows; none when it has no `TempMeta` (or one that does not read).
/// With Redis, HGET of the field and GET of the rows key in one pipeline.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<TempTableRead>, std::string>> temps_read(
    QueryStore& store, std::uint64_t tenant, std::string session, std::string name);

}  // namespace tabrix::api
