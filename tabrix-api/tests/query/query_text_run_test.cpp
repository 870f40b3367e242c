// Query text runs: whole scripts through the real runner over the real engine's library
// (host_library.hpp), one result set kept; and the capture's row cap, fed directly, since a
// 2,000,000-row query would only slow the suite down to show the same count.
#include "query/query_text_run.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "query/host_library.hpp"
#include "query/library_state.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::api::query_text_run_test {

using namespace host_library;  // NOLINT(google-build-using-namespace): the fixture's names

// Drives whole scripts through `run_query_text` as an admin of one tenant and compares the outcome
// as plain text, so that rows and refusals fit the same kind of expected list. `text_run` fills in
// the request and runs it to its end; `rows_or_error` flattens what comes back. The two tests at
// the end leave the engine out and call `ResultCapture` by hand: `result_start` opens a set,
// `result_row` adds to it, and `outcome` gives the kept set or the refusal.
class QueryTextRunTest : public HostLibraryTest {
 protected:
  static ApiState state() { return library_state(lib()); }

  // The defaults ask for the first result set under a limit of 300 s, so a test names only what it
  // is about. The outcome comes back unchecked because several tests want the refusal itself.
  std::expected<QueryTextResult, ApiError> text_run(std::string text, std::uint32_t set = 1,
                                                    std::chrono::nanoseconds limit = std::chrono::seconds(300)) {
    QueryTextRun in{.time_limit = limit,
                    .state = state(),
                    .person = person({member(core::AccountRole::Admin)}),
                    .text = std::move(text),
                    .workspace_id = kTenant,
                    .time_zone = std::nullopt,
                    .result_set = set,
                    .monotonic = nullptr,
                    .scope = std::nullopt};
    return run(run_query_text(std::move(in)));
  }

  // Each row as "a|b" (numbers without a fraction), or the failure as "status code: message".
  static std::vector<std::string> rows_or_error(const std::expected<QueryTextResult, ApiError>& got) {
    // A failure becomes a list of one line, so a test that expected rows shows the refusal in its
    // mismatch instead of reading rows that are not there.
    if (!got) return {fmt::format("{} {}: {}", got.error().status, got.error().code, got.error().message)};
    std::vector<std::string> out;
    for (const auto& row : got->rows) {
      std::string line;
      for (const query::FormulaValue& cell : row) {
        // The bar is added only once the line holds text. A first cell that is neither a number
        // nor text leaves no mark: such a cell followed by 2 gives "2", not "|2".
        if (!line.empty()) line += "|";
        if (cell.is_number()) line += fmt::format("{}", cell.as_number());
        if (cell.is_text()) line += cell.as_text();
      }
      out.push_back(std::move(line));
    }
    return out;
  }
};

TEST_F(QueryTextRunTest, TheWantedResultSetIsKeptCountingOnlyStatementsThatGiveOne) {
  // DECLARE gives no result set, so the count is set 1 and the regions are set 2, although they
  // are the second and third statements.
  const std::string script =
      "DECLARE @a NUMBER = 1\n"
      "SELECT COUNT(*) AS [n] FROM [Costs]\n"
      "SELECT [Region] FROM [Costs] ORDER BY [Region]";
  struct Case {
    std::uint32_t set;
    std::vector<std::string> expected;
  };
  // Set 0 gives the same rows as set 1. Set 3 is one past the last, and asking for it is a refusal
  // rather than an empty result.
  const Case cases[] = {
      {0, {"2"}},
      {1, {"2"}},
      {2, {"North", "South"}},
      {3, {"400 invalid: the query has no result set 3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(rows_or_error(text_run(script, c.set)), c.expected) << "set " << c.set;
}

TEST_F(QueryTextRunTest, TheResultCarriesItsColumnsAndTheVersionsRead) {
  auto got = text_run("SELECT [Region], [Cost] FROM [Costs] ORDER BY [Region]");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->columns.size(), 2u);
  EXPECT_EQ(got->columns[0].name, "Region");
  EXPECT_EQ(got->columns[1].name, "Cost");
  // The manifest is read after the run, yet its version must equal the one the run reports; this
  // holds because nothing writes to the table in between.
  auto manifest = run(engine::current_manifest(*lib().engine, kTenant, lib().costs, std::nullopt));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(got->versions, (std::map<std::uint64_t, std::uint64_t>{{lib().costs, manifest->version}}));
}

TEST_F(QueryTextRunTest, TheFirstErrorDecidesEvenWhenALaterBatchSucceeds) {
  // GO splits the script into two batches. The second would give a row of its own, but the caller
  // must see the failure of the first and no rows.
  const auto got = rows_or_error(text_run("SELECT [Nowhere] FROM [Costs]\nGO\nSELECT 1 AS [x]"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("400 invalid: Msg 207: ")) << got[0];
}

TEST_F(QueryTextRunTest, ARunPastItsDeadlineFailsWithTheTimeOut) {
  // A limit of minus one second puts the deadline in the past before the first statement, so the
  // test needs neither a slow query nor a wait.
  EXPECT_EQ(rows_or_error(text_run("SELECT 1 AS [x]", 1, std::chrono::seconds(-1))),
            (std::vector<std::string>{"400 invalid: Msg 50004: The script ran out of time. Narrow it with WHERE or "
                                      "TOP, or split it into smaller steps"}));
}

TEST_F(QueryTextRunTest, TempTablesLiveForOneRunOnly) {
  EXPECT_EQ(rows_or_error(text_run("SELECT [Region] INTO #t FROM [Costs]\nSELECT COUNT(*) AS [n] FROM #t")),
            (std::vector<std::string>{"2"}));
  // The same name in a second run must fail. Only the start of the refusal is compared, so the
  // test does not depend on which message number an unknown table gets.
  const auto again = rows_or_error(text_run("SELECT COUNT(*) AS [n] FROM #t"));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(again[0].starts_with("400 invalid: Msg ")) << again[0];
}

TEST(ResultCaptureCap, TwoMillionRowsAreRefusedOneFewerAreGiven) {
  for (const std::uint64_t rows : {kQueryDatasetRowCap - 1, kQueryDatasetRowCap}) {
    ResultCapture capture(1);
    const std::vector<query::ResultColumn> columns(1);
    capture.result_start(columns);
    // The rows are empty: the cap counts rows, not cells, and empty ones keep the loop of two
    // million cheap.
    for (std::uint64_t i = 0; i < rows; ++i) capture.result_row({});
    auto got = capture.outcome({});
    if (rows < kQueryDatasetRowCap) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->rows.size(), rows);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "a query dataset holds at most 2000000 rows");
      EXPECT_EQ(got.error().code, "invalid");
    }
  }
}

TEST(ResultCaptureCap, OnlyTheFirstErrorIsKeptAndOtherSetsAreNotCopied) {
  // The three sets have 1, 2 and 1 rows, so a count of 2 can only be the second set alone; keeping
  // all of them would give 4.
  ResultCapture capture(2);
  const std::vector<query::ResultColumn> columns(1);
  const std::vector<query::FormulaValue> row{query::FormulaValue(1.0)};
  capture.result_start(columns);
  capture.result_row(row);
  capture.result_start(columns);
  capture.result_row(row);
  capture.result_row(row);
  capture.result_start(columns);
  capture.result_row(row);
  auto kept = capture.outcome({});
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->rows.size(), 2u);

  ResultCapture failing(1);
  // The numbers differ so that the kept error is recognisable: 208 came first and must survive
  // 207.
  failing.error(query::ScriptError::make("first", 208));
  failing.error(query::ScriptError::make("second", 207));
  auto got = failing.outcome({});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Msg 208: first");
}

}  // namespace tabrix::api::query_text_run_test
