/*
 * Checks how lists of bindings become parameterised INSERT, UPDATE and DELETE statements, and
 * which bindings are refused. Small helpers build bindings and expected parameters; table-driven
 * cases then compare the SQL text, the parameter list or the error. A statement's parameter list
 * ties each marker to the index of the binding that fills it, so the tests follow both the order
 * of markers in the text and the order of bindings in the input. The last two tests go beyond
 * fixed texts: one varies the bindings' values at random, the other runs the statements on SQLite
 * through a Python program.
 */
#include "qvr-connect/write/write_statement.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::connect {
namespace write_statement_test {

namespace core = tabrix::core;
namespace json = tabrix::core::json;
using core::Binding;
using core::BindingValueSource;
using core::SourceType;
using core::WriteOperation;
using Source = BindingValueSource;

// The column name goes into `parameter`. `field` repeats it for the Key, New, Cleared and Old
// sources and stays unset for the others, such as Const, Now, User and RecordId; the random-value
// test relies on that difference. An omitted `patch` stays absent, which is a case of its own
// beside true and false.
Binding bind(std::string column, Source source, std::optional<bool> patch = std::nullopt) {
  Binding b;
  b.parameter = std::move(column);
  b.source = source;
  b.patch = patch;
  if (source == Source::Key || source == Source::New || source == Source::Cleared || source == Source::Old) {
    b.field = b.parameter;
  }
  return b;
}

// Works on its own copy and overwrites both list settings, so passing nullopt for one leaves that
// setting absent.
Binding with_list(Binding b, std::optional<std::string> delimiter, std::optional<core::ListMode> mode) {
  b.delimiter = std::move(delimiter);
  b.list_mode = mode;
  return b;
}

// `n` is the marker's number in the text and `binding` the index in the input list; the two often
// differ. param(0, "a", 1) says that v0 writes column a and takes its value from the second
// binding. The name has no "@" or ":", since that prefix belongs to the dialect's text.
StatementParameter param(std::size_t n, std::string column, std::size_t binding) {
  return StatementParameter{"v" + std::to_string(n), std::move(column), binding};
}

const ObjectName kSchemaTable{std::string("s"), "t"};
const ObjectName kPlainTable{std::nullopt, "t"};

// a (new, patch absent), a (cleared), b (new, patch false), c (const), id (key), k (key).
std::vector<Binding> update_bindings() {
  // The two bindings of column a share one SET item, so six bindings give three items and two key
  // conditions but still six parameters. The clear binding stands at index 1, after its new
  // binding at 0, while its marker is written first; this makes marker order and binding order
  // differ.
  return {bind("a", Source::New), bind("a", Source::Cleared), bind("b", Source::New, false), bind("c", Source::Const),
          bind("id", Source::Key), bind("k", Source::Key)};
}

// Runs the same three binding lists through five dialects, so the expected texts may differ in
// identifier quotes and marker prefix but not in structure.
TEST(BuildWriteStatement, EveryDialectsStatements) {
  struct Case {
    SourceType dialect;
    std::string insert;
    std::string update;
    std::string remove;
  };
  // SQL Server quotes with brackets, MySQL with backticks and the other three with double quotes;
  // Oracle marks parameters with ":" where the others use "@". The expected parameter lists are
  // therefore shared by all the cases and stand in the loop below.
  const Case cases[] = {
      {SourceType::SqlServer, "INSERT INTO [s].[t] ([a], [b]) VALUES (@v0, @v1)",
       "UPDATE [s].[t] SET [a] = CASE WHEN @v0 = 1 THEN NULL ELSE COALESCE(@v1, [a]) END, [b] = @v2, [c] = @v3 "
       "WHERE [id] = @v4 AND [k] = @v5",
       "DELETE FROM [s].[t] WHERE [id] = @v0 AND [k] = @v1"},
      {SourceType::PostgreSql, "INSERT INTO \"s\".\"t\" (\"a\", \"b\") VALUES (@v0, @v1)",
       "UPDATE \"s\".\"t\" SET \"a\" = CASE WHEN @v0 = 1 THEN NULL ELSE COALESCE(@v1, \"a\") END, \"b\" = @v2, "
       "\"c\" = @v3 WHERE \"id\" = @v4 AND \"k\" = @v5",
       "DELETE FROM \"s\".\"t\" WHERE \"id\" = @v0 AND \"k\" = @v1"},
      {SourceType::MySql, "INSERT INTO `s`.`t` (`a`, `b`) VALUES (@v0, @v1)",
       "UPDATE `s`.`t` SET `a` = CASE WHEN @v0 = 1 THEN NULL ELSE COALESCE(@v1, `a`) END, `b` = @v2, `c` = @v3 "
       "WHERE `id` = @v4 AND `k` = @v5",
       "DELETE FROM `s`.`t` WHERE `id` = @v0 AND `k` = @v1"},
      {SourceType::Oracle, "INSERT INTO \"s\".\"t\" (\"a\", \"b\") VALUES (:v0, :v1)",
       "UPDATE \"s\".\"t\" SET \"a\" = CASE WHEN :v0 = 1 THEN NULL ELSE COALESCE(:v1, \"a\") END, \"b\" = :v2, "
       "\"c\" = :v3 WHERE \"id\" = :v4 AND \"k\" = :v5",
       "DELETE FROM \"s\".\"t\" WHERE \"id\" = :v0 AND \"k\" = :v1"},
      {SourceType::Odbc, "INSERT INTO \"s\".\"t\" (\"a\", \"b\") VALUES (@v0, @v1)",
       "UPDATE \"s\".\"t\" SET \"a\" = CASE WHEN @v0 = 1 THEN NULL ELSE COALESCE(@v1, \"a\") END, \"b\" = @v2, "
       "\"c\" = @v3 WHERE \"id\" = @v4 AND \"k\" = @v5",
       "DELETE FROM \"s\".\"t\" WHERE \"id\" = @v0 AND \"k\" = @v1"},
  };
  // Column b comes from a constant, yet it gets a marker like the new value of a: a constant
  // travels as a parameter and is not written into the text.
  const std::vector<Binding> inserts{bind("a", Source::New), bind("b", Source::Const)};
  const std::vector<Binding> deletes{bind("id", Source::Key), bind("k", Source::Key)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.insert);
    auto insert = build_write_statement(c.dialect, WriteOperation::Insert, kSchemaTable, inserts);
    // The assertion leaves the test on failure, which must happen before `*insert` is read,
    // because dereferencing an expected that holds an error is undefined. The message after << is
    // evaluated only on failure, when error() is valid.
    ASSERT_TRUE(insert.has_value()) << insert.error().message;
    // Compares text and parameters together, so a right text whose markers point at the wrong
    // bindings still fails.
    EXPECT_EQ(*insert, (WriteStatement{c.insert, {param(0, "a", 0), param(1, "b", 1)}}));

    auto update = build_write_statement(c.dialect, WriteOperation::Update, kSchemaTable, update_bindings());
    ASSERT_TRUE(update.has_value()) << update.error().message;
    // The clear binding's parameter comes first inside its item; the keys' come last.
    EXPECT_EQ(*update, (WriteStatement{c.update, {param(0, "a", 1), param(1, "a", 0), param(2, "b", 2),
                                                  param(3, "c", 3), param(4, "id", 4), param(5, "k", 5)}}));

    // Marker numbers start again at 0 for each statement: id is v4 in the update above but v0
    // here.
    auto remove = build_write_statement(c.dialect, WriteOperation::Delete, kSchemaTable, deletes);
    ASSERT_TRUE(remove.has_value()) << remove.error().message;
    EXPECT_EQ(*remove, (WriteStatement{c.remove, {param(0, "id", 0), param(1, "k", 1)}}));
  }
}

// Covers the forms a SET item can take: a plain assignment, COALESCE for a patching binding, and
// CASE around COALESCE when a clear binding joins it.
TEST(BuildWriteStatement, UpdateItemFormsByPatchAndClear) {
  struct Case {
    std::vector<Binding> bindings;
    std::string text;
  };
  // In the last case the key is bound first, yet its marker is @v2, because the SET items are
  // numbered before the WHERE conditions. The SET column is spelled [a] as in the new binding, not
  // [A] as in the clear binding, and the key keeps its own spelling [ID].
  const Case cases[] = {
      // patch absent and patch true leave a NULL value's column alone; false writes it.
      {{bind("a", Source::New), bind("id", Source::Key)}, "UPDATE [t] SET [a] = COALESCE(@v0, [a]) WHERE [id] = @v1"},
      {{bind("a", Source::New, true), bind("id", Source::Key)},
       "UPDATE [t] SET [a] = COALESCE(@v0, [a]) WHERE [id] = @v1"},
      {{bind("a", Source::New, false), bind("id", Source::Key)}, "UPDATE [t] SET [a] = @v0 WHERE [id] = @v1"},
      // Only new bindings patch: every other source writes what it gives.
      {{bind("a", Source::Const, true), bind("b", Source::Now), bind("id", Source::Key)},
       "UPDATE [t] SET [a] = @v0, [b] = @v1 WHERE [id] = @v2"},
      // The clear binding pairs by ASCII case-insensitive name and may stand before its new binding.
      {{bind("ID", Source::Key), bind("A", Source::Cleared), bind("a", Source::New, true)},
       "UPDATE [t] SET [a] = CASE WHEN @v0 = 1 THEN NULL ELSE COALESCE(@v1, [a]) END WHERE [ID] = @v2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // One dialect is enough here, since the item forms do not depend on quoting, which the test
    // above compares for five dialects.
    auto statement = build_write_statement(SourceType::SqlServer, WriteOperation::Update, kPlainTable, c.bindings);
    ASSERT_TRUE(statement.has_value()) << statement.error().message;
    EXPECT_EQ(statement->text, c.text);
  }
}

// Several cases contain two reasons for refusal, and the expected error shows which check comes
// first. In the first case the binding at index 0 has a source that a delete refuses, but the bad
// delimiter at index 1 wins: the list settings of the whole input are checked before any source.
// Moving a check in the builder can change these answers even if each check stays correct.
TEST(BuildWriteStatement, RefusalsInTheirOrder) {
  using Code = BindingErrorCode;
  struct Case {
    std::string why;
    WriteOperation operation;
    std::vector<Binding> bindings;
    Code code;
    std::string message;
    // The default lets a case leave out the table; the case about quoting the table before
    // comparing columns replaces it with a name holding a control character.
    ObjectName table = kPlainTable;
  };
  // Table names and column names give the same message, so the cases on quoting an insert's
  // columns, an update's set columns and its keys all expect this text.
  const std::string unquotable = "A table or column name cannot be quoted for this engine.";
  // Two rules of comparison meet here. Duplicate keys are found by full lower case, so É and é
  // count as one column, while a clear binding pairs by ASCII case only, so the same two letters
  // do not pair and give clearWithoutPatch. A duplicate message spells the later binding: Id
  // followed by ID reports 'ID'. On length, a key name of 129 characters is refused.
  const Case cases[] = {
      {"a four-character delimiter, before anything else", WriteOperation::Delete,
       {bind("x", Source::New), with_list(bind("id", Source::Key), "abcd", std::nullopt)}, Code::badDelimiter,
       "A delimiter is 1 to 3 characters."},
      {"an empty delimiter", WriteOperation::Insert, {with_list(bind("a", Source::New), "", std::nullopt)},
       Code::badDelimiter, "A delimiter is 1 to 3 characters."},
      {"a native list", WriteOperation::Insert,
       {with_list(bind("a", Source::New), std::nullopt, core::ListMode::Native)}, Code::nativeList,
       "This target has no list type; send the list delimited."},
      {"a key in an insert", WriteOperation::Insert, {bind("a", Source::New), bind("id", Source::Key)},
       Code::bindingNotAllowed, "A key binding cannot be used in a generated insert."},
      {"a cleared binding in an insert", WriteOperation::Insert, {bind("a", Source::Cleared)},
       Code::bindingNotAllowed, "A cleared binding cannot be used in a generated insert."},
      {"an old binding in an update", WriteOperation::Update, {bind("a", Source::Old), bind("id", Source::Key)},
       Code::bindingNotAllowed, "A old binding cannot be used in a generated update."},
      {"a new binding alone in a delete is refused, not missing a key", WriteOperation::Delete,
       {bind("a", Source::New)}, Code::bindingNotAllowed, "A new binding cannot be used in a generated delete."},
      {"a recordId binding in a delete", WriteOperation::Delete, {bind("id", Source::Key), bind("r", Source::RecordId)},
       Code::bindingNotAllowed, "A recordId binding cannot be used in a generated delete."},
      {"bindings are tested one at a time: a blank name before a later refused source", WriteOperation::Insert,
       {bind("   ", Source::New), bind("id", Source::Key)}, Code::badIdentifier, "A binding names no column."},
      {"within one binding the source comes before the name", WriteOperation::Insert, {bind("\xE3\x80\x80", Source::Key)},
       Code::bindingNotAllowed, "A key binding cannot be used in a generated insert."},
      {"a name of Unicode white space is blank", WriteOperation::Insert, {bind("\xE3\x80\x80\t", Source::New)},
       Code::badIdentifier, "A binding names no column."},
      {"the table is quoted before columns are compared", WriteOperation::Insert,
       {bind("a", Source::New), bind("a", Source::New)}, Code::badIdentifier, unquotable,
       ObjectName{std::nullopt, "bad\x01"}},
      {"keys that differ in case only", WriteOperation::Delete, {bind("Id", Source::Key), bind("ID", Source::Key)},
       Code::duplicateColumn, "'ID' is used twice."},
      {"keys compared by full lower case", WriteOperation::Delete,
       {bind("\xC3\x89t\xC3\xA9", Source::Key), bind("\xC3\xA9t\xC3\xA9", Source::Key)}, Code::duplicateColumn,
       "'\xC3\xA9t\xC3\xA9' is used twice."},
      {"a delete without keys", WriteOperation::Delete, {}, Code::noKey, "A delete needs at least one key column."},
      {"an insert without bindings", WriteOperation::Insert, {}, Code::noColumns,
       "An insert needs at least one column."},
      {"an insert binding one column twice", WriteOperation::Insert, {bind("a", Source::New), bind("A", Source::Const)},
       Code::duplicateColumn, "'A' is used twice."},
      {"an insert quotes its columns", WriteOperation::Insert, {bind("a", Source::New), bind("b\n", Source::New)},
       Code::badIdentifier, unquotable},
      {"a column both set and key", WriteOperation::Update, {bind("id", Source::New), bind("ID", Source::Key)},
       Code::duplicateColumn, "'ID' is used twice."},
      {"a column set twice", WriteOperation::Update,
       {bind("a", Source::New), bind("a", Source::Const), bind("id", Source::Key)}, Code::duplicateColumn,
       "'a' is used twice."},
      {"a column cleared twice", WriteOperation::Update,
       {bind("a", Source::New), bind("a", Source::Cleared), bind("A", Source::Cleared), bind("id", Source::Key)},
       Code::duplicateColumn, "'A' is used twice."},
      {"a clear whose new binding does not patch, though one exists", WriteOperation::Update,
       {bind("a", Source::New, false), bind("a", Source::Cleared), bind("id", Source::Key)}, Code::clearWithoutPatch,
       "The clear binding of 'a' needs a patch binding of that column."},
      {"a clear without a new binding of its column", WriteOperation::Update,
       {bind("a", Source::Const), bind("a", Source::Cleared), bind("id", Source::Key)}, Code::clearWithoutPatch,
       "The clear binding of 'a' needs a patch binding of that column."},
      {"a clear pairs by ASCII case only", WriteOperation::Update,
       {bind("\xC3\x89", Source::New), bind("\xC3\xA9", Source::Cleared), bind("id", Source::Key)},
       Code::clearWithoutPatch, "The clear binding of '\xC3\xA9' needs a patch binding of that column."},
      {"the clear pairing before the missing key", WriteOperation::Update, {bind("a", Source::Cleared)},
       Code::clearWithoutPatch, "The clear binding of 'a' needs a patch binding of that column."},
      {"an update with set columns only", WriteOperation::Update, {bind("a", Source::New)}, Code::noKey,
       "An update needs at least one key column."},
      {"an update with keys only", WriteOperation::Update, {bind("id", Source::Key)}, Code::noColumns,
       "An update needs at least one column to set."},
      {"an update quotes its set columns", WriteOperation::Update,
       {bind("a\x7f", Source::New), bind("id", Source::Key)}, Code::badIdentifier, unquotable},
      {"an update quotes its keys", WriteOperation::Update,
       {bind("a", Source::New), bind(std::string(129, 'k'), Source::Key)}, Code::badIdentifier, unquotable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    auto statement = build_write_statement(SourceType::SqlServer, c.operation, c.table, c.bindings);
    ASSERT_FALSE(statement.has_value()) << statement->text;
    // The message is compared as well as the code, since several different checks share a code:
    // badIdentifier stands for a blank name and for one that cannot be quoted.
    EXPECT_EQ(statement.error(), (BindingError{c.message, c.code}));
  }
}

// One column name, a"b, goes to two dialects that both quote with double quotes. Oracle refuses it
// as badIdentifier, while PostgreSQL doubles the inner quote and writes "a""b", so the two cannot
// share one quoting rule.
TEST(BuildWriteStatement, OracleRefusesAQuoteThatOthersDouble) {
  const std::vector<Binding> bindings{bind("a\"b", Source::New)};
  auto oracle = build_write_statement(SourceType::Oracle, WriteOperation::Insert, kPlainTable, bindings);
  ASSERT_FALSE(oracle.has_value());
  EXPECT_EQ(oracle.error().code, BindingErrorCode::badIdentifier);
  auto postgres = build_write_statement(SourceType::PostgreSql, WriteOperation::Insert, kPlainTable, bindings);
  ASSERT_TRUE(postgres.has_value());
  EXPECT_EQ(postgres->text, "INSERT INTO \"t\" (\"a\"\"b\") VALUES (@v0)");
}

// Calls the list check directly, because its `native_lists` argument decides whether a native list
// passes; the statement builder refuses such a list, as the refusal cases show.
TEST(CheckBindingLists, DelimitersCountCharactersAndNativeListsWhereAllowed) {
  struct Case {
    Binding binding;
    bool native_lists;
    // Absent means that the binding is accepted.
    std::optional<BindingErrorCode> code;
  };
  // The two-character delimiter takes 2 + 3 = 5 bytes and passes, so a limit of three bytes would
  // wrongly refuse it. Four emoji are 16 bytes but fail because they are four characters. The last
  // case allows native lists and still expects badDelimiter: a delimiter that is present must be
  // valid even in native mode.
  const Case cases[] = {
      {with_list(bind("a", Source::New), ",", std::nullopt), false, std::nullopt},
      {with_list(bind("a", Source::New), "|||", core::ListMode::Delimited), false, std::nullopt},
      // Two characters of two and three bytes each: counted as characters, not bytes.
      {with_list(bind("a", Source::New), "\xC2\xA7\xE2\x80\xA2", std::nullopt), false, std::nullopt},
      {with_list(bind("a", Source::New), "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
                 std::nullopt),
       false, BindingErrorCode::badDelimiter},
      {with_list(bind("a", Source::New), std::nullopt, core::ListMode::Native), true, std::nullopt},
      {with_list(bind("a", Source::New), std::nullopt, core::ListMode::Native), false, BindingErrorCode::nativeList},
      {with_list(bind("a", Source::New), "", core::ListMode::Native), true, BindingErrorCode::badDelimiter},
  };
  for (const Case& c : cases) {
    const std::vector<Binding> bindings{c.binding};
    auto checked = check_binding_lists(bindings, c.native_lists);
    if (!c.code) {
      // error() is read only if the expectation fails, which is when the result holds an error.
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().code, *c.code);
    }
  }
}

// Each word is spelled like its enumerator. Comparing literal strings catches a changed word that
// code using the enumerators would not notice.
TEST(BindingErrorCode, Words) {
  EXPECT_EQ(binding_error_code_word(BindingErrorCode::badDelimiter), "badDelimiter");
  EXPECT_EQ(binding_error_code_word(BindingErrorCode::clearWithoutPatch), "clearWithoutPatch");
  EXPECT_EQ(binding_error_code_word(BindingErrorCode::duplicateColumn), "duplicateColumn");
}

// The values a row gives its bindings never reach the text: bindings whose constants and fields
// change at random give the same statement, parameter for parameter.
TEST(BuildWriteStatement, TextDoesNotDependOnValues) {
  // The fixed seed lets a failure be repeated with the same build.
  std::mt19937_64 random(20261229);
  // The generator is captured by reference so that each call moves it on. The results are null, a
  // 64-bit integer that may be negative, a text that would end a quoted SQL literal, a boolean, or
  // one character from '@' to 'Y' repeated 0 to 39 times.
  const auto random_value = [&random]() -> json::Value {
    switch (random() % 5) {
      case 0: return nullptr;
      case 1: return static_cast<std::int64_t>(random());
      case 2: return std::string("'; DROP TABLE t; --") + std::to_string(random());
      case 3: return random() % 2 == 0;
      default: return std::string(random() % 40, static_cast<char>('@' + random() % 26));
    }
  };
  for (const SourceType dialect :
       {SourceType::SqlServer, SourceType::PostgreSql, SourceType::MySql, SourceType::Oracle, SourceType::Odbc}) {
    for (const WriteOperation operation : {WriteOperation::Insert, WriteOperation::Update, WriteOperation::Delete}) {
      std::vector<Binding> bindings;
      if (operation == WriteOperation::Delete) {
        bindings = {bind("id", Source::Key), bind("k", Source::Key)};
      } else if (operation == WriteOperation::Insert) {
        // The User and Const bindings have no `field`, so this list mixes bindings with and
        // without one.
        bindings = {bind("a", Source::New), bind("c", Source::Const), bind("u", Source::User)};
      } else {
        bindings = update_bindings();
      }
      // The reference statement comes from bindings that were given no value, so the rounds below
      // also show that a missing value and a present one lead to the same text.
      auto first = build_write_statement(dialect, operation, kSchemaTable, bindings);
      ASSERT_TRUE(first.has_value()) << first.error().message;
      for (int round = 0; round < 200; ++round) {
        std::vector<Binding> changed = bindings;
        // Only `value` and `field` change. `parameter`, `source` and `patch` shape the text, so
        // changing them would rightly give another statement.
        for (Binding& b : changed) {
          b.value = random_value();
          // An absent field stays absent: the test varies which field is named, not whether there
          // is one.
          if (b.field) b.field = "f" + std::to_string(random() % 1000);
        }
        auto again = build_write_statement(dialect, operation, kSchemaTable, changed);
        ASSERT_TRUE(again.has_value());
        ASSERT_EQ(*again, *first);
        // The loop above has given the last binding a value, so `value` can be dereferenced.
        // Searching is limited to the injected texts because a short random one, such as "T",
        // occurs in the SQL keywords anyway and would fail without meaning anything.
        if (const auto text = changed.back().value->if_text(); text && text->starts_with("'; DROP")) {
          ASSERT_EQ(again->text.find(*text), std::string::npos);
        }
      }
    }
  }
}

// SQLite takes every dialect's quoting ("…", […], `…`) and the "@v" and ":v" markers, so it runs
// the statements of all five dialects and shows what they do to rows: a NULL for a patching
// binding keeps the stored value, the clear marker empties the column, a non-patching binding
// writes NULL, and each parameter is filled from the binding it names.
TEST(BuildWriteStatement, StatementsRunOnSqliteWithEveryDialectsQuoting) {
  // Without the interpreter the test ends as skipped, not failed, so a run on such a machine says
  // nothing about the SQL's effect.
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  // The in-memory database lives through the whole input, so each step sees the rows the previous
  // one left, and the table is printed after each step. Rows are ordered by id to keep the output
  // stable. Python's sqlite3 looks up named parameters without their prefix, so the key "v0" fills
  // both @v0 and :v0.
  const std::string program = R"(
import json, sqlite3, sys
db = sqlite3.connect(':memory:')
db.execute('CREATE TABLE t (id INTEGER PRIMARY KEY, a TEXT, b TEXT, c TEXT)')
db.executemany('INSERT INTO t VALUES (?, ?, ?, ?)', [(1, 'x', 'y', 'z'), (2, 'p', 'q', 'r')])
for line in open(sys.argv[1], encoding='utf-8'):
    step = json.loads(line)
    for row in step['rows']:
        db.execute(step['sql'], row)
    print(json.dumps(db.execute('SELECT * FROM t ORDER BY id').fetchall(), ensure_ascii=False))
)";
  // Each change row gives its bindings' values by binding position; the statement's parameter
  // list says which marker takes which.
  using RowValues = std::map<std::size_t, json::Value>;
  // Turns one statement and its rows into one JSON input line. Each row's values are moved from
  // binding index to marker name through the statement's own parameter list, so a wrong
  // `binding_index` puts a value into the wrong column and shows in the printed rows. `at` throws
  // if a row lacks a binding that the statement uses.
  const auto step_line = [](const WriteStatement& statement, const std::vector<RowValues>& rows) {
    json::Array bound;
    for (const RowValues& row : rows) {
      json::Object values;
      for (const StatementParameter& p : statement.parameters) values.push_back_unchecked(p.name, row.at(p.binding_index));
      bound.push_back(std::move(values));
    }
    json::Object line;
    line.push_back_unchecked("sql", statement.text);
    line.push_back_unchecked("rows", std::move(bound));
    return json::to_compact(line);
  };
  // "main" is SQLite's own name for the database a connection opens, so the schema-qualified name
  // resolves there.
  const ObjectName table{std::string("main"), "t"};
  // The order is mixed on purpose: the key stands at index 1 but takes the last marker, v4, and
  // the clear binding at index 2 takes v0. Filling markers by position would therefore give wrong
  // rows.
  const std::vector<Binding> updates{bind("a", Source::New), bind("id", Source::Key), bind("a", Source::Cleared),
                                     bind("b", Source::New, false), bind("c", Source::New, true)};
  const std::vector<Binding> inserts{bind("id", Source::New), bind("a", Source::Const)};
  const std::vector<Binding> deletes{bind("id", Source::Key)};
  for (const SourceType dialect :
       {SourceType::SqlServer, SourceType::PostgreSql, SourceType::MySql, SourceType::Oracle, SourceType::Odbc}) {
    auto update = build_write_statement(dialect, WriteOperation::Update, table, updates);
    auto insert = build_write_statement(dialect, WriteOperation::Insert, table, inserts);
    auto remove = build_write_statement(dialect, WriteOperation::Delete, table, deletes);
    ASSERT_TRUE(update && insert && remove);
    // The first change row gives v0 = 0, v1 = null, v2 = null, v3 = "C1" and v4 = 1: a keeps x, b
    // becomes NULL and c becomes C1. The second has the clear marker 1, so a becomes NULL although
    // "A2" was given, and c keeps r because its null patches. The inserted text holds an
    // apostrophe, an emoji and "@v0", and must come back unchanged.
    const std::vector<std::string> lines{
        step_line(*update, {RowValues{{0, nullptr}, {1, 1}, {2, 0}, {3, nullptr}, {4, "C1"}},
                            RowValues{{0, "A2"}, {1, 2}, {2, 1}, {3, "B2"}, {4, nullptr}}}),
        step_line(*insert, {RowValues{{0, 3}, {1, "it's \xF0\x9F\x98\x80 @v0"}}}),
        step_line(*remove, {RowValues{{0, 1}}}),
    };
    const auto printed = core::test::python_output(program, lines);
    ASSERT_TRUE(printed.has_value()) << update->text;
    // One expected output serves the five dialects, with a line each for the state after the
    // update, the insert and the delete. The inserted row ends in two nulls because its statement
    // does not name b and c.
    EXPECT_EQ(*printed,
              "[[1, \"x\", null, \"C1\"], [2, null, \"B2\", \"r\"]]\n"
              "[[1, \"x\", null, \"C1\"], [2, null, \"B2\", \"r\"], [3, \"it's \xF0\x9F\x98\x80 @v0\", null, null]]\n"
              "[[2, null, \"B2\", \"r\"], [3, \"it's \xF0\x9F\x98\x80 @v0\", null, null]]\n")
        << update->text;
  }
}

}  // namespace write_statement_test
}  // namespace qvr::connect
