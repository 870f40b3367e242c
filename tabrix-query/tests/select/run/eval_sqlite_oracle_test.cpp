// Generated expressions evaluated here and by SQLite (through Python's sqlite3) on the same rows,
// in the domain where the two languages agree: whole numbers, + - *, comparisons, BETWEEN, IN,
// NOT, AND, OR, no blanks. Truth values compare as 1 and 0. Booleans are never compared with
// numbers (QVQL compares them by truth, SQL as 1 and 0), and everything is parenthesised.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "select/select_test_support.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::query {
namespace {

using core::test::CaseRandom;

// One generated expression in both languages.
struct OracleExpr {
  std::string qvql;
  std::string sql;
};

// Builds random expressions by recursion, number() for arithmetic and truth() for conditions. Both
// texts of a pair are put together from the same draws, so they differ only in how a column is
// written. Nested arithmetic, NOT, AND and OR each use up one level of depth, which bounds the
// size.
class OracleGenerator {
 public:
  OracleExpr number(int depth) {
    // Depth 0 can only give a leaf, which ends the recursion; at greater depths a leaf may still
    // be drawn, so trees come out uneven.
    if (depth == 0 || random_.chance(3)) {
      if (random_.chance(2)) {
        const char* column = random_.pick(kColumns);
        return {std::string("[") + column + "]", column};
      }
      // Literals run from 0 to 9. Negative values come from the rows, from negation and from
      // subtraction.
      const std::string literal = std::to_string(random_.below(10));
      return {literal, literal};
    }
    if (random_.chance(5)) {
      auto operand = number(depth - 1);
      // The parentheses keep two minus signs apart: a negated negation written as "--" would start
      // a comment in SQL.
      return {"-(" + operand.qvql + ")", "-(" + operand.sql + ")"};
    }
    static constexpr const char* kOps[] = {"+", "-", "*"};
    return binary(random_.pick(kOps), number(depth - 1), number(depth - 1));
  }

  OracleExpr truth(int depth) {
    // Depth 0 allows only the first three forms, whose operands are numbers. The others call
    // truth(depth - 1), which would go below zero. Draws 4 and 5 both reach the default, so AND
    // and OR together come up twice as often as NOT.
    switch (depth == 0 ? random_.below(3) : random_.below(6)) {
      case 0: {
        static constexpr const char* kOps[] = {"=", "<>", "<", "<=", ">", ">="};
        return binary(random_.pick(kOps), number(depth), number(depth));
      }
      case 1: {
        // Nothing puts low and high in order, so ranges that no number can satisfy are tried as
        // well.
        auto tested = number(depth), low = number(depth), high = number(depth);
        const char* word = random_.chance(3) ? " NOT BETWEEN " : " BETWEEN ";
        return {"(" + tested.qvql + word + low.qvql + " AND " + high.qvql + ")",
                "(" + tested.sql + word + low.sql + " AND " + high.sql + ")"};
      }
      case 2: {
        auto tested = number(depth);
        const char* word = random_.chance(3) ? " NOT IN (" : " IN (";
        OracleExpr out{"(" + tested.qvql + word, "(" + tested.sql + word};
        // One to three items, so the list is never empty.
        const std::size_t n = 1 + random_.below(3);
        for (std::size_t i = 0; i < n; ++i) {
          auto item = number(depth);
          out.qvql += (i ? ", " : "") + item.qvql;
          out.sql += (i ? ", " : "") + item.sql;
        }
        // Closes the list and then the parenthesis opened before the tested operand.
        out.qvql += "))";
        out.sql += "))";
        return out;
      }
      case 3: {
        auto operand = truth(depth - 1);
        return {"(NOT " + operand.qvql + ")", "(NOT " + operand.sql + ")"};
      }
      default:
        return binary(random_.chance(2) ? "AND" : "OR", truth(depth - 1), truth(depth - 1));
    }
  }

 private:
  static OracleExpr binary(std::string_view op, const OracleExpr& l, const OracleExpr& r) {
    return {"(" + l.qvql + " " + std::string(op) + " " + r.qvql + ")",
            "(" + l.sql + " " + std::string(op) + " " + r.sql + ")"};
  }
  // These names must match both the create table statement in the Python program and the scope
  // table of the test.
  static constexpr const char* kColumns[] = {"a", "b", "c"};
  CaseRandom random_;
};

// Zeros, negative numbers and equal neighbours such as 7, 7 make equality and the inclusive ends
// of BETWEEN come up often.
constexpr int kOracleRows[][3] = {{0, 0, 0}, {1, 2, 3}, {-4, 5, -1}, {7, 7, 2}, {3, -3, 9}, {-2, 8, 8}};

TEST(EvalSqliteOracle, GeneratedExpressionsAgree) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  OracleGenerator gen;
  std::vector<OracleExpr> exprs;
  // Half are conditions and half numbers. At depth 4 an expression has at most 16 leaves, none
  // above 9 in size, so no value passes 9^16, about 1.85e15. That is below 2^53, so doubles hold
  // every result exactly and the comparison needs no tolerance.
  for (int i = 0; i < 600; ++i) exprs.push_back(i % 2 ? gen.truth(3) : gen.number(4));

  std::string rows;
  // Each row becomes a Python tuple such as (1,2,3), with a comma after it; Python accepts the one
  // left at the end of the list.
  for (const auto& r : kOracleRows) rows += "(" + std::to_string(r[0]) + "," + std::to_string(r[1]) + "," + std::to_string(r[2]) + "),";
  // Prints one line per expression with one number per row, in the order the rows were inserted.
  // float() turns SQLite's integers, truth values included, into a single form that the test can
  // read back as doubles.
  const std::string program = R"(
import sqlite3, sys
con = sqlite3.connect(':memory:')
con.execute('create table t(a, b, c)')
con.executemany('insert into t values (?, ?, ?)', [)" + rows + R"(])
for line in open(sys.argv[1]):
    values = [r[0] for r in con.execute('select ' + line.strip() + ' from t order by rowid')]
    print(' '.join(repr(float(v)) for v in values))
)";
  std::vector<std::string> sql;
  for (const auto& e : exprs) sql.push_back(e.sql);
  const auto printed = core::test::python_output(program, sql);
  ASSERT_TRUE(printed.has_value()) << "python3 with sqlite3 failed";

  test::EnvFixture fx;
  QueryEnv env = fx.env();
  std::vector<TableInScope> tables;
  tables.push_back(test::scope_table("t", {{"a", ValueKind::Number}, {"b", ValueKind::Number}, {"c", ValueKind::Number}}));
  std::istringstream lines(*printed);
  for (const auto& e : exprs) {
    std::string line;
    // Answer lines follow the order of exprs, so the two are walked together and a missing line
    // stops the test.
    ASSERT_TRUE(std::getline(lines, line)) << "no answer for " << e.sql;
    std::istringstream answers(line);
    auto bound = test::bound_where(e.qvql, tables, env);
    ASSERT_TRUE(bound.has_value()) << e.qvql << ": " << bound.error().message;
    for (const auto& r : kOracleRows) {
      Row row{test::num(r[0]), test::num(r[1]), test::num(r[2])};
      auto got = eval_query_expr(*bound, row, env.eval_context());
      ASSERT_TRUE(got.has_value()) << e.qvql;
      double want = 0;
      ASSERT_TRUE(answers >> want) << e.sql;
      // Truth values become 1 or 0 to match SQLite. The comparison takes -0 and 0 as equal, so the
      // sign of a negated zero, which SQLite's integers lack, makes no difference.
      const double ours = got->is_boolean() ? (got->as_boolean() ? 1.0 : 0.0) : got->as_number();
      EXPECT_EQ(ours, want) << e.qvql << " on (" << r[0] << ", " << r[1] << ", " << r[2] << ")";
    }
  }
}

}  // namespace
}  // namespace tabrix::query
