/*
 * Runs table scans against an in-memory fake host and checks the rows, plan nodes, counters,
 * memory charges and errors that come back. Most scans build a table in scope over the Sales data,
 * mark the positions the statement uses, bind conditions onto it, and drive `run_table_scan` to
 * its end on a local io_context. The `EnvFixture` holds the limits, the data and the running
 * counters, so scans sharing one fixture add to the same totals. Later tests compare one read done
 * in several ways: returned or fed to a sink, by records or by columns, through an index or
 * without one. Others call the row filter and row builder directly, some from several threads.
 */
#include "tabrix-query/select/run/scan.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <bit>
#include <limits>
#include <random>
#include <thread>

#include "select/fake_host.hpp"
#include "select/select_test_support.hpp"
#include "tabrix-query/select/bind/index_conditions.hpp"
#include "tabrix-query/select/bind/table_filters.hpp"
#include "select/run/memory_budget.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace tabrix::query::test {
namespace {

using store::test::run_on;

// The lengths are given because both names begin with a NUL character: a string built from the
// bare literal would stop there and be empty.
const std::string kId{"\0id", 3};
const std::string kVersion{"\0version", 8};
// Joins the two halves of the setup: the view carries this handle and each test puts its data
// under the same one.
constexpr std::uint64_t kSalesHandle = 7;

// The column order fixes the positions used throughout: 0 Region, 1 Amount, 2 Qty, then 3 for the
// calculated field. Calls to `used.mark`, sort keys and expected rows all count on it, so a new
// column here would shift them.
DatasetTableView sales_view() {
  DatasetTableView view;
  view.name = "Sales";
  view.number = 3;
  view.handle = kSalesHandle;
  view.stored_columns = {{"Region", formula::FormulaType::Text},
                         {"Amount", formula::FormulaType::Number},
                         {"Qty", formula::FormulaType::Number}};
  view.calculated_fields = {{"Double", "[Amount] * 2", formula::FormulaType::Number}};
  return view;
}

// Extra columns go after the view's own four, so the first one passed lands at position 4 and the
// second at 5.
TableInScope dataset_table(const DatasetTableView& view, std::vector<std::string> extra_columns = {}) {
  std::vector<ScopeColumn> columns = dataset_scope_columns(view);
  for (auto& name : extra_columns) columns.push_back({std::move(name), ValueKind::Mixed});
  TableInScope t = scope_table(std::nullopt, std::move(columns));
  t.display_name = view.name;
  t.source = view;
  return t;
}

// Region, Amount, Qty for record i: West/East alternating, Amount = i, Qty = 10 × i.
MemoryDataset sales_rows(std::size_t n) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < n; ++i) {
    rows.push_back({txt(i % 2 == 0 ? "West" : "East"), num(static_cast<double>(i)), num(10.0 * static_cast<double>(i))});
  }
  return MemoryDataset::from_rows("Sales", {"Region", "Amount", "Qty"}, rows);
}

// `text` bound over `table` alone as a WHERE condition and added to its conditions (with its
// index condition, when it has one).
void add_condition(TableInScope& table, std::string_view text, const QueryEnv& env) {
  auto bound = bound_where(text, std::span<const TableInScope>(&table, 1), env);
  // A failed ASSERT returns from this helper alone, and the calling test goes on without the
  // condition.
  ASSERT_TRUE(bound.has_value()) << text << ": " << bound.error().message;
  // The index condition has to be derived before the next line moves the bound expression away. It
  // is an addition, not a replacement: the full condition still goes into `conditions`, so rows in
  // the chunks that are read get tested as well.
  if (auto index = index_condition_of(*bound, table)) table.index_conditions.push_back(std::move(*index));
  table.conditions.push_back(std::move(*bound));
}

// Duplicate texts collapse into one entry, and no texts give an empty set rather than a null
// pointer. An empty set lets no row pass.
KeySet key_set(std::vector<std::string> texts) {
  return std::make_shared<const std::unordered_set<std::string>>(texts.begin(), texts.end());
}

// Runs one scan to completion on an io_context of its own, so callers get a plain result. Counters
// live in `fx`, and a second call with the same fixture goes on from where the first left them.
std::expected<TableRows, QueryError> scan(EnvFixture& fx, const TableInScope& table, std::vector<ScanKey> keys = {}) {
  boost::asio::io_context io;
  return run_on(io, run_table_scan(fx.env(), table, std::move(keys)));
}

TEST(TableScan, LoadsOnlyTheStoredColumnsTheSelectItsCalculatedFieldsAndItsKeysNeed) {
  struct Case {
    std::vector<std::size_t> used;  // positions marked used: 0..2 stored, 3 the calculated field
    std::optional<std::string> key_column;
    Row first_row;  // record 1: East, 1, 10
  };
  const FormulaValue blank;
  // Positions nobody asked for stay blank, but a needed column is filled even when not marked.
  // Marking 3 alone also loads Amount, since Double is computed from it (1 gives 2), and a key on
  // Amount loads Amount beside the marked Qty. With nothing marked, three rows of blanks still
  // come back, so the row count survives.
  const std::vector<Case> cases = {
      {{0}, std::nullopt, {txt("East"), blank, blank, blank}},
      {{3}, std::nullopt, {blank, num(1), blank, num(2)}},
      {{2}, "Amount", {blank, num(1), num(10), blank}},
      {{}, std::nullopt, {blank, blank, blank, blank}},
  };
  for (const Case& c : cases) {
    EnvFixture fx;
    fx.host.dataset_rows.put(kSalesHandle, sales_rows(3));
    TableInScope table = dataset_table(sales_view());
    for (std::size_t p : c.used) table.used.mark(p);
    std::vector<ScanKey> keys;
    // The set holds the Amount of all three records, so the key forces the column to load without
    // dropping a row.
    if (c.key_column) keys.push_back({*c.key_column, key_set({"0", "1", "2"}), true, ValueKind::Number});
    auto out = scan(fx, table, std::move(keys));
    ASSERT_TRUE(out.has_value()) << out.error().message;
    ASSERT_EQ(out->rows.size(), 3u);
    EXPECT_EQ(out->rows[1], c.first_row);
    EXPECT_EQ(out->plan.scan->rows_parsed, 3u);
  }
}

TEST(TableScan, ConditionsAndKeysDecideWhichRowsLeaveAndThePlanNodeSaysSo) {
  EnvFixture fx;
  fx.host.dataset_rows.put(kSalesHandle, sales_rows(10));
  TableInScope table = dataset_table(sales_view());
  add_condition(table, "[Region] = 'west'", fx.env());
  // The condition ignores case and keeps the West records 0, 2, 4, 6 and 8; the key set then
  // leaves 2, 4 and 8, as 3 is East. "Nowhere" is no column of Sales, and its empty set would
  // reject every row if it were applied, so the three rows show that such a key is passed over.
  std::vector<ScanKey> keys = {{"Amount", key_set({"2", "3", "4", "8"}), false, ValueKind::Number},
                               {"Nowhere", key_set({}), true, ValueKind::Text}};
  auto out = scan(fx, table, std::move(keys));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  std::vector<double> amounts;
  for (const Row& row : out->rows) amounts.push_back(row[1].as_number());
  EXPECT_EQ(amounts, (std::vector<double>{2, 4, 8}));
  EXPECT_EQ(out->plan.op, "Scan");
  EXPECT_EQ(out->plan.detail, "Sales");
  EXPECT_EQ(out->plan.rows_out, 3u);
  // A scan of a dataset leaves `rows_in` unset and reports its input in the scan details instead;
  // a temp table does the reverse.
  EXPECT_FALSE(out->plan.rows_in.has_value());
  ASSERT_TRUE(out->plan.scan.has_value());
  EXPECT_EQ(out->plan.scan->rows_parsed, 10u);
  // The counters take the 10 records decoded, not the 3 rows that left the scan.
  EXPECT_EQ(fx.statement_rows.load(), 10u);
  EXPECT_EQ(fx.run_rows.load(), 10u);
}

TEST(TableScan, RowPassesTestsKeysByTheirKeyTextsThenConditionsInOrder) {
  struct Case {
    FormulaValue value;
    std::vector<std::string> keys;
    ValueKind kind;
    bool passes;
  };
  // A value is turned into key text by the key's kind. As a number, the text " 5 " meets "5"; as
  // text, trailing spaces are dropped but case counts, unlike in a condition. Blanks and empty
  // texts meet nothing, not even an empty key text, and an empty set passes no row.
  const std::vector<Case> cases = {
      {num(5), {"5"}, ValueKind::Number, true},
      {txt(" 5 "), {"5"}, ValueKind::Number, true},
      {txt("West "), {"West"}, ValueKind::Text, true},
      {txt("west"), {"West"}, ValueKind::Text, false},
      {num(6), {"5"}, ValueKind::Number, false},
      {FormulaValue{}, {""}, ValueKind::Text, false},
      {txt(""), {""}, ValueKind::Text, false},
      {num(5), {}, ValueKind::Number, false},
  };
  for (const Case& c : cases) {
    RowFilter filter;
    // The leading 1 is the position in the row that the key tests, which is why the value under
    // test comes second in `row`.
    filter.keys.push_back({1, "K", key_set(c.keys), true, c.kind});
    const Row row = {txt("x"), c.value};
    auto passes = row_passes(filter, row);
    ASSERT_TRUE(passes.has_value());
    EXPECT_EQ(*passes, c.passes) << formula::formula_value_text(c.value);
  }

  // A false condition stops the others: the failing call after it is never evaluated.
  EnvFixture fx;
  TableInScope table = scope_table("t", {{"a", ValueKind::Number}});
  std::vector<BoundExpr> conditions;
  auto bound = bound_where("[a] > 1", std::span<const TableInScope>(&table, 1), fx.env());
  ASSERT_TRUE(bound.has_value());
  conditions.push_back(std::move(*bound));
  // Built by hand with a null last member, so that it fails when evaluated. The row holding 1
  // stops at `[a] > 1` and gives a plain false; the row holding 2 gets as far as this call and
  // gives the error.
  conditions.push_back(BoundExpr(bound::Call{"NOSUCHFUNCTION", {}, nullptr}));
  RowFilter filter;
  filter.conditions = std::make_shared<const std::vector<BoundExpr>>(std::move(conditions));
  const Row low = {num(1)};
  const Row high = {num(2)};
  EXPECT_EQ(row_passes(filter, low), (std::expected<bool, QueryError>(false)));
  auto failed = row_passes(filter, high);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().number, kQueryCannotRun);
}

// Two scans of one statement read 6 and then 4 records; the limits sit at or just below 10.
TEST(TableScan, ReadLimitsHoldExactlyAtTheirBoundariesInOrder) {
  constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t statement_limit;
    std::uint64_t run_limit;
    std::uint64_t memory_limit;
    std::string error;  // of the second scan; empty when it runs
    std::uint64_t run_rows_after;
  };
  // A total equal to the limit passes and one above it fails: 6 + 4 runs under 10 and not under 9.
  // The statement's count is raised and checked before the run's, so a statement failure leaves
  // the run at 6 while a run failure leaves it at 10. The last two cases also break the memory
  // limit, and the row limits are reported first.
  const std::vector<Case> cases = {
      {10, kNone, kNone, "", 10},
      {9, kNone, kNone, "The statement read more than 9 rows. Add a WHERE an index can answer", 6},
      {kNone, 10, kNone, "", 10},
      {kNone, 9, kNone, "The run read more than 9 rows. Add a WHERE an index can answer", 10},
      {9, 9, 1, "The statement read more than 9 rows. Add a WHERE an index can answer", 6},
      {kNone, 9, 1, "The run read more than 9 rows. Add a WHERE an index can answer", 10},
  };
  for (const Case& c : cases) {
    EnvFixture fx;
    fx.host.query_limits.max_statement_rows_read = c.statement_limit;
    fx.host.query_limits.max_run_rows_read = c.run_limit;
    fx.host.dataset_rows.put(kSalesHandle, sales_rows(6));
    DatasetTableView second_view = sales_view();
    // A handle of its own lets the second scan read a different dataset while both add to the same
    // fixture's counters.
    second_view.handle = 8;
    fx.host.dataset_rows.put(8, sales_rows(4));
    TableInScope first = dataset_table(sales_view());
    // Keeps one row of six: the limit counts records decoded, not rows kept.
    add_condition(first, "[Amount] = 5", fx.env());
    TableInScope second = dataset_table(second_view);
    ASSERT_TRUE(scan(fx, first).has_value());
    // Set between the scans so that the first runs under the default budget. A `memory_limit`
    // other than `kNone` is just a switch here: the budget becomes 0, whatever number the case
    // holds.
    fx.host.query_limits.max_memory_bytes = c.memory_limit == kNone ? fx.host.query_limits.max_memory_bytes : 0;
    auto out = scan(fx, second);
    if (c.error.empty()) {
      EXPECT_TRUE(out.has_value()) << out.error().message;
    } else {
      ASSERT_FALSE(out.has_value());
      EXPECT_EQ(out.error(), QueryError::make(c.error, kQueryLimit));
    }
    // The count includes the read that broke the limit, so it is 10 in the failing cases too.
    EXPECT_EQ(fx.statement_rows.load(), 10u);
    EXPECT_EQ(fx.run_rows.load(), c.run_rows_after) << c.error;
  }
}

TEST(TableScan, MemoryIsChargedWhileTheReadRunsAndOnlyOnceInAll) {
  // 72 bytes a row: a read of 200,000 rows needs about 14 MB.
  constexpr std::size_t kRecords = 200'000;
  EnvFixture fx;
  fx.host.query_limits.max_memory_bytes = 1'048'576;
  fx.host.dataset_rows.put(kSalesHandle, sales_rows(kRecords));
  TableInScope table = dataset_table(sales_view());
  for (std::size_t p : {0, 1, 2}) table.used.mark(p);
  auto out = scan(fx, table);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), QueryError::make("The query needs more than 1 MB of memory. Add a WHERE, join on fewer rows, "
                                          "or group more coarsely",
                                          kQueryLimit));
  // At 72 bytes a row the budget of 1,048,576 bytes is spent after about 14,600 rows. The bound of
  // 50,000 leaves room for charging in batches, yet would not hold if the charge came after the
  // whole read.
  EXPECT_LT(fx.host.dataset_rows.last_read().rows_kept, kRecords / 4);

  // A read that fits is charged its estimate once, batches and remainder together.
  EnvFixture fits;
  fits.host.dataset_rows.put(kSalesHandle, sales_rows(50'000));
  auto rows = scan(fits, table);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  // Being above one batch's worth makes the equality below cover a read charged in more than one
  // step, where a batch counted again at the end would show.
  EXPECT_GT(fits.memory.load(), ScanCharge::kBatchBytes);
  EXPECT_EQ(fits.memory.load(), estimate_rows_bytes(rows->rows));
}

TEST(TableScan, IndexAdviceWhenMoreThanAQuarterOfAtLeastFourChunksWereRead) {
  struct Case {
    std::size_t records;  // one record a chunk
    std::size_t read;     // chunks the Amount index lets the read visit
    std::optional<std::string> folder;
    std::vector<std::string> notes;
  };
  // Both thresholds are tested at their edge: 3 chunks are too few for advice, 2 of 8 is exactly a
  // quarter and gives none, and 3 of 8 is more and does. A folder, where there is one, prefixes
  // the table's name in the note.
  const std::vector<Case> cases = {
      {3, 3, std::nullopt, {}},
      {8, 2, std::nullopt, {}},
      {8, 3, std::nullopt,
       {"Index advice: an index on [Region] of Sales would let this read skip chunks (it read 3 of 8)"}},
      {12, 10, "Finance",
       {"Index advice: an index on [Region] of Finance.Sales would let this read skip chunks (it read 10 of 12)"}},
  };
  for (const Case& c : cases) {
    EnvFixture fx;
    fx.host.dataset_rows.set_chunk_rows(1);
    MemoryDataset data = sales_rows(c.records);
    // With Amount as the sole indexed column, the Region conditions can rule out no chunk, which
    // is what the advice is about.
    data.indexed = std::vector<std::string>{"Amount"};
    fx.host.dataset_rows.put(kSalesHandle, std::move(data));
    DatasetTableView view = sales_view();
    view.folder = c.folder;
    TableInScope table = dataset_table(view);
    // Two conditions on Region one after the other give one note; Amount's index answered.
    add_condition(table, "[Region] >= 'A'", fx.env());
    add_condition(table, "[Region] <= 'zzz'", fx.env());
    // Amount equals the record number and each chunk holds one record, so this decides how many
    // chunks are read: with 8 records and 3 to read, `[Amount] >= 5` leaves records 5, 6 and 7.
    // The Region conditions hold for both West and East and drop nothing.
    add_condition(table, "[Amount] >= " + std::to_string(c.records - c.read), fx.env());
    auto out = scan(fx, table);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->plan.scan->chunks_read, c.read);
    EXPECT_EQ(out->plan.scan->chunks_total, c.records);
    EXPECT_EQ(out->plan.notes, c.notes) << c.records << " " << c.read;
  }
}

TEST(TableScan, IdentityColumnsCarryEachRecordsIdAndVersion) {
  EnvFixture fx;
  MemoryDataset data = sales_rows(2);
  data.ids = {txt("r-1"), txt("r-2")};
  data.versions = {num(4), num(9)};
  fx.host.dataset_rows.put(kSalesHandle, std::move(data));
  // The two identity columns land at positions 4 and 5. They are filled although only position 1
  // is marked as used, while Region, Qty and Double stay blank.
  TableInScope table = dataset_table(sales_view(), {kId, kVersion});
  table.used.mark(1);
  auto out = scan(fx, table);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  const FormulaValue blank;
  EXPECT_EQ(out->rows, (std::vector<Row>{{blank, num(0), blank, blank, txt("r-1"), num(4)},
                                         {blank, num(1), blank, blank, txt("r-2"), num(9)}}));
}

TEST(TableScan, TempTablesAreFilteredInTheEngineNumberedAndNeverCounted) {
  EnvFixture fx;
  TempTableInfo info{"recent", {{"a", ValueKind::Number, std::nullopt}, {kId, ValueKind::Number, std::nullopt}}};
  // The first row passes: it stays where it is while later ones move up.
  fx.host.temp_rows["recent"] = {{num(9)}, {num(1)}, {num(7)}, {num(2)}, {num(5)}};
  TableInScope table = scope_table("recent", {{"a", ValueKind::Number}, {kId, ValueKind::Number}});
  table.display_name = "#recent";
  table.source = TempSource{info};
  add_condition(table, "[a] > 6", fx.env());
  // Zero limits would fail the scan on the first row counted or byte charged, so its success shows
  // that a temp table's rows go against neither.
  fx.host.query_limits.max_memory_bytes = 0;
  fx.host.query_limits.max_statement_rows_read = 0;
  auto out = scan(fx, table);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  // The stored rows hold one value each; the second is the row's number, given before filtering. 7
  // was the third row and keeps number 2 although it is second in the result.
  EXPECT_EQ(out->rows, (std::vector<Row>{{num(9), num(0)}, {num(7), num(2)}}));
  EXPECT_EQ(out->plan.rows_in, std::optional<std::uint64_t>(5));
  EXPECT_EQ(out->plan.rows_out, 2u);
  EXPECT_FALSE(out->plan.scan.has_value());
  EXPECT_TRUE(out->plan.notes.empty());
  // The counters are unsigned and small, so a zero sum means that each of them is zero.
  EXPECT_EQ(fx.memory.load() + fx.statement_rows.load() + fx.run_rows.load(), 0u);

  fx.host.temp_rows.erase("recent");
  auto gone = scan(fx, table);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), QueryError::make("#recent no longer exists", 208));

  // The temp table is still gone at this point, so getting the cancellation instead of error 208
  // shows that cancelling is checked before the table is looked up.
  fx.host.cancelled = true;
  auto cancelled = scan(fx, table);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().number, kScriptCancelled);
}

TEST(TableScan, TheRowBuilderGivesTheSameRowsFromSeveralThreadsAtOnce) {
  EnvFixture fx;
  const DatasetTableView view = sales_view();
  TableInScope table = dataset_table(view);
  add_condition(table, "[Double] > 40 AND UPPER([Region]) = 'WEST'", fx.env());
  ScanRowBuilder builder;
  // Lists the stored positions the records carry, in order: each record below has two values,
  // Region and Amount. Qty is not among them and stays blank in the rows built.
  builder.needed = {0, 1};
  builder.calc_wanted = {0};
  builder.calc = std::make_shared<const CalcPlan>(compile_calculated_columns(view, fx.host.clock));
  builder.filter.clock = fx.host.clock;
  builder.filter.conditions = std::make_shared<const std::vector<BoundExpr>>(table.conditions);
  builder.width = table.columns.size();
  // One charge object is shared by all the threads through the builder, so it too is exercised
  // concurrently.
  builder.charge = std::make_shared<ScanCharge>(fx.env());

  std::vector<Row> records;
  for (int i = 0; i < 2000; ++i) {
    records.push_back({txt(i % 3 == 0 ? "west" : "East"), num(i % 50)});
  }
  auto build_all = [&](std::vector<std::optional<Row>>& out) {
    for (const Row& record : records) {
      auto row = build_scan_row(builder, record);
      out.push_back(row ? std::move(*row) : std::nullopt);
    }
  };
  std::vector<std::optional<Row>> expected;
  build_all(expected);
  // Sized before the threads start, so the references they hold stay valid and each thread appends
  // to a vector of its own without a lock.
  std::vector<std::vector<std::optional<Row>>> got(4);
  std::vector<std::thread> threads;
  for (auto& out : got) threads.emplace_back([&] { build_all(out); });
  for (auto& t : threads) t.join();
  for (const auto& out : got) EXPECT_EQ(out, expected);
  EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const auto& r) { return r.has_value(); }));
  // Record 20 is East, and its Double is exactly 40, which is not above 40.
  EXPECT_EQ(expected[20], std::nullopt);
  // Record 42 is divisible by 3, hence west, and its Double of 84 passes. `UPPER` serves the test
  // alone: the row keeps its lower-case text.
  EXPECT_EQ(expected[42], (Row{txt("west"), num(42), FormulaValue{}, num(84)}));
}

// Keeps a copy of every row it is handed.
struct CollectingSink final : RowSink {
  std::vector<Row> rows;
  std::expected<void, QueryError> add(std::span<const FormulaValue> row) override {
    // The values are copied out because the span is only lent for the call: rows may be built in
    // place of earlier ones.
    rows.emplace_back(row.begin(), row.end());
    return {};
  }
};

// As `CollectingSink`, for a sink that reads the rows' values at `read` alone: it keeps those, and
// a blank at every other position.
struct ReadingSink final : RowSink {
  std::vector<std::size_t> read;
  std::vector<Row> rows;
  std::expected<void, QueryError> add(std::span<const FormulaValue> row) override {
    // Starts with a blank at each position, so that those not listed in `read` compare as blank
    // whatever the caller passed there.
    rows.emplace_back(row.size());
    for (const std::size_t p : read) rows.back()[p] = row[p];
    return {};
  }
  // Answers from the same list `add` copies from. The read may leave positions blank on the
  // strength of this answer, so the two must agree.
  bool reads_position(std::size_t position) const override { return std::ranges::count(read, position) != 0; }
};

// Sales records whose values change kind and length from record to record: a row built in place
// of an earlier one must not keep anything of it.
MemoryDataset mixed_sales_rows(std::size_t n) {
  std::vector<Row> rows;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i);
    // The three columns change on cycles of 5, 7 and 3 records, so neighbouring rows differ in
    // kind as well as value. Record 3, for example, is East, blank, "ten", and record 4 is West,
    // 4, 40.
    FormulaValue region = i % 5 == 0   ? FormulaValue{}
                          : i % 5 == 1 ? txt("a region name longer than any short text")
                          : i % 5 == 2 ? num(x)
                                       : txt(i % 2 == 0 ? "West" : "East");
    rows.push_back({std::move(region), i % 7 == 3 ? FormulaValue{} : num(x), i % 3 == 0 ? txt("ten") : num(10 * x)});
  }
  MemoryDataset data = MemoryDataset::from_rows("Sales", {"Region", "Amount", "Qty"}, rows);
  for (std::size_t i = 0; i < n; ++i) {
    data.ids.push_back(i % 4 == 0 ? txt("an id text longer than sixteen bytes") : num(static_cast<double>(i)));
    data.versions.push_back(num(static_cast<double>(i % 3)));
  }
  return data;
}

// What a scan of a table gave: its result, the rows a sink took, the statement's counters and
// what the reader decoded.
struct ScanOutcome {
  std::expected<TableRows, QueryError> out;
  // Filled from the sink when the scan was fed, otherwise moved out of the result, so both kinds
  // of run can be compared through one field.
  std::vector<Row> rows;
  std::uint64_t memory = 0;
  std::uint64_t statement_rows = 0;
  MemoryDatasets::Progress progress;
};

// Scans `table` in `fx`, handing the rows to a sink when `fed`: one that reads only the positions
// `read` where given.
ScanOutcome scan_outcome(EnvFixture& fx, const TableInScope& table, bool fed,
                         std::optional<std::vector<std::size_t>> read = std::nullopt) {
  CollectingSink all;
  ReadingSink some;
  if (read) some.read = *read;
  // A null sink makes the scan return its rows. The cast gives the two branches a common pointer
  // type, as the sink types are related only through their base.
  RowSink* sink = !fed ? nullptr : read ? static_cast<RowSink*>(&some) : &all;
  boost::asio::io_context io;
  auto out = run_on(io, run_table_scan(fx.env(), table, {}, table.columns.size() + 2, nullptr, {}, sink));
  ScanOutcome o{std::move(out), std::move(read ? some.rows : all.rows), fx.memory.load(), fx.statement_rows.load(),
                fx.host.dataset_rows.last_read()};
  // `out` was moved from above, so the result is read through `o`. A failed scan without a sink
  // leaves `rows` empty.
  if (!fed && o.out) o.rows = std::move(o.out->rows);
  return o;
}

TEST(TableScan, AFedReadHandsOnTheRowsItWouldReturnCountedAndChargedAlike) {
  struct Case {
    const char* what;
    std::size_t records;
    const char* condition;  // empty: none
    bool identity;
    std::uint64_t memory_limit;  // 0: the default
  };
  // The condition in the third case needs both sides of its OR: record 4 has a Double of 8 but is
  // West, and record 6 is not West but has a Double of 12.
  const Case cases[] = {
      {"nothing to read", 0, "", false, 0},
      {"a few records", 5, "", true, 0},
      {"many batches, the calculated field and a condition", 3000, "[Double] > 10 OR [Region] = 'west'", true, 0},
      {"every row kept", 3000, "", false, 0},
      {"a read too large for the budget", 200'000, "", true, 1'048'576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = [&](bool fed) {
      EnvFixture fx;
      if (c.memory_limit != 0) fx.host.query_limits.max_memory_bytes = c.memory_limit;
      fx.host.dataset_rows.put(kSalesHandle, mixed_sales_rows(c.records));
      TableInScope table = c.identity ? dataset_table(sales_view(), {kId, kVersion}) : dataset_table(sales_view());
      // Qty is left unmarked, so the scan also has a stored column to leave blank between filled
      // ones.
      for (std::size_t p : {0, 1, 3}) table.used.mark(p);
      if (*c.condition != 0) add_condition(table, c.condition, fx.env());
      return scan_outcome(fx, table, fed);
    };
    ScanOutcome listed = run(false);
    ScanOutcome fed = run(true);
    ASSERT_EQ(fed.out.has_value(), listed.out.has_value());
    EXPECT_EQ(fed.progress.rows_parsed, listed.progress.rows_parsed);
    EXPECT_EQ(fed.memory, listed.memory);
    if (!listed.out) {
      EXPECT_EQ(fed.out.error(), listed.out.error());
      EXPECT_LT(fed.progress.rows_parsed, c.records / 4);
      // After a failure the rows are not compared: the sink may already hold some, while the scan
      // without one returned an error and no rows.
      continue;
    }
    EXPECT_TRUE(fed.out->rows.empty());
    EXPECT_EQ(fed.rows, listed.rows);
    EXPECT_EQ(fed.statement_rows, listed.statement_rows);
    EXPECT_EQ(fed.out->plan.rows_out, listed.out->plan.rows_out);
    ASSERT_TRUE(fed.out->plan.scan && listed.out->plan.scan);
    EXPECT_EQ(fed.out->plan.scan->rows_out, listed.out->plan.scan->rows_out);
    EXPECT_EQ(fed.out->plan.scan->rows_parsed, c.records);
  }
}

// Numbers are the same when their bits are: NaN meets NaN, and -0 does not meet 0.
bool same_values(std::span<const Row> a, std::span<const Row> b) {
  // Only pairs of numbers go by their bits. Other pairs, a number against a text included, use
  // ordinary equality.
  const auto same = [](const FormulaValue& x, const FormulaValue& y) {
    if (x.is_number() && y.is_number()) {
      return std::bit_cast<std::uint64_t>(x.as_number()) == std::bit_cast<std::uint64_t>(y.as_number());
    }
    return x == y;
  };
  // Lengths count at both levels, so a missing row or a row of another width makes the spans
  // differ.
  return std::ranges::equal(a, b, [&](const Row& x, const Row& y) { return std::ranges::equal(x, y, same); });
}

// Whether `got` and `want` both read to the end, after checking that they decoded and charged
// alike and, where one failed, that both failed alike.
bool ended_alike(const ScanOutcome& got, const ScanOutcome& want) {
  EXPECT_EQ(got.progress.rows_parsed, want.progress.rows_parsed);
  EXPECT_EQ(got.memory, want.memory);
  // With one read finished and the other failed there is nothing further to compare, and false
  // tells the caller to leave out its checks on the results.
  if (got.out.has_value() != want.out.has_value()) {
    ADD_FAILURE() << (got.out ? "read to the end" : got.out.error().message) << " against "
                  << (want.out ? "read to the end" : want.out.error().message);
    return false;
  }
  if (!want.out) {
    EXPECT_EQ(got.out.error(), want.out.error());
  }
  return want.out.has_value();
}

// How a reader hands a chunk's records to the row builder.
enum class Way { Records, Values, Numbers };

// The Sales table over `data`, put into `fx` in chunks of 1,000 records that reads hand on `way`,
// with the `used` positions and the `conditions` (in order); the budget `memory_limit` (0: the
// default).
TableInScope table_read_as(EnvFixture& fx, Way way, const MemoryDataset& data, std::uint64_t memory_limit,
                           std::span<const std::size_t> used, std::span<const char* const> conditions) {
  if (memory_limit != 0) fx.host.query_limits.max_memory_bytes = memory_limit;
  // The three ways map to two switches: Records sets neither, Values sets `hand_columns`, and
  // Numbers sets both.
  fx.host.dataset_rows.hand_columns = way != Way::Records;
  fx.host.dataset_rows.hand_numbers = way == Way::Numbers;
  fx.host.dataset_rows.set_chunk_rows(1000);
  fx.host.dataset_rows.put(kSalesHandle, data);
  TableInScope table = dataset_table(sales_view());
  for (std::size_t p : used) table.used.mark(p);
  for (const char* condition : conditions) add_condition(table, condition, fx.env());
  return table;
}

TEST(TableScan, AReaderHandsRecordsColumnsOfValuesAndColumnsOfNumbersAlike) {
  // Amount and Qty hold only numbers in most chunks of 1,000: -0, NaN and the infinities among
  // them, and now and then a blank or a text, which leaves that chunk's column as values.
  const MemoryDataset records = [](std::size_t n) {
    // Each eleventh record takes the next of these in turn: record 0 gets -0, 11 NaN, 22 infinity,
    // 33 minus infinity, and 44 starts again. Qty is ten times the same number, so it gets them
    // too.
    const double specials[] = {-0.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    std::vector<Row> rows;
    for (std::size_t i = 0; i < n; ++i) {
      const double x = i % 11 == 0 ? specials[i / 11 % 4] : static_cast<double>(i) / 8;
      // Texts fall on records 0, 4001, 8002 and 12003 and blanks on 2503, 5006, 7509, 10012 and
      // 12515. In chunks of 1,000 these spoil chunks such as 0, 2 and 4 for a column of doubles
      // and leave others such as 1 and 3 whole, so one read mixes both forms.
      FormulaValue qty = i % 4001 == 0 ? txt("ten") : i % 2503 == 0 ? FormulaValue{} : num(10 * x);
      rows.push_back({txt(i % 2 == 0 ? "West" : "East"), num(x), std::move(qty)});
    }
    return MemoryDataset::from_rows("Sales", {"Region", "Amount", "Qty"}, rows);
  }(15'000);
  struct Case {
    const char* what;
    std::vector<std::size_t> used;
    std::vector<const char*> conditions;  // of the table, in order
    std::uint64_t memory_limit;           // 0: the default
  };
  // 15,000 rows need about 1.3 MB, their first megabyte more than the smaller budget; the rows
  // that meet "[Amount] > 10" about 0.9 MB.
  const Case cases[] = {
      {"columns of numbers", {1, 2}, {}, 0},
      {"columns of numbers beyond the budget", {1, 2}, {}, 524'288},
      {"a text column beside", {0, 1}, {}, 0},
      {"a text column beside, beyond the budget", {0, 1}, {}, 524'288},
      {"conditions on both numbers", {1, 2}, {"[Amount] > 100", "[Qty] < 5000"}, 0},
      {"conditions against both zeros", {1, 2}, {"[Amount] >= -0", "0 <> [Qty]"}, 0},
      {"a condition beyond the budget", {1, 2}, {"[Amount] > 10"}, 524'288},
      {"conditions on the text and a number", {0, 1}, {"[Region] = 'west'", "[Amount] <= 1000.5"}, 0},
      {"a condition on the text beyond the budget", {0, 1}, {"[Region] <> 'east'"}, 524'288},
      {"a condition on a number, the text beside", {0, 1}, {"[Amount] > 10"}, 0},
      {"a condition on a number, the text beside, beyond the budget", {0, 1}, {"[Amount] > 10"}, 524'288},
      {"a condition tested row by row", {1, 2}, {"[Amount] * 2 > [Qty] / 8"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = [&](Way way, std::optional<std::vector<std::size_t>> read = std::nullopt) {
      EnvFixture fx;
      const TableInScope table = table_read_as(fx, way, records, c.memory_limit, c.used, c.conditions);
      return scan_outcome(fx, table, true, std::move(read));
    };
    // Reading record by record is the yardstick for the other two ways.
    const ScanOutcome want = run(Way::Records);
    EXPECT_EQ(want.out.has_value(), c.memory_limit == 0);
    // Without rows the comparisons below would hold for an empty result.
    if (want.out) {
      EXPECT_GT(want.rows.size(), 0u);
    }
    for (const Way way : {Way::Values, Way::Numbers}) {
      SCOPED_TRACE(way == Way::Values ? "values" : "numbers");
      const ScanOutcome got = run(way);
      // Compared before looking at how the reads ended, so when the budget runs out the sinks must
      // have received the same rows up to that point.
      EXPECT_TRUE(same_values(got.rows, want.rows)) << got.rows.size() << " rows against " << want.rows.size();
      // A sink that reads the amounts alone is handed blanks for the regions it never reads,
      // and the read is charged for their texts all the same.
      const ScanOutcome amounts = run(way, std::vector<std::size_t>{1});
      // Cuts rows down to the Amount, since the blank regions of the narrower sink would otherwise
      // make them differ.
      const auto amounts_of = [](const std::vector<Row>& rows) {
        std::vector<Row> out;
        for (const Row& row : rows) out.push_back({row[1]});
        return out;
      };
      EXPECT_TRUE(same_values(amounts_of(amounts.rows), amounts_of(got.rows)));
      // Called before the `continue` below so that its checks on counts, charges and errors also
      // run for reads that failed.
      const bool amounts_ended = ended_alike(amounts, want);
      if (!ended_alike(got, want)) continue;
      EXPECT_TRUE(amounts_ended);
      EXPECT_EQ(got.out->plan.rows_out, want.out->plan.rows_out);
    }
  }
}

TEST(TableScan, ATopFilterLeavesOutAndChargesTheSameRowsHowEverTheReaderHandsThem) {
  // Amount runs through its values out of order, with a blank now and then (the chunks that hold
  // one go as values, not doubles); Region's texts have many lengths, so that each row's charge
  // tells which rows were charged.
  const auto records = [](std::size_t n, std::size_t spoiled_at) {
    std::vector<Row> rows;
    for (std::size_t i = 0; i < n; ++i) {
      // 7919 shares no factor with 20,000, so the products visit each remainder once and the
      // amounts are distinct: records 1, 2 and 3 get 989.875, 1979.75 and 469.625. Without ties
      // among the numbers, the order by Amount is settled for all but the blanks.
      FormulaValue amount = i % 2503 == 0 ? FormulaValue{} : num(static_cast<double>(i * 7919 % n) / 8);
      // Zero stands for no spoiled record, so record 0 itself cannot be chosen.
      if (spoiled_at != 0 && i == spoiled_at) amount = num(std::numeric_limits<double>::infinity());
      rows.push_back({txt(std::string(i % 37, 'r')), std::move(amount), num(static_cast<double>(i % 10))});
    }
    return MemoryDataset::from_rows("Sales", {"Region", "Amount", "Qty"}, rows);
  };
  struct Case {
    const char* what;
    std::vector<std::size_t> used;
    // Positions in the row, the most significant first, paired one to one with `descending`.
    std::vector<std::size_t> keys;
    std::vector<bool> descending;
    std::vector<const char*> conditions;
    std::size_t spoiled_at;       // the record whose key spoils the filter; 0: none
    std::uint64_t memory_limit;  // 0: the default
  };
  // In the second case Qty has ten values over 20,000 rows, so Amount has to break the ties. In
  // the third Qty is not marked as used and is blank in each row, which leaves the order to
  // Amount. Record 16,500 comes late enough for the filter to have left rows out before the
  // infinite key turns up.
  const Case cases[] = {
      {"one key, descending", {0, 1}, {1}, {true}, {}, 0, 0},
      {"ties on the first key broken by the second", {1, 2}, {2, 1}, {false, true}, {}, 0, 0},
      {"a key no column fills", {0, 1}, {2, 1}, {true, false}, {}, 0, 0},
      {"a condition settled on the columns", {0, 1, 2}, {1}, {false}, {"[Qty] > 3"}, 0, 0},
      {"a condition tested row by row", {0, 1, 2}, {1}, {true}, {"[Amount] * 2 > [Qty] + 100"}, 0, 0},
      {"a key that orders with nothing, late in the read and past the bound", {0, 1}, {1}, {false}, {}, 16'500, 0},
      {"beyond the budget", {0, 1}, {1}, {true}, {}, 0, 524'288},
      {"no key: the first rows read", {0, 1}, {}, {}, {}, 0, 0},
      {"no key, under a condition", {0, 1, 2}, {}, {}, {"[Qty] > 3"}, 0, 0},
      {"no key, beyond the budget", {0, 1}, {}, {}, {}, 0, 524'288},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MemoryDataset data = records(20'000, c.spoiled_at);
    auto run = [&](Way way) {
      EnvFixture fx;
      const TableInScope table = table_read_as(fx, way, data, c.memory_limit, c.used, c.conditions);
      auto top = std::make_shared<ScanTopFilter>(c.keys, c.descending, 25);
      boost::asio::io_context io;
      auto out = run_on(io, run_table_scan(fx.env(), table, {}, 0, top));
      // No sink is used, so `rows` stays empty and the comparisons go to `out->rows`.
      return ScanOutcome{std::move(out), {}, fx.memory.load(), fx.statement_rows.load(),
                         fx.host.dataset_rows.last_read()};
    };
    const ScanOutcome want = run(Way::Records);
    ASSERT_EQ(want.out.has_value(), c.memory_limit == 0);
    if (want.out) {
      // The filter left out most rows, or (spoiled) none, the read made again.
      EXPECT_EQ(want.out->left_out == 0, c.spoiled_at != 0) << want.out->left_out;
      // With keys the scan thins the rows without cutting them to exactly 25, hence a loose bound.
      // A spoiled filter gives back all 20,000.
      EXPECT_LT(want.out->rows.size(), c.spoiled_at != 0 ? 20'001u : 5'000u);
      // Without a key the rows kept are the first 25 that meet the conditions, in their order.
      if (c.keys.empty()) {
        ASSERT_EQ(want.out->rows.size(), 25u);
        for (std::size_t i = 0; i < 25; ++i) {
          // `[Qty] > 3` keeps the records ending in 4 to 9, six in each ten. Kept row 0 is record
          // 4, row 5 is record 9, row 6 is record 14, and row 24 is record 44, whose Region has 44
          // % 37 = 7 letters.
          const std::size_t record = c.conditions.empty() ? i : i / 6 * 10 + 4 + i % 6;  // [Qty] = record % 10
          EXPECT_EQ(want.out->rows[i][0], txt(std::string(record % 37, 'r'))) << i;
        }
      }
    }
    for (const Way way : {Way::Values, Way::Numbers}) {
      SCOPED_TRACE(way == Way::Values ? "values" : "numbers");
      const ScanOutcome got = run(way);
      if (!ended_alike(got, want)) continue;
      EXPECT_TRUE(same_values(got.out->rows, want.out->rows))
          << got.out->rows.size() << " rows against " << want.out->rows.size();
      EXPECT_EQ(got.out->left_out, want.out->left_out);
      EXPECT_EQ(got.out->plan.rows_out, want.out->plan.rows_out);
    }
  }
}

// Fails once it has been handed `rows_before_failing` rows.
struct FailingSink final : RowSink {
  std::size_t rows_before_failing = 0;
  std::size_t handed = 0;
  std::expected<void, QueryError> add(std::span<const FormulaValue>) override {
    // The count rises on the failing call too, so a limit of 1000 fails on the 1001st row and
    // leaves `handed` at 1001. Calls after that would succeed and raise it further, so an exact
    // 1001 also shows that the read handed on nothing more.
    if (handed++ == rows_before_failing) return std::unexpected(QueryError::make("Query was cancelled", kScriptCancelled));
    return {};
  }
};

TEST(TableScan, ASinksErrorEndsTheReadWithinABatchOfRows) {
  constexpr std::size_t kRecords = 20'000;
  EnvFixture fx;
  fx.host.dataset_rows.put(kSalesHandle, sales_rows(kRecords));
  TableInScope table = dataset_table(sales_view());
  table.used.mark(1);
  FailingSink sink;
  sink.rows_before_failing = 1000;
  boost::asio::io_context io;
  auto out = run_on(io, run_table_scan(fx.env(), table, {}, 0, nullptr, {}, &sink));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), QueryError::make("Query was cancelled", kScriptCancelled));
  EXPECT_EQ(sink.handed, 1001u);
  // The sink's error is noticed between runs of rows, so some records past the failing one may be
  // decoded, but no more than one run and one feed's worth.
  EXPECT_LE(fx.host.dataset_rows.last_read().rows_parsed, 1001u + ScanBatch::kRunRows + ScanBatch::kFeedRows);
  // Ten thousand and more records were left unread, and those that were decoded are not added to
  // the statement's count when the sink ends the read.
  EXPECT_EQ(fx.statement_rows.load(), 0u);
}

// Under conditions, whichever way the reader hands the records, the sink fails on the same row
// and the read stops within a run of rows after it.
TEST(TableScan, ASinksErrorUnderConditionsStopsTheReadAtTheSameRowEveryWay) {
  constexpr std::size_t kRecords = 20'000;
  struct Stop {
    std::size_t handed = 0;
    std::uint64_t parsed = 0;
  };
  // Both cases keep more than 3,000 rows, so the sink does fail. The first keeps records 3001 to
  // 14999 and reaches its 3001st row at record 6001; the second keeps odd records from 501 and
  // reaches it at 6501.
  const std::vector<std::vector<const char*>> cases = {{"[Amount] > 3000", "[Qty] < 150000"},
                                                       {"[Region] = 'east'", "[Amount] > 500"}};
  for (const auto& conditions : cases) {
    SCOPED_TRACE(conditions.front());
    auto run = [&](bool hand_columns, bool hand_numbers) {
      EnvFixture fx;
      fx.host.dataset_rows.hand_columns = hand_columns;
      fx.host.dataset_rows.hand_numbers = hand_numbers;
      fx.host.dataset_rows.put(kSalesHandle, sales_rows(kRecords));
      TableInScope table = dataset_table(sales_view());
      for (std::size_t p : {0, 1, 2}) table.used.mark(p);
      for (const char* condition : conditions) add_condition(table, condition, fx.env());
      FailingSink sink;
      sink.rows_before_failing = 3000;
      boost::asio::io_context io;
      auto out = run_on(io, run_table_scan(fx.env(), table, {}, 0, nullptr, {}, &sink));
      EXPECT_FALSE(out.has_value());
      return Stop{sink.handed, fx.host.dataset_rows.last_read().rows_parsed};
    };
    const Stop by_rows = run(false, false);
    EXPECT_EQ(by_rows.handed, 3001u);
    for (const Stop& got : {run(true, false), run(true, true)}) {
      EXPECT_EQ(got.handed, by_rows.handed);
      // Columns are handled a run at a time, so they may decode further than single records before
      // the error is seen, though not less far.
      EXPECT_GE(got.parsed, by_rows.parsed);
      EXPECT_LE(got.parsed, by_rows.parsed + ScanBatch::kRunRows + ScanBatch::kFeedRows);
    }
  }
}

TEST(TableScan, AFeedTakesEveryRowOnceFromSeveralThreadsAtOnce) {
  EnvFixture fx;
  const DatasetTableView view = sales_view();
  TableInScope table = dataset_table(view);
  add_condition(table, "[Double] > 40 AND UPPER([Region]) = 'WEST'", fx.env());
  auto builder = std::make_shared<ScanRowBuilder>();
  builder->needed = {0, 1};
  builder->calc_wanted = {0};
  builder->calc = std::make_shared<const CalcPlan>(compile_calculated_columns(view, fx.host.clock));
  builder->filter.clock = fx.host.clock;
  builder->filter.conditions = std::make_shared<const std::vector<BoundExpr>>(table.conditions);
  builder->width = table.columns.size();
  std::vector<Row> records;
  for (int i = 0; i < 3000; ++i) records.push_back({txt(i % 3 == 0 ? "west" : "East"), num(i % 50)});
  std::vector<Row> expected;
  // The expected rows come from the overload without a batch, which returns each row to its
  // caller. With a batch the same builder passes rows to its feed instead.
  for (const Row& record : records) {
    auto row = build_scan_row(*builder, record);
    ASSERT_TRUE(row.has_value());
    if (*row) expected.push_back(std::move(**row));
  }

  // This sink appends without a lock, so the test relies on the feed letting one thread at a time
  // through to it. It must also outlive the feed's use of it.
  CollectingSink sink;
  builder->feed = std::make_shared<ScanFeed>(sink);
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread has a batch of its own; the builder, its feed and the records are shared.
      ScanBatch batch(*builder);
      for (const Row& record : records) {
        // Success with no row is the result for kept and dropped records alike, because a kept row
        // goes into the batch.
        auto row = build_scan_row(*builder, record, batch);
        EXPECT_TRUE(row.has_value() && !row->has_value());
      }
      // Rows still waiting in the batch are passed on here, so each thread has to finish before it
      // is joined and the sink is read.
      EXPECT_TRUE(batch.finish().has_value());
    });
  }
  for (auto& t : threads) t.join();
  std::vector<Row> want;
  // Each thread goes through all the records, so each kept row is due four times. Amounts 21 to 49
  // pass, each on 20 west records, which makes 580 rows a thread and 2,320 in all.
  for (int t = 0; t < kThreads; ++t) want.insert(want.end(), expected.begin(), expected.end());
  // The threads' rows arrive interleaved in no fixed order. Sorting by Amount is enough to line
  // them up, since kept rows with equal amounts are equal throughout.
  auto by_value = [](const Row& a, const Row& b) { return a[1].as_number() < b[1].as_number(); };
  std::stable_sort(want.begin(), want.end(), by_value);
  std::vector<Row> got = sink.rows;
  std::stable_sort(got.begin(), got.end(), by_value);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(got, want);
  EXPECT_EQ(builder->feed->taken(), want.size());
  EXPECT_EQ(builder->feed->sample().size(), std::min(want.size(), kEstimateSampledRows));
}

// Random data and conditions, read once through the chunk summaries and once with no index: the
// same rows, so no chunk holding a match was left out.
TEST(MemoryDatasets, ChunksLeftOutByAnIndexNeverHoldAMatch) {
  // The fixed seed repeats the same rounds from run to run, so a failing condition can be met
  // again.
  std::mt19937 random(20240315);
  // Holds values that are alike under some comparisons and not others: 3 and "3", three spellings
  // of west, a date with and without its time, an empty text and a blank. Chunk summaries have to
  // stay right across all of these.
  const std::vector<FormulaValue> pool = {num(1),      num(2),       num(3),       num(7.5),  num(-2),
                                          txt("3"),    txt(" 7.5 "), txt("west"),  txt("West"), txt("WEST "),
                                          txt("east"), txt(""),      FormulaValue{}, txt("2024-01-02"),
                                          txt("2024-01-02T00:00:00"), yes(true)};
  const std::vector<std::string> constants = {"1",       "2",        "3",          "7.5",         "-2",
                                              "'3'",     "'7.5'",    "'west'",     "'EAST'",      "''",
                                              "TRUE",    "'2024-01-02'"};
  const std::vector<std::string> shapes = {"[{c}] = {k}",  "[{c}] < {k}",  "[{c}] <= {k}", "[{c}] > {k}",
                                           "[{c}] >= {k}", "[{c}] IN ({k}, {j})", "[{c}] IS NULL",
                                           "[{c}] BETWEEN {k} AND {j}"};
  auto fill = [](std::string s, const std::string& c, const std::string& k, const std::string& j) {
    // Replaces each placeholder until none is left, which ends because no column name or constant
    // contains one. `[{c}] IN ({k}, {j})` with Amount, 1 and 'west' becomes `[Amount] IN (1,
    // 'west')`.
    for (auto [from, to] : {std::pair<std::string, std::string>{"{c}", c}, {"{k}", k}, {"{j}", j}}) {
      for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from)) s.replace(at, from.size(), to);
    }
    return s;
  };
  bool skipped_some = false;  // else the comparison proves nothing
  for (int round = 0; round < 300; ++round) {
    // Chunks of few distinct values, of numbers only, and of anything.
    std::vector<Row> rows;
    for (int i = 0; i < 64; ++i) {
      const int chunk = i / 8;
      // Mode 0 gives numbers in a narrow band that overlaps the next chunk's at one value: chunk 1
      // has 3 to 6 and chunk 2 has 6 to 9. Mode 1 picks among three neighbouring pool entries,
      // mode 2 among the whole pool. The mode is drawn for each value, so a chunk can mix them.
      auto pick = [&](int mode) {
        if (mode == 0) return num(static_cast<double>(chunk * 3 + static_cast<int>(random() % 4)));
        if (mode == 1) return pool[(chunk + random() % 3) % pool.size()];
        return pool[random() % pool.size()];
      };
      rows.push_back({pick(static_cast<int>(random() % 3)), pick(static_cast<int>(random() % 3)), num(i)});
    }
    const std::string column = random() % 2 == 0 ? "Region" : "Amount";
    const std::string condition = fill(shapes[random() % shapes.size()], column, constants[random() % constants.size()],
                                       constants[random() % constants.size()]);
    std::vector<ScanKey> keys;
    if (random() % 3 == 0) {
      std::vector<std::string> texts;
      for (int i = 0; i < 3; ++i) {
        // A blank or an empty text gives no key text and is left out, so the set may hold fewer
        // than three entries or none. The texts are made as numbers even when the key is then
        // given the kind Text.
        auto text = join_key_text(pool[random() % pool.size()], ValueKind::Number);
        if (text) texts.push_back(*text);
      }
      keys.push_back({"Amount", key_set(texts), true, random() % 2 == 0 ? ValueKind::Number : ValueKind::Text});
    }

    std::vector<std::vector<Row>> results;
    for (bool indexed : {true, false}) {
      EnvFixture fx;
      fx.host.dataset_rows.set_chunk_rows(8);
      MemoryDataset data = MemoryDataset::from_rows("Sales", {"Region", "Amount", "Qty"}, rows);
      // An empty list means that no column is indexed, unlike a list left unset. This pass reads
      // without summaries and is the measure for the other.
      if (!indexed) data.indexed = std::vector<std::string>{};
      fx.host.dataset_rows.put(kSalesHandle, std::move(data));
      TableInScope table = dataset_table(sales_view());
      add_condition(table, condition, fx.env());
      // Qty holds the record's number, so having it in the rows tells exactly which records came
      // back.
      table.used.mark(2);
      auto out = scan(fx, table, keys);
      ASSERT_TRUE(out.has_value()) << condition << ": " << out.error().message;
      skipped_some = skipped_some || out->plan.scan->chunks_read < out->plan.scan->chunks_total;
      results.push_back(std::move(out->rows));
    }
    // Compares order as well as content: leaving chunks out must not rearrange the rows that
    // remain.
    ASSERT_EQ(results[0], results[1]) << condition;
  }
  EXPECT_TRUE(skipped_some);
}

}  // namespace
}  // namespace tabrix::query::test
