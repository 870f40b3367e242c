#pragma once
// Query answers as SQLite (through Python's sqlite3) and the engine both print them, for tests that
// hold the engine's results against SQLite's over the same generated tables: null, a whole number
// in decimal, another number in its shortest form, a text in quotes; rows joined by ";", sorted
// unless the query orders every column.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-query/select/run/subquery_source.hpp"

namespace tabrix::query::test {

struct Column {
  std::string name;
  bool text = false;
};

struct GeneratedTable {
  std::string name;
  std::vector<Column> columns;
  std::vector<Row> rows;
};

inline std::string cell_text(const FormulaValue& v) {
  if (v.is_blank()) return "null";
  if (v.is_text()) return "'" + v.as_text() + "'";
  if (v.is_boolean()) return v.as_boolean() ? "true" : "false";
  const double x = v.as_number();
  if (std::trunc(x) == x && std::fabs(x) < 1e15) return std::to_string(static_cast<long long>(x));
  return fmt::format("{}", x);
}

inline std::vector<std::string> rows_text(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "," : "") + cell_text(row[i]);
    out.push_back(std::move(line));
  }
  return out;
}

/// "ok", a tab and the rows (sorted unless `ordered`), or "error", a tab and the message.
inline std::string answer_text(const std::expected<SelectResult, QueryError>& result, bool ordered) {
  if (!result) return "error\t" + result.error().message;
  std::vector<std::string> rows = rows_text(result->rows);
  if (!ordered) std::sort(rows.begin(), rows.end());
  return fmt::format("ok\t{}", fmt::join(rows, ";"));
}

/// Reads "ordered<TAB>sql" lines (ordered "1" or "0") from the file it is given and prints each
/// query's `answer_text` a line, over the tables of `python_tables` put before it.
constexpr std::string_view kSqliteProgram = R"(
import sqlite3, sys
con = sqlite3.connect(':memory:')
for name, columns, rows in TABLES:
    con.execute('create table %s(%s)' % (name, ', '.join(columns)))
    con.executemany('insert into %s values (%s)' % (name, ', '.join('?' * len(columns))), rows)
def cell(v):
    if v is None: return 'null'
    if isinstance(v, str): return "'" + v + "'"
    if isinstance(v, float):
        if v == int(v) and abs(v) < 1e15: return str(int(v))
        return repr(v)
    return str(v)
for line in open(sys.argv[1]):
    ordered, sql = line.rstrip('\n').split('\t', 1)
    try:
        rows = [','.join(cell(v) for v in r) for r in con.execute(sql)]
        if ordered == '0': rows.sort()
        print('ok\t' + ';'.join(rows))
    except Exception as e:
        print('error\t' + str(e).replace('\n', ' '))
)";

/// The Python line that defines TABLES for `kSqliteProgram`.
inline std::string python_tables(const std::vector<GeneratedTable>& tables) {
  std::string out = "TABLES = [";
  for (const GeneratedTable& t : tables) {
    std::vector<std::string> names, rows;
    for (const Column& c : t.columns) names.push_back("'" + c.name + "'");
    for (const Row& row : t.rows) {
      std::vector<std::string> cells;
      for (const FormulaValue& v : row) {
        cells.push_back(v.is_text() ? "'" + v.as_text() + "'" : v.is_blank() ? "None" : cell_text(v));
      }
      rows.push_back("(" + fmt::format("{}", fmt::join(cells, ",")) + ",)");
    }
    out += fmt::format("('{}', [{}], [{}]),\n", t.name, fmt::join(names, ","), fmt::join(rows, ","));
  }
  return out + "]\n";
}

}  // namespace tabrix::query::test
