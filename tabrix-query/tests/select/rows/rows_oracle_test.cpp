// SQLite as an outside oracle for ORDER BY and DISTINCT on the values where the two languages
// agree: whole numbers, lower-case ASCII words, and blank as NULL (SQLite also puts NULL first
// when ascending and last when descending). Skips when python3 is missing.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "select/fake_host.hpp"
#include "select/row_values.hpp"
#include "select/run/distinct_top.hpp"
#include "tabrix-query/select/run/ordering.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::query {
namespace {

using namespace tabrix::query::test;

// Each input line: a JSON object with the rows (column 0 holds the row's position), the ORDER BY
// keys as [column, descending] and the DISTINCT columns. Prints per line the positions in ORDER
// BY order (ties broken by position, which is what a stable sort keeps), then "|", then the first
// position of each distinct group in order of appearance.
constexpr std::string_view kSqliteOracle = R"py(
import json, sqlite3, sys
db = sqlite3.connect(":memory:")
for line in open(sys.argv[1]):
    case = json.loads(line)
    db.execute("DROP TABLE IF EXISTS t")
    width = len(case["rows"][0])
    cols = ", ".join("c%d" % i for i in range(width))
    db.execute("CREATE TABLE t (%s)" % cols)
    db.executemany("INSERT INTO t VALUES (%s)" % ", ".join("?" * width), case["rows"])
    order = ", ".join("c%d %s" % (c, "DESC" if d else "ASC") for c, d in case["order"])
    sorted_ids = [r[0] for r in db.execute("SELECT c0 FROM t ORDER BY %s, c0" % order)]
    group = ", ".join("c%d" % c for c in case["distinct"])
    firsts = [r[0] for r in db.execute("SELECT MIN(c0) FROM t GROUP BY %s ORDER BY 1" % group)]
    print(" ".join(map(str, sorted_ids)) + "|" + " ".join(map(str, firsts)))
)py";

struct OracleCase {
  std::vector<Row> rows;
  std::vector<OrderKey> order;
  std::vector<std::size_t> distinct;
};

std::string json_value(const FormulaValue& v) {
  if (v.is_blank()) return "null";
  if (v.is_number()) return std::to_string(static_cast<long long>(v.as_number()));
  return "\"" + v.as_text() + "\"";
}

std::string case_json(const OracleCase& c) {
  std::string out = "{\"rows\": [";
  for (std::size_t r = 0; r < c.rows.size(); ++r) {
    out += r ? ", [" : "[";
    for (std::size_t i = 0; i < c.rows[r].size(); ++i) out += (i ? ", " : "") + json_value(c.rows[r][i]);
    out += "]";
  }
  out += "], \"order\": [";
  for (std::size_t i = 0; i < c.order.size(); ++i) {
    out += (i ? ", [" : "[") + std::to_string(c.order[i].column) + ", " + (c.order[i].desc ? "1" : "0") + "]";
  }
  out += "], \"distinct\": [";
  for (std::size_t i = 0; i < c.distinct.size(); ++i) out += (i ? ", " : "") + std::to_string(c.distinct[i]);
  return out + "]}";
}

std::string positions(const std::vector<Row>& rows) {
  std::string out;
  for (const Row& r : rows) out += (out.empty() ? "" : " ") + std::to_string(static_cast<long long>(r[0].as_number()));
  return out;
}

TEST(RowsAgainstSqlite, OrderByAndDistinct) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  core::test::CaseRandom random;
  const char* words[] = {"a", "ab", "abc", "b", "ba", "zed", "m", "mm", "q"};
  std::vector<OracleCase> cases;
  for (int k = 0; k < 300; ++k) {
    OracleCase c;
    const std::size_t width = 2 + random.below(3);
    const std::size_t n = 1 + random.below(k % 10 == 0 ? 400 : 40);
    for (std::size_t r = 0; r < n; ++r) {
      Row row = {num(static_cast<double>(r))};
      for (std::size_t i = 1; i < width; ++i) {
        if (random.chance(5)) {
          row.push_back(blank());
        } else if (i % 2 == 1) {
          row.push_back(num(static_cast<double>(random.below(7)) - 3));
        } else {
          row.push_back(txt(random.pick(words)));
        }
      }
      c.rows.push_back(std::move(row));
    }
    const std::size_t keys = 1 + random.below(width - 1);
    for (std::size_t i = 0; i < keys; ++i) c.order.push_back({1 + random.below(width - 1), random.chance(2)});
    for (std::size_t i = 1; i < width; ++i) {
      if (c.distinct.empty() || random.chance(2)) c.distinct.push_back(i);
    }
    cases.push_back(std::move(c));
  }
  std::vector<std::string> lines;
  for (const OracleCase& c : cases) lines.push_back(case_json(c));
  const auto printed = core::test::python_output(kSqliteOracle, lines);
  if (!printed) GTEST_SKIP() << "python3 could not run the sqlite3 oracle";
  std::istringstream answers(*printed);
  EnvFixture f;
  for (const OracleCase& c : cases) {
    std::string answer;
    ASSERT_TRUE(std::getline(answers, answer));
    const std::string expected_sorted = answer.substr(0, answer.find('|'));
    const std::string expected_firsts = answer.substr(answer.find('|') + 1);

    auto sorted = c.rows;
    sort_rows_by_columns(sorted, c.order);
    EXPECT_EQ(positions(sorted), expected_sorted) << case_json(c);

    // DISTINCT over the chosen columns, the position riding along at the end.
    std::vector<Row> projected;
    for (const Row& r : c.rows) {
      Row p;
      for (const std::size_t i : c.distinct) p.push_back(r[i]);
      projected.push_back(std::move(p));
    }
    ASSERT_TRUE(remove_duplicate_rows(f.env(), projected));
    std::vector<Row> firsts;
    std::size_t next = 0;
    for (const Row& r : c.rows) {
      Row p;
      for (const std::size_t i : c.distinct) p.push_back(r[i]);
      if (next < projected.size() && p == projected[next]) {
        firsts.push_back({r[0]});
        ++next;
      }
    }
    EXPECT_EQ(positions(firsts), expected_firsts) << case_json(c);
  }
}

}  // namespace
}  // namespace tabrix::query
