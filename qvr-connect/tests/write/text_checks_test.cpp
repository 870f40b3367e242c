/*
 * Runs the checks a SQL text must pass before it can be used: bindings must fit the declared
 * parameters, the statement must suit the read or write mode, and its nesting must stay within the
 * lexer's bound. The first two tests are tables of inputs with the exact error expected, so a
 * change of wording or of the order of checks shows up here. The last test gives one text to the
 * classifier, the binder, the scanner and the mode check, so that all four hold to the same bound.
 * No database is involved; each check is a plain call that returns a value, findings or an error.
 */
#include "qvr-connect/write/text_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvr-connect/scan/query_scan.hpp"
#include "qvr-connect/text/bound_text.hpp"
#include "qvr-connect/text/sql_lexer.hpp"
#include "qvr-connect/text/statement_class.hpp"

namespace qvr::connect {
namespace {

namespace core = tabrix::core;
using core::SourceType;

// Only the name and the list flag are set; the type and the delimiter keep their defaults, as no
// case here depends on them.
core::TextParameter text_check_param(std::string name, bool list = false) {
  core::TextParameter p;
  p.name = std::move(name);
  p.list = list;
  return p;
}

// The source is New in each binding. The list mode and the delimiter stay unset unless a case is
// about lists.
core::Binding text_check_binding(std::string parameter, std::optional<core::ListMode> mode = std::nullopt,
                                 std::optional<std::string> delimiter = std::nullopt) {
  core::Binding b;
  b.parameter = std::move(parameter);
  b.source = core::BindingValueSource::New;
  b.list_mode = mode;
  b.delimiter = std::move(delimiter);
  return b;
}

TEST(TextChecks, BindingsFitTheDeclaredParametersExactly) {
  // Shared by the accepted calls and by each refused row below, so a row fails for its own text
  // and bindings and not for a different declaration.
  const std::vector<core::TextParameter> declared{text_check_param("@amount"), text_check_param("@id"),
                                                  text_check_param("@extra"), text_check_param("@ids", true)};
  // One parameter appears twice in different case, and the binding below spells it a third way, so
  // names must match without regard to case.
  const std::string text = "UPDATE t SET a = @Amount WHERE id = @id AND b = @amount";
  const auto bound = check_write_bindings(SourceType::SqlServer, text, declared,
                                          std::vector{text_check_binding("@id"), text_check_binding("@AMOUNT")});
  ASSERT_TRUE(bound.has_value()) << bound.error().message;
  // Placeholders are numbered by first use: @Amount becomes @t0 and @id becomes @t1. The later
  // @amount is the same parameter, so it reuses @t0 instead of taking @t2.
  EXPECT_EQ(bound->text.text, "UPDATE t SET a = @t0 WHERE id = @t1 AND b = @t0");
  ASSERT_EQ(bound->text.parameters.size(), 2u);
  // The declared spelling is reported, not the "@Amount" the text uses first.
  EXPECT_EQ(bound->text.parameters[0].declared.name, "@amount");
  // Entry i is the position, in the bindings passed in, of the binding for placeholder i. @t0 is
  // @amount, bound second, so 1; @t1 is @id, bound first, so 0.
  EXPECT_EQ(bound->binding_indexes, (std::vector<std::size_t>{1, 0}));
  // A binding for a declared parameter the text does not use is accepted.
  EXPECT_TRUE(check_write_bindings(SourceType::SqlServer, text, declared,
                                   std::vector{text_check_binding("@id"), text_check_binding("@amount"),
                                               text_check_binding("@extra")})
                  .has_value());

  struct Row {
    SourceType dialect;
    std::string text;
    std::vector<core::Binding> bindings;
    std::string message;
    BindingErrorCode code;
  };
  // The first two rows also leave @id unbound, so they fix an order: a duplicate or unknown
  // binding is reported ahead of a missing one. The delimiter in the last row has four characters,
  // one more than the limit.
  const std::vector<Row> rows{
      {SourceType::SqlServer, text, {text_check_binding("@Amount"), text_check_binding("@amount")},
       "'@amount' is bound twice.", BindingErrorCode::duplicateColumn},
      {SourceType::SqlServer, text, {text_check_binding("@amount"), text_check_binding("@nope")},
       "A binding names a parameter the text does not declare.", BindingErrorCode::unknownParameter},
      {SourceType::SqlServer, text, {text_check_binding("@amount")}, "'@id' needs a binding.",
       BindingErrorCode::missingParameter},
      {SourceType::SqlServer, "UPDATE t SET a = @other", {}, "@other is used but not declared (line 1).",
       BindingErrorCode::unknownParameter},
      {SourceType::SqlServer, "SELECT a FROM t WHERE id IN (@ids)", {text_check_binding("@ids", core::ListMode::Native)},
       "This target has no list type; send the list delimited.", BindingErrorCode::nativeList},
      {SourceType::PostgreSql, "SELECT a FROM t WHERE id = @id", {text_check_binding("@id", core::ListMode::Native)},
       "A native list needs a list parameter.", BindingErrorCode::nativeList},
      {SourceType::PostgreSql, "SELECT a FROM t WHERE id = ANY(@ids)",
       {text_check_binding("@ids", core::ListMode::Delimited, "||||")}, "A delimiter is 1 to 3 characters.",
       BindingErrorCode::badDelimiter},
  };
  for (const Row& row : rows) {
    const auto refused = check_write_bindings(row.dialect, row.text, declared, row.bindings);
    ASSERT_FALSE(refused.has_value()) << row.text;
    EXPECT_EQ(refused.error(), (BindingError{row.message, row.code})) << row.text;
  }
  // The native list that SQL Server refuses above is accepted for PostgreSQL, so the refusal
  // depends on the dialect and not on the binding alone.
  EXPECT_TRUE(check_write_bindings(SourceType::PostgreSql, "SELECT a FROM t WHERE id = ANY(@ids)", declared,
                                   std::vector{text_check_binding("@ids", core::ListMode::Native)})
                  .has_value());
}

TEST(TextChecks, TextsRunOnlyInTheirModeAndNeverWhenTheScannerRefuses) {
  const std::vector<core::TextParameter> declared{text_check_param("@p")};
  struct Row {
    SourceType dialect;
    const char* text;
    const char* mode;
    // Empty means the text must be accepted.
    std::optional<ConnectorError> error;
  };
  const auto refusal = [](ConnectorErrorKind kind, const char* message) {
    return std::optional<ConnectorError>(connect_error(kind, message));
  };
  const Row rows[] = {
      {SourceType::SqlServer, "SELECT a FROM t", "read", {}},
      {SourceType::SqlServer, "SELECT a FROM t", "write",
       refusal(ConnectorErrorKind::operationNotAllowed, "The text can't run as a write (a select statement).")},
      {SourceType::SqlServer, "UPDATE t SET a = @p", "write", {}},
      {SourceType::PostgreSql, "DELETE FROM t WHERE a = @p", "read",
       refusal(ConnectorErrorKind::operationNotAllowed, "The text can't run as a read (a delete statement).")},
      {SourceType::SqlServer, "EXEC dbo.save_row @p", "read", {}},
      {SourceType::SqlServer, "EXEC dbo.save_row @p", "write", {}},
      {SourceType::PostgreSql, "SELECT 1; SELECT 2", "read",
       refusal(ConnectorErrorKind::operationNotAllowed, "The text can't run as a read (multipleStatements).")},
      {SourceType::PostgreSql, "", "write",
       refusal(ConnectorErrorKind::operationNotAllowed, "The text can't run as a write (empty).")},
      {SourceType::PostgreSql, "SELECT a FROM t\nWHERE b = 1 OR pg_sleep(5) IS NULL", "read",
       refusal(ConnectorErrorKind::textRefusedByScanner, "The scanner refuses the text (timing on line 2).")},
      {SourceType::SqlServer, "UPDATE t SET a = CHAR(65)+CHAR(66)+CHAR(67)", "write",
       refusal(ConnectorErrorKind::textRefusedByScanner, "The scanner refuses the text (obfuscation on line 1).")},
      // Review and warn findings do not stop a text.
      {SourceType::SqlServer, "SELECT a FROM t WHERE name LIKE '%' + @p + '%' OR 1=1", "read", {}},
      {SourceType::SqlServer, "SELECT a FROM t WHERE name = 'x'", "read", {}},
  };
  for (const Row& row : rows) {
    const auto checked = check_text_for_mode(row.dialect, row.text, declared, row.mode);
    if (!row.error) {
      // The error is read only when the expectation fails, as the macro evaluates the streamed
      // text on failure alone; a checked value has no error to read.
      EXPECT_TRUE(checked.has_value()) << row.text << ": " << checked.error().message;
      continue;
    }
    ASSERT_FALSE(checked.has_value()) << row.text;
    EXPECT_EQ(checked.error(), *row.error) << row.text;
  }
}

// A text that nests "(" past the lexer's bound is refused by each check that reads it, never
// judged by the tokens before the bound; one that nests exactly as deep passes them all.
TEST(TextChecks, TextsNestedPastTheLexerBoundAreRefused) {
  const std::vector<core::TextParameter> declared{text_check_param("@p")};
  const auto nested = [](std::size_t depth) {
    return "SELECT a FROM t WHERE\nb = " + std::string(depth, '(') + "@p" + std::string(depth, ')');
  };
  for (const SourceType dialect : {SourceType::SqlServer, SourceType::PostgreSql, SourceType::MySql}) {
    const std::string deep = nested(kMaxSqlNesting);
    EXPECT_EQ(classify_sql_statement(dialect, deep).kind, StatementKind::Read);
    EXPECT_TRUE(bind_text_parameters(dialect, deep, declared).has_value());
    // Findings of a lower severity would still be allowed here; only a refusing one fails the
    // test.
    EXPECT_FALSE(has_refusal(scan_query_text(dialect, deep, "read", std::vector<std::string>{"@p"}, {})));
    EXPECT_TRUE(check_text_for_mode(dialect, deep, declared, "read").has_value());

    const std::string over = nested(kMaxSqlNesting + 1);
    const StatementClass verdict = classify_sql_statement(dialect, over);
    EXPECT_EQ(verdict.kind, StatementKind::Refused);
    EXPECT_EQ(verdict.reason, "unclassified");
    EXPECT_EQ(verdict.line, 2u);
    const auto bound = bind_text_parameters(dialect, over, declared);
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error(), connect_error(ConnectorErrorKind::invalidInput,
                                           "The text has more than 100000 tokens or nests \"(\" more than 1000 deep "
                                           "(line 2)."));
    const std::vector<connect::Finding> findings =
        scan_query_text(dialect, over, "read", std::vector<std::string>{"@p"}, {});
    // Exactly one finding: the bound itself is reported, with no pattern matches from the tokens
    // read before it.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].pattern_id, "obfuscation");
    EXPECT_EQ(findings[0].severity, "refuse");
    EXPECT_EQ(findings[0].line, 2u);
    // The scanner refuses this text too, but the error is the classifier's, so the statement class
    // is judged ahead of the scan.
    EXPECT_EQ(check_text_for_mode(dialect, over, declared, "read").error(),
              connect_error(ConnectorErrorKind::operationNotAllowed, "The text can't run as a read (unclassified)."));
  }
}

}  // namespace
}  // namespace qvr::connect
