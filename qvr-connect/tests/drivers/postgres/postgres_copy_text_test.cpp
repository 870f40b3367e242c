#include "qvr-connect/drivers/postgres/postgres_copy_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvr::connect {
namespace {

TEST(PostgresCopyText, OnlyOneSelectIsCopied) {
  const struct {
    std::string sql;
    std::optional<std::string> copy;
  } cases[] = {
      {"SELECT 1", "COPY (SELECT 1) TO STDOUT"},
      {"/* c */ select a FROM t", "COPY (/* c */ select a FROM t) TO STDOUT"},
      {"SELECT 1 -- no ) here", "COPY (SELECT 1 -- no ) here\n) TO STDOUT"},
      {"SELECT ';' AS \";\"", "COPY (SELECT ';' AS \";\") TO STDOUT"},
      {"SELECT 1;", std::nullopt},
      {"SELECT 1; SELECT 2", std::nullopt},
      {"VALUES (1)", std::nullopt},
      {"WITH w AS (SELECT 1) SELECT * FROM w", std::nullopt},
      {"SHOW TimeZone", std::nullopt},
      {"SELECTED", std::nullopt},
      {"SELECT 'open", std::nullopt},
      {"-- only a comment", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(postgres_copy_query(c.sql, {}), c.copy) << c.sql;
  }
}

TEST(PostgresCopyText, PlaceholdersBecomeTextLiterals) {
  const std::vector<std::optional<std::string>> params{"it's \\ here", std::nullopt, "", "x", "y", "z", "7", "8", "9",
                                                       "ten"};
  const struct {
    std::string sql;
    std::optional<std::string> copy;
  } cases[] = {
      {"SELECT $1::text::int\t,$2 FROM t LIMIT $10::text::bigint",
       "COPY (SELECT (E'it''s \\\\ here'::text)::text::int\t,(NULL::text) FROM t LIMIT (E'ten'::text)::text::bigint) "
       "TO STDOUT"},
      // Only placeholders in code: not in strings, names, comments, dollar quotes or words.
      {"SELECT '$1', \"$1\", $q$ $1 $q$, a$1, -$3 /* $1 */ -- $2",
       "COPY (SELECT '$1', \"$1\", $q$ $1 $q$, a$1, -(E''::text) /* $1 */ -- $2\n) TO STDOUT"},
      {"SELECT $11", std::nullopt},
      {"SELECT $0", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(postgres_copy_query(c.sql, params), c.copy) << c.sql;
  }
  // A zero byte would cut the statement's text inside its literal.
  const std::vector<std::optional<std::string>> zero{std::string("a\0') --", 7)};
  EXPECT_EQ(postgres_copy_query("SELECT $1", zero), std::nullopt);
}

TEST(PostgresCopyText, CellsAreUnescapedAndShapedAsTheColumns) {
  const std::vector<bool> three{true, true, true};
  const struct {
    std::string line;
    std::vector<bool> text_column;
    std::optional<TextRow> row;  // none: the line does not fit the columns
  } cases[] = {
      {"a\tb\tc\n", three, TextRow{"a", "b", "c"}},
      {"\t\t", three, TextRow{"", "", ""}},
      {"\\N\t\\\\N\tx\\N", three, TextRow{std::nullopt, "\\N", "xN"}},
      {"\\t\\n\\r\\b\\f\\v\t\\\\\\x41\\101\\7\t\\q", three, TextRow{"\t\n\r\b\f\v", "\\AA\a", "q"}},
      {"\\xg\t\\x4\t\\0", three, TextRow{"xg", "\x04", std::string(1, '\0')}},
      {"1\tx\t\\N", {false, true, true}, TextRow{std::nullopt, "x", std::nullopt}},
      {"\\\\\tx", {false, true}, TextRow{std::nullopt, "x"}},
      {"\xc3\xbc\t\\N\n", {true, true}, TextRow{"\xc3\xbc", std::nullopt}},
      {"\n", {true}, TextRow{""}},
      {"a\tb", three, std::nullopt},
      {"a\tb\tc\td", three, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A row already used for other cells, as a reused one would be.
    TextRow row{"left over", std::nullopt, "from before", "and more"};
    const bool parsed = parse_postgres_copy_row(c.line, c.text_column, row);
    ASSERT_EQ(parsed, c.row.has_value());
    if (c.row) {
      EXPECT_EQ(row, *c.row);
    }
  }
}

}  // namespace
}  // namespace qvr::connect
