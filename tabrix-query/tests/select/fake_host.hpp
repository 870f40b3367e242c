#pragma once
// An in-memory QueryHost for the query engine's tests: datasets, temp tables and table filters
// are plain members that a test fills in; cancellation is a flag. Datasets are read from
// `dataset_rows` under their views' handles.

#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/text/text.hpp"
#include "tabrix-query/select/records.hpp"
#include "tabrix-query/syntax/parser.hpp"
#include "tabrix-testing/memory_datasets.hpp"

namespace tabrix::query::test {

class FakeHost : public QueryHost {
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

  [[nodiscard]] ClockTexts clock_texts() const override { return clock; }
  [[nodiscard]] const QueryLimits& limits() const override { return query_limits; }
  [[nodiscard]] std::expected<void, QueryError> check_running() const override {
    if (cancelled) return std::unexpected(QueryError::make("Query was cancelled", kScriptCancelled));
    return {};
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
    co_return dataset_rows.read(*request);
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::vector<Row>>, QueryError>>
  read_temp_table(std::string name) override {
    auto it = temp_rows.find(name);
    if (it == temp_rows.end()) co_return std::optional<std::vector<Row>>{};
    co_return std::optional<std::vector<Row>>{it->second};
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

};

/// The counters and variables a `QueryEnv` references, kept beside it for a test's length.
struct EnvFixture {
  FakeHost host;
  QueryVariables variables;
  std::atomic<std::uint64_t> memory{0};
  std::atomic<std::uint64_t> statement_rows{0};
  std::atomic<std::uint64_t> run_rows{0};

  [[nodiscard]] QueryEnv env() {
    return QueryEnv{host.clock_texts(), host, variables, memory, statement_rows, run_rows};
  }
};

}  // namespace tabrix::query::test
