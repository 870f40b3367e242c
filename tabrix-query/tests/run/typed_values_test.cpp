/*
 * Covers turning one cell into a declared type, and turning a variable's value expression into a
 * scalar or a list. written() parses the expression out of a SET statement, and
 * typed_variable_value receives it with a scope holding the declared variables, the list limit and
 * an evaluator. That evaluator binds and computes with no table in reach. Error spans count from
 * the start of the SET text, so expected positions include its prefix.
 */
#include "tabrix-query/run/typed_values.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "select/select_test_support.hpp"

namespace tabrix::query {
namespace {

using test::num;
using test::txt;
using test::yes;

constexpr double kInf = std::numeric_limits<double>::infinity();

struct CellCase {
  FormulaValue in;
  BaseType type;
  // The error side is the bare message; the type and span are added by typed_variable_value.
  std::expected<FormulaValue, std::string> want;
};

TEST(ConvertCellToType, EachTypeFromEachKindOfValue) {
  const FormulaValue blank;
  // Number text is trimmed and hex is read, so ' -7.25 ' gives -7.25 and 0x10 gives 16, while
  // 1e999 overflows and is refused under its own spelling. Date text loses its fraction and Z; a
  // number isn't taken as a date, not even 45000. A lone space isn't the empty text: as BOOLEAN it
  // gives false, not blank.
  const std::vector<CellCase> cases = {
      // Blank and the empty text are blank whatever the type, even where the type would refuse.
      {blank, BaseType::Text, blank},
      {blank, BaseType::Number, blank},
      {blank, BaseType::Date, blank},
      {blank, BaseType::Boolean, blank},
      {txt(""), BaseType::Text, blank},
      {txt(""), BaseType::Number, blank},
      {txt(""), BaseType::Date, blank},
      {txt(""), BaseType::Boolean, blank},
      // TEXT
      {txt(" a b "), BaseType::Text, txt(" a b ")},
      {num(1.5), BaseType::Text, txt("1.5")},
      {num(1e21), BaseType::Text, txt("1e+21")},
      {num(-0.0), BaseType::Text, txt("0")},
      {num(std::nan("")), BaseType::Text, txt("NaN")},
      {yes(true), BaseType::Text, txt("TRUE")},
      {yes(false), BaseType::Text, txt("FALSE")},
      // NUMBER
      {num(2.5), BaseType::Number, num(2.5)},
      {num(std::nan("")), BaseType::Number, std::unexpected("'NaN' isn't a number")},
      {num(kInf), BaseType::Number, std::unexpected("'Infinity' isn't a number")},
      {num(-kInf), BaseType::Number, std::unexpected("'-Infinity' isn't a number")},
      {txt("12"), BaseType::Number, num(12)},
      {txt(" -7.25 "), BaseType::Number, num(-7.25)},
      {txt("0x10"), BaseType::Number, num(16)},
      {txt("abc"), BaseType::Number, std::unexpected("'abc' isn't a number")},
      {txt("Infinity"), BaseType::Number, std::unexpected("'Infinity' isn't a number")},
      {txt("1e999"), BaseType::Number, std::unexpected("'1e999' isn't a number")},
      {yes(true), BaseType::Number, num(1)},
      {yes(false), BaseType::Number, num(0)},
      // DATE
      {txt("2024-03-05"), BaseType::Date, txt("2024-03-05T00:00:00")},
      {txt("2024-03-05T10:11:12.345Z"), BaseType::Date, txt("2024-03-05T10:11:12")},
      {txt("nope"), BaseType::Date, std::unexpected("'nope' isn't a date")},
      {num(5), BaseType::Date, std::unexpected("'5' isn't a date")},
      {num(45000), BaseType::Date, std::unexpected("'45000' isn't a date")},
      {yes(true), BaseType::Date, std::unexpected("'TRUE' isn't a date")},
      // BOOLEAN: truth, never a refusal
      {txt(" FALSE "), BaseType::Boolean, yes(false)},
      {txt("0"), BaseType::Boolean, yes(false)},
      {txt("no"), BaseType::Boolean, yes(true)},
      {txt(" "), BaseType::Boolean, yes(false)},
      {num(0), BaseType::Boolean, yes(false)},
      {num(std::nan("")), BaseType::Boolean, yes(false)},
      {num(-2), BaseType::Boolean, yes(true)},
      {yes(true), BaseType::Boolean, yes(true)},
  };
  for (const CellCase& c : cases) {
    SCOPED_TRACE(formula::formula_value_text(c.in) + " as " + type_name_text(TypeName{c.type, false}));
    EXPECT_EQ(convert_cell_to_type(c.in, c.type), c.want);
  }
}

// Array literals are written only where a variable takes its value, so values are parsed there.
constexpr std::string_view kSetPrefix = "SET @v = ";

// A parse failure is recorded and an empty Expr returned, since GoogleTest's ASSERT macros need a
// void function. The expression keeps the offsets it had in the full SET text.
Expr written(std::string_view text) {
  auto statements = parse_script_text(std::string(kSetPrefix) + std::string(text));
  EXPECT_TRUE(statements.has_value()) << text << ": " << (statements ? "" : statements.error().message);
  if (!statements) return Expr{};
  return std::move(std::get<stmt::SetVariable>(statements->front().node).value);
}

// Typed values with the binder's own evaluation outside any row, as a run evaluates them.
struct TypedValueFixture : test::EnvFixture, ::testing::Test {
  // Read anew by each scope() call, so a test can lower it just before value_of().
  std::uint64_t max_list_values = 1'000;

  std::expected<TypedValue, ScriptError> value_of(std::string_view text, TypeName type) {
    const Expr e = written(text);
    // 900 to 910 stands for the caller's span. It lies far past the end of these short texts, so
    // an error carrying it can't be mistaken for one pointing into the expression.
    return typed_variable_value(scope(), &e, type, 900, 910);
  }

  TypedValueScope scope() {
    // The callback captures this, so a scope must not outlive the fixture. With an empty table
    // list, a column name such as amount fails to bind, and that error goes back as it is.
    return TypedValueScope{variables, max_list_values, [this](const Expr& e) -> std::expected<FormulaValue, ScriptError> {
                             const QueryEnv environment = env();
                             UsedTables used;
                             auto bound = check_select_expr(e, {}, environment, "SET", used);
                             if (!bound) return std::unexpected(std::move(bound.error()));
                             return eval_query_expr(*bound, {}, environment.eval_context());
                           }};
  }
};

TypeName scalar(BaseType base) { return TypeName{base, false}; }
TypeName list_of(BaseType base) { return TypeName{base, true}; }
TypedValue one(FormulaValue v) { return TypedValue{std::move(v)}; }
TypedValue many(std::vector<FormulaValue> v) { return TypedValue{std::move(v)}; }

ScriptError bad(std::string message, std::string_view text, std::string_view at) {
  // Moves a position in the value text past the 9 characters of the prefix: 'x' at 15 in the date
  // array becomes 24 to 27. The piece must occur in the text, and its first occurrence is taken.
  const auto start = kSetPrefix.size() + text.find(at);
  return ScriptError::at(std::move(message), kScriptBadRequest, start, start + at.size());
}

TEST_F(TypedValueFixture, WithoutAValueScalarsAreBlankAndListsEmpty) {
  EXPECT_EQ(typed_variable_value(scope(), nullptr, scalar(BaseType::Number), 0, 0), one(FormulaValue{}));
  EXPECT_EQ(typed_variable_value(scope(), nullptr, list_of(BaseType::Date), 0, 0), many({}));
}

TEST_F(TypedValueFixture, ScalarValuesAreEvaluatedThenConverted) {
  // Evaluation comes first: & joins the two texts to '12', and that text then becomes the number.
  EXPECT_EQ(value_of("'1' & '2'", scalar(BaseType::Number)), one(num(12)));
  EXPECT_EQ(value_of("1 + 1", scalar(BaseType::Text)), one(txt("2")));
  EXPECT_EQ(value_of("'2024-01-31'", scalar(BaseType::Date)), one(txt("2024-01-31T00:00:00")));
  EXPECT_EQ(value_of("''", scalar(BaseType::Date)), one(FormulaValue{}));
}

TEST_F(TypedValueFixture, RefusalsNameTheTypeAndPointAtTheValue) {
  struct Case {
    std::string_view text;
    TypeName type;
    std::string message;
    std::string_view at;
  };
  // An array for a scalar type is refused even when empty. A failed scalar is reported with its
  // computed text, 'abc' or '3', over the whole expression; in an array the first bad element is
  // reported at its own place, so 'y' goes unmentioned.
  const std::vector<Case> cases = {
      {"[1, 2]", scalar(BaseType::Number), "An array needs a LIST type, not NUMBER", "[1, 2]"},
      {"[]", scalar(BaseType::Boolean), "An array needs a LIST type, not BOOLEAN", "[]"},
      {"'ab' & 'c'", scalar(BaseType::Number), "'abc' isn't a number (the type is NUMBER)", "'ab' & 'c'"},
      {"1 + 2", scalar(BaseType::Date), "'3' isn't a date (the type is DATE)", "1 + 2"},
      {"['2024-01-02', 'x', 'y']", list_of(BaseType::Date), "'x' isn't a date (the type is DATE LIST)", "'x'"},
      {"'x'", list_of(BaseType::Number), "'x' isn't a number (the type is NUMBER LIST)", "'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_of(c.text, c.type), std::unexpected(bad(c.message, c.text, c.at)));
  }
}

TEST_F(TypedValueFixture, EvaluationErrorsArePassedOnUnchanged) {
  const Expr e = written("[1, @missing]");
  // The element is evaluated on its own to get the expected error, which must come through the
  // list conversion with the same text and span and no type added.
  const auto direct = scope().evaluate(std::get<expr::Array>(e.node).items[1]);
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(typed_variable_value(scope(), &e, list_of(BaseType::Number), 0, 0), std::unexpected(direct.error()));
  EXPECT_EQ(value_of("amount", scalar(BaseType::Text)).error(), scope().evaluate(written("amount")).error());
}

TEST_F(TypedValueFixture, ArrayElementsAreConvertedAndBlanksLeftOut) {
  variables.emplace("three", DeclaredValue{txt("3")});
  variables.emplace("none", DeclaredValue{FormulaValue{}});
  // Of the six elements, '', NULL and @none are blank and dropped; '2' and @three become numbers.
  EXPECT_EQ(value_of("[1, '', '2', NULL, @none, @three]", list_of(BaseType::Number)), many({num(1), num(2), num(3)}));
  EXPECT_EQ(value_of("['', '']", list_of(BaseType::Text)), many({}));
  // Zero is a value, not a blank, so it stays in the list as false.
  EXPECT_EQ(value_of("[0, 'yes']", list_of(BaseType::Boolean)), many({yes(false), yes(true)}));
}

TEST_F(TypedValueFixture, OtherListValuesAreOneConvertedValueOrNone) {
  EXPECT_EQ(value_of("'5'", list_of(BaseType::Number)), many({num(5)}));
  EXPECT_EQ(value_of("''", list_of(BaseType::Number)), many({}));
}

TEST_F(TypedValueFixture, AListAtTheLimitPassesAndOneMorePointsAtTheCallersSpan) {
  max_list_values = 3;
  EXPECT_EQ(value_of("[1, 2, 3]", list_of(BaseType::Number)), many({num(1), num(2), num(3)}));
  // The count is checked before anything is evaluated: the bad element is never reached.
  EXPECT_EQ(value_of("[1, 2, 3, 'x']", list_of(BaseType::Number)),
            std::unexpected(ScriptError::at("A list holds 3 values at most", kScriptTimedOut, 900, 910)));
}

TEST_F(TypedValueFixture, AListVariableIsTakenAsItStands) {
  // The keys are lower case and without the @; @IDS still finds ids.
  variables.emplace("ids", DeclaredValue{std::vector<FormulaValue>{txt("a"), txt("b")}});
  variables.emplace("nothing", DeclaredValue{FormulaValue{}});
  variables.emplace("one", DeclaredValue{txt("x")});
  // Neither converted to the declared type nor thinned of blanks.
  EXPECT_EQ(value_of("@IDS", list_of(BaseType::Number)), many({txt("a"), txt("b")}));
  // A blank variable gives a list holding one blank, unlike the literal '', which gives an empty
  // list.
  EXPECT_EQ(value_of("@nothing", list_of(BaseType::Number)), many({FormulaValue{}}));
  EXPECT_EQ(value_of("@one", list_of(BaseType::Date)), many({txt("x")}));
  // The message keeps the case as written; 9 to 17 is the 8 characters of @Missing after the
  // prefix.
  EXPECT_EQ(value_of("@Missing", list_of(BaseType::Text)),
            std::unexpected(ScriptError::at("@Missing isn't declared", kScriptUnknownName, 9, 17)));
}

TEST_F(TypedValueFixture, AScalarVariableIsConverted) {
  variables.emplace("n", DeclaredValue{txt("41")});
  // Unlike a bare variable given to a list type, this is evaluated and converted: the text 41 plus
  // 1 is 42, then turned into text.
  EXPECT_EQ(value_of("@n + 1", scalar(BaseType::Text)), one(txt("42")));
  EXPECT_EQ(value_of("@n", scalar(BaseType::Number)), one(num(41)));
}

}  // namespace
}  // namespace tabrix::query
