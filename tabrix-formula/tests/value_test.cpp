/*
 * Pins the value layer's conversions, comparisons and collation to expected results written out by
 * hand, so the rules are checked without any outside program. Most tests walk a local table of
 * inputs and wanted results; the rest state single expectations in a row. The helpers at the top
 * build values for the tables and turn values and orders into words for the failure messages. The
 * tests share no mutable state and may run in any order. A change of rule shows up as a failing
 * row, so the tables also serve as the place to look up how an edge case is meant to come out.
 */
#include "tabrix-formula/value.hpp"

#include <gtest/gtest.h>

#include "tabrix-core/json/value.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tabrix::formula::value_tests {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Used as an input only. As an expected value it would fail EXPECT_EQ even on a correct result,
// because NaN equals nothing.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

FormulaValue num(double x) { return FormulaValue::number(x); }
FormulaValue txt(std::string t) { return FormulaValue::text(std::move(t)); }
FormulaValue bln(bool b) { return FormulaValue::boolean(b); }

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when ValueOrder grows; the return after it covers a value outside the enumeration.
const char* order_name(ValueOrder o) {
  switch (o) {
    case ValueOrder::Less: return "less";
    case ValueOrder::Equal: return "equal";
    case ValueOrder::Greater: return "greater";
    case ValueOrder::NotComparable: return "not comparable";
  }
  return "?";
}

// The order that must come out once the operands are swapped. Only Less and Greater change places;
// Equal and NotComparable are symmetric and come back as they are.
ValueOrder reversed(ValueOrder o) {
  if (o == ValueOrder::Less) return ValueOrder::Greater;
  if (o == ValueOrder::Greater) return ValueOrder::Less;
  return o;
}

// Names the kind as well as the payload, so that the number 5 and the text '5' read differently in
// a message. Numbers go through formula_value_text, which prints -0 as "0", so the two zeros look
// alike here.
std::string describe(const FormulaValue& v) {
  switch (v.kind()) {
    case ValueKind::Blank: return "blank";
    case ValueKind::Number: return "number " + formula_value_text(v);
    case ValueKind::Text: return "text '" + v.as_text() + "'";
    case ValueKind::Boolean: return v.as_boolean() ? "TRUE" : "FALSE";
  }
  return "?";
}

// Each row gives the order of left relative to right and is checked in both directions, so a pair
// of kinds needs to be listed only one way round.
TEST(CompareFormulaValues, OrdersEveryKindPairAndItsMirror) {
  struct Case {
    FormulaValue left;
    FormulaValue right;
    ValueOrder order;
  };
  // The rule is picked by the pair of kinds, and emptiness is settled first: FALSE against "" is
  // not comparable although both are false by truth. The number 10 beats the text "9" because 10 >
  // 9, while the text "10" sorts below "9" because two texts never compare as numbers. For two
  // dates the normalized texts are compared: "Jan 2024" becomes 2024-01-01T00:00:00 and so falls
  // before 2024-01-05T00:00:00.
  const Case cases[] = {
      // Empty values equal each other and compare with nothing else.
      {FormulaValue::blank(), txt(""), ValueOrder::Equal},
      {FormulaValue::blank(), FormulaValue::blank(), ValueOrder::Equal},
      {FormulaValue::blank(), num(0), ValueOrder::NotComparable},
      {txt(""), txt("x"), ValueOrder::NotComparable},
      {txt(""), bln(false), ValueOrder::NotComparable},
      {txt(" "), txt(""), ValueOrder::NotComparable},  // a space is no empty text
      // A number with a numeric text numerically, else by their lower-cased texts.
      {num(5), txt("5.0"), ValueOrder::Equal},
      {num(10), txt("9"), ValueOrder::Greater},
      {num(5), txt("abc"), ValueOrder::Less},
      {num(5), txt("$5"), ValueOrder::Equal},
      {num(-0.0), num(0), ValueOrder::Equal},
      {num(kNan), num(1), ValueOrder::Greater},          // "nan" against "1"
      {num(kInf), num(1e300), ValueOrder::Greater},      // "infinity" against "1e+300"
      {num(-kInf), num(kInf), ValueOrder::Less},         // "-infinity" against "infinity"
      {num(kNan), txt("NAN"), ValueOrder::Equal},        // both lower-case to "nan"
      {num(kNan), txt("nan "), ValueOrder::Less},        // the text is not trimmed here
      {num(1), txt("Infinity"), ValueOrder::Less},       // an infinite text is no number: "1" < "infinity"
      {num(100), txt("1e2"), ValueOrder::Equal},
      // Booleans by truth, against any kind.
      {bln(true), txt("yes"), ValueOrder::Equal},
      {bln(false), txt("0"), ValueOrder::Equal},
      {bln(false), txt(" FALSE "), ValueOrder::Equal},
      {bln(true), num(0), ValueOrder::Greater},
      {bln(false), num(kNan), ValueOrder::Equal},
      {bln(true), bln(false), ValueOrder::Greater},
      {bln(true), FormulaValue::blank(), ValueOrder::NotComparable},
      // Texts: never as numbers; as dates when both are dates; otherwise trimmed and lower-cased.
      {txt("10"), txt("9"), ValueOrder::Less},
      {txt("Jan 5, 2024"), txt("2024-01-05"), ValueOrder::Equal},
      {txt("2024-01-05T10:00:00"), txt("Jan 5, 2024"), ValueOrder::Greater},
      {txt("2024-13-45"), txt("2024-13-45T00:00:00"), ValueOrder::Equal},
      {txt(" ABC"), txt("abc "), ValueOrder::Equal},
      {txt("\u00A0abc\u3000"), txt("ABC"), ValueOrder::Equal},
      {txt("\u200Babc"), txt("abc"), ValueOrder::Greater},  // U+200B is no script white space
      {txt("\u0085abc"), txt("abc"), ValueOrder::Equal},    // nor NEL, but it is a control and ignored
      {txt("Straße"), txt("STRASSE"), ValueOrder::Greater},  // ß sorts after every letter
      {txt("ÉCOLE"), txt("école"), ValueOrder::Equal},
      {txt("école"), txt("ecole"), ValueOrder::Greater},
      {txt("a\u0001b"), txt("AB"), ValueOrder::Equal},
      {txt("ΟΔΟΣ"), txt("οδος"), ValueOrder::Equal},  // final sigma
      {txt("2024-01-05"), txt("Jan 2024"), ValueOrder::Greater},
      {txt("2024-01-05x"), txt("2024-01-05"), ValueOrder::Greater},  // "2024-01-05x" against "…T00:00:00"
      {txt("apple"), txt("Banana"), ValueOrder::Less},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare_formula_values(c.left, c.right), c.order)
        << describe(c.left) << " against " << describe(c.right) << ": want " << order_name(c.order);
    // Swapping the operands also swaps their kinds, so this catches a rule that handles number
    // against text but not text against number.
    EXPECT_EQ(compare_formula_values(c.right, c.left), reversed(c.order))
        << describe(c.right) << " against " << describe(c.left);
  }
}

// The three levels are compared one after another over the whole text: accents count only when all
// primary weights tie, and case only when the accents tie too.
TEST(CollateTexts, OrdersByPrimaryThenAccentThenCase) {
  struct Case {
    std::string_view left;
    std::string_view right;
    int order;  // -1, 0, 1
  };
  const Case cases[] = {
      {"a", "A", -1},
      {"A", "b", -1},
      {"é", "f", -1},
      {"e", "é", -1},
      {"z", "ß", -1},
      {"ab", "a\u0001b", 0},
      {"ab", "a\u0085b", 0},       // C1 controls are ignored too
      {"a\x7F", "a", 0},
      {"", "\u0001\u0002", 0},
      {"a", "ab", -1},
      {"\t", " ", -1},
      {" ", "_", -1},
      {"~", "$", -1},
      {"$", "0", -1},
      {"9", "a", -1},
      {"Z", "\u00A0", -1},       // everything else after the letters, by code point
      {"\u00A0", "\u00AA", -1},
      {"\uFFFF", "\U0001F600", -1},
      {"á", "à", -1},            // accents in the table's order, not by code point
      {"à", "ă", -1},
      {"ȃ", "b", -1},
      {"Á", "á", 1},
      {"Áb", "áB", 1},           // the first case difference decides
      {"áB", "Ab", 1},           // any accent difference outranks case
      {"éa", "eb", -1},          // primaries first, across the whole text
      {"ǰ", "ĵ", 1},
      {"İ", "ì", 1},
      {"ſ", "ș", 1},
      {"ơ", "ø", 1},
      {"ư", "ȗ", 1},
      {"ÿ", "ȳ", -1},
      {"ÿ", "Ÿ", -1},
      {"x\xFFy", "x\uFFFDy", 0},  // a malformed byte weighs as U+FFFD
      {"résumé", "resume", 1},
      {"resume", "résumé", -1},
      {"co-op", "coop", -1},      // punctuation has a primary weight, below the letters
      {"ab\u00e9c", "ab\u00e9d", -1},
  };
  for (const Case& c : cases) {
    const std::weak_ordering want = c.order < 0 ? std::weak_ordering::less
                                    : c.order > 0 ? std::weak_ordering::greater
                                                  : std::weak_ordering::equivalent;
    const std::weak_ordering mirror = c.order < 0 ? std::weak_ordering::greater
                                      : c.order > 0 ? std::weak_ordering::less
                                                    : std::weak_ordering::equivalent;
    EXPECT_TRUE(collate_texts(c.left, c.right) == want) << "'" << c.left << "' against '" << c.right << "'";
    EXPECT_TRUE(collate_texts(c.right, c.left) == mirror) << "'" << c.right << "' against '" << c.left << "'";
  }
}

// The expected key lists the primary weight, the accent and the case, in that order. A primary
// weight of 0 marks a character that collation ignores.
TEST(CollationKey, WeighsCharactersByTheFixedTables) {
  struct Case {
    char32_t c;
    CollationKey key;
  };
  // Digits take 39 to 48 and letters 49 to 74, so Ç has the primary weight of c, 49 + 2 = 51, then
  // accent 5 and case 1 for upper case. An accent of 0 means the plain letter. A character outside
  // the tables weighs its code point plus 1000: U+00A0 is 160 and gets 1160, ß is 223 and gets
  // 1223. That keeps such characters above z at 74 and in code point order among themselves.
  const Case cases[] = {
      {U'\t', {1, 0, 0}},        {U'\r', {5, 0, 0}},         {U' ', {6, 0, 0}},
      {U':', {11, 0, 0}},        {U'!', {12, 0, 0}},         {U')', {18, 0, 0}},
      {U'[', {19, 0, 0}},        {U'/', {25, 0, 0}},         {U'\\', {26, 0, 0}},
      {U'+', {32, 0, 0}},        {U'<', {33, 0, 0}},         {U'$', {38, 0, 0}},
      {U'0', {39, 0, 0}},        {U'9', {48, 0, 0}},         {U'a', {49, 0, 0}},
      {U'A', {49, 0, 1}},        {U'z', {74, 0, 0}},         {U'Z', {74, 0, 1}},
      {U'\0', {0, 0, 0}},        {U'\x08', {0, 0, 0}},       {U'\x1F', {0, 0, 0}},
      {U'\x7F', {0, 0, 0}},      {U'\u0080', {0, 0, 0}},     {U'\u009F', {0, 0, 0}},
      {U'\u00A0', {1160, 0, 0}}, {U'ß', {1223, 0, 0}},       {U'æ', {1230, 0, 0}},
      {U'Á', {49, 1, 1}},        {U'ȃ', {49, 16, 0}},        {U'Ç', {51, 5, 1}},
      {U'ð', {52, 3, 0}},        {U'Ð', {52, 3, 1}},         {U'İ', {57, 8, 1}},
      {U'ǰ', {58, 2, 0}},        {U'ŀ', {60, 5, 0}},         {U'Ơ', {63, 20, 1}},
      {U'ſ', {67, 6, 0}},        {U'Ư', {69, 18, 1}},        {U'Ÿ', {73, 3, 1}},
      {U'Ż', {74, 3, 1}},        {U'ı', {1305, 0, 0}},       {U'\U0010FFFF', {0x10FFFF + 1000, 0, 0}},
  };
  for (const Case& c : cases) {
    const CollationKey got = collation_key(c.c);
    // std::hex stays in force on the stream, so std::dec must come before the weights or they
    // would print in hexadecimal too. The int{} conversions make the small fields print as numbers
    // even if their type is a character type.
    EXPECT_EQ(got, c.key) << "U+" << std::hex << static_cast<std::uint32_t>(c.c) << std::dec << ": got " << got.primary
                          << "/" << int{got.accent} << "/" << int{got.letter_case};
  }
}

// An empty optional means the text is no number, which is distinct from reading 0: "" and "$" give
// 0, while "-" gives nothing.
TEST(TextToNumber, ReadsLenientlyAndOnlyFinite) {
  struct Case {
    std::string_view text;
    std::optional<double> number;
  };
  const Case cases[] = {
      {"$1,234.50", 1234.5}, {"50%", 50},          {"1 000", 1000},      {"1,2,3", 123},
      {"0x1F", 31},          {"Infinity", {}},     {"+Infinity", {}},    {"abc", {}},
      {"", 0},               {"  \t", 0},          {"-$5", -5},          {"(5)", {}},
      {"1e3", 1000},         {".5", 0.5},          {"5.", 5},            {"0b101", 5},
      {"1e400", {}},         {"-", {}},            {"1e", {}},           {"\u00A0 12\u3000", 12},
      {"1\u2009234", 1234},  {"12\u0085", {}},     {"$", 0},             {"%,$ ", 0},
      {"$-0x10", {}},        {"1.5E2", 150},       {"١٢", {}},           {"5\xFF", {}},
  };
  for (const Case& c : cases) {
    const auto got = text_to_number(c.text);
    EXPECT_EQ(got, c.number) << "'" << c.text << "'";
  }
  // -0.0 == 0.0 holds, so a table row could not tell whether the sign survived; std::signbit can.
  const auto negative_zero = text_to_number("-0");
  // ASSERT ends the test here on failure, since dereferencing an empty optional below would be
  // undefined behaviour.
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_TRUE(std::signbit(*negative_zero));
}

TEST(FormulaTruthy, FollowsTheKindRules) {
  struct Case {
    FormulaValue value;
    bool truth;
  };
  const Case cases[] = {
      {FormulaValue::blank(), false}, {num(0), false},         {num(-0.0), false},     {num(kNan), false},
      {num(kInf), true},              {num(-1e-300), true},    {bln(true), true},      {bln(false), false},
      {txt(""), false},               {txt("  "), false},      {txt(" FALSE "), false}, {txt("False"), false},
      {txt("0"), false},              {txt("\u3000 0\n"), false}, {txt("0.0"), true},  {txt("no"), true},
      {txt("-0"), true},              {txt("falsey"), true},   {txt("\u0085"), true},  {txt("FAL\u017FE"), true},
      {txt("\u212A"), true},          {txt("FALSE\uFEFF"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(formula_truthy(c.value), c.truth) << describe(c.value);
}

// Texts come back untrimmed, a blank gives the empty text, and negative zero loses its sign.
TEST(FormulaValueText, PrintsEachKind) {
  EXPECT_EQ(formula_value_text(FormulaValue::blank()), "");
  EXPECT_EQ(formula_value_text(num(-0.0)), "0");
  EXPECT_EQ(formula_value_text(num(1e21)), "1e+21");
  EXPECT_EQ(formula_value_text(num(-kInf)), "-Infinity");
  EXPECT_EQ(formula_value_text(txt(" as is ")), " as is ");
  EXPECT_EQ(formula_value_text(bln(true)), "TRUE");
  EXPECT_EQ(formula_value_text(bln(false)), "FALSE");
}

TEST(ToDateText, TakesDateDigitsAsTheyStandAndReadsTheRest) {
  struct Case {
    std::string_view text;
    std::optional<std::string> date;
  };
  // A text that opens with date digits is taken by shape, with no calendar check, so month 13
  // passes. The bare date gains midnight; longer texts are cut to 19 UTF-16 units, which drops
  // fractions and the zone without shifting the clock: 10:30:00+05:00 stays 10:30:00. In the cut
  // pair, "2024-01-15T10:30:0" fills 18 units, so only the first half of the emoji fits and it
  // turns into U+FFFD.
  const Case cases[] = {
      {"2024-01-15", "2024-01-15T00:00:00"},
      {"2024-01-15T10:30:00.000Z", "2024-01-15T10:30:00"},
      {"2024-01-15T10:30:00+05:00", "2024-01-15T10:30:00"},
      {"2024-01-15 10:30", "2024-01-15 10:30"},
      {"2024-13-45", "2024-13-45T00:00:00"},
      {"2024-01-15x", "2024-01-15x"},
      {"2024-01-15T10:30:00\U0001F600", "2024-01-15T10:30:00"},
      {"2024-01-15T10:30:0\U0001F600", "2024-01-15T10:30:0\uFFFD"},  // a pair cut in two
      {"hello", {}},
      {"Mar 2024", "2024-03-01T00:00:00"},
      {"Jan 5, 2024", "2024-01-05T00:00:00"},
      {" 2024-01-15", "2024-01-15T00:00:00"},  // read by the date reader, which trims
      {"2024/01/15", "2024-01-15T00:00:00"},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(to_date_text(c.text), c.date) << "'" << c.text << "'";
}

// The comparisons are on the variant inside the view, which is equal only if both the alternative
// and the value match, so an integer that stayed an integer would not pass as a double.
TEST(CellViewOf, NumbersOfEveryKindAreDoublesAndOnlyNullListsAndObjectsAreBlank) {
  using core::json::Value;
  EXPECT_EQ(cell_view_of(Value()).v.index(), 0u);
  EXPECT_EQ(cell_view_of(Value(core::json::Array{})).v, CellView{}.v);
  EXPECT_EQ(cell_view_of(Value(core::json::Object{})).v, CellView{}.v);
  // 2^64 - 1 has no exact double. The conversion and the literal both round to 2^64, so they still
  // compare equal.
  EXPECT_EQ(cell_view_of(Value(std::uint64_t{18446744073709551615u})).v, CellView{18446744073709551615.0}.v);
  EXPECT_EQ(cell_view_of(Value(std::int64_t{-3})).v, CellView{-3.0}.v);
  EXPECT_EQ(cell_view_of(Value(0.5)).v, CellView{0.5}.v);
  EXPECT_EQ(cell_view_of(Value(false)).v, CellView{false}.v);
  // A std::string_view owns no characters, so the Value is named here to outlive the view taken
  // from it.
  const Value text(std::string("North"));
  EXPECT_EQ(cell_view_of(text).v, CellView{std::string_view("North")}.v);
  EXPECT_EQ(cell_view_of(Value(std::string())).v, CellView{std::string_view()}.v) << "an empty text stays a text";
}

TEST(CellToFormulaValue, ReadsCellsAsTheFieldType) {
  struct Case {
    CellView cell;
    FormulaType type;
    FormulaValue value;
  };
  // These wrap a plain value as a cell. The text views may sit in the table because they point at
  // string literals, which last as long as the program.
  const auto text = [](std::string_view t) { return CellView{t}; };
  const auto number = [](double x) { return CellView{x}; };
  const auto boolean = [](bool b) { return CellView{b}; };
  // The field type steers the reading, and a cell that does not fit becomes blank instead of an
  // error: "abc" as a number, or 20240115 as a date, whose digits are not tried as a date text.
  // Text and Blank fields keep the cell's own kind, so 5 in a Text field stays a number, and
  // infinity survives in a Blank field although a Number field refuses it.
  const Case cases[] = {
      {CellView{}, FormulaType::Text, FormulaValue::blank()},
      {CellView{}, FormulaType::Number, FormulaValue::blank()},
      {text("12%"), FormulaType::Number, num(12)},
      {text("abc"), FormulaType::Number, FormulaValue::blank()},
      {number(kInf), FormulaType::Number, FormulaValue::blank()},
      {boolean(true), FormulaType::Number, num(1)},
      {boolean(false), FormulaType::Number, num(0)},
      {text("2024-01-15"), FormulaType::Date, txt("2024-01-15T00:00:00")},
      {text("soon"), FormulaType::Date, FormulaValue::blank()},
      {number(20240115), FormulaType::Date, FormulaValue::blank()},
      {boolean(true), FormulaType::Date, FormulaValue::blank()},
      {text(" false "), FormulaType::Boolean, bln(false)},
      {text("no"), FormulaType::Boolean, bln(true)},
      {number(kNan), FormulaType::Boolean, bln(false)},
      {number(-2), FormulaType::Boolean, bln(true)},
      {boolean(true), FormulaType::Boolean, bln(true)},
      {number(5), FormulaType::Text, num(5)},
      {boolean(true), FormulaType::Text, bln(true)},
      {text("x"), FormulaType::Blank, txt("x")},
      {number(-kInf), FormulaType::Blank, num(-kInf)},
  };
  for (const Case& c : cases) {
    const FormulaValue got = cell_to_formula_value(c.cell, c.type);
    EXPECT_EQ(got, c.value) << "type " << int(c.type) << ": got " << describe(got) << ", want " << describe(c.value);
  }
  // NaN is unequal to itself as a value, so its case stands apart.
  const FormulaValue nan_text = cell_to_formula_value(number(kNan), FormulaType::Text);
  // Stops the test before as_number is called on a value of another kind.
  ASSERT_TRUE(nan_text.is_number());
  EXPECT_TRUE(std::isnan(nan_text.as_number()));
  // An empty text is blank under each of these types, and that has to be decided before the typed
  // reading: text_to_number would make it 0, and the truth rule would make it FALSE.
  for (const FormulaType type : {FormulaType::Number, FormulaType::Text, FormulaType::Date, FormulaType::Boolean,
                                 FormulaType::Blank})
    EXPECT_TRUE(cell_to_formula_value(text(""), type).is_blank()) << int(type);
}

// An empty optional means that the argument offers no usable number or date. Non-finite numbers
// are turned away like blanks.
TEST(ArgumentReadings, NumberAndDateOfEachKind) {
  EXPECT_EQ(number_reading(num(2.5)), 2.5);
  EXPECT_EQ(number_reading(num(kNan)), std::nullopt);
  EXPECT_EQ(number_reading(num(kInf)), std::nullopt);
  EXPECT_EQ(number_reading(txt(" 7 ")), 7);
  EXPECT_EQ(number_reading(txt("")), std::nullopt);  // unlike text_to_number, which reads 0
  // Only a text without characters counts as missing. A single space passes that check, is then
  // stripped to nothing and reads as 0.
  EXPECT_EQ(number_reading(txt(" ")), 0);
  EXPECT_EQ(number_reading(bln(true)), 1);
  EXPECT_EQ(number_reading(FormulaValue::blank()), std::nullopt);
  // Only texts can give a date, and they follow to_date_text, so February 30 passes unchecked and
  // gains midnight.
  EXPECT_EQ(date_reading(txt("2024-02-30")), "2024-02-30T00:00:00");
  EXPECT_EQ(date_reading(txt("")), std::nullopt);
  EXPECT_EQ(date_reading(num(20240115)), std::nullopt);
  EXPECT_EQ(date_reading(bln(true)), std::nullopt);
}

}  // namespace
}  // namespace tabrix::formula::value_tests
