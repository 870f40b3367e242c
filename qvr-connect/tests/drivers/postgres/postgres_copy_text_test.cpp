/*
 * Checks both ends of reading a PostgreSQL result through COPY. `postgres_copy_query` wraps a
 * statement, with its parameters written in, as `COPY (...) TO STDOUT`, and
 * `parse_postgres_copy_row` turns a line of COPY text back into cells. In each table a
 * `std::nullopt` expectation marks input that must be refused rather than converted approximately.
 */
#include "drivers/postgres/postgres_copy_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvr::connect {
namespace {

// A statement that ends in a `--` comment needs the newline before the closing parenthesis, or the
// comment would swallow it. A semicolon in code refuses the statement even when it comes last,
// while one inside quotes passes. `SELECTED` shows that the keyword must be a whole word.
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

TEST(PostgresCopyText, WholeNumbersAloneAreWrittenIntoTheText) {
  // `$1` is the first entry, so `$10` must be read with both digits and gives `10000000`, not `12`
  // followed by a zero. `$11` and `$0` fall outside the ten entries. The explicit length 2 keeps
  // the NUL byte in `$8`; without it the value would be the valid number `1`.
  const std::vector<std::optional<std::string>> params{"12", std::nullopt, "-7", "it's", "", "1e5", "-",
                                                       std::string("1\0", 2), "9", "10000000"};
  const struct {
    std::string sql;
    std::optional<std::string> copy;
  } cases[] = {
      {"SELECT $1::text::int\t,$2 FROM t LIMIT $10::text::bigint",
       "COPY (SELECT ('12'::text)::text::int\t,(NULL::text) FROM t LIMIT ('10000000'::text)::text::bigint) TO STDOUT"},
      // Only placeholders in code: not in strings, names, comments, dollar quotes or words.
      {"SELECT '$1', \"$1\", $q$ $1 $q$, a$1, -$3 /* $1 */ -- $2",
       "COPY (SELECT '$1', \"$1\", $q$ $1 $q$, a$1, -('-7'::text) /* $1 */ -- $2\n) TO STDOUT"},
      // Any other value stays bound.
      {"SELECT $4", std::nullopt},
      {"SELECT $5", std::nullopt},
      {"SELECT $6", std::nullopt},
      {"SELECT $7", std::nullopt},
      {"SELECT $8", std::nullopt},
      {"SELECT $11", std::nullopt},
      {"SELECT $0", std::nullopt},
      // Code the server may read otherwise: bytes from 0x80 are letters of its names and dollar-quote
      // tags; a "$" that starts no placeholder.
      {"SELECT $\u20ac$ $1 $\u20ac$ AS c", std::nullopt},
      {"SELECT \u20acE'\\'' AS c", std::nullopt},
      {"SELECT \u00fc FROM t", std::nullopt},
      {"SELECT $1e5", std::nullopt},
      {"SELECT 1 $ 2", std::nullopt},
      {"SELECT '\u00fc' AS \"\u00fc\", $$\u20ac$$ -- \u20ac", "COPY (SELECT '\u00fc' AS \"\u00fc\", $$\u20ac$$ -- \u20ac\n) TO STDOUT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(postgres_copy_query(c.sql, params), c.copy) << c.sql;
  }
}

// A field of exactly `\N` is null, but `\\N` is the text `\N` and `x\N` is `xN`. Both `\x41` and
// `\101` give `A`. In the line `\\`, tab, `x`, the second backslash completes the escape, so the
// tab still separates two cells. A column marked false comes back null whatever it held, yet still
// counts towards the number of fields.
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
    // The cells are compared only for an accepted line; what a refused one leaves in the row is
    // not pinned.
    if (c.row) {
      EXPECT_EQ(row, *c.row);
    }
  }
}

}  // namespace
}  // namespace qvr::connect
