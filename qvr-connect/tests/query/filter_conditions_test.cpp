/*
 * Checks the SQL conditions and parameters made from bound filters for five kinds of source.
 * filter_condition returns text holding placeholders and appends the values to a parameter list
 * that the caller passes in. Placeholder numbers come from that list, so the filters of one query
 * must share it and run in order. Text for LIKE goes through escape_like and like_value first,
 * which have tests of their own. The last test feeds generated values through the same path and
 * requires the SQL text to stay constant.
 */
#include "query/filter_conditions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "values/type_words.hpp"

namespace qvr::connect {
namespace {

namespace core = tabrix::core;
using connect::ColumnKind;
using core::FilterOperator;
using core::SourceType;

// Builds the filter directly instead of through bind_filter, so a test can pass value counts that
// binding refuses, such as Between with one value.
BoundFilter filter_conditions_bound(std::string column, ColumnKind kind, FilterOperator op,
                                    std::vector<SourceValue> values) {
  connect::ColumnDescription description;
  description.name = std::move(column);
  description.kind = kind;
  return BoundFilter{std::move(description), std::move(values), op};
}

// "name=type text" for each parameter, joined by ", ".
std::string filter_conditions_params(const std::vector<SqlParam>& params) {
  std::string out;
  for (const SqlParam& param : params) {
    if (!out.empty()) out += ", ";
    // A parameter can hold something other than one SourceValue. The whole result then becomes
    // this phrase, which matches no expected list, so the test fails readably.
    const SourceValue* value = std::get_if<SourceValue>(&param.value);
    if (value == nullptr) return "not a single value";
    const ValueTypeAndText shown = value_type_and_text(*value);
    out += fmt::format("{}={} {}", param.name, shown.type, shown.text);
  }
  return out;
}

// The number is the list's size before the value is added: an empty list gives p0, the next call
// p1. The returned placeholder carries the sign, while the name stored in the list does not.
TEST(AddParameter, NamesCountFromTheListAndTakeTheKindsSign) {
  for (const SourceType kind : {SourceType::SqlServer, SourceType::PostgreSql, SourceType::MySql, SourceType::Oracle,
                                SourceType::Odbc}) {
    std::vector<SqlParam> params;
    const std::string sign = kind == SourceType::Oracle ? ":" : "@";
    EXPECT_EQ(add_parameter(params, kind, SourceValue{std::int64_t{1}}), sign + "p0");
    EXPECT_EQ(add_parameter(params, kind, SourceValue{std::string("x")}), sign + "p1");
    EXPECT_EQ(add_parameter(params, kind, SourceValue{true}), sign + "p2");
    EXPECT_EQ(filter_conditions_params(params), "p0=int 1, p1=text x, p2=bool true");
  }
}

// "!" is the escape character, so one in the input must be doubled before the others are added.
// Done last, "%" would become "!%" and then "!!%", a literal "!" followed by a live wildcard.
TEST(EscapeLike, BangFirstAndBracketsOnSqlServerOnly) {
  // On SQL Server "[" opens a character set in a LIKE pattern, so it is escaped there; "]" needs
  // no escape once its "[" is literal.
  EXPECT_EQ(escape_like(SourceType::SqlServer, "50%_off[1]!"), "50!%!_off![1]!!");
  for (const SourceType kind : {SourceType::PostgreSql, SourceType::MySql, SourceType::Oracle, SourceType::Odbc})
    EXPECT_EQ(escape_like(kind, "50%_off[1]!"), "50!%!_off[1]!!");
  EXPECT_EQ(escape_like(SourceType::SqlServer, ""), "");
  EXPECT_EQ(escape_like(SourceType::SqlServer, "!!"), "!!!!");
}

// The second argument goes in front of the escaped text and a "%" always follows: "%" makes a
// contains pattern, "" a prefix pattern. A value that is not text, like the int 7, comes back
// unchanged.
TEST(LikeValue, TextsBecomePatternsOtherValuesPass) {
  EXPECT_EQ(like_value(SourceType::PostgreSql, "%", SourceValue{std::string("a_b")}), SourceValue{std::string("%a!_b%")});
  EXPECT_EQ(like_value(SourceType::PostgreSql, "", SourceValue{std::string("ab")}), SourceValue{std::string("ab%")});
  EXPECT_EQ(like_value(SourceType::SqlServer, "%", SourceValue{std::int64_t{7}}), SourceValue{std::int64_t{7}});
}

TEST(FilterCondition, ConditionsAndParametersPerKind) {
  const auto text = [](const char* s) { return SourceValue{std::string(s)}; };
  const auto num = [](std::int64_t n) { return SourceValue{n}; };
  // One case is one query: its filters run in order against one list, and params is the rendering
  // of that list after the last of them.
  struct Case {
    SourceType kind;
    std::vector<BoundFilter> filters;
    std::vector<std::string> conditions;
    std::string params;
  };
  // In with three values takes p0 to p2, so the Ne after it gets p3. Blank tests compare with ''
  // only for text columns, and not on Oracle, where an empty string is already NULL. For Contains,
  // "50%" is escaped to "50!%" and then wrapped, giving "%50!%%".
  const Case cases[] = {
      {SourceType::SqlServer,
       {filter_conditions_bound("a", ColumnKind::Integer, FilterOperator::Eq, {num(5)}),
        filter_conditions_bound("b", ColumnKind::Integer, FilterOperator::Gt, {num(10)})},
       {"[a] = @p0", "[b] > @p1"},
       "p0=int 5, p1=int 10"},
      {SourceType::Oracle,
       {filter_conditions_bound("a", ColumnKind::Integer, FilterOperator::Eq, {num(5)}),
        filter_conditions_bound("b", ColumnKind::Integer, FilterOperator::Gt, {num(10)})},
       {"\"a\" = :p0", "\"b\" > :p1"},
       "p0=int 5, p1=int 10"},
      {SourceType::SqlServer,
       {filter_conditions_bound("a", ColumnKind::Integer, FilterOperator::Between, {num(1), num(9)})},
       {"[a] BETWEEN @p0 AND @p1"},
       "p0=int 1, p1=int 9"},
      {SourceType::PostgreSql,
       {filter_conditions_bound("a", ColumnKind::Integer, FilterOperator::In, {num(1), num(2), num(3)}),
        filter_conditions_bound("b", ColumnKind::Integer, FilterOperator::Ne, {num(4)})},
       {"\"a\" IN (@p0, @p1, @p2)", "\"b\" <> @p3"},
       "p0=int 1, p1=int 2, p2=int 3, p3=int 4"},
      {SourceType::MySql,
       {filter_conditions_bound("a", ColumnKind::Integer, FilterOperator::Ge, {num(1)}),
        filter_conditions_bound("a", ColumnKind::Integer, FilterOperator::Lt, {num(2)}),
        filter_conditions_bound("a", ColumnKind::Integer, FilterOperator::Le, {num(3)})},
       {"`a` >= @p0", "`a` < @p1", "`a` <= @p2"},
       "p0=int 1, p1=int 2, p2=int 3"},
      // isBlank adds no parameter: the next filter takes the next free number.
      {SourceType::SqlServer,
       {filter_conditions_bound("a", ColumnKind::Text, FilterOperator::IsBlank, {}),
        filter_conditions_bound("b", ColumnKind::Text, FilterOperator::Eq, {text("x")})},
       {"([a] IS NULL OR [a] = '')", "[b] = @p0"},
       "p0=text x"},
      {SourceType::Oracle,
       {filter_conditions_bound("a", ColumnKind::Text, FilterOperator::IsBlank, {})},
       {"\"a\" IS NULL"},
       ""},
      {SourceType::PostgreSql,
       {filter_conditions_bound("a", ColumnKind::Integer, FilterOperator::IsBlank, {}),
        filter_conditions_bound("t", ColumnKind::Text, FilterOperator::IsBlank, {})},
       {"\"a\" IS NULL", "(\"t\" IS NULL OR \"t\" = '')"},
       ""},
      {SourceType::SqlServer,
       {filter_conditions_bound("a", ColumnKind::Text, FilterOperator::Contains, {text("50%")}),
        filter_conditions_bound("a", ColumnKind::Text, FilterOperator::StartsWith, {text("[x]_")})},
       {"[a] LIKE @p0 ESCAPE '!'", "[a] LIKE @p1 ESCAPE '!'"},
       "p0=text %50!%%, p1=text ![x]!_%"},
      {SourceType::Odbc,
       {filter_conditions_bound("a b", ColumnKind::Text, FilterOperator::StartsWith, {text("ab")})},
       {"\"a b\" LIKE @p0 ESCAPE '!'"},
       "p0=text ab%"},
  };
  for (const Case& c : cases) {
    // Shared by all filters of the case and new for the next one, so numbering runs on within a
    // query and restarts at p0 between cases.
    std::vector<SqlParam> params;
    std::vector<std::string> conditions;
    for (const BoundFilter& filter : c.filters) {
      auto condition = filter_condition(filter, c.kind, params);
      // Fatal, because the next line reads the condition, which a refusal does not have.
      ASSERT_TRUE(condition) << condition.error().message;
      conditions.push_back(*condition);
    }
    EXPECT_EQ(conditions, c.conditions);
    EXPECT_EQ(filter_conditions_params(params), c.params);
  }
}

// The line break in the name makes it malformed. The refusal must leave the list untouched, since
// a leftover value would have no placeholder and would shift the number of the next one.
TEST(FilterCondition, UnquotableColumnStopsBeforeAnyParameter) {
  std::vector<SqlParam> params;
  auto condition = filter_condition(
      filter_conditions_bound("a\nb", ColumnKind::Integer, FilterOperator::Eq, {SourceValue{std::int64_t{1}}}),
      SourceType::SqlServer, params);
  ASSERT_FALSE(condition);
  EXPECT_EQ(condition.error(), connect_error(ConnectorErrorKind::objectNotAllowed, "An identifier is malformed."));
  EXPECT_TRUE(params.empty());
}

// Eq, In and Contains get no value and Between gets one of its two. Each must be refused by count
// before a value is read; an empty In would otherwise also yield "IN ()", which is not valid in
// MySQL. All calls share one list, so the final check covers every refusal.
TEST(FilterCondition, MissingValuesAreRefusedNotRead) {
  std::vector<SqlParam> params;
  for (const FilterOperator op : {FilterOperator::Eq, FilterOperator::In, FilterOperator::Contains})
    EXPECT_FALSE(filter_condition(filter_conditions_bound("a", ColumnKind::Text, op, {}), SourceType::MySql, params));
  EXPECT_FALSE(filter_condition(filter_conditions_bound("a", ColumnKind::Integer, FilterOperator::Between,
                                                        {SourceValue{std::int64_t{1}}}),
                                SourceType::MySql, params));
  EXPECT_TRUE(params.empty());
}

// Values never enter the text: across generated values full of quotes, wildcards, brackets,
// comment and statement breakers, control characters and emoji, each kind's conditions stay the
// same bytes; only the parameters change.
TEST(FilterCondition, ValuesNeverEnterTheText) {
  const std::vector<std::string> pieces = {"'", "\"", "\\", "%", "_", "[", "]", "!", "'; DROP TABLE t;--",
                                           "\t", "\r\n", "\x01", "\x1F", "\U0001F600", "a", "0", " ", "*/", "/*"};
  // A fixed seed repeats the same sequence on each run, so the round printed on failure can be
  // reproduced.
  std::mt19937 random(89);
  // Joins zero to five pieces, so empty texts occur too, and so do neighbours such as "!" before
  // "%".
  const auto generated = [&] {
    std::string out;
    const std::size_t n = random() % 6;
    for (std::size_t i = 0; i < n; ++i) out += pieces[random() % pieces.size()];
    return out;
  };
  for (const SourceType kind : {SourceType::SqlServer, SourceType::PostgreSql, SourceType::MySql, SourceType::Oracle,
                                SourceType::Odbc}) {
    // Kept per kind, because quoting and parameter signs differ between kinds. The first round
    // sets the text that the other 999 must match.
    std::optional<std::string> first_text;
    for (int round = 0; round < 1000; ++round) {
      const std::vector<BoundFilter> filters = {
          filter_conditions_bound("name", ColumnKind::Text, FilterOperator::Eq, {SourceValue{generated()}}),
          filter_conditions_bound("name", ColumnKind::Text, FilterOperator::Contains, {SourceValue{generated()}}),
          filter_conditions_bound("name", ColumnKind::Text, FilterOperator::StartsWith, {SourceValue{generated()}}),
          filter_conditions_bound("name", ColumnKind::Text, FilterOperator::In,
                                  {SourceValue{generated()}, SourceValue{generated()}}),
          filter_conditions_bound("name", ColumnKind::Text, FilterOperator::Between,
                                  {SourceValue{generated()}, SourceValue{generated()}}),
      };
      // A new list each round restarts the names at p0; a shared one would change the text through
      // its numbers alone.
      std::vector<SqlParam> params;
      std::string text;
      // The text is only compared, not run, so the trailing " AND " does no harm.
      for (const BoundFilter& filter : filters) text += filter_condition(filter, kind, params).value() + " AND ";
      // Eq, Contains and StartsWith add one each, In and Between two each: 3 + 4 = 7. It is fatal
      // because the checks below index into the list.
      ASSERT_EQ(params.size(), 7u);
      if (!first_text) first_text = text;
      ASSERT_EQ(text, *first_text) << round;
      // Eq passes its value on as given, with no escaping, whereas Contains stores the escaped
      // pattern between two wildcards.
      EXPECT_EQ(params[0].value, ParamValue{filters[0].values[0]});
      EXPECT_EQ(params[1].value,
                ParamValue{SourceValue{"%" + escape_like(kind, std::get<std::string>(filters[1].values[0])) + "%"}});
    }
  }
}

}  // namespace
}  // namespace qvr::connect
