#pragma once
// The query host of the query benches: no limits but the defaults, never cancelled, no temp
// tables or table filters; datasets are opened from `datasets` and read from `reader`, which a
// bench fills.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/text/text.hpp"
#include "tabrix-query/select/rows/temp_rows.hpp"
#include "tabrix-query/select/run/host.hpp"
#include "tabrix-testing/memory_datasets.hpp"

namespace tabrix::bench {

class QueryBenchHost final : public query::QueryHost {
 public:
  query::test::MemoryDatasets reader;
  std::vector<query::DatasetTableView> datasets;  ///< what `open_dataset` finds, by name in any case

  query::ClockTexts clock_texts() const override { return {}; }
  const query::QueryLimits& limits() const override { return limits_; }
  std::expected<void, query::QueryError> check_running() const override { return {}; }
  boost::asio::awaitable<std::expected<std::vector<query::DatasetTableView>, query::QueryError>> open_dataset(
      std::string name) override {
    std::vector<query::DatasetTableView> out;
    for (const auto& view : datasets) {
      if (core::equal_ignoring_ascii_case(view.name, name)) out.push_back(view);
    }
    co_return out;
  }
  boost::asio::awaitable<std::expected<query::DatasetReadResult, query::QueryError>> read_dataset_rows(
      std::shared_ptr<query::DatasetReadRequest> request) override {
    co_return reader.read(*request);
  }
  boost::asio::awaitable<std::optional<std::uint64_t>> dataset_records(const query::DatasetTableView& view) override {
    co_return reader.rows_of(view.handle);
  }
  boost::asio::awaitable<std::expected<std::optional<query::TempRows>, query::QueryError>> read_temp_table(
      std::string) override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::optional<query::TempTableInfo>> temp_table(std::string) override { co_return std::nullopt; }
  std::optional<query::Expr> table_filter(std::uint64_t) const override { return std::nullopt; }

 private:
  query::QueryLimits limits_;
};

/// What the script runner keeps beside the host for one statement: its variables and counters.
struct BenchStatement {
  query::QueryVariables variables;
  std::atomic<std::uint64_t> memory{0}, statement_rows{0}, run_rows{0};
  std::size_t workers = 1;  ///< the environment's `workers`
  bool prune_joins = true;  ///< the environment's `prune_joins`

  [[nodiscard]] query::QueryEnv env(query::QueryHost& host, query::ClockTexts clock = {}) {
    return query::QueryEnv{std::move(clock), host, variables, memory, statement_rows, run_rows, workers, prune_joins};
  }
  /// Counters back to zero, as a new statement starts.
  void restart() {
    memory = 0;
    statement_rows = 0;
    run_rows = 0;
  }
};

}  // namespace tabrix::bench
