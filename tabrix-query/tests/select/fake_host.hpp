#pragma once
// An in-memory host for the query engine's and the script runner's tests: datasets, temp tables,
// replay queries and table filters are plain members that a test fills in; cancellation is a
// flag, and the limits' deadline stops the run as in every host. Datasets are read from
// `dataset_rows` under their views' handles. Record edits, read estimates and saved replay
// queries are recorded for the test to inspect, and the host answers them from members the test
// may set.

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/text/text.hpp"
#include "tabrix-query/run/run_host.hpp"
#include "tabrix-query/select/bind/bound_expr.hpp"
#include "tabrix-query/select/run/plan_nodes.hpp"
#include "tabrix-query/syntax/names.hpp"
#include "tabrix-query/select/rows/temp_rows.hpp"
#include "tabrix-query/syntax/parser.hpp"
#include "tabrix-testing/memory_datasets.hpp"

namespace tabrix::query::test {

class FakeHost : public RunHost {
 public:
  ClockTexts clock{"2024-03-15T00:00:00", "2024-03-15T10:20:30"};
  QueryLimits query_limits;
  bool cancelled = false;
  std::vector<DatasetTableView> datasets;
  std::map<std::string, TempTableInfo> temp_tables;  ///< by name without "#"
  std::map<std::string, std::vector<Row>> temp_rows;
  std::map<std::uint64_t, std::string> table_filters;  ///< filter texts by dataset number
  std::vector<std::string> opened;  ///< the names `open_dataset` was asked for, in order
  MemoryDatasets dataset_rows;                          ///< the stored records, by view handle
  std::vector<bool> read_by_workers;  ///< per dataset read, whether the scan lent it its workers

  [[nodiscard]] ClockTexts clock_texts() const override { return clock; }
  [[nodiscard]] const QueryLimits& limits() const override { return query_limits; }
  [[nodiscard]] std::expected<void, QueryError> check_running() const override {
    return check_running_at(query_limits, cancelled, std::chrono::steady_clock::now());
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<std::vector<DatasetTableView>, QueryError>> open_dataset(
      std::string name) override {
    opened.push_back(name);
    std::vector<DatasetTableView> out;
    for (const auto& d : datasets) {
      if (core::equal_ignoring_ascii_case(d.name, name)) out.push_back(d);
    }
    co_return out;
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<DatasetReadResult, QueryError>> read_dataset_rows(
      std::shared_ptr<DatasetReadRequest> request) override {
    read_by_workers.push_back(request->morsels != nullptr);
    co_return dataset_rows.read(*request);
  }
  [[nodiscard]] boost::asio::awaitable<std::optional<std::uint64_t>> dataset_records(const DatasetTableView& view) override {
    co_return dataset_rows.rows_of(view.handle);
  }
  [[nodiscard]] boost::asio::awaitable<std::optional<std::uint64_t>> temp_table_records(std::string name) override {
    const auto it = temp_rows.find(name);
    if (it == temp_rows.end()) co_return std::nullopt;
    co_return it->second.size();
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<TempRows>, QueryError>>
  read_temp_table(std::string name) override {
    auto it = temp_rows.find(name);
    if (it == temp_rows.end()) co_return std::optional<TempRows>{};
    co_return std::optional<TempRows>{it->second};
  }
  [[nodiscard]] boost::asio::awaitable<std::optional<TempTableInfo>> temp_table(std::string name) override {
    auto it = temp_tables.find(name);
    if (it == temp_tables.end()) co_return std::nullopt;
    co_return it->second;
  }
  [[nodiscard]] std::optional<Expr> table_filter(std::uint64_t dataset) const override {
    auto it = table_filters.find(dataset);
    if (it == table_filters.end()) return std::nullopt;
    auto parsed = parse_query_formula(it->second);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  // ---- The run's operations ----

  /// Replay queries the caller may run, in the caller's order.
  std::vector<ReplayQuery> replays;
  std::vector<ReplaySaveRequest> saved_replays;  ///< every request `save_replay` took
  /// Per call of `apply_record_edits`: the dataset number and the batch.
  std::vector<std::pair<std::uint64_t, std::vector<RecordEdit>>> edit_batches;
  /// The answer to the next batch; none: every edit changed, commit "c" and the batch number.
  std::optional<std::expected<ChangeOutcome, QueryError>> next_outcome;
  std::map<std::uint64_t, ReadEstimate> estimates;  ///< by dataset number; absent: not known
  std::vector<std::uint64_t> estimated;             ///< the datasets `estimate_read` was asked for
  std::vector<std::vector<std::uint64_t>> put_dataset_ids;  ///< the third argument of each put
  /// Set as a temp table with its columns and rows (the column kinds as given).
  void put_temp(const std::string& name, std::vector<ResultColumn> columns, std::vector<Row> rows) {
    TempTableInfo info{name, {}};
    for (auto& c : columns) info.columns.push_back(TempColumn{c.name, c.kind, c.origin});
    temp_tables[name] = std::move(info);
    temp_rows[name] = std::move(rows);
  }

  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<TempTable>, QueryError>> get_temp_table(
      std::string name) override {
    auto it = temp_tables.find(name);
    if (it == temp_tables.end()) co_return std::optional<TempTable>{};
    TempTable t;
    for (const auto& c : it->second.columns) t.columns.push_back(ResultColumn{c.name, c.origin, c.kind});
    t.rows = TempRows(temp_rows[name]);
    co_return std::optional<TempTable>{std::move(t)};
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> put_temp_table(
      std::string name, TempTable table, std::vector<std::uint64_t> dataset_ids) override {
    put_dataset_ids.push_back(std::move(dataset_ids));
    put_temp(name, std::move(table.columns), table.rows.to_vector());
    co_return std::expected<void, QueryError>{};
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<bool, QueryError>> drop_temp_table(std::string name) override {
    const bool existed = temp_tables.erase(name) != 0;
    temp_rows.erase(name);
    co_return existed;
  }
  /// An array of {"name", "rows"} objects in name order.
  [[nodiscard]] boost::asio::awaitable<std::expected<TempTableList, QueryError>> list_temp_tables() override {
    core::json::Array list;
    for (const auto& [name, info] : temp_tables) {
      core::json::Object o;
      o.insert("name", name);
      o.insert("rows", static_cast<std::uint64_t>(temp_rows[name].size()));
      list.push_back(core::json::Value(std::move(o)));
    }
    co_return TempTableList(std::move(list));
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<ReplayQuery>, QueryError>> find_replay(
      ReplayName name) override {
    std::vector<NamedCandidate> candidates;
    for (const auto& r : replays) {
      candidates.push_back(NamedCandidate{r.folder ? std::optional<std::string_view>(*r.folder) : std::nullopt, r.name});
    }
    auto picked = resolve_replay_name(candidates, name);
    if (!picked) co_return std::unexpected(std::move(picked.error()));
    if (!*picked) co_return std::optional<ReplayQuery>{};
    co_return std::optional<ReplayQuery>{replays[**picked]};
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<SavedReplay, QueryError>> save_replay(
      ReplaySaveRequest request) override {
    SavedReplay saved{request.name, request.folder};
    ReplayQuery stored{request.name, request.folder, request.text, request.read_only,
                       static_cast<std::uint64_t>(replays.size() + 1), {}};
    bool replaced = false;
    for (auto& r : replays) {
      if (core::equal_ignoring_ascii_case(r.name, request.name) && r.folder == request.folder) {
        r = stored;
        replaced = true;
      }
    }
    if (!replaced) replays.push_back(std::move(stored));
    saved_replays.push_back(std::move(request));
    co_return saved;
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<bool, QueryError>> drop_replay(ReplayName name) override {
    const auto before = replays.size();
    std::erase_if(replays, [&](const ReplayQuery& r) {
      return core::equal_ignoring_ascii_case(r.name, name.name) && (!name.folder || r.folder == name.folder);
    });
    co_return replays.size() != before;
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<ChangeOutcome, QueryError>> apply_record_edits(
      std::uint64_t dataset, std::vector<RecordEdit> edits) override {
    const std::uint64_t count = edits.size();
    edit_batches.emplace_back(dataset, std::move(edits));
    if (next_outcome) {
      auto answer = std::move(*next_outcome);
      next_outcome.reset();
      co_return answer;
    }
    ChangeOutcome outcome;
    outcome.commit = "c" + std::to_string(edit_batches.size());
    outcome.changed = count;
    co_return outcome;
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<ReadEstimate, QueryError>> estimate_read(
      std::uint64_t dataset, std::vector<BoundExpr>) override {
    estimated.push_back(dataset);
    auto it = estimates.find(dataset);
    if (it == estimates.end()) co_return ReadEstimate{};
    co_return it->second;
  }

};

/// A host that cancels the run once `check_running` has been asked `checks_allowed` times, by
/// whichever thread asks.
class CancellingHost final : public FakeHost {
 public:
  mutable std::atomic<std::int64_t> checks_allowed{0};
  [[nodiscard]] std::expected<void, QueryError> check_running() const override {
    if (checks_allowed.fetch_sub(1) <= 0) return std::unexpected(QueryError::make("Query was cancelled", kScriptCancelled));
    return {};
  }
};

/// The counters and variables a `QueryEnv` references, kept beside it for a test's length.
struct EnvFixture {
  FakeHost host;
  QueryVariables variables;
  std::atomic<std::uint64_t> memory{0};
  std::atomic<std::uint64_t> statement_rows{0};
  std::atomic<std::uint64_t> run_rows{0};
  std::size_t workers = 1;  ///< the environment's `workers`
  bool prune_joins = true;  ///< the environment's `prune_joins`

  [[nodiscard]] QueryEnv env() {
    return QueryEnv{host.clock_texts(), host, variables, memory, statement_rows, run_rows, workers, prune_joins};
  }
};

}  // namespace tabrix::query::test
