// A result whose caller is shown only its first rows, run through the script runner against the
// same statement shown every row: over datasets held in chunks of 7 and of 1,000 records, at one
// worker and four, the rows shown are exactly the first of the whole answer, and the messages, the
// plan's row counts and the memory charged are those of the whole answer (the rows past the shown
// ones may be counted without being made, and must cost what they would have made).

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run/run_fixture.hpp"
#include "tabrix-formula/value.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query::test {
namespace {

using formula::FormulaType;

FormulaValue num(double x) { return FormulaValue::number(x); }

// What a statement sent and charged: its rows, its other events (the plan with every node's row
// counts) and the statement's memory counter.
struct Shown {
  std::vector<std::string> rows;
  std::vector<std::string> events;
  std::uint64_t memory = 0;
};

class ShownSink final : public RunSink {
 public:
  Shown shown;

  void result_start(std::span<const ResultColumn> columns) override {
    shown.events.push_back("columns " + RecordingSink::columns_text(columns));
  }
  void result_row(std::span<const FormulaValue> row) override {
    std::string out;
    for (const FormulaValue& v : row) out += RecordingSink::value_text(v) + " | ";
    shown.rows.push_back(std::move(out));
  }
  void result_end(std::uint64_t rows_shown, bool truncated) override {
    shown.events.push_back("end " + std::to_string(rows_shown) + (truncated ? " truncated" : ""));
  }
  void message(std::string_view text) override { shown.events.push_back("message " + std::string(text)); }
  void plan(const PlanNode& plan) override { shown.events.push_back("plan" + plan_text(plan)); }
  void temp_tables(const TempTableList&) override { shown.events.push_back("temp"); }
  void batch_start(std::uint64_t, std::uint64_t) override {}
  void error(const QueryError& e) override { shown.events.push_back("error " + e.message); }
  void statement_bound(const StatementBinding&) override {}

 private:
  static std::string plan_text(const PlanNode& node) {
    std::string out = " (" + node.op + " " + node.detail + " in=" +
                      (node.rows_in ? std::to_string(*node.rows_in) : std::string("-")) +
                      " out=" + std::to_string(node.rows_out);
    for (const PlanNode& child : node.children) out += plan_text(child);
    return out + ")";
  }
};

constexpr std::uint64_t kRowsT = 3000;
constexpr std::uint64_t kRowsD = 800;

// t: id 1…3000; g 0…6, blank every 13th row (ties, blanks first); k a number met about once or
// twice; w one of a few words or blank. d: other k and g, some of them t's.
void hold_tables(FakeHost& host, std::size_t chunk_rows) {
  constexpr const char* kWords[] = {"ant", "bee", "cat", "dog", "eel"};
  std::vector<Row> t;
  for (std::uint64_t id = 1; id <= kRowsT; ++id) {
    const double x = static_cast<double>(id);
    t.push_back({num(x), id % 13 == 0 ? FormulaValue{} : num(static_cast<double>(id % 7)),
                 num(static_cast<double>(id * 37 % 2500)),
                 id % 11 == 0 ? FormulaValue{} : FormulaValue::text(kWords[id * 7 % 5])});
  }
  std::vector<Row> d;
  for (std::uint64_t id = 1; id <= kRowsD; ++id) {
    d.push_back({num(static_cast<double>(id * 11 % 3000)), num(static_cast<double>(id % 5))});
  }
  host.dataset_rows.set_chunk_rows(chunk_rows);
  host.datasets.push_back(test_dataset(std::nullopt, "t", 1,
                                       {{"id", FormulaType::Number}, {"g", FormulaType::Number},
                                        {"k", FormulaType::Number}, {"w", FormulaType::Text}}));
  host.dataset_rows.put(10, MemoryDataset::from_rows("t", {"id", "g", "k", "w"}, std::move(t)));
  host.datasets.push_back(test_dataset(std::nullopt, "d", 2, {{"k", FormulaType::Number}, {"g", FormulaType::Number}}));
  host.dataset_rows.put(20, MemoryDataset::from_rows("d", {"k", "g"}, std::move(d)));
}

Shown run_shown(std::string_view script, std::uint64_t cap, std::size_t chunk_rows, std::size_t workers) {
  RunFixture fx;
  hold_tables(fx.host, chunk_rows);
  fx.host.query_limits.max_result_rows = cap;
  fx.host.query_limits.workers = workers;
  ShownSink sink;
  RunContext run(fx.host, sink);
  run.include_plan = true;
  auto statements = parse_script_text(script);
  EXPECT_TRUE(statements && statements->size() == 1) << script;
  if (!statements || statements->empty()) return {};
  auto done = tabrix::store::test::run_on(fx.io, run_statement(run, statements->front()));
  EXPECT_TRUE(done) << script << ": " << (done ? std::string() : done.error().message);
  sink.shown.memory = run.statement_memory.load();
  return sink.shown;
}

// Sorts with ties, blanks and texts, DISTINCT of columns and of expressions, UNION and EXCEPT
// (with a UNION ALL or an ORDER BY after them), a plain scan, TOPs above the cut, groupings of more
// groups than shown, each answer more rows than an estimate samples.
const char* const kQueries[] = {
    "SELECT id, g FROM t ORDER BY g",
    "SELECT id, w FROM t ORDER BY w DESC",
    "SELECT id, LEN(w) FROM t ORDER BY LEN(w) DESC, id",
    "SELECT DISTINCT g, k FROM t",
    "SELECT DISTINCT w, k FROM t",
    "SELECT DISTINCT k + 1, g FROM t",
    "SELECT DISTINCT g, k FROM t ORDER BY k",
    "SELECT g, k FROM t UNION SELECT k, g FROM d",
    "SELECT k FROM t UNION SELECT k FROM d",
    "SELECT k FROM t EXCEPT SELECT k FROM d",
    "SELECT g, k FROM t EXCEPT SELECT g, k FROM d",
    "SELECT k FROM t UNION SELECT k FROM d UNION ALL SELECT k FROM d",
    "SELECT k FROM t UNION SELECT k FROM d ORDER BY k DESC",
    "SELECT id, w FROM t",
    "SELECT id, k FROM t WHERE g <> 3",
    "SELECT TOP 2000 id, g FROM t ORDER BY g DESC, id",
    "SELECT TOP 2500 id, w FROM t ORDER BY w",
    "SELECT TOP 2400 g, k FROM t UNION SELECT k, g FROM d",
    "SELECT DISTINCT TOP 1200 k + 1 FROM t",
    "SELECT k, COUNT(*), MAX(w) FROM t GROUP BY k",
    "SELECT k, COUNT(*) FROM t GROUP BY k HAVING COUNT(*) < 2",
    "SELECT TOP 1800 k, MIN(id) FROM t GROUP BY k",
    "SELECT k, SUM(id) AS s FROM t GROUP BY k ORDER BY s DESC",
};

TEST(ShownRows, AreTheFirstOfTheWholeAnswerWithItsCountsAndCharges) {
  for (const std::size_t chunk_rows : {std::size_t{7}, std::size_t{1000}}) {
    for (const std::size_t workers : {std::size_t{1}, std::size_t{4}}) {
      for (const char* query : kQueries) {
        const Shown whole = run_shown(query, 1'000'000, chunk_rows, workers);
        const std::uint64_t n = whole.rows.size();
        ASSERT_GT(n, 1000u) << query;
        for (const std::uint64_t cap : {std::uint64_t{5}, std::uint64_t{1500}}) {
          SCOPED_TRACE(std::string(query) + " at " + std::to_string(workers) + " workers, chunks of " +
                       std::to_string(chunk_rows) + ", " + std::to_string(cap) + " shown");
          const Shown cut = run_shown(query, cap, chunk_rows, workers);
          const std::uint64_t k = std::min(cap, n);
          EXPECT_EQ(cut.rows, std::vector<std::string>(whole.rows.begin(), whole.rows.begin() + static_cast<std::ptrdiff_t>(k)));
          std::vector<std::string> events = whole.events;
          for (std::string& e : events) {
            if (e == "end " + std::to_string(n) && k < n) {
              e = "end " + std::to_string(k) + " truncated";
              e += "\nmessage Showing the first " + std::to_string(k) + " of " + std::to_string(n) +
                   " rows. Add a filter or TOP, or write the result INTO a temp table.";
            }
          }
          std::string want;
          for (const std::string& e : events) want += e + "\n";
          std::string got;
          for (const std::string& e : cut.events) got += e + "\n";
          EXPECT_EQ(got, want);
          EXPECT_EQ(cut.memory, whole.memory);
        }
      }
    }
  }
}

// The budget refuses a statement shown its first rows exactly where it refuses the statement shown
// every row: the rows counted are charged as the rows made would be.
TEST(ShownRows, TheBudgetRefusesWhereTheWholeAnswerIsRefused) {
  for (const char* query : {"SELECT id, w FROM t ORDER BY w DESC", "SELECT DISTINCT w, k FROM t",
                            "SELECT g, k FROM t UNION SELECT k, g FROM d"}) {
    SCOPED_TRACE(query);
    const std::uint64_t whole = run_shown(query, 1'000'000, 1000, 1).memory;
    for (const std::uint64_t budget : {whole, whole - 1}) {
      RunFixture fx;
      hold_tables(fx.host, 1000);
      fx.host.query_limits.max_result_rows = 5;
      fx.host.query_limits.max_memory_bytes = budget;
      const std::string transcript = fx.run(query);
      const bool refused = transcript.find("MB of memory") != std::string::npos;
      EXPECT_EQ(refused, budget < whole) << transcript.substr(0, 400);
    }
  }
}

}  // namespace
}  // namespace tabrix::query::test
