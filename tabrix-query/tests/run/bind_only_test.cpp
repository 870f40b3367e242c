#include "run/bind_only.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "run/run_fixture.hpp"
#include "select/query_bind_support.hpp"
#include "tabrix-query/run/ask_checks.hpp"

namespace tabrix::query {
namespace bind_only_test {

using test::RecordingSink;
using test::span_of;

// The sample tables, with estimates answered from a queue in call order (so two tables of one
// dataset can get different answers) and every call's dataset recorded by the base host.
class EstimatingHost : public test::FakeHost {
 public:
  std::deque<std::expected<ReadEstimate, QueryError>> answers;

  EstimatingHost() {
    test::add_sample_tables(*this);
    // Rows a run would read: a bind-only run must not.
    for (DatasetTableView& d : datasets) d.handle = d.number;
    dataset_rows.put(9, test::MemoryDataset::from_rows("Cities", {"City"}, {{FormulaValue("Oslo")}}));
  }

  [[nodiscard]] boost::asio::awaitable<std::expected<ReadEstimate, QueryError>> estimate_read(
      std::uint64_t dataset, std::vector<BoundExpr> conditions) override {
    auto base = co_await FakeHost::estimate_read(dataset, std::move(conditions));
    if (answers.empty()) co_return base;
    auto answer = std::move(answers.front());
    answers.pop_front();
    co_return answer;
  }
};

struct BindFixture {
  EstimatingHost host;
  RecordingSink sink;
  boost::asio::io_context io;
  std::uint64_t rows_read = 0;

  // `script` run bind-only, as the Workbench checks a script; the transcript without the batch
  // lines.
  std::string bind(std::string_view script) {
    sink.lines.clear();
    RunContext run(host, sink);
    run.clock = host.clock_texts();
    run.bind_only = true;
    store::test::run_on(io, run_batches(run, script));
    std::erase_if(sink.lines, [](const std::string& line) { return line.starts_with("batch "); });
    rows_read = run.run_rows_read;
    return sink.text();
  }
};

std::string error_line(std::string_view script, std::uint32_t number, std::string_view at, const std::string& text,
                       std::size_t occurrence = 0) {
  const auto [start, end] = span_of(script, at, occurrence);
  return "error " + std::to_string(number) + " [" + std::to_string(start) + "," + std::to_string(end) + "] " + text +
         "\n";
}

TEST(BindOnly, DescribesEachStatementInTurnAndRunsNothing) {
  BindFixture fx;
  fx.host.answers.push_back(ReadEstimate{true, 40, {"City"}});
  const std::string transcript = fx.bind(
      "SELECT City FROM Cities WHERE City <> 'x'\n"
      "PRINT 'hello'\n"
      "DROP TABLE #steps\n"
      "SELECT Step INTO #made FROM #steps");
  EXPECT_EQ(transcript,
            "bound #1 rows=40 level=1 text=SELECT [City]\nFROM Cities\nWHERE [City] <> \"x\" columns=City:text "
            "reads=Cities(City) indexes=9:City\n"
            "bound #2 rows=- level=0 text=PRINT \"hello\" columns= reads= indexes=\n"
            "bound #3 rows=- level=0 text=DROP TABLE #steps columns= reads= indexes=\n"
            "bound #4 rows=0 level=1 text=SELECT [Step]\nINTO #made\nFROM #steps columns=Step:number reads= "
            "indexes=\n");
  EXPECT_EQ(fx.rows_read, 0U);
  EXPECT_TRUE(fx.host.temp_tables.contains("steps"));
  EXPECT_FALSE(fx.host.temp_tables.contains("made"));
  EXPECT_TRUE(fx.host.put_dataset_ids.empty());
}

TEST(BindOnly, DeclareAndSetRunSoLaterQueriesBindWithTheirVariables) {
  BindFixture fx;
  const std::string script =
      "DECLARE @n NUMBER = 5\n"
      "SET @n = @n + 1\n"
      "SELECT Region FROM Finance.Sales WHERE Amount > @n\n"
      "GO\n"
      "SELECT Region FROM Finance.Sales WHERE Amount > @n";
  EXPECT_EQ(fx.bind(script),
            "bound #1 rows=- level=0 text=DECLARE @n NUMBER = 5 columns= reads= indexes=\n"
            "bound #2 rows=- level=0 text=SET @n = @n + 1 columns= reads= indexes=\n"
            "bound #3 rows=- level=1 text=SELECT [Region]\nFROM Finance.Sales\nWHERE [Amount] > @n "
            "columns=Region:text reads=Finance.Sales(Region,Amount) indexes=\n" +
                error_line(script, 207, "@n", "@n isn't declared. Add DECLARE @n TYPE = value first", 4));
  EXPECT_EQ(fx.rows_read, 0U);
}

TEST(BindOnly, EstimatesAndIndexesPerDatasetTable) {
  using Answers = std::vector<std::expected<ReadEstimate, QueryError>>;
  struct Case {
    std::string script;
    Answers answers;                      // in call order
    std::vector<std::uint64_t> asked;     // datasets estimate_read was asked for
    std::string rows;                     // "-": absent
    std::string reads;
    std::string indexes;
  };
  const Case cases[] = {
      {"SELECT a.Amount FROM Finance.Sales a JOIN Finance.Sales b ON b.Day = a.Day",
       {ReadEstimate{true, 10, {"Day", "Region"}}, ReadEstimate{true, 5, {"Region", "Amount", "Day"}}},
       {7, 7},
       "15",
       "Finance.Sales(Amount,Day)",
       "7:Day,Region,Amount"},
      {"SELECT c.Name FROM Customers c JOIN Cities t ON t.City = c.Region",
       {ReadEstimate{true, 3, {}}, ReadEstimate{false, 0, {"City"}}},
       {8, 9},
       "-",
       "Customers(Name,Region);Cities(City)",
       "9:City"},
      {"SELECT c.Name FROM Customers c JOIN Cities t ON t.City = c.Region",
       {ReadEstimate{false, 0, {}}, ReadEstimate{true, 4, {}}},
       {8, 9},
       "-",
       "Customers(Name,Region);Cities(City)",
       ""},
      {"SELECT a.Amount FROM Finance.Sales a JOIN Customers c ON c.Region = a.Region JOIN Finance.Sales b ON b.Day = "
       "a.Day",
       {ReadEstimate{true, 1, {"X"}}, ReadEstimate{true, 2, {"Y", "Y"}}, ReadEstimate{true, 4, {"Z", "X"}}},
       {7, 8, 7},
       "7",
       "Finance.Sales(Region,Amount,Day);Customers(Region)",
       "7:X,Z;8:Y"},
      {"SELECT x.City FROM (SELECT City FROM Cities) x", {ReadEstimate{true, 6, {}}}, {9}, "6", "Cities(City)", ""},
      {"SELECT 1 AS One", {}, {}, "0", "", ""},
      {"SELECT City FROM #cities", {}, {}, "0", "", ""},
  };
  for (const Case& c : cases) {
    BindFixture fx;
    fx.host.answers.assign(c.answers.begin(), c.answers.end());
    const std::string transcript = fx.bind(c.script);
    EXPECT_EQ(fx.host.estimated, c.asked) << c.script;
    EXPECT_NE(transcript.find(" rows=" + c.rows + " "), std::string::npos) << c.script << "\n" << transcript;
    EXPECT_NE(transcript.find(" reads=" + c.reads + " indexes=" + c.indexes + "\n"), std::string::npos)
        << c.script << "\n" << transcript;
  }
}

TEST(BindOnly, AnEstimateErrorFailsTheStatementAndAsksNoFurther) {
  BindFixture fx;
  fx.host.answers.push_back(std::unexpected(QueryError::make("estimates are down", 50007)));
  const std::string script = "SELECT c.Name FROM Customers c JOIN Cities t ON t.City = c.Region\nPRINT 1";
  EXPECT_EQ(fx.bind(script), error_line(script, 50007, script.substr(0, script.find('\n')), "estimates are down"));
  EXPECT_EQ(fx.host.estimated, (std::vector<std::uint64_t>{8}));
}

TEST(BindOnly, RowLevelWhenSomeBlockNeitherGroupsNorTotals) {
  struct Case {
    std::string script;
    bool row_level;
  };
  const Case cases[] = {
      {"SELECT City FROM Cities", true},
      {"SELECT COUNT(*) AS n FROM Cities", false},
      {"SELECT Region, SUM(Amount) AS s FROM Finance.Sales GROUP BY Region", false},
      {"SELECT Region, SUM(Amount) AS s FROM Finance.Sales GROUP BY Region UNION ALL SELECT Region, Id FROM Customers",
       true},
      {"SELECT 1 AS One", true},
  };
  for (const Case& c : cases) {
    BindFixture fx;
    const std::string transcript = fx.bind(c.script);
    EXPECT_NE(transcript.find(c.row_level ? " level=1 " : " level=0 "), std::string::npos)
        << c.script << "\n" << transcript;
  }
}

TEST(BindOnly, Refusals) {
  auto ask_limits = [](bool row_level_allowed) {
    auto ask = std::make_shared<AskLimits>();
    ask->max_rows = 10;
    ask->max_row_level_rows = 10;
    ask->max_row_level_columns = 5;
    ask->max_joins = 2;
    ask->max_subquery_depth = 1;
    ask->max_union_selects = 2;
    ask->row_level_allowed = row_level_allowed;
    ask->max_temp_tables = 5;
    ask->own_session = true;
    return ask;
  };
  struct Case {
    std::string script;
    std::shared_ptr<const AskLimits> ask;
    std::uint32_t number;  // 0: bound
    std::string at;        // the error's span
    std::string message;   // empty: not compared
  };
  const Case cases[] = {
      {"SELECT Step INTO #steps FROM #steps", nullptr, 2714, "SELECT Step INTO #steps FROM #steps",
       "There is already a temp table named #steps. Use DROP TABLE IF EXISTS #steps first"},
      {"SELECT Step INTO #fresh FROM #steps", nullptr, 0, "", ""},
      {"SELECT Nope FROM Cities", nullptr, 207, "Nope", ""},
      {"EXEC Missing @a = 1", nullptr, 208, "Missing", "There is no replay query named [Missing] that you can run"},
      {"EXEC Finance.Missing", nullptr, 208, "Finance.Missing", ""},
      {"EXEC Monthly", nullptr, 0, "", ""},
      {"EXEC Monthly", ask_limits(true), 50003, "EXEC Monthly",
       "Ask doesn't allow this: [Monthly] can change data, and Ask runs only read-only replay queries"},
      {"EXEC Reader", ask_limits(true), 0, "", ""},
      {"SELECT TOP 3 City FROM Cities", ask_limits(false), 50003, "", ""},
      {"SELECT TOP 3 City INTO #c3 FROM Cities", ask_limits(false), 0, "", ""},
      {"SELECT TOP 3 City FROM Cities", ask_limits(true), 0, "", ""},
      {"INSERT INTO #steps (Step) SELECT Id FROM Nowhere", nullptr, 208, "Nowhere", ""},
      {"INSERT INTO #nowhere VALUES (1)", nullptr, 0, "", ""},
      {"UPDATE s SET Step = 1 FROM #steps AS s JOIN Nowhere n ON n.Id = s.Step", nullptr, 208, "Nowhere n", ""},
      {"UPDATE #nowhere SET Step = 1", nullptr, 0, "", ""},
      {"DELETE s FROM #steps AS s JOIN Cities c ON c.City = s.Label JOIN #gone g ON g.a = s.Label", nullptr, 208,
       "#gone g", ""},
      {"DELETE FROM #nowhere WHERE a = 1", nullptr, 0, "", ""},
  };
  for (const Case& c : cases) {
    BindFixture fx;
    fx.host.replays.push_back(
        ReplayQuery{"Monthly", std::nullopt, "CREATE REPLAY Monthly AS BEGIN DROP TABLE #steps END", false, 1, {}});
    fx.host.replays.push_back(
        ReplayQuery{"Reader", std::nullopt, "CREATE REPLAY Reader AS BEGIN SELECT 1 END", true, 2, {}});
    fx.host.query_limits.ask = c.ask;
    const std::string transcript = fx.bind(c.script);
    if (c.number == 0) {
      EXPECT_TRUE(transcript.starts_with("bound #1 ")) << c.script << "\n" << transcript;
      continue;
    }
    ASSERT_EQ(fx.sink.lines.size(), 1U) << c.script << "\n" << transcript;
    EXPECT_TRUE(transcript.starts_with("error " + std::to_string(c.number) + " ")) << c.script << "\n" << transcript;
    if (!c.at.empty()) {
      const auto [start, end] = span_of(c.script, c.at);
      EXPECT_TRUE(transcript.find(" [" + std::to_string(start) + "," + std::to_string(end) + "] ") != std::string::npos)
          << c.script << "\n" << transcript;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(transcript, error_line(c.script, c.number, c.at, c.message)) << c.script;
    }
    EXPECT_TRUE(fx.host.temp_tables.contains("steps")) << c.script;
    EXPECT_FALSE(fx.host.temp_tables.contains("fresh")) << c.script;
  }
}

TEST(BindOnly, ExecIsPrintedAndItsBodyNeitherRunsNorBinds) {
  BindFixture fx;
  fx.host.replays.push_back(ReplayQuery{"Monthly", std::nullopt,
                                        "CREATE REPLAY Monthly AS BEGIN DROP TABLE #steps SELECT x FROM Nowhere END",
                                        false, 1, {}});
  EXPECT_EQ(fx.bind("EXEC Monthly @n = 5"),
            "bound #1 rows=- level=0 text=EXEC Monthly @n = 5 columns= reads= indexes=\n");
  EXPECT_TRUE(fx.host.temp_tables.contains("steps"));
  EXPECT_TRUE(fx.host.opened.empty());
}

}  // namespace bind_only_test
}  // namespace tabrix::query
