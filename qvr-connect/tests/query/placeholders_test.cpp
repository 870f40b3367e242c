/*
 * Tests the rewriting of named markers in SQL text into the placeholders a driver takes, with the
 * values laid out in the order of those placeholders. The source kind decides which quoted runs
 * and comments shield their content, and the style decides how a placeholder is written. Further
 * tests cover what PostgreSQL needs besides: the type name for each cast and the text form of
 * arrays. The last one drives the marker scan directly, with a callback that chooses which markers
 * to replace.
 */
#include "query/placeholders.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace qvr::connect {
namespace {

namespace core = tabrix::core;
using connect::ColumnKind;
using S = PlaceholderStyle;
using T = core::SourceType;

// Kinds without a numbered style of their own, here MySQL, ODBC and Oracle, fall to the question
// mark, which carries no number and so depends wholly on the order of the values.
S placeholders_style(T source) {
  switch (source) {
    case T::SqlServer: return S::SqlServer;
    case T::PostgreSql: return S::PostgreSql;
    default: return S::Question;
  }
}

SqlParam placeholders_int(std::string name, std::int64_t value) {
  return SqlParam{std::move(name), ParamValue{SourceValue{value}}};
}

TEST(RewriteNamedParameters, EdgeCases) {
  struct Case {
    std::string text;
    std::vector<std::string> bound;  // each bound to its position in this list
    T source;
    std::string expected;
    std::vector<std::string> order;  // the names behind the placeholders
  };
  const std::vector<std::string> a{"a"};
  const std::vector<std::string> ab{"a", "b"};
  const Case cases[] = {
      {"SELECT x FROM t WHERE a = @a OR b = @a", a, T::SqlServer, "SELECT x FROM t WHERE a = @P1 OR b = @P2",
       {"a", "a"}},
      {"SELECT x FROM t WHERE a = @a OR b = @a", a, T::MySql, "SELECT x FROM t WHERE a = ? OR b = ?", {"a", "a"}},
      {"SELECT x FROM t WHERE a = @a OR b = @a", a, T::PostgreSql,
       "SELECT x FROM t WHERE a = $1::text::int8 OR b = $2::text::int8", {"a", "a"}},
      {"@b,@a", ab, T::SqlServer, "@P1,@P2", {"b", "a"}},
      {"@b,@a", ab, T::MySql, "?,?", {"b", "a"}},
      {"SELECT TOP (@rowcap) [a] FROM [t] WHERE [a] = @p0", {"p0", "rowcap"}, T::SqlServer,
       "SELECT TOP (@P1) [a] FROM [t] WHERE [a] = @P2", {"rowcap", "p0"}},
      // Quoted runs shield what they hold, in every style.
      {"'@a'", a, T::SqlServer, "'@a'", {}},
      {"\"@a\"", a, T::PostgreSql, "\"@a\"", {}},
      {"`@a`", a, T::MySql, "`@a`", {}},
      {"[@a]", a, T::SqlServer, "[@a]", {}},
      {"x = '@a' AND y = @a", a, T::SqlServer, "x = '@a' AND y = @P1", {"a"}},
      {"'it''s @a'", a, T::SqlServer, "'it''s @a'", {}},
      {"\"a\"\"b @a\" @a", a, T::MySql, "\"a\"\"b @a\" ?", {"a"}},
      {"`a``b @a` @a", a, T::MySql, "`a``b @a` ?", {"a"}},
      {"'x\\' @a", a, T::SqlServer, "'x\\' @P1", {"a"}},
      {"[a]]b @a]", a, T::SqlServer, "[a]]b @a]", {}},
      {"[a]]b @a] @a", a, T::SqlServer, "[a]]b @a] @P1", {"a"}},
      {"[a'b] @a", a, T::SqlServer, "[a'b] @P1", {"a"}},
      {"'a]' @a", a, T::SqlServer, "'a]' @P1", {"a"}},
      {"WHERE x = 'abc @a", a, T::SqlServer, "WHERE x = 'abc @a", {}},
      {"WHERE x = [abc @a", a, T::Odbc, "WHERE x = [abc @a", {}},
      {"'ab''", a, T::SqlServer, "'ab''", {}},
      // Names match exactly and whole.
      {"@A", a, T::SqlServer, "@A", {}},
      {"@ab", a, T::SqlServer, "@ab", {}},
      {"@a_1 @a", a, T::SqlServer, "@a_1 @P1", {"a"}},
      {"@@ROWCOUNT", a, T::SqlServer, "@@ROWCOUNT", {}},
      {"@@ROWCOUNT", {"ROWCOUNT"}, T::SqlServer, "@@P1", {"ROWCOUNT"}},
      {"x = @", a, T::SqlServer, "x = @", {}},
      {"x = @ a", a, T::SqlServer, "x = @ a", {}},
      {"SELECT @a, '@b", {}, T::SqlServer, "SELECT @a, '@b", {}},
      {"", a, T::SqlServer, "", {}},
      // Comments shield what they hold, and an apostrophe in one shields nothing after it.
      {"SET v = @a -- don't forget\nWHERE k = @b", ab, T::SqlServer, "SET v = @P1 -- don't forget\nWHERE k = @P2",
       {"a", "b"}},
      {"SET v = @a -- don't forget\nWHERE k = @b", ab, T::PostgreSql,
       "SET v = $1::text::int8 -- don't forget\nWHERE k = $2::text::int8", {"a", "b"}},
      {"SET v = @a -- don't forget\nWHERE k = @b", ab, T::MySql, "SET v = ? -- don't forget\nWHERE k = ?", {"a", "b"}},
      {"SET v = @a -- don't forget\nWHERE k = @b", ab, T::Odbc, "SET v = ? -- don't forget\nWHERE k = ?", {"a", "b"}},
      {"-- see @a", a, T::SqlServer, "-- see @a", {}},
      {"/* old @a */ @a", a, T::MySql, "/* old @a */ ?", {"a"}},
      {"/* it's @a */ @a", a, T::Odbc, "/* it's @a */ ?", {"a"}},
      {"/* a /* @a */ @a */ @a", a, T::SqlServer, "/* a /* @a */ @a */ @P1", {"a"}},
      {"/* a /* @a */ @a */ @a", a, T::PostgreSql, "/* a /* @a */ @a */ $1::text::int8", {"a"}},
      {"/* a /* @a */ @a */", a, T::MySql, "/* a /* @a */ ? */", {"a"}},
      {"/* @a", a, T::SqlServer, "/* @a", {}},
      {"@a/*/ @a */", a, T::SqlServer, "@P1/*/ @a */", {"a"}},
      // MySQL: "#" comments, "--" only before white space, backslash escapes, brackets are code.
      {"# don't @a\n@a", a, T::MySql, "# don't @a\n?", {"a"}},
      {"# @a\n@a", a, T::SqlServer, "# @P1\n@P2", {"a", "a"}},
      {"1--@a", a, T::MySql, "1--?", {"a"}},
      {"1--\t@a\n@a", a, T::MySql, "1--\t@a\n?", {"a"}},
      {"'it\\'s @a' @a", a, T::MySql, "'it\\'s @a' ?", {"a"}},
      {"\"it\\\"s @a\" @a", a, T::MySql, "\"it\\\"s @a\" ?", {"a"}},
      {"[@a] `@a`", a, T::MySql, "[?] `@a`", {"a"}},
      {"[@a]", a, T::Odbc, "[@a]", {}},
      // PostgreSQL: dollar quotes, E'' escapes, brackets are code.
      {"$$ it's @a $$ @a", a, T::PostgreSql, "$$ it's @a $$ $1::text::int8", {"a"}},
      {"$fn$ @a $x$ @a $fn$ @a", a, T::PostgreSql, "$fn$ @a $x$ @a $fn$ $1::text::int8", {"a"}},
      {"$$ @a", a, T::PostgreSql, "$$ @a", {}},
      {"x$$ @a", a, T::PostgreSql, "x$$ $1::text::int8", {"a"}},
      {"$$ it's @a $$ @a", a, T::SqlServer, "$$ it's @a $$ @a", {}},
      {"E'\\' @a' @a", a, T::PostgreSql, "E'\\' @a' $1::text::int8", {"a"}},
      {"'\\' @a", a, T::PostgreSql, "'\\' $1::text::int8", {"a"}},
      {"arr[@a]", a, T::PostgreSql, "arr[$1::text::int8]", {"a"}},
      {"@a\xC3\xA9", a, T::SqlServer, "@P1\xC3\xA9", {"a"}},
      {"\xC3\xA9@a\xF0\x9F\x98\x80", a, T::MySql, "\xC3\xA9?\xF0\x9F\x98\x80", {"a"}},
      {"LIMIT @n", {"n"}, T::PostgreSql, "LIMIT $1::text::int8", {"n"}},
      {"@a@b", ab, T::PostgreSql, "$1::text::int8$2::text::int8", {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<SqlParam> params;
    // The value is the name's position in the list, which makes a mix-up of values visible: for
    // "@b,@a" with a and b bound, the output must hold 1 and then 0.
    for (std::size_t i = 0; i < c.bound.size(); ++i) params.push_back(placeholders_int(c.bound[i], std::int64_t(i)));
    std::vector<ParamValue> expected;
    for (const std::string& name : c.order) {
      // A name missing from the bound list would give the list's size, a value no parameter has,
      // so a mistyped row fails instead of passing by chance.
      const auto found = std::find(c.bound.begin(), c.bound.end(), name);
      expected.push_back(ParamValue{SourceValue{std::int64_t(found - c.bound.begin())}});
    }
    const RewrittenStatement out = rewrite_named_parameters(c.source, c.text, '@', params, placeholders_style(c.source));
    EXPECT_EQ(out.text, c.expected);
    // One value per placeholder, not per name: a marker used twice has its value twice, since each
    // occurrence gets a placeholder of its own.
    EXPECT_EQ(out.values, expected);
  }
}

// A repeated name is no error. The value 3 replaces 1 for a, and the earlier entry leaves no trace
// in the numbering or the values.
TEST(RewriteNamedParameters, TheLaterOfTwoParametersOfOneNameWins) {
  const std::vector<SqlParam> params{placeholders_int("a", 1), placeholders_int("b", 2), placeholders_int("a", 3)};
  const RewrittenStatement out = rewrite_named_parameters(T::SqlServer, "@a @b", '@', params, S::SqlServer);
  EXPECT_EQ(out.text, "@P1 @P2");
  EXPECT_EQ(out.values, (std::vector<ParamValue>{SourceValue{std::int64_t{3}}, SourceValue{std::int64_t{2}}}));
}

// With ':' as the marker, @p0 is ordinary text even though a parameter of that name is bound.
TEST(RewriteNamedParameters, TheMarkerIsTheCallers) {
  const std::vector<SqlParam> params{placeholders_int("p0", 1)};
  EXPECT_EQ(rewrite_named_parameters(T::Oracle, ":p0 @p0", ':', params, S::Question).text, "? @p0");
  // Oracle's alternative quoting shields what it holds, an apostrophe included.
  EXPECT_EQ(rewrite_named_parameters(T::Oracle, "q'[it's :p0]' nq'{:p0}' :p0", ':', params, S::Question).text,
            "q'[it's :p0]' nq'{:p0}' ?");
}

// Each placeholder is cast to text first and then to the type of its value, so a null needs a type
// too: the typed null d gives date, and one of an unsupported kind falls back to text. A list
// takes the array type of its element kind.
TEST(RewriteNamedParameters, PostgresCastsEachValueByItsType) {
  const std::vector<SqlParam> params{
      placeholders_int("id", 7),
      {"g", ParamValue{SourceValue{SourceGuid{}}}},
      {"d", ParamValue{TypedNull{ColumnKind::Date}}},
      {"u", ParamValue{TypedNull{ColumnKind::Unsupported}}},
      {"days", ParamValue{ValueList{{SourceValue{SourceDate{}}}, ColumnKind::Date}}},
  };
  const RewrittenStatement out =
      rewrite_named_parameters(T::PostgreSql, "WHERE id = @id AND g = @g AND d = @d AND u = @u AND x = ANY(@days)", '@', params,
                               S::PostgreSql);
  EXPECT_EQ(out.text,
            "WHERE id = $1::text::int8 AND g = $2::text::uuid AND d = $3::text::date AND u = $4::text::text AND "
            "x = ANY($5::text::date[])");
  ASSERT_EQ(out.values.size(), 5u);
  // The markers stand in the same order as the parameters here, so values and parameters can be
  // compared by index. The values come through unchanged; the casts live in the text alone.
  for (std::size_t i = 0; i < params.size(); ++i) EXPECT_EQ(out.values[i], params[i].value);
}

// One index ties three things together: the sample value, the expected name and the ColumnKind of
// that number. The kinds must therefore keep this order from zero; a kind inserted among them
// shifts the nulls and lists against their names.
TEST(PostgresTypeName, EveryValueNullAndList) {
  const SourceValue values[] = {std::string("x"),
                                std::int64_t{1},
                                Decimal{},
                                1.5,
                                true,
                                SourceDate{},
                                core::NaiveDateTime{},
                                SourceDateTimeOffset{},
                                SourceTime{},
                                SourceGuid{}};
  const std::string_view names[] = {"text", "int8",        "numeric", "float8", "boolean",
                                    "date", "timestamp", "timestamptz", "time", "uuid"};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    EXPECT_EQ(postgres_type_name(ParamValue{values[i]}), names[i]);
    const auto kind = static_cast<ColumnKind>(i);
    EXPECT_EQ(postgres_type_name(ParamValue{TypedNull{kind}}), names[i]);
    // The list is empty, so its type can come only from the declared kind, not from an element.
    EXPECT_EQ(postgres_type_name(ParamValue{ValueList{{}, kind}}), std::string(names[i]) + "[]");
  }
  EXPECT_EQ(postgres_type_name(ParamValue{TypedNull{ColumnKind::Unsupported}}), "text");
  EXPECT_EQ(postgres_type_name(ParamValue{ValueList{{}, ColumnKind::Unsupported}}), "text[]");
  // Digits beyond the connector's decimal are read by the server as a number, not a text.
  EXPECT_EQ(postgres_type_name(ParamValue{DecimalText{"1234567890123456789012.12345678"}}), "numeric");
}

// Elements are put in double quotes whatever their type. PostgreSQL needs them for the empty
// string, and for the text NULL, which unquoted would be read as a null element.
TEST(PostgresArrayText, ListsSinglesAndNulls) {
  const ValueList ints{{SourceValue{std::int64_t{1}}, SourceValue{std::int64_t{-2}}}, ColumnKind::Integer};
  EXPECT_EQ(postgres_array_text(ParamValue{ints}), R"({"1","-2"})");
  // Quotes and backslashes are escaped; commas and braces are safe between the quotes.
  const ValueList texts{{SourceValue{std::string("a\"b")}, SourceValue{std::string("c\\d")},
                         SourceValue{std::string("e,{f}")}, SourceValue{std::string("")}, SourceValue{std::string("NULL")}},
                        ColumnKind::Text};
  EXPECT_EQ(postgres_array_text(ParamValue{texts}), R"({"a\"b","c\\d","e,{f}","","NULL"})");
  EXPECT_EQ(postgres_array_text(ParamValue{ValueList{{}, ColumnKind::Text}}), "{}");
  // A single value gets neither braces nor quotes, so the same function serves parameters that are
  // not lists.
  EXPECT_EQ(postgres_array_text(ParamValue{SourceValue{true}}), "true");
  // A null has no text form: the empty optional keeps it apart from an empty string and from an
  // empty list, which is "{}".
  EXPECT_EQ(postgres_array_text(ParamValue{TypedNull{ColumnKind::Integer}}), std::nullopt);
  EXPECT_EQ(postgres_array_text(ParamValue{DecimalText{"-1.5E40"}}), "-1.5E40");
}

// The callback sees each marker in text order with the sign stripped, and a lone sign comes as an
// empty name. A name runs over letters, digits and underscores, so @d1_x-@a offers d1_x and then
// a. Quoted and bracketed runs are not offered.
TEST(SubstituteNamedMarkers, OffersEachMarkerOutsideQuotedRuns) {
  std::vector<std::string> offered;
  const std::string out = substitute_named_markers(T::SqlServer, "@a '@b' [@c] @ @d1_x-@a", '@', [&](std::string_view name, std::string& into) {
    offered.emplace_back(name);
    // Returning false leaves the marker in the output as it was written; true means that what was
    // appended to the output stands in its place.
    if (name != "a") return false;
    into += "<A>";
    return true;
  });
  EXPECT_EQ(out, "<A> '@b' [@c] @ @d1_x-<A>");
  EXPECT_EQ(offered, (std::vector<std::string>{"a", "", "d1_x", "a"}));
}

}  // namespace
}  // namespace qvr::connect
