/*
 * Checks which conditions on one table can be turned into a test an index could answer, and which
 * table a column in scope comes from. The conditions are built by hand as bound trees with small
 * helpers, so no parser or binder takes part. index_condition_of turns each tree into an optional
 * condition, and describe prints that as one line to compare with the expected text. Later tests
 * call stored_column_name and collect_in_keys directly, then look up positions with column_origin
 * in a scope of five tables, two of them made from the same Orders table with parts changed.
 */
#include "tabrix-query/select/bind/index_conditions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "tabrix-query/select/bind/bound_select.hpp"

namespace tabrix::query {
namespace index_conditions_test {

using formula::BinaryOp;

// Orders: stored Region (text), Amount (number), Name (text), Flag (boolean); calculated Margin.
TableInScope orders_table() {
  DatasetTableView view;
  view.name = "Orders";
  // The origin tests expect this number back in each ColumnOrigin that leads to Orders, as in
  // {"Region", 7}.
  view.number = 7;
  view.stored_columns = {{"Region", formula::FormulaType::Text},
                         {"Amount", formula::FormulaType::Number},
                         {"Name", formula::FormulaType::Text},
                         {"Flag", formula::FormulaType::Boolean}};
  // Margin is known to the view as a calculated field and not as a stored column, which is what
  // makes conditions on it give none.
  view.calculated_fields = {{"Margin", "[Amount] * 2", formula::FormulaType::Number}};
  TableInScope table;
  table.source = view;
  // The four stored columns come first, in the view's order, and the calculated one follows at
  // position 4. Tests that tell stored from calculated by position rely on this order.
  table.columns = {{"Region", ValueKind::Text},   {"Amount", ValueKind::Number}, {"Name", ValueKind::Text},
                   {"Flag", ValueKind::Boolean}, {"Margin", ValueKind::Number}};
  table.column_count = table.columns.size();
  table.display_name = "Orders";
  return table;
}

// Positions in the columns of orders_table; they must change together with that list.
constexpr std::size_t kRegion = 0, kAmount = 1, kName = 2, kFlag = 3, kMargin = 4;

BoundExpr col(std::size_t i) { return BoundExpr::column(i); }
BoundExpr num(double x) { return BoundExpr::constant(FormulaValue::number(x)); }
BoundExpr txt(std::string t) { return BoundExpr::constant(FormulaValue::text(std::move(t))); }
BoundExpr blank() { return BoundExpr::constant(FormulaValue{}); }
BoundExpr yes() { return BoundExpr::constant(FormulaValue::boolean(true)); }
// The operands are taken by value and moved into their boxes, so the node owns its whole subtree.
BoundExpr bin(BinaryOp op, BoundExpr l, BoundExpr r) { return BoundExpr(bound::Binary{op, box(std::move(l)), box(std::move(r))}); }
BoundExpr not_(BoundExpr e) { return BoundExpr(bound::Unary{formula::UnaryOp::Not, box(std::move(e))}); }
BoundExpr call(std::string name, std::vector<BoundExpr> args) { return BoundExpr(bound::Call{std::move(name), std::move(args)}); }
BoundExpr in(BoundExpr tested, std::vector<BoundExpr> items, bool negated = false) {
  // The node takes its items before the tested expression, the reverse of this helper's arguments.
  return BoundExpr(bound::In{std::move(items), box(std::move(tested)), negated});
}
BoundExpr between(BoundExpr tested, BoundExpr low, BoundExpr high, bool negated = false) {
  return BoundExpr(bound::Between{box(std::move(tested)), box(std::move(low)), box(std::move(high)), negated});
}
BoundExpr is_null(BoundExpr operand, bool negated = false) { return BoundExpr(bound::IsNull{box(std::move(operand)), negated}); }
template <typename... E>
std::vector<BoundExpr> list(E... items) {
  // An initializer list would copy the expressions, as its elements are const; pushing them one at
  // a time moves them. The fold runs left to right, so the items keep the order written, which the
  // expected key lists depend on.
  std::vector<BoundExpr> out;
  (out.push_back(std::move(items)), ...);
  return out;
}

// The tag in front keeps keys of different types apart in the expected text: the number 1 prints
// as n:1, the text '1' as t:1 and TRUE as b:true.
std::string key_text(const IndexKey& key) {
  if (const auto* x = std::get_if<double>(&key)) return fmt::format("n:{}", *x);
  if (const auto* b = std::get_if<bool>(&key)) return *b ? "b:true" : "b:false";
  return "t:" + std::get<std::string>(key);
}

// One line per condition, so that a table of cases reads as the conditions themselves.
std::string describe(const std::optional<IndexCondition>& c) {
  // A missing condition gets a text of its own, so cases with and without an index condition share
  // one table.
  if (!c) return "none";
  if (const auto* eq = std::get_if<index_condition::Equals>(&c->test)) {
    std::string keys;
    for (const IndexKey& k : eq->keys) keys += (keys.empty() ? "" : ", ") + key_text(k);
    return c->column + " in (" + keys + ")";
  }
  if (const auto* r = std::get_if<index_condition::Range>(&c->test)) {
    // A bound that isn't set prints as a star with a round bracket, and its inclusive flag is not
    // looked at. [Amount] >= 100 has a lower bound of 100, inclusive, and no upper one, so it
    // reads "Amount range [n:100, *)".
    const std::string low = r->lower ? (r->lower_inclusive ? "[" : "(") + key_text(*r->lower) : "(*";
    const std::string high = r->upper ? key_text(*r->upper) + (r->upper_inclusive ? "]" : ")") : "*)";
    return c->column + " range " + low + ", " + high;
  }
  if (std::holds_alternative<index_condition::IsBlank>(c->test)) return c->column + " is blank";
  // Prefix is taken to be the one alternative left; std::get throws on any other, so a new kind of
  // test can't pass through here unnoticed.
  return c->column + " starts with " + std::get<index_condition::Prefix>(c->test).prefix;
}

TEST(IndexConditionOf, SingleStoredColumnConditionsAgainstConstants) {
  struct Case {
    const char* what;
    BoundExpr condition;
    const char* expected;
  };
  std::vector<Case> cases;
  cases.push_back({"[Region] = 'West'", bin(BinaryOp::Equal, col(kRegion), txt("West")), "Region in (t:West)"});
  cases.push_back({"[Amount] >= 100", bin(BinaryOp::GreaterOrEqual, col(kAmount), num(100)), "Amount range [n:100, *)"});
  // With the constant on the left the comparison has to be mirrored, not just have its sides
  // swapped: 100 <= [Amount] means [Amount] >= 100, so 100 becomes the lower bound and stays
  // inclusive.
  cases.push_back({"100 <= [Amount]", bin(BinaryOp::LessOrEqual, num(100), col(kAmount)), "Amount range [n:100, *)"});
  cases.push_back({"100 < [Amount]", bin(BinaryOp::Less, num(100), col(kAmount)), "Amount range (n:100, *)"});
  cases.push_back({"[Amount] > 100", bin(BinaryOp::Greater, col(kAmount), num(100)), "Amount range (n:100, *)"});
  cases.push_back({"[Amount] < 5", bin(BinaryOp::Less, col(kAmount), num(5)), "Amount range (*, n:5)"});
  cases.push_back({"[Amount] <= 5", bin(BinaryOp::LessOrEqual, col(kAmount), num(5)), "Amount range (*, n:5]"});
  // The same mirroring for an upper bound: 5 > [Amount] is [Amount] < 5, which leaves 5 itself
  // out.
  cases.push_back({"5 > [Amount]", bin(BinaryOp::Greater, num(5), col(kAmount)), "Amount range (*, n:5)"});
  cases.push_back({"5 >= [Amount]", bin(BinaryOp::GreaterOrEqual, num(5), col(kAmount)), "Amount range (*, n:5]"});
  cases.push_back({"'x' = [Name]", bin(BinaryOp::Equal, txt("x"), col(kName)), "Name in (t:x)"});
  cases.push_back({"[Flag] = TRUE", bin(BinaryOp::Equal, col(kFlag), yes()), "Flag in (b:true)"});
  cases.push_back({"[Region] IN ('a', 'b')", in(col(kRegion), list(txt("a"), txt("b"))), "Region in (t:a, t:b)"});
  // Each key keeps the type of its constant, even where that differs from the column's type.
  cases.push_back({"[Amount] IN (1, TRUE)", in(col(kAmount), list(num(1), yes())), "Amount in (n:1, b:true)"});
  cases.push_back(
      {"[Amount] BETWEEN 1 AND 10", between(col(kAmount), num(1), num(10)), "Amount range [n:1, n:10]"});
  cases.push_back({"[Region] IS NULL", is_null(col(kRegion)), "Region is blank"});
  cases.push_back({"STARTSWITH([Name], 'Ab')", call("STARTSWITH", list(col(kName), txt("Ab"))), "Name starts with Ab"});
  // Everything below gives none; the condition itself still filters every row.
  cases.push_back({"[Amount] <> 5", bin(BinaryOp::NotEqual, col(kAmount), num(5)), "none"});
  // A concatenation has the same tree shape as a comparison, a column and a constant under a
  // binary node, so the operator has to be checked and not just the operands.
  cases.push_back({"[Name] & 'x'", bin(BinaryOp::Concat, col(kName), txt("x")), "none"});
  cases.push_back({"NOT [Flag]", not_(col(kFlag)), "none"});
  cases.push_back({"[Region] = [Name]", bin(BinaryOp::Equal, col(kRegion), col(kName)), "none"});
  cases.push_back({"1 = 1", bin(BinaryOp::Equal, num(1), num(1)), "none"});
  // A blank constant has no key, so comparing with it gives no condition, on whichever side it
  // stands.
  cases.push_back({"[Region] = NULL", bin(BinaryOp::Equal, col(kRegion), blank()), "none"});
  cases.push_back({"NULL < [Amount]", bin(BinaryOp::Less, blank(), col(kAmount)), "none"});
  cases.push_back({"[Amount] + 1 = 5", bin(BinaryOp::Equal, bin(BinaryOp::Add, col(kAmount), num(1)), num(5)), "none"});
  // Two equalities on one column joined by OR are not merged into a list of keys, though IN ('a',
  // 'b') does give one.
  cases.push_back({"[Region] = 'a' OR [Region] = 'b'",
                   bin(BinaryOp::Or, bin(BinaryOp::Equal, col(kRegion), txt("a")),
                       bin(BinaryOp::Equal, col(kRegion), txt("b"))),
                   "none"});
  cases.push_back({"[Region] NOT IN ('a')", in(col(kRegion), list(txt("a")), true), "none"});
  // One blank item drops the whole list. A condition that kept just 'a' would no longer stand for
  // the list as written.
  cases.push_back({"[Region] IN ('a', NULL)", in(col(kRegion), list(txt("a"), blank())), "none"});
  cases.push_back({"[Region] IN ('a', [Name])", in(col(kRegion), list(txt("a"), col(kName))), "none"});
  cases.push_back({"[Amount] NOT BETWEEN 1 AND 10", between(col(kAmount), num(1), num(10), true), "none"});
  // A blank bound drops the whole condition; it does not turn into a range open at that end.
  cases.push_back({"[Amount] BETWEEN NULL AND 10", between(col(kAmount), blank(), num(10)), "none"});
  cases.push_back({"[Amount] BETWEEN 1 AND [Amount]", between(col(kAmount), num(1), col(kAmount)), "none"});
  cases.push_back({"[Region] IS NOT NULL", is_null(col(kRegion), true), "none"});
  // Unlike a comparison, STARTSWITH can't be mirrored: here the column is the prefix and not the
  // text searched.
  cases.push_back({"STARTSWITH('Ab', [Name])", call("STARTSWITH", list(txt("Ab"), col(kName))), "none"});
  cases.push_back({"STARTSWITH([Name], 5)", call("STARTSWITH", list(col(kName), num(5))), "none"});
  // The argument count matters too: the first two arguments alone would have given a prefix
  // condition.
  cases.push_back({"STARTSWITH([Name], 'A', 'b')", call("STARTSWITH", list(col(kName), txt("A"), txt("b"))), "none"});
  cases.push_back({"ENDSWITH([Name], 'b')", call("ENDSWITH", list(col(kName), txt("b"))), "none"});
  // A calculated column is not stored, so no index holds it.
  cases.push_back({"[Margin] = 5", bin(BinaryOp::Equal, col(kMargin), num(5)), "none"});
  // The blank, list and prefix forms give conditions on stored columns above, so each has to
  // refuse position 4 as well.
  cases.push_back({"[Margin] IS NULL", is_null(col(kMargin)), "none"});
  cases.push_back({"[Margin] IN (1)", in(col(kMargin), list(num(1))), "none"});
  cases.push_back({"STARTSWITH([Margin], '1')", call("STARTSWITH", list(col(kMargin), txt("1"))), "none"});

  const TableInScope table = orders_table();
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the condition's
  // text tells which one failed.
  for (const Case& c : cases) EXPECT_EQ(describe(index_condition_of(c.condition, table)), c.expected) << c.what;
}

TEST(IndexConditionOf, OnlyDatasetTablesGiveIndexConditions) {
  TableInScope temp = orders_table();
  // Only the source changes. The columns still include Region at position 0, and the same
  // condition on Orders gave "Region in (t:West)", so the refusal comes from the kind of table.
  temp.source = TempSource{TempTableInfo{"t", {{"Region", ValueKind::Text, std::nullopt}}}};
  EXPECT_EQ(describe(index_condition_of(bin(BinaryOp::Equal, col(kRegion), txt("West")), temp)), "none");
}

TEST(StoredColumnName, NamesOnlyStoredColumns) {
  const TableInScope table = orders_table();
  // The first argument bounds the positions that count as stored: with 4, position 1 is Amount,
  // while position 4 (Margin) lies just outside.
  EXPECT_EQ(stored_column_name(4, table, 1), std::optional<std::string>("Amount"));
  EXPECT_EQ(stored_column_name(4, table, 4), std::nullopt);
  // Name is stored at position 2, yet a bound of 2 leaves it out, so the bound is exclusive.
  EXPECT_EQ(stored_column_name(2, table, 2), std::nullopt);
}

TEST(CollectInKeys, EveryItemANonBlankConstantOrNothing) {
  // Keys come back in item order, each with its constant's own type.
  EXPECT_EQ(collect_in_keys(list(num(1), txt("a"), yes())),
            (std::optional<std::vector<IndexKey>>{{IndexKey{1.0}, IndexKey{std::string("a")}, IndexKey{true}}}));
  // A blank after a usable item gives nothing at all, not a list holding just the 1.
  EXPECT_EQ(collect_in_keys(list(num(1), blank())), std::nullopt);
  EXPECT_EQ(collect_in_keys(list(col(0))), std::nullopt);
  // An empty text is a key: only blank has none.
  EXPECT_EQ(collect_in_keys(list(txt(""))), (std::optional<std::vector<IndexKey>>{{IndexKey{std::string()}}}));
}

// Scope: Orders (positions 0-4, with a hidden id column at 2), #t (5-6), an empty temp table,
// Orders again as o2 (7-8) whose second column has an empty name, then a subquery (9-10) that
// passes on Orders' Amount and computes its second column.
std::vector<TableInScope> origin_scope() {
  std::vector<TableInScope> tables;
  TableInScope orders = orders_table();
  // The length of 3 is needed: without it the string would end at the leading zero byte and be
  // empty. An empty name is a different case, since position 8 below has one and still gets an
  // origin.
  orders.columns[kName].name = std::string("\0id", 3);
  tables.push_back(std::move(orders));

  TableInScope temp;
  // Kept carries the origin recorded for it, Orders' Region, so a lookup leads past the temp table
  // to the dataset. Made has none to pass on.
  temp.source = TempSource{TempTableInfo{
      "t", {{"Kept", ValueKind::Text, ColumnOrigin{"Region", 7}}, {"Made", ValueKind::Number, std::nullopt}}}};
  temp.columns = {{"Kept", ValueKind::Text}, {"Made", ValueKind::Number}};
  temp.first_column = 5;
  temp.column_count = 2;
  tables.push_back(std::move(temp));

  TableInScope empty;
  empty.source = TempSource{TempTableInfo{"e", {}}};
  // Starts at 7, as the next table does, and holds no column. A lookup of position 7 has to pass
  // it by and find the table after it.
  empty.first_column = 7;
  tables.push_back(std::move(empty));

  TableInScope again = orders_table();
  // A number other than 7 lets the test tell the two Orders tables apart.
  std::get<DatasetTableView>(again.source).number = 9;
  // Just these two columns are in scope here, while the view behind them still lists all of its
  // own.
  again.columns = {{"Region", ValueKind::Text}, {"", ValueKind::Text}};
  again.first_column = 7;
  again.column_count = 2;
  tables.push_back(std::move(again));

  auto bound = std::make_shared<BoundQuery>();
  // A subquery's origins are kept on its bound columns: Amount hands on the one from Orders, and
  // Twice is computed and has none.
  bound->columns = {{"Amount", ColumnOrigin{"Amount", 7}, ValueKind::Number}, {"Twice", std::nullopt, ValueKind::Number}};
  TableInScope subquery;
  subquery.source = SubquerySource{bound, "s"};
  subquery.columns = {{"Amount", ValueKind::Number}, {"Twice", ValueKind::Number}};
  subquery.first_column = 9;
  subquery.column_count = 2;
  tables.push_back(std::move(subquery));
  return tables;
}

TEST(ColumnOrigin, FindsTheTableHoldingAScopePosition) {
  const std::vector<TableInScope> tables = origin_scope();
  struct Case {
    std::size_t index;
    std::optional<ColumnOrigin> expected;
  };
  // An index is a position in the whole scope, from which the table's first column is taken off.
  // Position 9 is the subquery's column 0, which gives Orders' Amount; position 11 would be its
  // column 2, but it has two columns, so nothing is found.
  const std::vector<Case> cases = {
      {0, ColumnOrigin{"Region", 7}},
      {1, ColumnOrigin{"Amount", 7}},
      {2, std::nullopt},  // the engine's hidden id column
      {4, ColumnOrigin{"Margin", 7}},
      {5, ColumnOrigin{"Region", 7}},
      {6, std::nullopt},  // the temp table recorded no origin
      {7, ColumnOrigin{"Region", 9}},
      {8, ColumnOrigin{"", 9}},
      {9, ColumnOrigin{"Amount", 7}},
      {10, std::nullopt},  // the subquery computes it
      {11, std::nullopt},  // past the last table's columns
      {1000, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(column_origin(tables, c.index), c.expected) << "position " << c.index;
  // With no tables in scope even position 0 has no origin.
  EXPECT_EQ(column_origin({}, 0), std::nullopt);
}

}  // namespace index_conditions_test
}  // namespace tabrix::query
