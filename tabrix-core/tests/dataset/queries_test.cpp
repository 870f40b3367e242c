/*
 * Checks how stored replay arguments and a reader's inputs become the text of an EXEC statement.
 * The parts are tested first: literals for each parameter type, relative dates, bracketed names
 * and the lookup of a parameter by name. The statement tests then join them and check that a
 * refusal from a part comes out unchanged. The current day is passed in as a fixed date, so no
 * result depends on the clock.
 */
#include "tabrix-core/dataset/queries.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/json_test_support.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

namespace tabrix::core {
namespace {

using test::civil_day;

using test::parsed;

using Result = std::expected<std::string, std::string>;
// With `refused`, this wraps both outcomes in the same Result type, so a table can mix literals
// and error texts and compare them in one step.
Result ok(std::string s) { return s; }
Result refused(std::string s) { return std::unexpected(std::move(s)); }

TEST(ParameterLiteral, ValuesOfEachType) {
  // The relative cases count from this day: 7 days before 2024-03-10 is 2024-03-03, and
  // startOfMonth gives 2024-03-01.
  const std::optional<NaiveDateTime> today = civil_day(2024, 3, 10);
  // The type is matched without regard to case or extra white space, and an unknown type is
  // refused even for null. Quotes inside a text are doubled, and a lone value for a list type
  // becomes a list of one. Seconds take up to nine fraction digits, which are kept as given; a
  // bare dot or a tenth digit is refused. `days` must be a whole JSON number for daysAgo, so 7.0
  // is refused, but startOfMonth ignores it, so 7.5 does no harm there.
  struct Case {
    const char* type;
    const char* json;
    Result expected;
  } cases[] = {
      {"TEXT", R"("He said \"hi\"")", ok(R"("He said ""hi""")")},
      {"text", R"("  kept  ")", ok(R"("  kept  ")")},
      {"TEXT", "null", ok("NULL")},
      {"TEXT", "5", refused("5 is not a text")},
      {" Text List ", R"(["a","b"])", ok(R"(["a", "b"])")},
      {"TEXT LIST", R"("a")", ok(R"(["a"])")},
      {"TEXT LIST", "null", ok("NULL")},
      {"TEXT LIST", "[]", ok("[]")},
      {"TEXT   LIST", R"(["a",null])", ok(R"(["a", NULL])")},
      {"TEXT LIST", R"(["a",1])", refused("1 is not a text")},
      {"NUMBER", "42", ok("42")},
      {"NUMBER", "1.5", ok("1.5")},
      {"NUMBER", "-0.0", ok("0")},
      {"NUMBER", R"("42")", refused(R"("42" is not a number)")},
      {"number list", "[1,2.5]", ok("[1, 2.5]")},
      {"BOOLEAN", "true", ok("TRUE")},
      {"BOOLEAN", "false", ok("FALSE")},
      {"BOOLEAN", "1", refused("1 is not a boolean")},
      {"date", R"(" 2024-02-29 ")", ok(R"("2024-02-29")")},
      {"DATE", R"("2024-02-29T10:30")", ok(R"("2024-02-29T10:30")")},
      {"DATE", R"("2024-02-29T10:30:15.250")", ok(R"("2024-02-29T10:30:15.250")")},
      {"DATE", R"("2024-02-29T10:30:15.1234")", ok(R"("2024-02-29T10:30:15.1234")")},
      {"DATE", R"(" 2024-02-29T10:30:15.123456 ")", ok(R"("2024-02-29T10:30:15.123456")")},
      {"DATE", R"("2024-02-29T10:30:15.123456789")", ok(R"("2024-02-29T10:30:15.123456789")")},
      {"DATE", R"("2024-02-29T10:30:15.1234567890")", refused(R"("2024-02-29T10:30:15.1234567890" is not a date)")},
      {"DATE", R"("2024-02-29T10:30:15.12345x")", refused(R"("2024-02-29T10:30:15.12345x" is not a date)")},
      {"DATE", R"("2024-02-30T10:30:15.123456")", refused(R"("2024-02-30T10:30:15.123456" is not a date)")},
      {"DATE", R"("2024-02-29T10:30:15.")", refused(R"("2024-02-29T10:30:15." is not a date)")},
      {"DATE", R"("2024-02-30")", refused(R"("2024-02-30" is not a date)")},
      {"DATE", R"("2024-3-5")", refused(R"("2024-3-5" is not a date)")},
      {"DATE", R"("2024-03-05T10:00Z")", refused(R"("2024-03-05T10:00Z" is not a date)")},
      {"DATE", R"({"kind":"fixed","value":"2024-03-05"})", refused(R"({"kind":"fixed","value":"2024-03-05"} is not a date)")},
      {"DATE", R"({"kind":"relative","token":"daysAgo","days":7})", ok(R"("2024-03-03")")},
      {"DATE", R"({"kind":"relative","token":"startOfMonth","days":7.5})", ok(R"("2024-03-01")")},
      {"DATE", R"({"kind":"relative","token":"daysAgo","days":-1})", refused("daysAgo needs days between 0 and 36500")},
      {"DATE", R"({"kind":"relative","token":"daysAgo","days":7.0})", refused("daysAgo needs days between 0 and 36500")},
      {"DATE", R"({"kind":"relative","token":"daysAgo","days":18446744073709551615})",
       refused("daysAgo needs days between 0 and 36500")},
      {"DATE", R"({"kind":"relative"})", refused("'' is not a relative date token")},
      {"DATE", R"({"kind":"relative","token":"Today"})", refused("'Today' is not a relative date token")},
      {"DATE LIST", R"(["2024-01-01",{"kind":"relative","token":"today"}])", ok(R"(["2024-01-01", "2024-03-10"])")},
      {"Integer", "1", refused("'Integer' is not a replay parameter type")},
      {"Integer", "null", refused("'Integer' is not a replay parameter type")},
      {"LIST", "[]", refused("'LIST' is not a replay parameter type")},
      {"text list list", "[]", refused("'text list list' is not a replay parameter type")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parameter_literal(c.type, parsed(c.json), today), c.expected) << c.type << " " << c.json;
}

// Without a current day there is nothing to resolve a relative date against, so it is refused,
// while a fixed date needs no such day and still passes.
TEST(ParameterLiteral, RelativeDatesOnlyForARead) {
  EXPECT_EQ(parameter_literal("DATE", parsed(R"({"kind":"relative","token":"today"})"), std::nullopt),
            refused("a relative date is only for a read"));
  EXPECT_EQ(parameter_literal("DATE", parsed(R"("2024-01-01")"), std::nullopt), ok(R"("2024-01-01")"));
}

TEST(RelativeTokenText, ResolvesAgainstToday) {
  const NaiveDateTime today = civil_day(2024, 1, 15);  // a Monday
  using R = std::expected<NaiveDateTime, std::string>;
  // Since the day is a Monday, startOfWeek returns the day itself. The limit of 36500 is
  // inclusive: 100 years back is 36525 days here, so 36500 lands 25 days after 1924-01-15, on
  // 1924-02-09. Tokens are matched with their exact case, unlike type names.
  struct Case {
    const char* token;
    std::optional<std::int64_t> days;
    R expected;
  } cases[] = {
      {"today", std::nullopt, civil_day(2024, 1, 15)},
      {"yesterday", std::nullopt, civil_day(2024, 1, 14)},
      {"startOfWeek", std::nullopt, civil_day(2024, 1, 15)},
      {"startOfMonth", std::nullopt, civil_day(2024, 1, 1)},
      {"startOfQuarter", std::nullopt, civil_day(2024, 1, 1)},
      {"startOfYear", std::nullopt, civil_day(2024, 1, 1)},
      {"startOfLastMonth", std::nullopt, civil_day(2023, 12, 1)},
      {"daysAgo", 0, civil_day(2024, 1, 15)},
      {"daysAgo", 36500, civil_day(1924, 2, 9)},
      {"daysAgo", 36501, std::unexpected("daysAgo needs days between 0 and 36500")},
      {"daysAgo", std::nullopt, std::unexpected("daysAgo needs days between 0 and 36500")},
      {"DaysAgo", 1, std::unexpected("'DaysAgo' is not a relative date token")},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve_token_text(c.token, c.days, today), c.expected) << c.token;

  // At the first day of the earliest year, the month before cannot be represented and must give an
  // error instead of a wrapped date. startOfYear stays on the day itself and still works.
  const NaiveDateTime first = civil_day(NaiveDateTime::kMinYear, 1, 1);
  EXPECT_EQ(resolve_token_text("startOfLastMonth", std::nullopt, first), R(std::unexpected("the date is out of range")));
  EXPECT_EQ(resolve_token_text("startOfYear", std::nullopt, first), R(first));
}

TEST(QualifiedName, BracketsWhatIsNoIdentifier) {
  // The name is bracketed even when it is a plain identifier; the folder is trimmed and bracketed
  // only when it is not one, as with a leading digit, a space or a letter outside ASCII. A blank
  // folder counts as none. A closing bracket inside a name is doubled, so a]b becomes [a]]b].
  struct Case {
    std::optional<std::string_view> folder;
    const char* name;
    const char* expected;
  } cases[] = {
      {std::nullopt, "Q1", "[Q1]"},
      {"  ", "Q1", "[Q1]"},
      {"Sales", "Q1", "Sales.[Q1]"},
      {" _sales_2 ", "Q1", "_sales_2.[Q1]"},
      {"2024 sales", "Q1", "[2024 sales].[Q1]"},
      {"2024", "Q1", "[2024].[Q1]"},
      {"Über", "Q1", "[Über].[Q1]"},
      {"a]b", "Q]1", "[a]]b].[Q]]1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_qualified_name(c.folder, c.name), c.expected) << c.name;
}

TEST(FindParameter, IgnoresAtSignsAndAsciiCase) {
  struct Declared {
    std::string name;
    int n;
  };
  // "@@From" and "from" are the same name once the at signs and case are ignored. The earlier
  // entry must win, so a search for "FROM" gives 1 and not 4.
  const std::vector<Declared> declared = {{"@@From", 1}, {"region", 2}, {"Ärger", 3}, {"from", 4}};
  // The numbers above start at 1, which leaves 0 free to mean that nothing was found.
  auto find = [&](std::string_view name) {
    const Declared* p = find_parameter(std::span<const Declared>(declared), name);
    return p != nullptr ? p->n : 0;
  };
  EXPECT_EQ(find(" @from "), 1);
  EXPECT_EQ(find("FROM"), 1);
  EXPECT_EQ(find("REGION"), 2);
  EXPECT_EQ(find("Ärger"), 3);
  EXPECT_EQ(find("ärger"), 0);  // only ASCII letters fold
  EXPECT_EQ(find("regio"), 0);
  EXPECT_EQ(find(""), 0);
}

TEST(ExecStatement, ArgumentsInTheirOrder) {
  const std::optional<NaiveDateTime> today = civil_day(2024, 3, 10);
  // The four arguments cover the ways a value is found: a fixed value, an input that the reader
  // supplies, a fixed argument without a value, which is written as NULL, and an input with
  // neither a value nor a supplied text, which is left out altogether.
  const std::vector<ReplayArg> args = {
      {ReplayArgKind::Fixed, "@region", "TEXT", std::nullopt, json::Value("North"), false},
      {ReplayArgKind::Input, "@from", "DATE", "2024-01-01", std::nullopt, true},
      {ReplayArgKind::Fixed, "@limit", "NUMBER", std::nullopt, std::nullopt, false},
      {ReplayArgKind::Input, "@to", "DATE", std::nullopt, std::nullopt, false},
  };
  // Inputs are JSON texts, hence the quotes inside the raw string. "@FROM" reaches the argument
  // "@from" despite its case, and its 2024-02-01 takes precedence over the 2024-01-01 held in the
  // argument. "@other" matches no argument and leaves no trace in the statement.
  const std::map<std::string, std::string> inputs = {{"@FROM", R"("2024-02-01")"}, {"@other", "1"}};
  EXPECT_EQ(build_exec_statement(args, "Sales", "Q1", inputs, today),
            ok(R"(EXEC Sales.[Q1] @region = "North", @from = "2024-02-01", @limit = NULL;)"));
  EXPECT_EQ(build_exec_statement({}, std::nullopt, "Q", {}, today), ok("EXEC [Q];"));
  // Only "@to" remains in this span. Being left out, it must give the same text as an empty list,
  // with no stray space before the semicolon.
  EXPECT_EQ(build_exec_statement(std::span(args).subspan(3), std::nullopt, "Q", inputs, today), ok("EXEC [Q];"));

  const std::vector<ReplayArg> bad = {
      {ReplayArgKind::Fixed, "@n", "NUMBER", std::nullopt, json::Value("x"), false},
  };
  EXPECT_EQ(build_exec_statement(bad, std::nullopt, "Q", {}, today), refused(R"("x" is not a number)"));
  const std::vector<ReplayArg> relative = {
      {ReplayArgKind::Fixed, "@d", "DATE", std::nullopt, parsed(R"({"kind":"relative","token":"yesterday"})"), false},
  };
  EXPECT_EQ(build_exec_statement(relative, std::nullopt, "Q", {}, today), ok(R"(EXEC [Q] @d = "2024-03-09";)"));
  EXPECT_EQ(build_exec_statement(relative, std::nullopt, "Q", {}, std::nullopt),
            refused("a relative date is only for a read"));
}

// A stored argument name is written into the statement, so only a parameter name is taken.
TEST(ExecStatement, ArgumentNamesThatCouldChangeTheStatementAreRefused) {
  // These fail on what follows the optional at sign: nothing at all, a digit in first place, or
  // characters such as spaces that a name cannot hold. The value 1 would be valid, so the refusal
  // comes from the name alone.
  for (const char* name : {"@a = 1; DROP TABLE t; --", "@", "", "@1x", "a b"}) {
    const std::vector<ReplayArg> args = {{ReplayArgKind::Fixed, name, "NUMBER", std::nullopt, json::Value(1), false}};
    EXPECT_EQ(build_exec_statement(args, std::nullopt, "Q", {}, std::nullopt),
              refused(fmt::format("'{}' is not a replay parameter name", name)))
        << name;
  }
  // The at sign is optional, and a name stored without one is written as it stands, with none
  // added.
  const std::vector<ReplayArg> plain = {{ReplayArgKind::Fixed, "region_2", "NUMBER", std::nullopt, json::Value(1), false}};
  EXPECT_EQ(build_exec_statement(plain, std::nullopt, "Q", {}, std::nullopt), ok("EXEC [Q] region_2 = 1;"));
}

}  // namespace
}  // namespace tabrix::core
