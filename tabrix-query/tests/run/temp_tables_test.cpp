/*
 * Checks how a query result becomes a temp table: what reaches the host, which line is printed,
 * and which results are refused before anything is stored. TempFixture calls
 * create_temp_table_from_result directly, with a new RunContext per call. OddHost changes two host
 * answers to reach paths the plain fake doesn't take. The last test goes through the script runner
 * instead, so SELECT INTO, batch splitting and error spans are covered together.
 */
#include "run/temp_tables.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "run/run_fixture.hpp"
#include "tabrix-query/run/ask_checks.hpp"

namespace tabrix::query {
namespace temp_tables_test {

using test::FakeHost;
using test::RecordingSink;

// The span create() hands on. Refusals expects the same 3 and 40 in its errors, so they point at
// the caller's span, not at a column.
constexpr std::uint64_t kStart = 3;
constexpr std::uint64_t kEnd = 40;

// Row i holds the number i in every column: 2 names and 3 rows give {0, 0}, {1, 1}, {2, 2}.
// Columns come first because the row width is read from them.
ResultSet result_of(std::vector<std::string> names, std::size_t rows) {
  ResultSet r;
  for (std::string& n : names) r.columns.push_back(ResultColumn{std::move(n), std::nullopt, ValueKind::Number});
  for (std::size_t i = 0; i < rows; ++i) r.rows.push_back(Row(r.columns.size(), FormulaValue(double(i))));
  r.dataset_ids = {3, 7};
  return r;
}

std::shared_ptr<AskLimits> ask(std::uint64_t max_temp_tables, bool own_session) {
  auto a = std::make_shared<AskLimits>();
  a->max_temp_tables = max_temp_tables;
  a->own_session = own_session;
  return a;
}

struct TempFixture {
  FakeHost host;
  RecordingSink sink;
  boost::asio::io_context io;
  // Kept outside RunContext, which create() makes anew: copied in before the call and back out
  // after it, on success and on refusal.
  std::vector<std::vector<std::string>> frames;

  std::expected<void, QueryError> create(ResultSet result, std::string name) {
    RunContext run(host, sink);
    run.temp_name_frames = frames;
    auto out =
        store::test::run_on(io, create_temp_table_from_result(run, std::move(result), std::move(name), kStart, kEnd));
    frames = run.temp_name_frames;
    return out;
  }
};

TEST(TempTablesFromResult, StoresTheResultAndReportsIt) {
  struct Case {
    std::size_t rows;
    std::string message;
  };
  for (const Case& c : {Case{0, "message (0 rows affected)"}, Case{1, "message (1 row affected)"},
                        Case{3, "message (3 rows affected)"}}) {
    TempFixture fx;
    ASSERT_TRUE(fx.create(result_of({"Region", "Amount"}, c.rows), "made"));
    ASSERT_TRUE(fx.host.temp_tables.contains("made")) << c.rows;
    EXPECT_EQ(fx.host.temp_tables["made"].columns.size(), 2U);
    EXPECT_EQ(fx.host.temp_rows["made"].size(), c.rows);
    EXPECT_EQ(fx.host.put_dataset_ids, (std::vector<std::vector<std::uint64_t>>{{3, 7}}));
    ASSERT_FALSE(fx.sink.lines.empty());
    EXPECT_EQ(fx.sink.lines[0], c.message);
  }
}

TEST(TempTablesFromResult, Refusals) {
  struct Case {
    const char* what;
    std::vector<std::string> columns;
    std::size_t rows;
    std::uint64_t max_rows;
    std::shared_ptr<AskLimits> ask;
    std::size_t tables_already;  // temp tables the tab keeps before
    std::string message;         // empty: created
    std::uint32_t number;
  };
  // A clash is reported in the later column's spelling: in a, b, B, A the third column is the
  // first to repeat an earlier one, so [B] is named. Both limits are inclusive: 3 rows pass a
  // limit of 3, and under a quota of 2 one kept table leaves room while two don't. The last case
  // breaks two rules at once to fix their order.
  const Case cases[] = {
      {"names differing in ASCII case", {"Amount", "Region", "AMOUNT"}, 1, 10, nullptr, 0,
       "#t would have two columns named [AMOUNT]: give one an alias with AS", 50006},
      {"names differing in non-ASCII case", {"Äpfel", "äPFEL"}, 1, 10, nullptr, 0,
       "#t would have two columns named [äPFEL]: give one an alias with AS", 50006},
      {"the first repeat is named", {"a", "b", "B", "A"}, 1, 10, nullptr, 0,
       "#t would have two columns named [B]: give one an alias with AS", 50006},
      {"distinct names", {"a", "b", "ab"}, 1, 10, nullptr, 0, "", 0},
      {"exactly the row limit", {"a"}, 3, 3, nullptr, 0, "", 0},
      {"one row over the limit", {"a"}, 4, 3, nullptr, 0, "A temp table holds 3 rows at most", 50004},
      {"Ask, not the own session", {"a"}, 1, 10, ask(5, false), 0,
       "Ask doesn't allow this: temp tables are made only in the question's own query session", 50003},
      {"Ask, one below the quota", {"a"}, 1, 10, ask(2, true), 1, "", 0},
      {"Ask, at the quota", {"a"}, 1, 10, ask(2, true), 2,
       "Ask doesn't allow this: a question keeps 2 temp tables at most", 50003},
      {"Ask rules come before the name check", {"a", "A"}, 1, 10, ask(0, true), 0,
       "Ask doesn't allow this: a question keeps 0 temp tables at most", 50003},
  };
  for (const Case& c : cases) {
    TempFixture fx;
    fx.host.query_limits.max_temp_table_rows = c.max_rows;
    fx.host.query_limits.ask = c.ask;
    // Put straight into the host, so they count toward the quota without running the code under
    // test.
    for (std::size_t i = 0; i < c.tables_already; ++i) fx.host.put_temp("kept" + std::to_string(i), {}, {});
    auto out = fx.create(result_of(c.columns, c.rows), "t");
    if (c.message.empty()) {
      EXPECT_TRUE(out) << c.what << ": " << out.error().message;
      EXPECT_TRUE(fx.host.temp_tables.contains("t")) << c.what;
      continue;
    }
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error(), QueryError::at(c.message, c.number, kStart, kEnd)) << c.what;
    EXPECT_FALSE(fx.host.temp_tables.contains("t")) << c.what;
    EXPECT_TRUE(fx.sink.lines.empty()) << c.what;
  }
}

// A host whose summary of the tab's temp tables is no list, or whose store refuses the table.
class OddHost : public FakeHost {
 public:
  std::optional<QueryError> put_error;

  [[nodiscard]] boost::asio::awaitable<std::expected<TempTableList, QueryError>> list_temp_tables() override {
    // An object with two members, not an array. Under the quota of 1 set below, counting the
    // members as tables would refuse a creation that the test expects to succeed.
    core::json::Object summary;
    summary.insert("a", 1);
    summary.insert("b", 2);
    co_return TempTableList(std::move(summary));
  }
  [[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> put_temp_table(
      std::string name, TempTable table, std::vector<std::uint64_t> dataset_ids) override {
    if (put_error) co_return std::unexpected(*put_error);
    co_return co_await FakeHost::put_temp_table(std::move(name), std::move(table), std::move(dataset_ids));
  }
};

TEST(TempTablesFromResult, OddHostAnswers) {
  OddHost host;
  RecordingSink sink;
  boost::asio::io_context io;
  host.query_limits.ask = ask(1, true);
  {
    RunContext run(host, sink);
    EXPECT_TRUE(store::test::run_on(io, create_temp_table_from_result(run, result_of({"a"}, 1), "counted", 0, 0)));
  }
  // The summary still isn't a list, so the table stored above doesn't use up the quota and this
  // second call gets as far as the failing put.
  host.put_error = QueryError::make("the tab holds too much", 50004);
  RunContext run(host, sink);
  // Gives a wrongly recorded name a frame to land in; without one, back() below would be invalid.
  run.temp_name_frames.emplace_back();
  sink.lines.clear();
  auto refused = store::test::run_on(io, create_temp_table_from_result(run, result_of({"a"}, 1), "refused", 5, 9));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), *host.put_error);
  EXPECT_TRUE(run.temp_name_frames.back().empty());
  EXPECT_TRUE(sink.lines.empty());
}

// The last frame is the innermost: inner goes there and x stays alone in the outer one. With no
// frames, none is opened for the name.
TEST(TempTablesFromResult, NamedInTheInnermostExecFrameOnly) {
  TempFixture top;
  ASSERT_TRUE(top.create(result_of({"a"}, 1), "outer"));
  EXPECT_TRUE(top.frames.empty());

  TempFixture nested;
  nested.frames = {{"x"}, {}};
  ASSERT_TRUE(nested.create(result_of({"a"}, 1), "inner"));
  EXPECT_EQ(nested.frames, (std::vector<std::vector<std::string>>{{"x"}, {"inner"}}));
}

TEST(TempTablesFromResult, SelectIntoThroughTheRunner) {
  test::RunFixture fx;
  DatasetTableView cities;
  cities.name = "Cities";
  cities.number = 9;
  cities.handle = 9;
  cities.stored_columns = {{"City", formula::FormulaType::Text}};
  fx.host.datasets.push_back(cities);
  fx.host.dataset_rows.put(
      9, test::MemoryDataset::from_rows("Cities", {"City"}, {{FormulaValue("Oslo")}, {FormulaValue("Bergen")}}));
  // The first statement is 54 characters plus a line break, so the second starts at 55 and its 51
  // characters end at 106: the error covers the whole statement. Batch 2 still runs, and #none
  // from batch 1 is still listed.
  EXPECT_EQ(fx.run("SELECT City INTO #none FROM Cities WHERE City = 'Rome'\n"
                   "SELECT City AS c, City AS C INTO #twice FROM Cities\n"
                   "GO\n"
                   "SELECT City INTO #all FROM Cities"),
            "batch 1 @0\n"
            "message (0 rows affected)\n"
            "temp [{\"name\":\"none\",\"rows\":0}]\n"
            "error 50006 [55,106] #twice would have two columns named [C]: give one an alias with AS\n"
            "batch 2 @110\n"
            "message (2 rows affected)\n"
            "temp [{\"name\":\"all\",\"rows\":2},{\"name\":\"none\",\"rows\":0}]\n");
  // Two puts for three statements: the empty #none still records dataset 9, while #twice was
  // refused before reaching the host's store.
  EXPECT_EQ(fx.host.put_dataset_ids, (std::vector<std::vector<std::uint64_t>>{{9}, {9}}));
}

}  // namespace temp_tables_test
}  // namespace tabrix::query
