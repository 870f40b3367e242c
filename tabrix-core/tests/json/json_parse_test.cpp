/*
 * Drives the JSON parser and the scanner with literal documents and compares the outcome as text.
 * An accepted document is written back compactly and compared with the expected bytes, which shows
 * the value and its number kind together; a refused one is compared by its full message, with line
 * and column. One table of broken texts serves both the parse test and the skip test, so the two
 * ways of reading are held to the same messages. Scanner tests call its steps by hand: enter,
 * first element, reads and next element in turn, leave, finish. Decimal fractions are also
 * compared with python3, where it is installed.
 */
#include "tabrix-core/json/parse.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/scanner.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/case_random.hpp"
#include "tabrix-testing/bytes_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::core::json {
namespace {

using namespace std::literals;
using test::repeat;

// Folds success and failure into one string, so a single comparison covers both. A text that is
// accepted when an error was expected shows up as "parsed: " and its compact form instead of
// reaching into an error that is not there.
std::string parse_error(std::string_view text) {
  auto v = parse_value(text);
  if (v) return "parsed: " + to_compact(*v);
  return v.error().to_string();
}

TEST(JsonParse, WellFormedDocuments) {
  struct Case {
    std::string_view text;
    std::string_view compact;
  };
  // Each row holds an input and its compact rewriting, and the rewriting tells the number kinds
  // apart. 18446744073709551615 is 2^64 - 1 and comes back digit for digit; one more no longer
  // fits an integer and comes back as 1.8446744073709552e+19. Below zero the integer limit is
  // -2^63.
  const Case cases[] = {
      // literals and white space (only space, tab, LF, CR) around the value
      {"null", "null"},
      {"true", "true"},
      {" \t\r\nfalse \n\r\t ", "false"},
      // integers of either kind at their limits, and what lies beyond them
      {"0", "0"},
      {"-1", "-1"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {"123456789012345678901234567890", "1.2345678901234568e+29"},
      // minus zero is a float, fraction or exponent make a float even when whole
      {"-0", "-0.0"},
      {"-0.0", "-0.0"},
      {"0.0", "0.0"},
      {"1.0", "1.0"},
      {"1E2", "100.0"},
      {"1e+2", "100.0"},
      {"25e-4", "0.0025"},
      {"-1.5e-7", "-1.5e-7"},
      {"0.1", "0.1"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"5e-324", "5e-324"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"0.0000000000000000000000000000001e-300", "0.0"},
      // strings: every escape, surrogate pairs in either case of hex, raw UTF-8 and DEL kept
      {R"("")", R"("")"},
      {R"("\"\\\/\b\f\n\r\t")", R"("\"\\/\b\f\n\r\t")"},
      {R"("\u0041\u00e9\u20AC")", "\"A\xC3\xA9\xE2\x82\xAC\""},
      {R"("\ud83d\ude00|\uD83D\uDE00")", "\"\xF0\x9F\x98\x80|\xF0\x9F\x98\x80\""},
      {R"("\u0000")", R"("\u0000")"},
      {R"("\uFFFF")", "\"\xEF\xBF\xBF\""},
      {"\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\"", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\x7F\""},
      {"\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x8F\xBF\xBF\""},
      {R"("plain text longer than one word, \"then\" escapes, then plain again")",
       R"("plain text longer than one word, \"then\" escapes, then plain again")"},
      // containers, nesting, key order, repeated keys
      {"[]", "[]"},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {"{ \n }", "{}"},
      {R"( [1, [2, [3, []]], {"a": {"b": [null]}}] )", R"([1,[2,[3,[]]],{"a":{"b":[null]}}])"},
      {R"({"b":1,"a":2,"c":3})", R"({"b":1,"a":2,"c":3})"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"\u0061":1,"a":{"x":1}})", R"({"a":{"x":1}})"},
      {R"({"":0})", R"({"":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = parse_value(c.text);
    // A fatal check, because the next line dereferences the value. The streamed message is
    // evaluated on failure alone, which is when there is an error to read.
    ASSERT_TRUE(value) << value.error().to_string();
    EXPECT_EQ(to_compact(*value), c.compact);
  }
}

TEST(JsonParse, NumbersKeepTheirKind) {
  EXPECT_EQ(parse_value("0")->kind(), Value::Kind::Unsigned);
  // The accessor gives a pointer into the parsed value. That value is a temporary which lives to
  // the end of the full statement, so the pointer must be dereferenced within it.
  EXPECT_EQ(*parse_value("18446744073709551615")->if_unsigned(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*parse_value("-1")->if_signed(), -1);
  EXPECT_EQ(*parse_value("-9223372036854775808")->if_signed(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_value("1.0")->kind(), Value::Kind::Float);
  EXPECT_EQ(parse_value("1e0")->kind(), Value::Kind::Float);
  EXPECT_EQ(parse_value("18446744073709551616")->kind(), Value::Kind::Float);
  // Kept in a variable because the pointer into it is used by two statements.
  const auto minus_zero = parse_value("-0");
  ASSERT_NE(minus_zero->if_float(), nullptr);
  // The sign bit is asked for directly, since -0.0 == 0.0 holds and a plain comparison would
  // accept a lost minus.
  EXPECT_TRUE(std::signbit(*minus_zero->if_float()));
}

// Every syntax message, with the point it is placed at: just past the offending byte, at the end of
// the input, or (out of range) just past the number.
struct ErrorCase {
  // A view made from a bare literal ends at its first zero byte. The row with a zero byte inside
  // its string therefore carries the sv suffix, which keeps the full length.
  std::string_view text;
  std::string_view error;
  bool out_of_range = false;  // a grammar-only skip accepts the text
};

const ErrorCase kErrorCases[] = {
    // end of input where a value is due
    {"", "EOF while parsing a value at line 1 column 0"},
    {"   ", "EOF while parsing a value at line 1 column 3"},
    {" \n\t\r\n", "EOF while parsing a value at line 3 column 0"},
    {"[1,", "EOF while parsing a value at line 1 column 3"},
    {"[1,\n", "EOF while parsing a value at line 2 column 0"},
    {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
    {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
    {"-", "EOF while parsing a value at line 1 column 1"},
    {"1.", "EOF while parsing a value at line 1 column 2"},
    {"1e", "EOF while parsing a value at line 1 column 2"},
    {"[1e+", "EOF while parsing a value at line 1 column 4"},
    {"tru", "EOF while parsing a value at line 1 column 3"},
    {"[nul", "EOF while parsing a value at line 1 column 4"},
    // end of input inside a container or string
    {"[", "EOF while parsing a list at line 1 column 1"},
    {"[1,2", "EOF while parsing a list at line 1 column 4"},
    {"[[]  ", "EOF while parsing a list at line 1 column 5"},
    {"{", "EOF while parsing an object at line 1 column 1"},
    {R"({"a")", "EOF while parsing an object at line 1 column 4"},
    {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
    {R"("abc)", "EOF while parsing a string at line 1 column 4"},
    {R"("a\)", "EOF while parsing a string at line 1 column 3"},
    {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
    {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
    {R"("\uD800\)", "EOF while parsing a string at line 1 column 8"},
    {"\"\xE2\x82", "EOF while parsing a string at line 1 column 3"},
    // bytes that start no value, or break the punctuation of a container
    {"x", "expected value at line 1 column 1"},
    {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
    {"+1", "expected value at line 1 column 1"},
    {".5", "expected value at line 1 column 1"},
    {"[,1]", "expected value at line 1 column 2"},
    {"[1,,2]", "expected value at line 1 column 4"},
    {R"({"a":})", "expected value at line 1 column 6"},
    {"/* no comments */ 1", "expected value at line 1 column 1"},
    {"[1 2]", "expected `,` or `]` at line 1 column 4"},
    {"[1}", "expected `,` or `]` at line 1 column 3"},
    {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
    {R"({"a":1])", "expected `,` or `}` at line 1 column 7"},
    {R"({"a" 1})", "expected `:` at line 1 column 6"},
    {R"({"a",1})", "expected `:` at line 1 column 5"},
    {"{1:2}", "key must be a string at line 1 column 2"},
    {"{'a':2}", "key must be a string at line 1 column 2"},
    {R"({"a":1,2})", "key must be a string at line 1 column 8"},
    {"[1,]", "trailing comma at line 1 column 4"},
    {R"({"a":1 , })", "trailing comma at line 1 column 10"},
    {"1 x", "trailing characters at line 1 column 3"},
    {"falsey", "trailing characters at line 1 column 6"},
    {"[] []", "trailing characters at line 1 column 4"},
    {"0123", "invalid number at line 1 column 2"},
    {"-01", "invalid number at line 1 column 3"},
    {"-a", "invalid number at line 1 column 2"},
    {"--1", "invalid number at line 1 column 2"},
    {"1.e3", "invalid number at line 1 column 3"},
    {"[1.5ex]", "invalid number at line 1 column 6"},
    {"1e+x", "invalid number at line 1 column 4"},
    {"1e400", "number out of range at line 1 column 5", true},
    {"[1, -1.8e309]", "number out of range at line 1 column 12", true},
    {"trux", "expected ident at line 1 column 4"},
    {"nil", "expected ident at line 1 column 2"},
    {"[fals]", "expected ident at line 1 column 6"},
    // strings
    {R"("\x")", "invalid escape at line 1 column 3"},
    {R"("\U0041")", "invalid escape at line 1 column 3"},
    {R"("\u12G4")", "invalid escape at line 1 column 6"},
    {R"("\u12")", "invalid escape at line 1 column 6"},
    {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
    {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
    {R"("\uD800\uD800")", "lone leading surrogate in hex escape at line 1 column 13"},
    {R"("\uD800x")", "unexpected end of hex escape at line 1 column 8"},
    {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
    {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
    {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"a\0\""sv, "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
    {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
    {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xC3(\"", "invalid unicode code point at line 1 column 3"},
    {"\"\xE0\x80\x80\"", "invalid unicode code point at line 1 column 3"},
    {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 3"},
    {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 3"},
    {"\"\xF5\x80\x80\x80\"", "invalid unicode code point at line 1 column 2"},
    {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},
    // the line counts line feeds only; a CR is one more byte of its line
    {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
    {"[\n1,\n2,\n]", "trailing comma at line 4 column 1"},
    {"[1,\r\r x]", "expected value at line 1 column 7"},
    {"[\r\n  1\r\n  x]", "expected `,` or `]` at line 3 column 3"},
    {"\n\n  [1,\n   1e999]", "number out of range at line 4 column 8", true},
    // an offending line feed belongs to the line it starts: the point lies just past it
    {"\"ab\ncd\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
    {"[1.\n]", "invalid number at line 2 column 0"},
};

TEST(JsonParse, SyntaxErrorsWithTheirPoint) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.text);
    auto value = parse_value(c.text);
    // The message dereferences the value, which is sound because it is evaluated only when the
    // assertion fails, that is, when a value is held.
    ASSERT_FALSE(value) << to_compact(*value);
    EXPECT_EQ(value.error().to_string(), c.error);
    // The expected category follows from the wording: messages that begin with "EOF" belong to Eof
    // and the rest to Syntax, numbers out of range included. A new end-of-input message must keep
    // that prefix for this to hold.
    const auto category = c.error.starts_with("EOF") ? Error::Category::Eof : Error::Category::Syntax;
    EXPECT_EQ(value.error().category, category);
  }
}

TEST(JsonParse, IntegerTooLongForAnyDoubleIsOutOfRange) {
  // A one and 400 zeros make 401 characters, so the error stands at column 401. With a minus in
  // front and ".5" behind, the text is 404 characters long.
  const std::string digits = "1" + std::string(400, '0');
  EXPECT_EQ(parse_error(digits), "number out of range at line 1 column 401");
  EXPECT_EQ(parse_error("-" + digits + ".5"), "number out of range at line 1 column 404");
  // Range is judged on the whole number, not on its digits alone: 10^400 scaled by e-400 is 1.0.
  // The next line does the reverse, 10^-401 scaled by e400, and gives 0.1.
  EXPECT_EQ(parse_error(digits + "e-400"), "parsed: 1.0");
  EXPECT_EQ(parse_error("0." + std::string(400, '0') + "1e400"), "parsed: 0.1");
  // Twenty nines exceed what a 64-bit exponent can hold, so the exponent itself must not wrap
  // round. With a plus sense the number is out of range at column 2 + 20 = 22; with a minus it
  // goes to zero.
  EXPECT_EQ(parse_error("1e99999999999999999999"), "number out of range at line 1 column 22");
  EXPECT_EQ(parse_error("1e-99999999999999999999"), "parsed: 0.0");
}

// The budget of 128 admits 127 open arrays or objects; the bracket that would open the 128th is the
// point of the error. Deep input fails on the budget, never on the call stack.
TEST(JsonParse, NestingLimit) {
  EXPECT_EQ(parse_error(repeat("[", 127) + repeat("]", 127)), "parsed: " + repeat("[", 127) + repeat("]", 127));
  EXPECT_EQ(parse_error(repeat("[", 128) + repeat("]", 128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(parse_error(repeat(R"({"a":)", 127) + "1" + repeat("}", 127)).substr(0, 8), "parsed: ");
  // One opening {"a": is five bytes long. After 127 of them, 635 bytes have gone by, and the brace
  // that asks for the 128th level is byte 636.
  EXPECT_EQ(parse_error(repeat(R"({"a":)", 128) + "1" + repeat("}", 128)),
            "recursion limit exceeded at line 1 column 636");
  EXPECT_EQ(parse_error(repeat("[{\"a\":\n", 64)), "recursion limit exceeded at line 64 column 2");
  // The million brackets are never closed, yet the message is about the limit and not about the
  // end of input: parsing stops at the 128th.
  EXPECT_EQ(parse_error(std::string(1'000'000, '[')), "recursion limit exceeded at line 1 column 128");
  // Levels are given back on closing: siblings may each go to the limit.
  const std::string deep = repeat("[", 126) + repeat("]", 126);
  // The outer array and 126 inner ones make 127 levels, exactly what is allowed. If closing the
  // first sibling gave nothing back, the second would fail at once.
  EXPECT_EQ(parse_error("[" + deep + "," + deep + "]").substr(0, 8), "parsed: ");
}

// A string that runs long enough to take the word-at-a-time path meets its special byte at every
// offset within a word.
TEST(JsonParse, SpecialBytesAtEveryOffsetOfALongString) {
  // Offsets 0 to 23 run through three words of eight bytes, so the special byte meets each
  // position of a word more than once.
  for (std::size_t k = 0; k < 24; ++k) {
    SCOPED_TRACE(k);
    const std::string a(k, 'a');
    // The opening quote and k letters come before the bad byte, which puts it at column k + 2. The
    // literal is split after \x01 because a hex escape goes on through further hex digits and
    // would swallow the letters a.
    EXPECT_EQ(parse_error("\"" + a + "\x01" + "aaaaaaaaaa\""),
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
                  std::to_string(k + 2));
    EXPECT_EQ(parse_error("\"" + a + "\xFF" + "aaaaaaaaaa\""),
              "invalid unicode code point at line 1 column " + std::to_string(k + 2));
    // Quote, k letters, two bytes of escape, two bytes of character and the closing quote make k +
    // 6 bytes, so the first stray b is at k + 7. A wrong resumption after the escape or the
    // two-byte character would move that column.
    EXPECT_EQ(parse_error("\"" + a + "\\n\xC3\xA9\"bbbbbbbb"), "trailing characters at line 1 column " + std::to_string(k + 7));
    EXPECT_EQ(parse_error("\"" + a + "\\\"" + a + "\""), "parsed: \"" + a + "\\\"" + a + "\"");
    // At k = 6 the two bytes of the character lie at document offsets 7 and 8, on either side of
    // an eight-byte boundary. A check that looked at one word alone would take the halves for
    // broken UTF-8.
    EXPECT_EQ(parse_error("\"" + a + "\xC3\xA9" + a + "\""), "parsed: \"" + a + "\xC3\xA9" + a + "\"");
  }
}

// Past the size at which repeated keys are looked for at the end, the rule is the same: the first
// place, the last value.
TEST(JsonParse, RepeatedKeysInAWideObject) {
  std::string text = "{";
  std::string expected = "{";
  for (int i = 0; i < 40; ++i) {
    const std::string member = "\"k" + std::to_string(i) + "\":";
    text += member + std::to_string(i) + ",";
    // Keys 3 and 30 are written here with the values that arrive last, but in the place where they
    // first occur; the other keys keep their number.
    expected += member + (i == 3 ? "\"three\"" : i == 30 ? "[30]" : std::to_string(i)) + ",";
  }
  // Both keys return twice, in interleaved order and with a new key between them. For k30 the
  // values are 30, 0 and [30], and the last one stands; "new" occurs once and so comes after the
  // forty others. The loop has already left the comma this text needs.
  text += R"("k30":0,"k3":"x","new":true,"k3":"three","k30":[30]})";
  expected += R"("new":true})";
  EXPECT_EQ(parse_error(text), "parsed: " + expected);
}

TEST(JsonScanner, PlainStringsAreViewsOfTheDocument) {
  const std::string_view text = R"(["plain", "esc\"aped", "after"])";
  Scanner s(text);
  ASSERT_EQ(s.peek(), '[');
  ASSERT_TRUE(s.enter());
  // The result says whether an element is there to read. It has to be asked before the first read,
  // and next_element before each later one, since these calls take the brackets and commas.
  ASSERT_EQ(*s.first_element(), true);
  const std::string_view plain = *s.read_string();
  EXPECT_EQ(plain, "plain");
  // The opening bracket and quote are bytes 0 and 1, so the view must begin at byte 2 of the
  // document itself. Equal text would not show this; equal addresses do.
  EXPECT_EQ(plain.data(), text.data() + 2);
  ASSERT_EQ(*s.next_element(), true);
  const std::string_view escaped = *s.read_string();
  EXPECT_EQ(escaped, "esc\"aped");
  // The decoded text lacks the backslash and so exists nowhere in the document as one run of
  // bytes. Its view has to point outside the document.
  EXPECT_FALSE(escaped.data() >= text.data() && escaped.data() < text.data() + text.size());
  ASSERT_EQ(*s.next_element(), true);
  EXPECT_EQ(*s.read_string(), "after");
  EXPECT_EQ(*s.next_element(), false);
  // Gives back the level that enter took. The false just before has already consumed the closing
  // bracket, which is why finish finds nothing left over.
  s.leave();
  EXPECT_EQ(s.remaining_depth(), Scanner::kDepthLimit);
  EXPECT_TRUE(s.finish());
}

TEST(JsonScanner, NumberKeepsItsTextAndEndsTheCursorThere) {
  const std::string_view text = "-12.50e+3,7";
  Scanner s(text);
  auto n = s.read_number();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text, "-12.50e+3");
  EXPECT_EQ(n->kind, Number::Kind::Float);
  EXPECT_EQ(n->f, -12500.0);
  // The number is nine bytes long, so the cursor rests on the comma and leaves it to the caller.
  EXPECT_EQ(s.cursor(), 9u);
}

// Decimal fractions as Python reads them, bit for bit: the short ones that a reader converts with
// one division, the long ones beside them, and the edges between (15 and 16 digits, leading zeros
// of the fraction, minus zero, the ends of the whole part).
std::vector<std::string> decimal_texts() {
  // Chosen edges come first. 9007199254740993.0 is 2^53 + 1, halfway between two doubles, and
  // 4503599627370495.5 is 2^52 - 0.5, among the largest doubles that still have a fraction.
  std::vector<std::string> texts = {"0.1", "-0.0", "0.0", "0.5", "9.999999999999999", "99999999999999.9",
                                    "999999999999999.9", "0.000000000000001", "0.0000000000000001",
                                    "123456789012345.6", "1.7976931348623157", "-1234.56", "4503599627370495.5",
                                    "9007199254740993.0", "0.30000000000000004", "1.00000000000000011102230246251565"};
  test::CaseRandom random;
  const auto digits = [&](std::size_t n, bool leading) {
    std::string out;
    // A leading digit is drawn from 1 to 9, because JSON refuses a whole part such as 012. Digits
    // of a fraction may begin with zero.
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>('0' + (i == 0 && leading ? 1 + random.below(9) : random.below(10)));
    return out;
  };
  for (int k = 0; k < 4000; ++k) {
    const std::size_t whole = 1 + random.below(10);
    // Three texts in four have a fraction of at most 7 digits; the fourth may have up to 16, which
    // with a whole part of up to 10 digits goes well past what a double holds exactly.
    const std::size_t fraction = 1 + random.below(k % 4 == 0 ? 16 : 7);
    std::string text = random.chance(3) ? "-" : "";
    text += random.chance(5) ? "0" : digits(whole, true);
    text += '.';
    text += random.chance(6) ? std::string(random.below(5), '0') + digits(fraction, false) : digits(fraction, false);
    texts.push_back(std::move(text));
  }
  return texts;
}

TEST(JsonScanner, DecimalFractionsReadAsPythonReadsThem) {
  if (!test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::vector<std::string> texts = decimal_texts();
  // Python prints the 64 bits of the double as an unsigned integer, one line for each text in
  // order. Comparing bits leaves no room for rounding in a printed decimal and tells -0.0 from
  // 0.0.
  const std::optional<std::string> answer = test::python_output(
      "import struct, sys\nfor t in open(sys.argv[1]): print(struct.unpack('<Q', struct.pack('<d', float(t)))[0])\n",
      texts);
  ASSERT_TRUE(answer) << "python3 failed";

  std::istringstream lines(*answer);
  std::size_t differing = 0;
  for (const std::string& text : texts) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected)) << "python stopped before " << text;
    // The comma makes the number end inside the document, so the cursor check can show an overrun.
    // The string has a name because the scanner hands out views of it.
    const std::string document = text + ",";
    Scanner s(document);
    auto n = s.read_number();
    ASSERT_TRUE(n) << text << ": " << n.error().to_string();
    EXPECT_EQ(n->kind, Number::Kind::Float) << text;
    EXPECT_EQ(n->text, text);
    EXPECT_EQ(s.cursor(), text.size()) << text;
    const std::string got = std::to_string(std::bit_cast<std::uint64_t>(n->f));
    if (got == expected) continue;
    ADD_FAILURE() << text << " reads as bits " << got << " but python reads it as " << expected;
    // A fault in the conversion would differ on thousands of texts; twenty are enough to see its
    // pattern.
    if (++differing == 20) break;
  }
}

// Skipping checks the same syntax with the same messages, but builds nothing, checks numbers against
// the grammar only and nests without drawing on the budget.
TEST(JsonScanner, SkipValueChecksSyntaxLikeParse) {
  for (const ErrorCase& c : kErrorCases) {
    SCOPED_TRACE(c.text);
    Scanner s(c.text);
    auto skipped = s.skip_value();
    // Skipping takes one value and stops, so "1 x" passes the first call. Only finish reports what
    // trails, and it is asked only if the skip succeeded, so that the first error stays.
    if (skipped) skipped = s.finish();
    // For texts such as 1e400 the grammar is met and only the conversion would fail, so skipping
    // must accept what parsing refuses.
    if (c.out_of_range) {
      EXPECT_TRUE(skipped) << skipped.error().to_string();
    } else {
      ASSERT_FALSE(skipped);
      EXPECT_EQ(skipped.error().to_string(), c.error);
    }
  }
}

TEST(JsonScanner, SkipValueNestsWithoutLimitAndStopsAfterTheValue) {
  // Each repetition opens an object and an array: 10000 levels in 40000 bytes, far beyond the
  // budget of the parser.
  const std::string deep = repeat(R"({"a":[)", 5000) + repeat("]}", 5000);
  const std::string text = deep + " , 1";
  Scanner s(text);
  ASSERT_TRUE(s.skip_value());
  EXPECT_EQ(s.cursor(), deep.size());
  EXPECT_EQ(s.remaining_depth(), Scanner::kDepthLimit);
  // The space after the value is byte 40001 and the comma byte 40002, the point of the error.
  EXPECT_EQ(s.finish().error().to_string(), "trailing characters at line 1 column " + std::to_string(deep.size() + 2));

  // Only the value is taken: an unbalanced closer after it is the caller's business.
  Scanner wellformed(R"( [1, {"b": [true, false, null, "x\u0041"]}, -0.5e-3] ])");
  ASSERT_TRUE(wellformed.skip_value());
  EXPECT_EQ(wellformed.peek(), ']');
}

TEST(JsonScanner, PositionCountsLineFeedsAndBytes) {
  struct Case {
    std::string_view text;
    std::size_t point;
    TextPosition position;
  };
  const Case cases[] = {
      {"", 0, {1, 0}},
      {"abc", 3, {1, 3}},
      {"a\nbc", 1, {1, 1}},
      {"a\nbc", 2, {2, 0}},
      {"a\r\nb\n\xC3\xA9x", 8, {3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TextPosition p = text_position(c.text, c.point);
    EXPECT_EQ(p.line, c.position.line);
    EXPECT_EQ(p.column, c.position.column);
  }
}

}  // namespace
}  // namespace tabrix::core::json
