#pragma once
// The context of one query run: the one object that answers the script runner for a Workbench
// tab's run (and for every other query run of the API), as its `query::RunHost`. The caller builds
// it with `new_query_context`, may pin versions, attach table filters, name a write-back run or
// narrow the run's Ask scope, hands it to the runner by reference, reads what the run kept (the
// versions it read, the datasets it read) when the runner returns, and then drops it.
//
// What the context keeps for the run's length, each under a lock of its own held for one lookup or
// one insert and never across a wait:
// - the dataset descriptions (`load_dataset_table`, into `tables()`): a dataset named twice is
//   described once, whether the runner or the binding of the run's table filters named it;
// - the caller's row access per dataset (`cached_item_access`, through `lookup_item_access`): asked
//   once per dataset and run, so a grant changed during the run is not seen by it; a failed lookup
//   is not kept and is asked again next time;
// - the versions (`RunVersions`): the first read of a dataset fixes its version for the run, a pin
//   set before the run fixes it beforehand, a change the run commits moves it to the new version;
// - the changes it committed (`ChangeLog`, for the caller after the run).
//
// Temp tables live in the query store under the run's session (host_temps.hpp), so the tab's next
// run finds them; a context made with an empty session id keeps them in a map that ends with it.
// Their rows are handed out only after the access re-check of `usable_temp_table`; describing and
// listing them checks nothing.
//
// Record edits go through `change_dataset` (dataset_changes.hpp), whose Ask and editor rules are
// the ones every changing operation of a run applies, on the context's `caller()`. They take a
// commit token of the API state's request limits (or those `set_request_limits` gives instead);
// without any every change is refused. Replay queries are found, saved and dropped in the
// workspace's catalog through the access caches (host_replays.hpp).
//
// Access: a dataset is read only when the caller may view it (`dataset_access_level`, the read
// check of `RunCaller::may_read`); a dataset the caller may not view is left out of the datasets of
// its name without an error. Row access is applied inside the scan: rows the caller may not see
// are never handed to the runner.
//
// Errors reach the runner as `query::ScriptError`s with the host's numbers: 50003 refusals and
// errors of the API's access checks (their message kept), 50004 the deadline, 50005 a version no
// longer kept, 50007 engine and store errors (their text), 50008 a cancel.
//
// Threads: `clock_texts`, `limits`, `check_running` and `table_filter` may be called from any
// thread; the awaitable operations are awaited from the run's task. The cancel flag is shared with
// whoever cancels the run and read without a lock.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/clock.hpp"
#include "access/authorize.hpp"
#include "query/running_scripts.hpp"
#include "tabrix-engine/live/read_scope.hpp"
#include "tabrix-query/run/run_host.hpp"
#include "tabrix-query/select/run/scan.hpp"

namespace tabrix::api {

struct ApiState;
struct RunCaller;
class RunVersions;
class ChangeLog;
class Limits;
class DatasetTableCache;

/// The compiled table filters of a run, by dataset id (the planner applies each to every row it
/// reads from that dataset).
using TableFilters = std::unordered_map<std::uint64_t, query::Expr>;

/// The context of one run (see the header comment). Not copyable or movable: the runner and the
/// caller hold it by reference for the run's length.
class QueryContext final : public query::RunHost {
 public:
  /// Prefer `new_query_context`. `monotonic` is the clock `check_running` compares the deadline
  /// with (the machine's monotonic clock when null). `scope` is the run's read scope (a fresh
  /// request scope when none); its reader cell is filled with the person unless it holds a reader.
  QueryContext(ApiState state, core::Principal person, std::uint64_t workspace_id, std::string session_id,
               CancelFlag cancel, query::QueryLimits limits, query::ClockTexts clock,
               std::shared_ptr<const qvr::platform::Clock> monotonic,
               std::optional<engine::ReadScope> scope = std::nullopt);
  ~QueryContext() override;
  QueryContext(const QueryContext&) = delete;
  QueryContext& operator=(const QueryContext&) = delete;

  // ---- What the run's caller sets before the run and reads after it ----

  [[nodiscard]] const ApiState& state() const noexcept;
  /// The acting person, as copied in.
  [[nodiscard]] const core::Principal& person() const noexcept;
  [[nodiscard]] std::uint64_t workspace_id() const noexcept;
  /// The Workbench session (tab) whose temp tables the run uses.
  [[nodiscard]] const std::string& session_id() const noexcept;
  [[nodiscard]] const CancelFlag& cancel_flag() const noexcept { return cancel_; }
  /// Present only in a write-back run, where it names the run: it lifts the editor pre-check and
  /// the role rules of changing a dataset. Set before the run.
  [[nodiscard]] const std::optional<std::string>& writeback_label() const noexcept;
  void set_writeback_label(std::string label);
  /// Replaces the (empty) table filters; before the run, never during it.
  void set_table_filters(TableFilters filters);
  /// The request limits whose commit tokens the run's changes take (shared, kept for the run).
  /// The API state's by default; none refuses every change (50007).
  void set_request_limits(std::shared_ptr<const Limits> limits);
  /// The workspace's storage limit in bytes, as the request's allowance check found it: the run's
  /// inserts and updates are refused once the workspace is above it, and commit under it. None
  /// (the default) is never refused for storage. Set before the run.
  void set_storage_limit(std::optional<std::uint64_t> bytes);
  /// The changes the run committed, in order (after the run).
  [[nodiscard]] const ChangeLog& changes() const noexcept;
  /// The pins (set before the run), the versions read and the datasets read (after it).
  [[nodiscard]] RunVersions& versions() noexcept;
  /// The run's dataset descriptions: whatever describes a dataset for the run before or beside
  /// the runner describes it here, so each dataset is described once per run.
  [[nodiscard]] DatasetTableCache& tables() noexcept;
  [[nodiscard]] const RunVersions& versions() const noexcept;
  /// Who the dataset operations act as, and their read check. The caller may narrow its Ask scope
  /// (a local Ask) or replace the read check before the run.
  [[nodiscard]] RunCaller& caller() noexcept;
  [[nodiscard]] const RunCaller& caller() const noexcept;

  // ---- The runner's operations ----

  [[nodiscard]] query::ClockTexts clock_texts() const override;
  [[nodiscard]] const query::QueryLimits& limits() const override { return limits_; }
  /// The cancel flag first ("Query was cancelled", 50008), then the deadline: a moment later than
  /// it is "The script ran out of time. …" (50004); the deadline itself still passes.
  [[nodiscard]] std::expected<void, query::QueryError> check_running() const override;
  /// Every dataset of the name that the caller may read, described, in ascending id; the catalog's
  /// failure is 50003 with the API error's message.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<query::DatasetTableView>, query::QueryError>>
  open_dataset(std::string name) override;
  /// The rows of the dataset numbered by the request's view handle, as the caller may see them, at
  /// the run's version of it (`read_dataset_rows` of dataset_reads.hpp).
  [[nodiscard]] boost::asio::awaitable<std::expected<query::DatasetReadResult, query::QueryError>>
  read_dataset_rows(std::shared_ptr<query::DatasetReadRequest> request) override;
  /// The session's temp table's rows, after the access re-check of `usable_temp_table` (a table
  /// whose sources' access changed is dropped, 50003); none when it or its rows are gone. A store
  /// failure or rows that do not unpack are 50007.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<query::TempRows>, query::QueryError>>
  read_temp_table(std::string name) override;
  /// The session's temp table's columns, as stored; none when there is none (or the store fails).
  [[nodiscard]] boost::asio::awaitable<std::optional<query::TempTableInfo>> temp_table(std::string name) override;
  [[nodiscard]] std::optional<query::Expr> table_filter(std::uint64_t dataset) const override;
  /// The records of the run's version of the dataset the view's handle numbers, as its manifest
  /// counts them (rows the caller may not see among them); none where the caller may not read it
  /// or it does not open.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::uint64_t>> dataset_records(
      const query::DatasetTableView& view) override;
  /// The records the caller may see at the run's version of the dataset that an index narrows the
  /// conditions to (every visible record when none narrows them), with the indexed columns that
  /// answered; always known.
  [[nodiscard]] boost::asio::awaitable<std::expected<query::ReadEstimate, query::QueryError>> estimate_read(
      std::uint64_t dataset, std::vector<query::BoundExpr> conditions) override;

  // Temp-table changes, replay queries and record edits (context_changes.cpp). A temp table's rows
  // as a copy to change; the access re-check of `usable_temp_table` first.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<query::TempTable>, query::QueryError>>
  get_temp_table(std::string name) override;
  [[nodiscard]] boost::asio::awaitable<std::expected<void, query::QueryError>> put_temp_table(
      std::string name, query::TempTable table, std::vector<std::uint64_t> dataset_ids) override;
  [[nodiscard]] boost::asio::awaitable<std::expected<bool, query::QueryError>> drop_temp_table(
      std::string name) override;
  [[nodiscard]] boost::asio::awaitable<std::expected<query::TempTableList, query::QueryError>> list_temp_tables()
      override;
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<query::ReplayQuery>, query::QueryError>>
  find_replay(query::ReplayName name) override;
  [[nodiscard]] boost::asio::awaitable<std::expected<query::SavedReplay, query::QueryError>> save_replay(
      query::ReplaySaveRequest request) override;
  [[nodiscard]] boost::asio::awaitable<std::expected<bool, query::QueryError>> drop_replay(
      query::ReplayName name) override;
  [[nodiscard]] boost::asio::awaitable<std::expected<query::ChangeOutcome, query::QueryError>> apply_record_edits(
      std::uint64_t dataset, std::vector<query::RecordEdit> edits) override;

  // ---- Shared by the operations ----

  /// How many records of the dataset the caller may see hold every one of `keys`, at the run's
  /// version (`count_key_matches` of dataset_reads.hpp); records no read.
  [[nodiscard]] boost::asio::awaitable<std::expected<std::uint64_t, query::QueryError>> count_key_matches(
      std::uint64_t dataset, std::vector<query::ScanKey> keys);
  /// The caller's row access to the dataset, looked up once per run (see the header comment); the
  /// lookup's failure is 50003 with the API error's message.
  [[nodiscard]] boost::asio::awaitable<std::expected<ItemAccess, query::QueryError>> cached_item_access(
      std::uint64_t dataset);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  CancelFlag cancel_;
  query::QueryLimits limits_;
  std::shared_ptr<const qvr::platform::Clock> monotonic_;
};

/// A new context: the inputs copied in, the Ask scope the person's, the read check
/// `dataset_access_level` at view (a refusal 50003 with its message), the read scope `scope` (a
/// live query's, whose depth counts the chain) or else a fresh one, whose reader is the person, no
/// table filters, no write-back label, every cache and version map empty. `monotonic` as for the
/// constructor.
[[nodiscard]] std::unique_ptr<QueryContext> new_query_context(
    ApiState state, core::Principal person, std::uint64_t workspace_id, std::string session_id, CancelFlag cancel,
    query::QueryLimits limits, query::ClockTexts clock, std::shared_ptr<const qvr::platform::Clock> monotonic = nullptr,
    std::optional<engine::ReadScope> scope = std::nullopt);

/// The version the run reads `dataset` at: the one it read (or changed to), else the one pinned,
/// else none.
[[nodiscard]] std::optional<std::uint64_t> read_or_pinned_version(const QueryContext& context, std::uint64_t dataset);

/// Copies of the run's clock texts (today, now).
[[nodiscard]] query::ClockTexts copy_clock_texts(const QueryContext& context);

}  // namespace tabrix::api
