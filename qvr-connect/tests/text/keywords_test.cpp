/*
 * Runs the keyword predicates on tokens made by the real lexer, so that token kind as well as
 * spelling is under test. The first two tests lex a short text and probe its first token; the
 * third lexes whole statements, drops the comment tokens and hands the rest to the two
 * statement-wide probes. Expected results sit in tables, and a failing row prints its text.
 */
#include "text/keywords.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace qvr::connect {
namespace keywords_test {

using S = tabrix::core::SourceType;

// The first token of `text` as the lexer makes it, so that quoted names and strings are the
// lexer's and not hand-made tokens.
SqlToken keywords_first_token(S source, std::string_view text) {
  // Text that gives no token records a failure and yields a default token, so front() is not
  // called on an empty list.
  SqlLex lex = lex_sql_text(source, text);
  EXPECT_FALSE(lex.tokens.empty()) << text;
  return lex.tokens.empty() ? SqlToken{} : lex.tokens.front();
}

struct KeywordRow {
  S source;
  std::string_view text;
  bool transaction;
  bool set_operator;
};

TEST(KeywordTests, OnlyBareWordsOfTheListMatch) {
  const std::vector<KeywordRow> rows = {
      {S::SqlServer, "TRAN", true, false},
      {S::SqlServer, "Tran", true, false},
      {S::SqlServer, "tran", true, false},
      {S::SqlServer, "TRANS", false, false},
      {S::SqlServer, "[TRAN]", false, false},
      {S::SqlServer, "\"TRAN\"", false, false},
      {S::SqlServer, "'TRAN'", false, false},
      {S::SqlServer, "TRANSACTION", true, false},
      {S::SqlServer, "Distributed", true, false},
      {S::SqlServer, "distribute", false, false},
      {S::SqlServer, "UNION", false, true},
      {S::SqlServer, "Union", false, true},
      {S::SqlServer, "ALL", false, true},
      {S::SqlServer, "except", false, true},
      {S::SqlServer, "INTERSECT", false, true},
      {S::SqlServer, "unions", false, false},
      {S::SqlServer, "[UNION]", false, false},
      {S::MySql, "`union`", false, false},
      {S::SqlServer, "/* union */", false, false},
      {S::SqlServer, "@union", false, false},
  };
  for (const KeywordRow& row : rows) {
    // A quoted name, string, comment or "@" name can hold the same letters in its value: "@union"
    // lexes as a parameter with the value "union". The predicates must therefore look at the token
    // kind too.
    const SqlToken token = keywords_first_token(row.source, row.text);
    EXPECT_EQ(is_transaction_word(token), row.transaction) << row.text;
    EXPECT_EQ(is_set_operator_word(token), row.set_operator) << row.text;
  }
}

TEST(KeywordTests, OnlyAsciiLettersFold) {
  struct Row {
    std::string_view text;
    std::string_view keyword;
    bool match;
  };
  const std::vector<Row> rows = {
      {"select", "SELECT", true},
      {"SeLeCt", "select", true},
      {"selects", "SELECT", false},
      {"[SELECT]", "SELECT", false},
      // "ſ" (U+017F) and the Kelvin sign upper-case to S and K outside ASCII: never a keyword.
      {"ſelect", "SELECT", false},
      {"\u212Aill", "KILL", false},
      {"zäh", "ZÄH", false},
      {"zäh", "ZäH", true},
      {"a_1#$", "A_1#$", true},
      {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
      {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYY", false},
  };
  for (const Row& row : rows) {
    // Folding applies to both sides, as "SeLeCt" matches the keyword "select". Bytes outside ASCII
    // must be equal: "zäh" matches "ZäH" but not "ZÄH".
    EXPECT_EQ(token_is_keyword(keywords_first_token(S::SqlServer, row.text), row.keyword), row.match)
        << row.text << " / " << row.keyword;
  }
}

TEST(KeywordTests, StatementProbesLookAtEveryWordOnly) {
  struct Row {
    std::string_view text;
    bool writes;
    std::size_t into_line;  // 0: none
  };
  const std::vector<Row> rows = {
      {"WITH x AS (DELETE FROM t RETURNING *) SELECT * FROM x", true, 0},
      {"WITH x AS (SELECT 1) SELECT * FROM x", false, 0},
      {"SELECT \"update\", 'insert' FROM t -- merge", false, 0},
      {"SELECT a FROM t FOR UPDATE", true, 0},
      {"SELECT a\nFROM t\nWHERE b IN (SELECT b\nINTO x FROM u) INTO y", false, 4},
      {"SELECT \"into\", 'into' FROM t", false, 0},
      {"", false, 0},
  };
  for (const Row& row : rows) {
    std::vector<SqlToken> tokens;
    // The loop binds a member of the temporary lex result, which keeps that result alive until the
    // loop ends, so its tokens can be moved out. Comments are dropped here, before the probes run:
    // the "merge" after "--" does not reach has_write_keyword.
    for (SqlToken& token : lex_sql_text(S::PostgreSql, row.text).tokens)
      if (!is_comment_token(token.kind)) tokens.push_back(std::move(token));
    EXPECT_EQ(has_write_keyword(tokens), row.writes) << row.text;
    const SqlToken* into = find_into_keyword(tokens);
    // Null stands for no INTO and maps to 0, which is no real line because the lexer counts lines
    // from 1.
    EXPECT_EQ(into == nullptr ? 0 : into->line, row.into_line) << row.text;
  }
}

}  // namespace keywords_test
}  // namespace qvr::connect
