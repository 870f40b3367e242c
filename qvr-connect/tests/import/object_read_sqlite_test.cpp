// SQLite reads the generated SELECT of PostgreSQL, MySQL and ODBC as they are (double-quoted and
// back-quoted names, "@p0" markers, LIMIT, LIKE with ESCAPE), so it judges the statements:
// for each filter over hostile names and values rich in "%", "_", "!", "[", quotes, backslashes
// and NULLs, the rows it returns must be the rows that the local row filter keeps. Values hold no
// lower-case letters, so SQLite's byte order and the local filters' upper-case order agree.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "import/object_read.hpp"
#include "import/local_filter_ids.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::connect {
namespace object_read_sqlite_test {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using connect::ColumnKind;
using core::FilterOperator;
using core::SourceType;

connect::ColumnDescription sqlite_column(std::string name, ColumnKind kind) {
  connect::ColumnDescription c;
  c.name = std::move(name);
  c.kind = kind;
  return c;
}

// The names must match the quoted ones in the script's CREATE TABLE: a double quote, a space and
// the UTF-8 bytes of é each need correct quoting to reach SQLite.
const std::string kText = "a\"b";
const std::string kNumber = "x y";
const std::string kOther = "\xC3\xA9";

struct SqliteRow {
  std::int64_t id;
  std::optional<std::string> text;
  std::optional<std::int64_t> number;
  std::optional<std::string> other;
};

// Ids are unique because results are compared by id alone. NULL and the empty string both occur in
// each text column, so a filter that confuses them shows up as a different id list.
const std::vector<SqliteRow>& sqlite_rows() {
  static const std::vector<SqliteRow> rows{
      {1, "50%", 50, "A"},        {2, "5_0", 5, "%"},           {3, "!", -1, std::nullopt},
      {4, "[X]", std::nullopt, "_"}, {5, "'Q'", 0, "!"},        {6, "\\", 12, "[A"},
      {7, "%_!", 7, ""},          {8, std::nullopt, 3, "A_B"},  {9, "", 100, "A%B"},
      {10, "AB%C", 50, "'"},      {11, "50", 8, "\\%"},         {12, "X[Y]Z", -20, "!A"},
      {13, "\"", 1, "\xC3\x89"},  {14, "_", 2, "A\\_"},          {15, "5", 9, "%A"},
  };
  return rows;
}

// An empty input_json leaves the filter without a value, which is how the IsBlank cases are built.
core::Filter sqlite_filter(const std::string& column, FilterOperator op, std::string input_json) {
  core::Filter f{column, op, std::nullopt};
  if (!input_json.empty()) f.value = core::json::read_json_text<core::InputValue>(input_json).value();
  return f;
}

// The value goes through the JSON writer because hostile texts hold quotes and backslashes: a lone
// backslash must become two inside the JSON string or the parse fails. Doubled braces are fmt's
// form of a literal brace.
std::string text_input(const std::string& value) {
  return fmt::format(R"({{"kind":"fixed","type":"text","value":{}}})", json::to_compact(json::Value(value)));
}

std::string text_list(const std::vector<std::string>& values) {
  json::Array list;
  for (const std::string& v : values) list.push_back(v);
  return fmt::format(R"({{"kind":"fixed","type":"text","values":{}}})", json::to_compact(json::Value(std::move(list))));
}

std::string int_input(std::int64_t value) { return fmt::format(R"({{"kind":"fixed","type":"int","value":{}}})", value); }

std::string int_list(const std::vector<std::int64_t>& values) {
  return fmt::format(R"({{"kind":"fixed","type":"int","values":[{}]}})", fmt::join(values, ","));
}

// Text and 64-bit integers pass through as JSON. Another source value fails the test but still
// returns null, so the run goes on; a ParamValue that holds no SourceValue becomes null without a
// failure.
json::Value sqlite_param_json(const ParamValue& value) {
  const auto* single = std::get_if<SourceValue>(&value);
  if (single == nullptr) return nullptr;
  if (const auto* text = std::get_if<std::string>(single)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(single)) return *number;
  ADD_FAILURE() << "a parameter of another kind";
  return nullptr;
}

TEST(ObjectReadOnSqlite, GeneratedFiltersKeepWhatTheLocalFilterKeeps) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  connect::ObjectDescription description;
  description.type = core::ObjectKind::Table;
  // The id comes first because local_filter_ids reads ids from the first column, and the rest must
  // keep the order in which each row's texts are built below.
  description.columns = {sqlite_column("id", ColumnKind::Integer), sqlite_column(kText, ColumnKind::Text),
                         sqlite_column(kNumber, ColumnKind::Integer), sqlite_column(kOther, ColumnKind::Text)};

  const std::vector<std::string> hostile{"%", "_", "!", "[", "'", "\\", "50%", "5_", "[X", "%_!", "\"", "X[Y]Z", "A\\_"};
  std::vector<std::vector<core::Filter>> cases;
  // Thirteen values, six operators and two columns give 156 single-filter cases. StartsWith "5_"
  // on the text column must keep row 2 (5_0) alone; with the underscore left as a wildcard, rows 1
  // (50%) and 11 (50) would pass as well.
  for (const std::string& value : hostile) {
    for (const FilterOperator op : {FilterOperator::Eq, FilterOperator::Ne, FilterOperator::Gt, FilterOperator::Le,
                                    FilterOperator::StartsWith, FilterOperator::Contains}) {
      cases.push_back({sqlite_filter(kText, op, text_input(value))});
      cases.push_back({sqlite_filter(kOther, op, text_input(value))});
    }
  }
  for (const std::string& column : {kText, kOther}) {
    cases.push_back({sqlite_filter(column, FilterOperator::IsBlank, "")});
    cases.push_back({sqlite_filter(column, FilterOperator::In, text_list({"%", "_", "'Q'", "\\", "A%B"}))});
    cases.push_back({sqlite_filter(column, FilterOperator::Between, text_list({"!", "5_0"}))});
  }
  // Each number occurs in the rows, so Ge and Lt are tried on their own bounds, and 50 occurs
  // twice (rows 1 and 10).
  for (const std::int64_t n : {-1, 0, 5, 50}) {
    for (const FilterOperator op : {FilterOperator::Eq, FilterOperator::Ne, FilterOperator::Ge, FilterOperator::Lt}) {
      cases.push_back({sqlite_filter(kNumber, op, int_input(n))});
    }
  }
  cases.push_back({sqlite_filter(kNumber, FilterOperator::IsBlank, "")});
  cases.push_back({sqlite_filter(kNumber, FilterOperator::In, int_list({50, -20, 3}))});
  // Several filters at once: their parameters must stay in the order the text names them.
  cases.push_back({sqlite_filter(kNumber, FilterOperator::Between, int_list({0, 50})),
                   sqlite_filter(kText, FilterOperator::Contains, text_input("%")),
                   sqlite_filter(kOther, FilterOperator::StartsWith, text_input("A"))});
  // Here a text parameter comes first, then the integers of the list, then text again, so
  // parameters bound out of order would compare columns with values of another type.
  cases.push_back({sqlite_filter(kOther, FilterOperator::Ne, text_input("_")),
                   sqlite_filter(kNumber, FilterOperator::In, int_list({5, 7, 9, 12})),
                   sqlite_filter(kText, FilterOperator::Gt, text_input("!"))});

  const core::UtcDateTime now(core::NaiveDateTime::from_civil(2024, 5, 15, 10).value());
  std::vector<SourceRow> texts;
  for (const SqliteRow& row : sqlite_rows()) {
    texts.push_back({std::to_string(row.id), row.text,
                     row.number ? std::optional(std::to_string(*row.number)) : std::nullopt, row.other});
  }
  // The ids in the order SQLite prints them, a number order that the local ids' text order is not.
  const auto local_ids = [&](const std::vector<core::Filter>& filters) {
    std::vector<std::string> ids = test::local_filter_ids(description, filters, texts, now);
    std::sort(ids.begin(), ids.end(), [](const std::string& a, const std::string& b) { return std::stoll(a) < std::stoll(b); });
    // No kept row gives an empty string, which equals the blank line the script prints for an
    // empty result.
    return fmt::format("{}", fmt::join(ids, " "));
  };

  const std::string program = R"(
import json, sqlite3, sys
lines = open(sys.argv[1], encoding='utf-8').read().splitlines()
db = sqlite3.connect(':memory:')
db.execute('PRAGMA case_sensitive_like = ON')
db.execute('CREATE TABLE "t ""q""" (id INTEGER, "a""b" TEXT, "x y" INTEGER, "é" TEXT)')
db.executemany('INSERT INTO "t ""q""" VALUES (?, ?, ?, ?)', json.loads(lines[0]))
for line in lines[1:]:
    step = json.loads(line)
    ids = sorted(r[0] for r in db.execute(step['sql'], step['params']))
    print(' '.join(str(i) for i in ids))
)";
  json::Array rows;
  for (const SqliteRow& row : sqlite_rows()) {
    json::Array r;
    r.push_back(row.id);
    r.push_back(row.text ? json::Value(*row.text) : json::Value());
    r.push_back(row.number ? json::Value(*row.number) : json::Value());
    r.push_back(row.other ? json::Value(*row.other) : json::Value());
    rows.push_back(std::move(r));
  }
  for (const SourceType dialect : {SourceType::PostgreSql, SourceType::MySql, SourceType::Odbc}) {
    // lines[0] is the row data, so case i stands at lines[i + 1], which the failure message below
    // relies on.
    std::vector<std::string> lines{json::to_compact(json::Value(rows))};
    std::vector<std::string> expected;
    for (const std::vector<core::Filter>& filters : cases) {
      core::Query read;
      // The table is named t "q"; in the typed name the inner quotes are doubled, and each dialect
      // must parse that and quote it afresh.
      read.object = core::ObjectRef{"\"t \"\"q\"\"\"", core::ObjectKind::Table};
      read.columns = {"id"};
      read.filters = filters;
      // The cap of 1000 lies far above the 15 rows, so LIMIT cannot hide a row that a filter
      // wrongly keeps.
      auto prepared = build_object_read(dialect, read, description, std::nullopt, 1000, now);
      ASSERT_TRUE(prepared.has_value()) << prepared.error().message;
      json::Object params;
      for (const SqlParam& p : prepared->params) params.push_back_unchecked(p.name, sqlite_param_json(p.value));
      json::Object line;
      line.push_back_unchecked("sql", prepared->statement);
      line.push_back_unchecked("params", std::move(params));
      lines.push_back(json::to_compact(line));
      expected.push_back(local_ids(filters));
    }
    const auto printed = core::test::python_output(program, lines);
    ASSERT_TRUE(printed.has_value()) << "sqlite refused a statement";
    std::vector<std::string> answers;
    // The split relies on the newline that print puts after each answer, the last one too.
    for (std::size_t at = 0; at < printed->size();) {
      const std::size_t end = printed->find('\n', at);
      answers.push_back(printed->substr(at, end - at));
      at = end + 1;
    }
    ASSERT_EQ(answers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(answers[i], expected[i]) << lines[i + 1];
    }
  }
}

}  // namespace object_read_sqlite_test
}  // namespace qvr::connect
