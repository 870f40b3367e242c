/*
 * Checks the text functions row by row against results worked out by hand. A table row pairs one
 * evaluator with argument values and the value it must return, and expect_cases calls the
 * evaluator directly, so no formula is parsed and the formula text in a row serves only as its
 * label. The last test goes below the evaluators and calls named_number_format and
 * is_number_format_name themselves. The tests share nothing but constants, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "row_functions.hpp"
#include "tabrix-formula/functions.hpp"
#include "tabrix-formula/value.hpp"
#include "text_functions.hpp"

namespace tabrix::formula::text_functions_test {
namespace {

namespace rf = row_functions;

// Counts and positions treat infinity unlike a huge finite number: LEFT of 'abc' takes nothing for
// infinity but the whole text for 1e300.
constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN serves as an argument, and no row expects it back as a number, so no table depends on NaN
// being equal to itself.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// Integer literals such as 2026 become doubles here, so a row can't tell an integer argument from
// a floating one.
FormulaValue n(double x) { return FormulaValue::number(x); }
// A string literal is read up to its first NUL, so a row that needs an embedded NUL would have to
// build its std::string with a length.
FormulaValue t(std::string s) { return FormulaValue::text(std::move(s)); }
// Pass real booleans only: a string literal would convert to bool as a non-null pointer and
// silently become TRUE.
FormulaValue b(bool v) { return FormulaValue::boolean(v); }
// Default construction gives the blank value. The tables keep it apart from t(""): cutting an
// empty text gives blank, while cutting nothing out of 'abc' gives an empty text.
const FormulaValue kBlank;

// Rows are filled by position, so the order of these fields is the order inside each table's
// braces. The view in the first field doesn't own its characters, which is enough for the string
// literals used here.
struct Case {
  std::string_view call;  // the formula the row stands for, for the failure message
  RowEvaluator evaluator;
  std::vector<FormulaValue> args;
  FormulaValue expected;
};

// Names the kind along with the content, so that a blank, an empty text and the text '5' beside
// the number 5 stay distinct in a failure message. Numbers print with six decimals, so two that
// differ further down look alike: 1e-7 shows as 0.000000.
std::string shown(const FormulaValue& v) {
  switch (v.kind()) {
    case ValueKind::Blank: return "blank";
    case ValueKind::Number: return "number " + std::to_string(v.as_number());
    case ValueKind::Text: return "text '" + v.as_text() + "'";
    case ValueKind::Boolean: return v.as_boolean() ? "TRUE" : "FALSE";
  }
  return {};
}

// Goes on after a mismatch, so one run reports every failing row of a table. All failures carry
// the source position of the check in this function, which leaves the printed call as the way to
// find the row.
void expect_cases(const std::vector<Case>& cases) {
  // One empty context serves all rows, so only evaluators whose result follows from their
  // arguments alone fit these tables.
  const EvalContext context{};
  for (const Case& c : cases) {
    const FormulaValue got = c.evaluator(c.args, context);
    EXPECT_TRUE(got == c.expected) << c.call << ": got " << shown(got) << ", want " << shown(c.expected);
  }
}

// It takes four bytes in UTF-8 and the surrogates D83D and DE00 in UTF-16, so byte, character and
// code unit counts all give different answers for it.
const std::string kEmoji = "\U0001F600";  // two UTF-16 code units
// What a cut through a surrogate pair must leave: a lone surrogate has no valid UTF-8 form, so
// either half turns into U+FFFD.
const std::string kHalf = "\uFFFD";

// Each argument is turned into its own text before joining. In the row with 1e21, -0 and NaN the
// pieces are '1e+21', '0' and 'NaN', so negative zero loses its sign here, and a blank adds
// nothing. Joining only blanks gives an empty text, not a blank.
TEST(TextFunctions, ConcatJoinsTheTextsOfEveryKind) {
  expect_cases({
      {"CONCAT('North', '-', 2026)", rf::eval_concat, {t("North"), t("-"), n(2026)}, t("North-2026")},
      {"CONCAT(BLANK(), BLANK())", rf::eval_concat, {kBlank, kBlank}, t("")},
      {"CONCAT(1/4, TRUE())", rf::eval_concat, {n(0.25), b(true)}, t("0.25TRUE")},
      {"CONCAT(1e21, -0, NaN)", rf::eval_concat, {n(1e21), n(-0.0), n(kNan)}, t("1e+210NaN")},
      {"CONCAT(FALSE(), BLANK(), 'x')", rf::eval_concat, {b(false), kBlank, t("x")}, t("FALSEx")},
  });
}

// A missing count means 1, but a blank, unreadable, negative or non-finite count takes nothing;
// fractions are cut off, so 2.9 takes two. An empty source gives blank whatever the count.
// Counting is in UTF-16 units: 'é', emoji, 'x' are 1 + 2 + 1 units, so LEFT with 3 ends cleanly
// after the emoji, while RIGHT with 2 takes its second half and the 'x'.
TEST(TextFunctions, LeftAndRightCutCodeUnitsFromEitherEnd) {
  expect_cases({
      {"LEFT('Quorvia', 3)", rf::eval_left, {t("Quorvia"), n(3)}, t("Quo")},
      {"RIGHT('Quorvia', 3)", rf::eval_right, {t("Quorvia"), n(3)}, t("via")},
      {"LEFT('abc')", rf::eval_left, {t("abc")}, t("a")},
      {"RIGHT('abc')", rf::eval_right, {t("abc")}, t("c")},
      {"LEFT('abc', -2)", rf::eval_left, {t("abc"), n(-2)}, t("")},
      {"RIGHT('abc', -2)", rf::eval_right, {t("abc"), n(-2)}, t("")},
      {"RIGHT('abc', 0)", rf::eval_right, {t("abc"), n(0)}, t("")},
      {"LEFT('', 3)", rf::eval_left, {t(""), n(3)}, kBlank},
      {"LEFT(BLANK(), 3)", rf::eval_left, {kBlank, n(3)}, kBlank},
      {"RIGHT('', 3)", rf::eval_right, {t(""), n(3)}, kBlank},
      {"LEFT(12345, 2)", rf::eval_left, {n(12345), n(2)}, t("12")},
      {"RIGHT(TRUE(), 2)", rf::eval_right, {b(true), n(2)}, t("UE")},
      {"LEFT('abc', 'x')", rf::eval_left, {t("abc"), t("x")}, t("")},
      {"LEFT('abc', BLANK())", rf::eval_left, {t("abc"), kBlank}, t("")},
      {"LEFT('abc', '2')", rf::eval_left, {t("abc"), t("2")}, t("ab")},
      {"LEFT('abc', TRUE())", rf::eval_left, {t("abc"), b(true)}, t("a")},
      {"LEFT('abcdef', 2.9)", rf::eval_left, {t("abcdef"), n(2.9)}, t("ab")},
      {"RIGHT('abcdef', 2.9)", rf::eval_right, {t("abcdef"), n(2.9)}, t("ef")},
      {"LEFT('abc', -0.5)", rf::eval_left, {t("abc"), n(-0.5)}, t("")},
      {"LEFT('abc', 1e300)", rf::eval_left, {t("abc"), n(1e300)}, t("abc")},
      {"RIGHT('abc', 1e300)", rf::eval_right, {t("abc"), n(1e300)}, t("abc")},
      {"LEFT('abc', Infinity)", rf::eval_left, {t("abc"), n(kInf)}, t("")},
      {"LEFT('abc', NaN)", rf::eval_left, {t("abc"), n(kNan)}, t("")},
      {"LEFT(emoji, 1)", rf::eval_left, {t(kEmoji), n(1)}, t(kHalf)},
      {"RIGHT(emoji, 1)", rf::eval_right, {t(kEmoji), n(1)}, t(kHalf)},
      {"LEFT('é' emoji 'x', 3)", rf::eval_left, {t("\u00E9" + kEmoji + "x"), n(3)}, t("\u00E9" + kEmoji)},
      {"RIGHT('é' emoji 'x', 2)", rf::eval_right, {t("\u00E9" + kEmoji + "x"), n(2)}, t(kHalf + "x")},
  });
}

// A start below 1, unreadable or non-finite moves to 1 without using up the count: start -7 with
// count 2 still gives 'ab'. A missing count runs to the end, whereas a blank one is zero. Huge
// values must clamp before any integer conversion or sum: 1.8446744073709552e19 is 2 to the 64th,
// one past the largest unsigned 64-bit integer, and has to land beyond the text rather than wrap
// to its beginning.
TEST(TextFunctions, MidCountsFromOneAndClampsToTheText) {
  expect_cases({
      {"MID('something', 4, 5)", rf::eval_mid, {t("something"), n(4), n(5)}, t("ethin")},
      {"MID('abc', 0, 2)", rf::eval_mid, {t("abc"), n(0), n(2)}, t("ab")},
      {"MID('abc', -7, 2)", rf::eval_mid, {t("abc"), n(-7), n(2)}, t("ab")},
      {"MID('abc', 2)", rf::eval_mid, {t("abc"), n(2)}, t("bc")},
      {"MID('abc', 10)", rf::eval_mid, {t("abc"), n(10)}, t("")},
      {"MID('abc', 2, -1)", rf::eval_mid, {t("abc"), n(2), n(-1)}, t("")},
      {"MID('abc', 2, BLANK())", rf::eval_mid, {t("abc"), n(2), kBlank}, t("")},
      {"MID('abcdef', 2.9, 2.9)", rf::eval_mid, {t("abcdef"), n(2.9), n(2.9)}, t("bc")},
      {"MID('abc', 'x', 2)", rf::eval_mid, {t("abc"), t("x"), n(2)}, t("ab")},
      {"MID('abc', BLANK(), 2)", rf::eval_mid, {t("abc"), kBlank, n(2)}, t("ab")},
      {"MID('abc', NaN, 2)", rf::eval_mid, {t("abc"), n(kNan), n(2)}, t("ab")},
      {"MID('abc', Infinity, 2)", rf::eval_mid, {t("abc"), n(kInf), n(2)}, t("ab")},
      {"MID('abc', FALSE(), 2)", rf::eval_mid, {t("abc"), b(false), n(2)}, t("ab")},
      {"MID('abc', TRUE(), 2)", rf::eval_mid, {t("abc"), b(true), n(2)}, t("ab")},
      {"MID('abc', '3')", rf::eval_mid, {t("abc"), t("3")}, t("c")},
      {"MID('abc', 1e300, 1e300)", rf::eval_mid, {t("abc"), n(1e300), n(1e300)}, t("")},
      {"MID('abc', 2, 1e300)", rf::eval_mid, {t("abc"), n(2), n(1e300)}, t("bc")},
      {"MID('abc', 1.8446744073709552e19, 5)", rf::eval_mid, {t("abc"), n(1.8446744073709552e19), n(5)}, t("")},
      {"MID('', 1, 2)", rf::eval_mid, {t(""), n(1), n(2)}, kBlank},
      {"MID(BLANK(), 1)", rf::eval_mid, {kBlank, n(1)}, kBlank},
      {"MID(2026, 3, 2)", rf::eval_mid, {n(2026), n(3), n(2)}, t("26")},
      {"MID('a' emoji 'b', 3, 2)", rf::eval_mid, {t("a" + kEmoji + "b"), n(3), n(2)}, t(kHalf + "b")},
      {"MID('a' emoji 'b', 2, 2)", rf::eval_mid, {t("a" + kEmoji + "b"), n(2), n(2)}, t(kEmoji)},
  });
}

// The length is that of the text CONCAT would join, so 1e21 counts as '1e+21' and gives 5. It is
// neither bytes nor characters: 'straße' has 7 bytes but 6 units, and the emoji is one character
// but 2 units. Blank and empty both give the number 0, where the cutting functions give blank.
TEST(TextFunctions, LenCountsCodeUnitsOfTheArgumentsText) {
  expect_cases({
      {"LEN('Quorvia')", rf::eval_len, {t("Quorvia")}, n(7)},
      {"LEN(BLANK())", rf::eval_len, {kBlank}, n(0)},
      {"LEN('')", rf::eval_len, {t("")}, n(0)},
      {"LEN(TRUE())", rf::eval_len, {b(true)}, n(4)},
      {"LEN(1234.5)", rf::eval_len, {n(1234.5)}, n(6)},
      {"LEN(1e21)", rf::eval_len, {n(1e21)}, n(5)},
      {"LEN(emoji)", rf::eval_len, {t(kEmoji)}, n(2)},
      {"LEN('straße')", rf::eval_len, {t("stra\u00DFe")}, n(6)},
      {"LEN('中文')", rf::eval_len, {t("\u4E2D\u6587")}, n(2)},
  });
}

// Each run of white space, of whatever mix, becomes one plain space, so a tab followed by a
// no-break space gives a single one. Blank comes from an empty input and not from an empty result:
// three spaces trim to an empty text. The last row holds a bare A0 byte, which isn't U+00A0 (C2 A0
// in UTF-8), so matching white space byte by byte would wrongly remove it.
TEST(TextFunctions, TrimDropsEndsAndCollapsesEveryInnerRunOfScriptSpace) {
  expect_cases({
      {"TRIM('  big   deal ')", rf::eval_trim, {t("  big   deal ")}, t("big deal")},
      {"TRIM('a<tab><nbsp>b')", rf::eval_trim, {t("a\t\u00A0b")}, t("a b")},
      {"TRIM('<ideographic space>a<line separator><bom>b<nbsp>')", rf::eval_trim,
       {t("\u3000a\u2028\uFEFFb\u00A0")}, t("a b")},
      {"TRIM('a<NEL>b')", rf::eval_trim, {t("a\u0085b")}, t("a\u0085b")},  // NEL is no script space
      {"TRIM('a<zero width space>b')", rf::eval_trim, {t("a\u200Bb")}, t("a\u200Bb")},
      {"TRIM('   ')", rf::eval_trim, {t("   ")}, t("")},
      {"TRIM('')", rf::eval_trim, {t("")}, kBlank},
      {"TRIM(BLANK())", rf::eval_trim, {kBlank}, kBlank},
      {"TRIM(12)", rf::eval_trim, {n(12)}, t("12")},
      {"TRIM(malformed A0 byte)", rf::eval_trim, {t("a\xA0 b")}, t("a\xA0 b")},
  });
}

// Mapping works on whole texts, since one character may become several ('ß' to 'SS', 'İ' to 'i'
// and a combining dot) and sigma depends on its neighbours: the capital that starts a word becomes
// σ and the one that ends it ς, even before a full stop. Other kinds are turned into text first,
// which is why NaN in upper case reads 'NAN'.
TEST(TextFunctions, UpperAndLowerMapCaseByTheFullUnicodeRules) {
  expect_cases({
      {"UPPER('North')", rf::eval_upper, {t("North")}, t("NORTH")},
      {"LOWER('North')", rf::eval_lower, {t("North")}, t("north")},
      {"UPPER('straße')", rf::eval_upper, {t("stra\u00DFe")}, t("STRASSE")},
      {"LOWER('ΟΔΟΣ')", rf::eval_lower, {t("\u039F\u0394\u039F\u03A3")}, t("\u03BF\u03B4\u03BF\u03C2")},
      {"LOWER('ΣΑ ΟΔΟΣ.')", rf::eval_lower, {t("\u03A3\u0391 \u039F\u0394\u039F\u03A3.")},
       t("\u03C3\u03B1 \u03BF\u03B4\u03BF\u03C2.")},
      {"LOWER('İ')", rf::eval_lower, {t("\u0130")}, t("i\u0307")},
      {"UPPER('ı')", rf::eval_upper, {t("\u0131")}, t("I")},
      {"UPPER('ﬁ')", rf::eval_upper, {t("\uFB01")}, t("FI")},
      {"UPPER('ŉ')", rf::eval_upper, {t("\u0149")}, t("\u02BCN")},
      {"LOWER('Deseret 𐐀')", rf::eval_lower, {t("\U00010400")}, t("\U00010428")},
      {"UPPER('')", rf::eval_upper, {t("")}, kBlank},
      {"LOWER(BLANK())", rf::eval_lower, {kBlank}, kBlank},
      {"LOWER(TRUE())", rf::eval_lower, {b(true)}, t("true")},
      {"LOWER(1e21)", rf::eval_lower, {n(1e21)}, t("1e+21")},
      {"UPPER(NaN)", rf::eval_upper, {n(kNan)}, t("NAN")},
  });
}

// Both sides are lower-cased as whole texts and then compared exactly, which is not case folding.
// 'ΟΔΟΣ' becomes 'οδος' with a final ς, so searching for 'ς' succeeds and for 'σ' fails, and 'ß'
// doesn't match 'SS'. An empty or blank part is found in any text, a blank one included, and a
// part longer than the text must give FALSE without reading before its start.
TEST(TextFunctions, ContainsStartsAndEndsCompareLowerCasedTexts) {
  expect_cases({
      {"CONTAINS('Northeast', 'EAST')", rf::eval_contains, {t("Northeast"), t("EAST")}, b(true)},
      {"STARTSWITH('Northeast', 'north')", rf::eval_startswith, {t("Northeast"), t("north")}, b(true)},
      {"ENDSWITH('Northeast', 'west')", rf::eval_endswith, {t("Northeast"), t("west")}, b(false)},
      {"ENDSWITH('Northeast', 'EAST')", rf::eval_endswith, {t("Northeast"), t("EAST")}, b(true)},
      {"STARTSWITH('Northeast', 'east')", rf::eval_startswith, {t("Northeast"), t("east")}, b(false)},
      {"CONTAINS('abc', '')", rf::eval_contains, {t("abc"), t("")}, b(true)},
      {"STARTSWITH('abc', BLANK())", rf::eval_startswith, {t("abc"), kBlank}, b(true)},
      {"ENDSWITH(BLANK(), '')", rf::eval_endswith, {kBlank, t("")}, b(true)},
      {"CONTAINS(BLANK(), 'a')", rf::eval_contains, {kBlank, t("a")}, b(false)},
      {"STARTSWITH('ab', 'abc')", rf::eval_startswith, {t("ab"), t("abc")}, b(false)},
      {"ENDSWITH('ab', 'xab')", rf::eval_endswith, {t("ab"), t("xab")}, b(false)},
      {"CONTAINS('STRASSE', 'ß')", rf::eval_contains, {t("STRASSE"), t("\u00DF")}, b(false)},
      {"CONTAINS('ΟΔΟΣ', 'ς')", rf::eval_contains, {t("\u039F\u0394\u039F\u03A3"), t("\u03C2")}, b(true)},
      {"CONTAINS('ΟΔΟΣ', 'σ')", rf::eval_contains, {t("\u039F\u0394\u039F\u03A3"), t("\u03C3")}, b(false)},
      {"CONTAINS(12345, 34)", rf::eval_contains, {n(12345), n(34)}, b(true)},
      {"CONTAINS(TRUE(), 'ru')", rf::eval_contains, {b(true), t("ru")}, b(true)},
  });
}

// Matches are exact in case, taken from the left, don't overlap and aren't searched again: 'aaaa'
// with 'aa' to 'a' gives 'aa', where a second pass would give 'a'. That also lets 'x' to 'xx' end.
// An empty search puts the replacement between code units but not at the ends, so it splits the
// emoji into two U+FFFD while the single unit 'é' stays as it is.
TEST(TextFunctions, ReplaceSwapsEveryOccurrenceOrSplitsIntoCodeUnits) {
  expect_cases({
      {"REPLACE('2026-03-01', '-', '/')", rf::eval_replace, {t("2026-03-01"), t("-"), t("/")}, t("2026/03/01")},
      {"REPLACE('aaa', 'aa', 'b')", rf::eval_replace, {t("aaa"), t("aa"), t("b")}, t("ba")},
      {"REPLACE('aaaa', 'aa', 'a')", rf::eval_replace, {t("aaaa"), t("aa"), t("a")}, t("aa")},
      {"REPLACE('Abc', 'a', 'x')", rf::eval_replace, {t("Abc"), t("a"), t("x")}, t("Abc")},
      {"REPLACE('abc', '', '-')", rf::eval_replace, {t("abc"), t(""), t("-")}, t("a-b-c")},
      {"REPLACE('abc', BLANK(), BLANK())", rf::eval_replace, {t("abc"), kBlank, kBlank}, t("abc")},
      {"REPLACE('a' emoji, '', '-')", rf::eval_replace, {t("a" + kEmoji), t(""), t("-")},
       t("a-" + kHalf + "-" + kHalf)},
      {"REPLACE('é', '', '-')", rf::eval_replace, {t("\u00E9"), t(""), t("-")}, t("\u00E9")},
      {"REPLACE('', 'a', 'b')", rf::eval_replace, {t(""), t("a"), t("b")}, kBlank},
      {"REPLACE(BLANK(), '', 'b')", rf::eval_replace, {kBlank, t(""), t("b")}, kBlank},
      {"REPLACE('abc', 'b', BLANK())", rf::eval_replace, {t("abc"), t("b"), kBlank}, t("ac")},
      {"REPLACE(1.5, '.', ',')", rf::eval_replace, {n(1.5), t("."), t(",")}, t("1,5")},
      {"REPLACE('x', 'x', 'xx')", rf::eval_replace, {t("x"), t("x"), t("xx")}, t("xx")},
      {"REPLACE('TRUE', TRUE(), 1)", rf::eval_replace, {t("TRUE"), b(true), n(1)}, t("1")},
  });
}

// Without a usable second argument, whole numbers show no decimals and others two. Blank, NaN,
// infinity and unreadable text fall back to that default, but an empty text means 0 decimals.
// Finite counts are cut to whole numbers and clamped to 0 through 100. Rounding goes by the
// shortest decimal digits, with ties away from zero: 1.005 is stored slightly below its written
// value and must still give 1.01. A first argument without a number reading comes back as its own
// text.
TEST(TextFunctions, TextPrintsNumbersWithDecimalsOrTheDefault) {
  expect_cases({
      {"TEXT(3.14159, 2)", rf::eval_text, {n(3.14159), n(2)}, t("3.14")},
      {"TEXT(3.14159)", rf::eval_text, {n(3.14159)}, t("3.14")},
      {"TEXT(5)", rf::eval_text, {n(5)}, t("5")},
      {"TEXT(1234.5)", rf::eval_text, {n(1234.5)}, t("1,234.50")},
      {"TEXT(1234.5678, 0)", rf::eval_text, {n(1234.5678), n(0)}, t("1,235")},
      {"TEXT(3.7, -1)", rf::eval_text, {n(3.7), n(-1)}, t("4")},
      {"TEXT(1.005, 2)", rf::eval_text, {n(1.005), n(2)}, t("1.01")},
      {"TEXT(2, 2.9)", rf::eval_text, {n(2), n(2.9)}, t("2.00")},
      {"TEXT(2, 1e300)", rf::eval_text, {n(2), n(1e300)}, t("2." + std::string(100, '0'))},
      {"TEXT(2.5, Infinity)", rf::eval_text, {n(2.5), n(kInf)}, t("2.50")},
      {"TEXT(2.5, NaN)", rf::eval_text, {n(2.5), n(kNan)}, t("2.50")},
      {"TEXT(2.5, BLANK())", rf::eval_text, {n(2.5), kBlank}, t("2.50")},
      {"TEXT(2.25, TRUE())", rf::eval_text, {n(2.25), b(true)}, t("2.3")},
      {"TEXT(2.25, FALSE())", rf::eval_text, {n(2.25), b(false)}, t("2")},
      {"TEXT(5, '2')", rf::eval_text, {n(5), t("2")}, t("5.00")},
      {"TEXT(5, ' 1 ')", rf::eval_text, {n(5), t(" 1 ")}, t("5.0")},
      {"TEXT(5.5, 'x')", rf::eval_text, {n(5.5), t("x")}, t("5.50")},
      {"TEXT(3.14159, '')", rf::eval_text, {n(3.14159), t("")}, t("3")},  // '' reads as 0 decimals
      {"TEXT(2.5, -1e300)", rf::eval_text, {n(2.5), n(-1e300)}, t("3")},
      {"TEXT(2, '1e300')", rf::eval_text, {n(2), t("1e300")}, t("2." + std::string(100, '0'))},
      {"TEXT(-0)", rf::eval_text, {n(-0.0)}, t("-0")},
      {"TEXT(1e21)", rf::eval_text, {n(1e21)}, t("1,000,000,000,000,000,000,000")},
      {"TEXT(BLANK())", rf::eval_text, {kBlank}, t("")},
      {"TEXT('')", rf::eval_text, {t(""), n(2)}, t("")},
      {"TEXT('abc')", rf::eval_text, {t("abc")}, t("abc")},
      {"TEXT('abc', 2)", rf::eval_text, {t("abc"), n(2)}, t("abc")},
      {"TEXT('$1,234.5', 1)", rf::eval_text, {t("$1,234.5"), n(1)}, t("1,234.5")},
      {"TEXT('50%')", rf::eval_text, {t("50%")}, t("50")},
      {"TEXT(TRUE())", rf::eval_text, {b(true)}, t("1")},
      {"TEXT(FALSE(), 2)", rf::eval_text, {b(false), n(2)}, t("0.00")},
      {"TEXT(NaN, 2)", rf::eval_text, {n(kNan), n(2)}, t("NaN")},
      {"TEXT(Infinity)", rf::eval_text, {n(kInf)}, t("Infinity")},
      {"TEXT(-Infinity, 'currency')", rf::eval_text, {n(-kInf), t("currency")}, t("-Infinity")},
  });
}

// A named format shows one decimal where it shows decimals at all. Names match exactly after
// trimming, so 'Currency' falls to the default display. 'integer' rounds halves upward, -2.5 to
// -2, and can't be computed as floor(x + 0.5): for 0.49999999999999994 that sum rounds to 1.
// Percent formats add the sign without multiplying by 100, and 'percent0' doesn't group digits.
// Scaled amounts drop their decimal from 100 units on, so 987.65 million shows as 988 M.
TEST(TextFunctions, TextFormatNamesAreExactAndTrimmed) {
  expect_cases({
      {"TEXT(1234.56, 'currency')", rf::eval_text, {n(1234.56), t("currency")}, t("$1,234.6")},
      {"TEXT(-5, 'currency')", rf::eval_text, {n(-5), t("currency")}, t("-$5.0")},
      {"TEXT(25, 'percent')", rf::eval_text, {n(25), t("percent")}, t("25.0%")},
      {"TEXT(25.4, 'percent0')", rf::eval_text, {n(25.4), t("percent0")}, t("25%")},
      {"TEXT(12345.5, 'percent0')", rf::eval_text, {n(12345.5), t("percent0")}, t("12346%")},
      {"TEXT(2.5, 'integer')", rf::eval_text, {n(2.5), t("integer")}, t("3")},
      {"TEXT(-2.5, 'integer')", rf::eval_text, {n(-2.5), t("integer")}, t("-2")},
      {"TEXT(0.49999999999999994, 'integer')", rf::eval_text, {n(0.49999999999999994), t("integer")}, t("0")},
      {"TEXT(1234567.5, 'integer')", rf::eval_text, {n(1234567.5), t("integer")}, t("1,234,568")},
      {"TEXT(1234.5, 'number')", rf::eval_text, {n(1234.5), t("number")}, t("1,234.5")},
      {"TEXT(1234.5, 'text')", rf::eval_text, {n(1234.5), t("text")}, t("1234.5")},
      {"TEXT(1500, 'compact')", rf::eval_text, {n(1500), t("compact")}, t("1.5K")},
      {"TEXT(-2500000, 'currencyCompact')", rf::eval_text, {n(-2500000), t("currencyCompact")}, t("-$2.5M")},
      {"TEXT(1234567, 'currencyMillions')", rf::eval_text, {n(1234567), t("currencyMillions")}, t("$1.2 M")},
      {"TEXT(-987654321, 'currencyMillions')", rf::eval_text, {n(-987654321), t("currencyMillions")},
       t("-$988 M")},
      {"TEXT(0, 'currencyMillions')", rf::eval_text, {n(0), t("currencyMillions")}, t("$0")},
      {"TEXT(12345, 'auto')", rf::eval_text, {n(12345), t("auto")}, t("12.3K")},
      {"TEXT(1234.5, 'auto')", rf::eval_text, {n(1234.5), t("auto")}, t("1,235")},
      {"TEXT(5, 'Currency')", rf::eval_text, {n(5), t("Currency")}, t("5")},
      {"TEXT(5, ' currency ')", rf::eval_text, {n(5), t(" currency ")}, t("$5.0")},
      {"TEXT('1234.5', 'currency')", rf::eval_text, {t("1234.5"), t("currency")}, t("$1,234.5")},
      {"TEXT(TRUE(), 'percent')", rf::eval_text, {b(true), t("percent")}, t("1.0%")},
  });
}

// The number reading comes before the date reading, so '2026' shows as 2,026. A time of midnight
// is left out, a trailing Z doesn't shift the clock time, and a decimals argument has no effect on
// a date. A date text with spaces around it comes back unchanged, spaces included.
TEST(TextFunctions, TextShowsDateTextsAsReportsShowDates) {
  expect_cases({
      {"TEXT('2026-03-01T14:30:00')", rf::eval_text, {t("2026-03-01T14:30:00")}, t("2026-03-01 14:30:00")},
      {"TEXT('2026-03-01T00:00:00')", rf::eval_text, {t("2026-03-01T00:00:00")}, t("2026-03-01")},
      {"TEXT('Mar 1, 2026')", rf::eval_text, {t("Mar 1, 2026")}, t("2026-03-01")},
      {"TEXT('2026-03-01')", rf::eval_text, {t("2026-03-01")}, t("2026-03-01")},
      {"TEXT(' 2026-03-01 ', 2)", rf::eval_text, {t(" 2026-03-01 "), n(2)}, t(" 2026-03-01 ")},
      {"TEXT('2026')", rf::eval_text, {t("2026")}, t("2,026")},
      {"TEXT('12-31')", rf::eval_text, {t("12-31")}, t("12-31")},
      {"TEXT('2026-03-01T14:30:00', 2)", rf::eval_text, {t("2026-03-01T14:30:00"), n(2)}, t("2026-03-01 14:30:00")},
      {"TEXT('2026-03-01T14:30:00Z')", rf::eval_text, {t("2026-03-01T14:30:00Z")}, t("2026-03-01 14:30:00")},
  });
}

// Only a finite number gets through. '1e400' lies beyond the range of a double and gives blank, as
// the number infinity does. An empty text is blank here as well, although the same text as a
// decimals argument of TEXT counts as 0.
TEST(TextFunctions, ValueReadsTheNumberReadingOrBlank) {
  expect_cases({
      {"VALUE('42')", rf::eval_value, {t("42")}, n(42)},
      {"VALUE(' 42 ')", rf::eval_value, {t(" 42 ")}, n(42)},
      {"VALUE('$1,234')", rf::eval_value, {t("$1,234")}, n(1234)},
      {"VALUE('1e3')", rf::eval_value, {t("1e3")}, n(1000)},
      {"VALUE(TRUE())", rf::eval_value, {b(true)}, n(1)},
      {"VALUE(7)", rf::eval_value, {n(7)}, n(7)},
      {"VALUE('abc')", rf::eval_value, {t("abc")}, kBlank},
      {"VALUE('')", rf::eval_value, {t("")}, kBlank},
      {"VALUE(BLANK())", rf::eval_value, {kBlank}, kBlank},
      {"VALUE(Infinity)", rf::eval_value, {n(kInf)}, kBlank},
      {"VALUE('1e400')", rf::eval_value, {t("1e400")}, kBlank},
  });
}

// A row function is called with fewer arguments than the table allows only by mistake; a missing
// position still reads as blank rather than past the end.
TEST(TextFunctions, MissingArgumentsReadAsBlank) {
  // MID sets a missing count apart from a blank one: here the missing start reads as 1 and the
  // missing count runs to the end, giving 'abc', while the MID table expects an empty text for a
  // blank count. A missing part for CONTAINS reads as empty text and is therefore found.
  expect_cases({
      {"CONCAT()", rf::eval_concat, {}, t("")},
      {"LEN()", rf::eval_len, {}, n(0)},
      {"UPPER()", rf::eval_upper, {}, kBlank},
      {"CONTAINS('a')", rf::eval_contains, {t("a")}, b(true)},
      {"REPLACE('abc', 'b')", rf::eval_replace, {t("abc"), t("b")}, t("ac")},
      {"MID('abc')", rf::eval_mid, {t("abc")}, t("abc")},
      {"TEXT()", rf::eval_text, {}, t("")},
      {"VALUE()", rf::eval_value, {}, kBlank},
  });
}

// The signs here depend on when each format looks at its number. Currency tests for below zero
// before rounding, so -0.4 gives -$0 while negative zero gives $0.0. Rounding -0.3 leaves negative
// zero, which 'integer' shows with its sign and 'percent0' without.
TEST(NamedNumberFormat, NotFiniteIsEmptyAndEveryOtherNameIsAuto) {
  // TEXT of an infinity still shows 'Infinity', even with a format name, so the evaluator can't
  // simply pass on this empty result.
  for (const double x : {kNan, kInf, -kInf}) EXPECT_EQ(named_number_format(x, "number", 2), "") << x;
  EXPECT_EQ(named_number_format(12345, "no such name", 1), "12.3K");
  // 'auto' picks its display by the size before rounding: 9999.5 is below 10,000, so it is grouped
  // and rounded to 10,000 rather than shortened to 10K.
  EXPECT_EQ(named_number_format(-9999.5, "auto", 1), "-10,000");
  EXPECT_EQ(named_number_format(-0.0, "currency", 1), "$0.0");
  EXPECT_EQ(named_number_format(-0.4, "currency", 0), "-$0");
  EXPECT_EQ(named_number_format(-0.3, "integer", 0), "-0");
  EXPECT_EQ(named_number_format(-0.3, "percent0", 0), "0%");
  // The decimals are clamped to 100 here too, so a direct caller needn't limit them first.
  EXPECT_EQ(named_number_format(1, "number", 1000), "1." + std::string(100, '0'));
  // This check is case-sensitive and takes the name as given, while named_number_format accepts
  // unknown names and shows them as 'auto'. A caller that must tell the two apart has to ask here
  // first.
  EXPECT_TRUE(is_number_format_name("currencyMillions"));
  EXPECT_FALSE(is_number_format_name("currencymillions"));
  EXPECT_FALSE(is_number_format_name(""));
}

}  // namespace
}  // namespace tabrix::formula::text_functions_test
