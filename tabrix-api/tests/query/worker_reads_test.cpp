// A statement over a stored dataset of several chunks, with records changed, deleted and added
// since (delta records inside and after the chunks), run through the API's query context at one
// worker and at four: the same rows in the same order, the same plan and read statistics, the same
// charges and the same refusals. The library keeps no chunk in memory, so every read decodes its
// chunks, on the workers at four, in several runs of morsels where it has more than 16 chunks. A
// cancel and a deadline met midway stop a read at four workers.
// The library is host_library.hpp's.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "query/context.hpp"
#include "query/dataset_reads.hpp"
#include "query/run_caller.hpp"
#include "query/host_library.hpp"
#include "query/library_state.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-query/select/run/plan_form.hpp"
#include "tabrix-query/select/run/select_plan.hpp"
#include "tabrix-query/select/run/subquery_source.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::api::worker_reads_test {
namespace {

using namespace host_library;  // NOLINT(google-build-using-namespace): the fixture's names
namespace asio = boost::asio;
using core::json::Object;
using core::json::Value;

// Three full chunks and a short fourth.
constexpr std::uint64_t kRows = 3 * 8192 + 424;
// More chunks than a read decodes in one run of its morsels (16), and one record more.
constexpr std::uint64_t kLongRows = 17 * 8192 + 1;

// A monotonic clock that reads `start` until it has been read `reads_before` times and `later`
// from then on; with `cancel`, the read that gets there sets the cancel flag instead.
class TurningClock final : public qvr::platform::Clock {
 public:
  TurningClock(std::int64_t reads_before, std::shared_ptr<std::atomic<bool>> cancel)
      : reads_before_(reads_before), cancel_(std::move(cancel)) {}
  [[nodiscard]] time_point now() const override {
    const bool turned = reads_.fetch_add(1) >= reads_before_;
    if (turned && cancel_) cancel_->store(true);
    return turned && !cancel_ ? kStart + std::chrono::hours(1) : kStart;
  }
  [[nodiscard]] wall_time_point wall_now() const override { return {}; }
  void sleep_for(std::chrono::nanoseconds) const override {}
  [[nodiscard]] asio::awaitable<bool> wait_until(time_point, std::stop_token) const override { co_return true; }

  static constexpr time_point kStart = time_point{} + std::chrono::hours(100);

 private:
  std::int64_t reads_before_;
  std::shared_ptr<std::atomic<bool>> cancel_;
  mutable std::atomic<std::int64_t> reads_{0};
};

struct Outcome {
  std::optional<std::vector<query::Row>> rows;
  std::string error;
  std::string plan;
  std::uint64_t memory = 0;
  std::uint64_t rows_read = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& o) {
  out << (o.rows ? fmt::format("{} rows", o.rows->size()) : "error: " + o.error) << ", memory " << o.memory
      << ", rows read " << o.rows_read << "\n" << o.plan;
  return out;
}

struct RunSettings {
  std::size_t workers = 1;
  std::uint64_t memory = 536'870'912;
  std::uint64_t statement_rows = 50'000'000;
  std::optional<std::string> table_filter = std::nullopt;
  std::shared_ptr<const qvr::platform::Clock> clock = nullptr;
  std::shared_ptr<std::atomic<bool>> cancel = nullptr;
};

class WorkerReads : public HostLibraryTest {
 protected:
  static void SetUpTestSuite() {
    HostLibraryTest::SetUpTestSuite();
    spread_ = lib().create("Spread", std::nullopt,
                           {field("Region", core::FieldType::Text), field("Amount", core::FieldType::Number),
                            field("F", core::FieldType::Number), field("W", core::FieldType::Text)});
    std::vector<Object> rows;
    for (std::uint64_t id = 1; id <= kRows; ++id) {
      Object row{{"Region", Value(kRegions[id % 4])},
                 {"Amount", Value(static_cast<double>(id))},
                 {"F", Value(static_cast<double>(id % 1000) / 7 + 0.1)}};
      if (id % 11 != 0) row.insert("W", Value(fmt::format("w{}", id % 37)));
      rows.push_back(std::move(row));
    }
    lib().import(spread_, rows);
    // Records changed in the first and third chunks, one deleted in the second, two added after
    // every chunk.
    std::vector<core::Operation> ops;
    const auto op = [&](std::string name, std::optional<std::uint64_t> record, Object fields, bool remove = false) {
      core::Operation o;
      o.operation_id = std::move(name);
      o.dataset_id = spread_;
      o.record_id = record;
      o.edited_from_version = record ? 1 : 0;
      o.fields = std::move(fields);
      o.delete_record = remove;
      ops.push_back(std::move(o));
    };
    op("change-1", 5, Object{{"Amount", Value(-5.0)}, {"W", Value("changed")}});
    op("change-3", 20'000, Object{{"Region", Value("Coast")}, {"F", Value(0.3)}});
    op("delete-2", 9'000, Object{}, true);
    op("add-1", std::nullopt, Object{{"Region", Value("Coast")}, {"Amount", Value(1e6)}, {"F", Value(0.7)}});
    op("add-2", std::nullopt, Object{{"Region", Value("North")}, {"Amount", Value(2e6)}, {"W", Value("new")}});
    auto committed = run(engine::commit_dataset(lib().engine, kTenant, spread_, ops, std::nullopt, kUser, false));
    ASSERT_TRUE(committed) << committed.error().to_string();

    long_ = lib().create("Long", std::nullopt, {field("V", core::FieldType::Number)});
    std::vector<Object> values;
    for (std::uint64_t id = 1; id <= kLongRows; ++id) {
      values.push_back(Object{{"V", Value(static_cast<double>(id % 977) / 3)}});
    }
    lib().import(long_, values);
  }

  static Outcome run_query(const std::string& text, const RunSettings& s) {
    query::QueryLimits limits;
    limits.workers = s.workers;
    limits.max_memory_bytes = s.memory;
    limits.max_statement_rows_read = s.statement_rows;
    if (s.clock) limits.deadline = TurningClock::kStart + std::chrono::minutes(1);
    auto cancel = s.cancel ? s.cancel : std::make_shared<std::atomic<bool>>(false);
    auto context = new_query_context(library_state(lib()), person({member(core::AccountRole::Admin)}), kTenant, "",
                                     cancel, limits, query::ClockTexts{"2024-03-05T00:00:00", "2024-03-05T14:07:09"},
                                     s.clock);
    if (s.table_filter) {
      auto filter = query::parse_query_formula(*s.table_filter);
      EXPECT_TRUE(filter) << *s.table_filter;
      if (filter) {
        TableFilters filters;
        filters.insert_or_assign(spread_, std::move(*filter));
        context->set_table_filters(std::move(filters));
      }
    }
    auto statements = query::parse_script_text(text);
    EXPECT_TRUE(statements && statements->size() == 1) << text;
    auto* parsed = std::get_if<query::stmt::Query>(&statements->front().node);
    EXPECT_NE(parsed, nullptr) << text;
    const query::QueryVariables variables;
    std::atomic<std::uint64_t> memory{0}, statement_rows{0}, run_rows{0};
    const query::QueryEnv env{context->clock_texts(), *context, variables, memory,
                              statement_rows,         run_rows, query::statement_workers(limits)};
    auto ran = run([](const query::QueryEnv& env, query::Query q)
                       -> asio::awaitable<std::expected<query::SelectResult, query::QueryError>> {
      auto bound = co_await query::bind_query(env, q, 0);
      if (!bound) co_return std::unexpected(std::move(bound.error()));
      co_return co_await query::run_subquery_source({}, *bound, env);
    }(env, std::move(parsed->query)));
    Outcome out;
    if (ran) {
      out.rows = std::move(ran->rows);
      out.plan = query::plan_json_text(ran->plan);
    } else {
      out.error = ran.error().message;
    }
    out.memory = memory.load();
    out.rows_read = statement_rows.load();
    return out;
  }

  inline static std::uint64_t spread_ = 0;
  inline static std::uint64_t long_ = 0;
};

const std::vector<std::string> kQueries = {
    "SELECT [Region], COUNT(*), COUNT([W]), SUM([F]), AVG([F]), MIN([W]), MAX([Amount]) FROM [Spread] GROUP BY [Region]",
    "SELECT [Amount], [W], [F] FROM [Spread] WHERE [F] > 100.5 OR [W] IS NULL",
    "SELECT COUNT(*), SUM([F]), MIN([Amount]), MAX([W]) FROM [Spread] WHERE [Region] <> 'East'",
    "SELECT * FROM [Spread]",
    "SELECT [W], SUM([F]) AS [total] FROM [Spread] WHERE [Amount] > 100 GROUP BY [W] ORDER BY [total] DESC",
    "SELECT DISTINCT [Region], [W] FROM [Spread]",
};

TEST_F(WorkerReads, FourWorkersGiveWhatOneGives) {
  for (const std::string& q : kQueries) {
    const Outcome one = run_query(q, {});
    ASSERT_TRUE(one.rows.has_value()) << q << ": " << one.error;
    EXPECT_EQ(run_query(q, {.workers = 4}), one) << q;
  }
  // Every record is there once: the changed ones as changed, the deleted one gone, the added ones
  // after the chunks' records.
  const Outcome all = run_query("SELECT [Amount], [W] FROM [Spread]", {.workers = 4});
  ASSERT_TRUE(all.rows.has_value()) << all.error;
  ASSERT_EQ(all.rows->size(), kRows + 1);
  EXPECT_EQ(all.rows->at(4), (query::Row{query::FormulaValue::number(-5), query::FormulaValue::text("changed")}));
  EXPECT_EQ(all.rows->at(8'999)[0], query::FormulaValue::number(9'001)) << "9,000 is deleted";
  EXPECT_EQ(all.rows->at(kRows - 1)[0], query::FormulaValue::number(1e6));
  EXPECT_EQ(all.rows->at(kRows)[0], query::FormulaValue::number(2e6));
}

TEST_F(WorkerReads, AReadOfMoreChunksThanOneRunDecodesGoesOnInLaterRuns) {
  for (const std::string q : {"SELECT SUM([V]), COUNT(*), MAX([V]) FROM [Long]", "SELECT [V] FROM [Long] WHERE [V] > 300"}) {
    const Outcome one = run_query(q, {});
    ASSERT_TRUE(one.rows.has_value()) << q << ": " << one.error;
    EXPECT_EQ(run_query(q, {.workers = 4}), one) << q;
  }
  const Outcome counted = run_query("SELECT COUNT(*) FROM [Long]", {.workers = 4});
  ASSERT_TRUE(counted.rows.has_value()) << counted.error;
  EXPECT_EQ(counted.rows->at(0).at(0), query::FormulaValue::number(kLongRows));
}

TEST_F(WorkerReads, RefusalsAndTableFiltersAreThoseOfOneWorker) {
  struct Case {
    std::string query;
    RunSettings settings;
    bool fails;
  };
  const std::vector<Case> cases = {
      {"SELECT * FROM [Spread]", {.memory = 1'500'000}, true},
      {"SELECT [Region], SUM([F]) FROM [Spread] GROUP BY [Region]", {.statement_rows = 20'000}, true},
      {"SELECT [Amount], [W] FROM [Spread]", {.table_filter = "[Region] = 'North' AND [Amount] > 8000"}, false},
      {"SELECT [Region], COUNT(*), SUM([F]) FROM [Spread] GROUP BY [Region]", {.table_filter = "[W] = 'w3'"}, false},
  };
  for (const Case& c : cases) {
    const Outcome one = run_query(c.query, c.settings);
    EXPECT_EQ(!one.rows.has_value(), c.fails) << c.query << ": " << one.error;
    RunSettings four = c.settings;
    four.workers = 4;
    const Outcome got = run_query(c.query, four);
    if (c.fails) {
      EXPECT_EQ(got.error, one.error) << c.query;
    } else {
      EXPECT_EQ(got, one) << c.query;
    }
  }
  // The filter holds in every morsel: every row of the filtered read meets it.
  const Outcome north =
      run_query("SELECT [Region], [Amount] FROM [Spread]", {.workers = 4, .table_filter = "[Region] = 'North'"});
  ASSERT_TRUE(north.rows.has_value()) << north.error;
  // A quarter of the records, less the North one deleted and the one moved to Coast, and one added.
  EXPECT_EQ(north.rows->size(), kRows / 4 - 1);
  for (const query::Row& row : *north.rows) ASSERT_EQ(row[0], query::FormulaValue::text("North"));
}

// The scan's workers as this test lends them to a read: every morsel of a run on a thread of its
// own, all at once, each with a batch of its own; the rows put back in morsel order and the first
// error in morsel order reported.
class ThreadMorsels final : public query::ScanMorsels {
 public:
  explicit ThreadMorsels(std::shared_ptr<const query::ScanRowBuilder> builder) : builder_(std::move(builder)) {}

  std::expected<query::ScanMorselRows, query::QueryError> run(std::size_t count,
                                                              const query::ScanMorselRead& read) override {
    std::vector<std::vector<query::Row>> kept(count);
    std::vector<std::uint64_t> parsed(count);
    std::vector<std::optional<query::QueryError>> errors(count);
    std::vector<std::thread> threads;
    for (std::size_t m = 0; m < count; ++m) {
      threads.emplace_back([&, m] {
        query::ScanBatch batch(*builder_);
        query::ScanMorsel morsel{*builder_, batch, kept[m], parsed[m]};
        auto ok = read(m, morsel);
        if (ok) ok = batch.finish();
        if (!ok) errors[m] = std::move(ok.error());
      });
    }
    for (std::thread& t : threads) t.join();
    query::ScanMorselRows out;
    for (std::size_t m = 0; m < count; ++m) {
      if (errors[m]) return std::unexpected(std::move(*errors[m]));
      std::move(kept[m].begin(), kept[m].end(), std::back_inserter(out.rows));
      out.parsed += parsed[m];
    }
    return out;
  }

 private:
  std::shared_ptr<const query::ScanRowBuilder> builder_;
};

TEST_F(WorkerReads, RowAccessHoldsInEveryMorsel) {
  RunCaller reader;
  reader.engine = lib().engine;
  reader.workspace_id = kTenant;
  reader.scope = engine::ReadScope::for_request();
  reader.scope.reader->set_once(std::make_shared<const core::Principal>(person({member(core::AccountRole::Viewer)})));
  reader.principal = person({member(core::AccountRole::Viewer)});
  const auto read = [&](const core::RowFilter& rows, bool by_morsels) {
    auto builder = std::make_shared<query::ScanRowBuilder>();
    builder->needed = {0, 1, 2};
    builder->width = 3;
    query::DatasetReadRequest request;
    request.stored_columns = {"Region", "Amount", "W"};
    request.row_builder = builder;
    if (by_morsels) request.morsels = std::make_shared<ThreadMorsels>(builder);
    RunVersions versions;
    return run(read_dataset_rows(reader, versions, rows, spread_, request));
  };
  // Tested on the held cells of a chunk, and on the delta records: the changed, the added and one
  // moved out of the rows let by.
  const core::RowFilter filters[] = {
      core::ValueRules{{core::ValueRule{{"Region", {"North", "Coast"}}}}},
      core::ValueRules{{core::ValueRule{{"W", {"w3", "changed", "new"}}}}},
      core::AllRows{},
  };
  for (const core::RowFilter& rows : filters) {
    const auto in_turn = read(rows, false);
    const auto side_by_side = read(rows, true);
    ASSERT_TRUE(in_turn && side_by_side);
    ASSERT_GT(in_turn->rows.size(), 2u);
    EXPECT_EQ(side_by_side->rows, in_turn->rows);
    EXPECT_EQ(side_by_side->stats.rows_parsed, in_turn->stats.rows_parsed);
    EXPECT_EQ(side_by_side->stats.rows_out, in_turn->stats.rows_out);
  }
  const auto north = read(filters[0], true);
  ASSERT_TRUE(north);
  EXPECT_EQ(north->rows.size(), kRows / 4 + 1) << "a quarter of the records, two of them Coast, one deleted";
  for (const query::Row& row : north->rows) {
    ASSERT_TRUE(row[0] == query::FormulaValue::text("North") || row[0] == query::FormulaValue::text("Coast"));
  }
}

TEST_F(WorkerReads, ACancelOrADeadlineMidwayStopsTheWorkers) {
  const std::string q = "SELECT [Region], COUNT(*), SUM([F]) FROM [Spread] GROUP BY [Region]";
  for (const std::int64_t reads_before : {0, 2}) {
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const Outcome cancelled =
        run_query(q, {.workers = 4, .clock = std::make_shared<TurningClock>(reads_before, cancel), .cancel = cancel});
    EXPECT_EQ(cancelled.error, "Query was cancelled") << reads_before;
    const Outcome late = run_query(q, {.workers = 4, .clock = std::make_shared<TurningClock>(reads_before, nullptr)});
    EXPECT_EQ(late.error, "The script ran out of time. Narrow it with WHERE or TOP, or split it into smaller steps")
        << reads_before;
  }
}

}  // namespace
}  // namespace tabrix::api::worker_reads_test
