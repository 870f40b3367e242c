#pragma once
// The temp tables (#tables) of a Workbench script as the run's host keeps them: in the query
// store under the run's session, so that the tab's next run finds them (temp_store.hpp, with its
// quotas), or, for a run without a session, in a map of the run's own that ends with the run.
//
// Rows read under the caller's access rights must not outlive those rights. A session's table
// therefore keeps, for every dataset its rows came from, a fingerprint of the caller's access
// record of that dataset when the rows were added (`access_fingerprint`). Before a table's rows
// are used (`usable_temp_table`) the caller's read of each source is checked again and its
// fingerprint compared: at the first difference the table is removed and the statement fails with
// "#{name} was dropped: your access to the data it came from has changed. Run the statements that
// made it again" (50003). Describing and listing tables read no rows and check nothing. A table of
// the run's own map is never checked: it ends with the run and its caller.
//
// The fingerprint is stored with the table and compared in a later run, maybe in another process
// of another build, so its byte feed is fixed here for good: a 64-bit SipHash-1-3 under the zero
// key over the access record's fields in order. Changing the feed drops every stored table at its
// next use, and nothing worse.
//
// Naming: names come without "#". In the store a table is keyed by its name in lower case and
// labelled with the name it was first stored under; the run's own map keys names byte for byte.
// Labels are "#" and the name.
//
// Errors are script errors: more rows than the run's temp-table cap 50004 "#{name} would hold
// {rows} rows; a temp table holds at most {cap}"; the store's quota refusals 50004 and its failures
// (rows that do not unpack included) 50007, with the store's message; an access lookup that fails
// while storing keeps its own error. A failure changes nothing stored, except for the removal of a
// table whose access changed.
//
// One run calls these one at a time; the run's map is locked for one lookup or change, never
// across a wait. Two runs of one session may store one name at once: the later write stands.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "query/dataset_changes.hpp"
#include "access/authorize.hpp"
#include "query/run_caller.hpp"
#include "query/store.hpp"
#include "tabrix-core/dataset/selection.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-query/run/run_host.hpp"

namespace tabrix::api {

/// SipHash-1-3 of `bytes` under the key (`k0`, `k1`), each key half read as the little-endian
/// number of its eight bytes.
[[nodiscard]] std::uint64_t siphash_1_3(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) noexcept;

/// The bytes that `access_fingerprint` hashes: every member in declared order, each number as 8
/// little-endian bytes, each text as its length then its bytes, each list as its length then its
/// items, each optional and variant as its one-byte state (0 none, 1 present; a variant's index)
/// then its value.
[[nodiscard]] std::string access_fingerprint_bytes(const ItemAccess& access);

/// `siphash_1_3` under the zero key of `access_fingerprint_bytes`.
[[nodiscard]] std::uint64_t access_fingerprint(const ItemAccess& access);

/// A temp table without its rows.
struct TempTableDescription {
  std::string label;  ///< "#" and the name
  std::vector<query::ResultColumn> columns;
  std::uint64_t rows = 0;
};

/// The session whose store keeps a run's temp tables (the workspace is the run's).
struct TempTableSession {
  std::shared_ptr<QueryStore> store;
  std::string session;
};

/// Where one run keeps its temp tables: in `session` when it has one, else in its own map. Safe to
/// use from any number of threads.
class RunTempTables {
 public:
  RunTempTables() = default;
  explicit RunTempTables(std::optional<TempTableSession> session) : session_(std::move(session)) {}

  [[nodiscard]] const std::optional<TempTableSession>& session() const noexcept { return session_; }

  // The run's own map (used only without a session); each call takes the lock once.
  [[nodiscard]] std::optional<query::TempTable> find(const std::string& name) const;
  void put(std::string name, query::TempTable table);
  [[nodiscard]] bool remove(const std::string& name);
  [[nodiscard]] std::optional<TempTableDescription> describe(const std::string& name) const;
  /// Every table, in ascending byte order of the names (and so of the labels).
  [[nodiscard]] std::vector<TempTableDescription> describe_all() const;

 private:
  std::optional<TempTableSession> session_;
  mutable std::mutex mutex_;
  std::map<std::string, query::TempTable> own_;  ///< std::string orders by bytes, as labels sort
};

/// A stored table's label: "#" and the name it was first stored under, or its key when that name
/// is empty.
[[nodiscard]] std::string stored_temp_label(const TempMeta& meta, std::string_view key);

/// The tables as the run's sink lists them: an array of {"name": label, "rows", "columns"}, each
/// column {"name","type"} and "source" only when it has one.
[[nodiscard]] core::json::Value temp_table_list_value(std::span<const TempTableDescription> tables);

/// What binding needs of a described table: its name without "#" and its columns.
[[nodiscard]] query::TempTableInfo temp_table_info(const TempTableDescription& table);

/// Stored columns (a temp table's, a selection's) as the runner's result columns: the same names
/// and kinds, and a column's source dataset and field as its origin.
[[nodiscard]] std::vector<query::ResultColumn> run_columns(const std::vector<core::Column>& columns);

/// Creates or replaces the table `name` with `table`. `sources` are the datasets the statement
/// read to make or extend it: in a session each one not yet among the stored table's sources is
/// added (in order, with the fingerprint of `item_access` for it), so a table extended by a later
/// statement keeps the sources of both; the run's own map keeps none.
///
/// Everything passed by reference is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, query::ScriptError>> store_temp_table(
    const RunCaller& caller, RunTempTables& temps, const ItemAccessLookup& item_access,
    const query::QueryLimits& limits, std::string name, query::TempTable table, std::vector<std::uint64_t> sources);

/// The table `name` with its rows, after its sources passed the caller's read check and their
/// fingerprints still match (see the header comment); none when there is no such table (or its
/// stored description does not read, or its rows expired before it).
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<query::TempTable>, query::ScriptError>>
usable_temp_table(const RunCaller& caller, RunTempTables& temps, const ItemAccessLookup& item_access,
                  std::string name);

/// The table `name` without its rows and without any check; none when there is none. In a session
/// labelled with its stored name (else the name passed).
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<TempTableDescription>, query::ScriptError>>
describe_temp_table(const RunCaller& caller, RunTempTables& temps, std::string name);

/// Removes the table `name`; whether there was one.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, query::ScriptError>> drop_temp_table(const RunCaller& caller,
                                                                                             RunTempTables& temps,
                                                                                             std::string name);

/// Every table of the run (or its session), in label order for the run's own map and in the
/// order of the stored keys (lower-case names, bytes ascending) in a session.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<TempTableDescription>, query::ScriptError>>
list_temp_tables(const RunCaller& caller, RunTempTables& temps);

}  // namespace tabrix::api
