// Formula texts and the trees they parse into: every precedence and associativity rule, the
// literal, field and call forms, and the spans the editor marks.

#include <gtest/gtest.h>

#include <string>

#include "formula_dump.hpp"
#include "tabrix-formula/lexer.hpp"

namespace tabrix::formula {
namespace {

// Parses formula texts and compares the outcome with what a table row expects. Accepted formulas
// are printed as prefix expressions, so 1+2*3 becomes (+ 1 (* 2 3)), which shows the grouping
// without building trees by hand. The tests of accepted formulas hand their tables to one shared
// loop, which can also print the span of each node. Refused formulas have a table and loop of
// their own, where the message and the marked range must both match. In both loops a row with the
// wrong outcome is reported and the next one still runs.
struct ParseCase {
  std::string formula;
  std::string tree;
};

// With `spans` set, nodes are printed with a suffix such as @0:5, so the expected trees must carry
// it too. A refused formula has no tree to print, so its error is reported and the row skipped.
void expect_trees(const std::vector<ParseCase>& cases, bool spans) {
  for (const ParseCase& c : cases) {
    auto parsed = parse_formula_text(c.formula);
    if (!parsed) {
      ADD_FAILURE() << c.formula << " refused: " << ::testing::PrintToString(parsed.error());
      continue;
    }
    EXPECT_EQ(testing::dump(*parsed, spans), c.tree) << c.formula;
  }
}

// From loosest to tightest the levels are OR, AND, NOT, the comparisons, &, + and -, * and /, the
// unary signs, and ^. Operators of one level group to the left, except ^: 2^3^2 is 2^(3^2). A sign
// binds looser than a power on its right, so -2^2 negates 4, yet it may open an exponent, as in
// 2^-1.
TEST(FormulaParser, OperatorsBindByPrecedenceAndAssociativity) {
  // Unary plus leaves no node, and alternative spellings share one: != prints as <> and == as =.
  // The last two rows pass through the binary levels from tightest to loosest and back, so a
  // swapped pair of levels changes their trees.
  expect_trees(
      {
          {"1+2*3", "(+ 1 (* 2 3))"},
          {"1*2+3", "(+ (* 1 2) 3)"},
          {"2-3-4", "(- (- 2 3) 4)"},
          {"8/4/2", "(/ (/ 8 4) 2)"},
          {"8/4*2", "(* (/ 8 4) 2)"},
          {"1-2+3", "(+ (- 1 2) 3)"},
          {"2^3^2", "(^ 2 (^ 3 2))"},
          {"2*3^2", "(* 2 (^ 3 2))"},
          {"2^3*2", "(* (^ 2 3) 2)"},
          {"-2^2", "(neg (^ 2 2))"},
          {"-[a]*[b]", "(* (neg [a]) [b])"},
          {"-2*-3", "(* (neg 2) (neg 3))"},
          {"2^-1", "(^ 2 (neg 1))"},
          {"1 - -1", "(- 1 (neg 1))"},
          {"- - 1", "(neg (neg 1))"},
          {"+5", "5"},
          {"+-5", "(neg 5)"},
          {"-1 & 2", "(& (neg 1) 2)"},
          {"1&2+3", "(& 1 (+ 2 3))"},
          {"[a]&[b]&[c]", "(& (& [a] [b]) [c])"},
          {"[a]&[b]=[c]", "(= (& [a] [b]) [c])"},
          {"[a] = [b] = [c]", "(= (= [a] [b]) [c])"},
          {"1 <= 2 >= 3", "(>= (<= 1 2) 3)"},
          {"1 < 2 > 3", "(> (< 1 2) 3)"},
          {"[a] != [b]", "(<> [a] [b])"},
          {"[a] <> [b]", "(<> [a] [b])"},
          {"[a] == [b]", "(= [a] [b])"},
          {"[a] = [b]", "(= [a] [b])"},
          {"[a] < [b] AND [c] >= [d] OR [e] <> [f]", "(OR (AND (< [a] [b]) (>= [c] [d])) (<> [e] [f]))"},
          {"[a] or [b] and [c]", "(OR [a] (AND [b] [c]))"},
          {"[a] Or [b] Or [c]", "(OR (OR [a] [b]) [c])"},
          {"[a] aNd [b] AND [c]", "(AND (AND [a] [b]) [c])"},
          {"TRUE and FALSE OR TRUE", "(OR (AND TRUE FALSE) TRUE)"},
          {"NOT [a] = [b]", "(not (= [a] [b]))"},
          {"NOT [a] AND [b]", "(AND (not [a]) [b])"},
          {"NOT [a] OR [b]", "(OR (not [a]) [b])"},
          {"NOT 1 + 2", "(not (+ 1 2))"},
          {"NOT NOT TRUE", "(not (not TRUE))"},
          {"NOT TRUE", "(not TRUE)"},
          {"[a] AND NOT [b]", "(AND [a] (not [b]))"},
          {"-NOT 1", "(neg (not 1))"},
          {"(1+2)*3", "(* (+ 1 2) 3)"},
          {"2^(3^2)", "(^ 2 (^ 3 2))"},
          {"(2^3)^2", "(^ (^ 2 3) 2)"},
          {"-(2)^2", "(neg (^ 2 2))"},
          {"1 + 2 * 3 ^ 4 & 5 = 6 AND 7 OR 8",
           "(OR (AND (= (& (+ 1 (* 2 (^ 3 4))) 5) 6) 7) 8)"},
          {"1 OR 2 AND 3 = 4 & 5 + 6 * 7 ^ 8",
           "(OR 1 (AND 2 (= 3 (& 4 (+ 5 (* 6 (^ 7 8)))))))"},
      },
      false);
}

// A name followed by an opening parenthesis is a call, even TRUE, NOT or AND, and its name is
// printed in capitals. This holds for dotted names too: Sales.Amount is a field of Sales, but
// Sales.Amount(1) calls SALES.AMOUNT. Without a call, the last dot parts the field from its
// dataset, so Folder.Sales.Amount is Amount in Folder.Sales.
TEST(FormulaParser, LiteralsFieldsAndCalls) {
  // Numbers become doubles: 9007199254740993 is 2^53 + 1, which a double can't hold, so it rounds
  // to the even neighbour ending in 2. A number too small becomes 0, while one too large is
  // refused further down. Spaces around a bracketed field name are dropped, the no-break and
  // ideographic ones included, and an opening bracket inside the name is an ordinary character.
  expect_trees(
      {
          {"true", "TRUE"},
          {"False", "FALSE"},
          {"'It''s'", "'It''s'"},
          {"\"say \"\"hi\"\"\"", "'say \"hi\"'"},
          {"'a\"b\\c'", "'a\"b\\c'"},
          {"\"it's\"", "'it''s'"},
          {"''", "''"},
          {"'😀'", "'😀'"},
          {"1.", "1"},
          {".5", "0.5"},
          {"1e3", "1000"},
          {"1E+3", "1000"},
          {"2E-3", "0.002"},
          {"1e-400", "0"},
          {"0.1", "0.1"},
          {"007", "7"},
          {"9007199254740993", "9007199254740992"},
          {"[Amount]", "[Amount]"},
          {"[ Unit price ]", "[Unit price]"},
          {"[\u00A0x\u3000]", "[x]"},
          {"[a'b\"c[d]", "[a'b\"c[d]"},
          {"Sales[Amount]", "{Sales}[Amount]"},
          {"Sales.Amount", "{Sales}[Amount]"},
          {"sales.amount", "{sales}[amount]"},
          {"Sales.[Unit price]", "{Sales}[Unit price]"},
          {"Folder.Sales[Unit price]", "{Folder.Sales}[Unit price]"},
          {"Folder.Sales.Amount", "{Folder.Sales}[Amount]"},
          {"'Sales 2024'[Amount]", "{Sales 2024}[Amount]"},
          {"'It''s'[x]", "{It's}[x]"},
          {"_x.y", "{_x}[y]"},
          {"IF([a]; 1; 2)", "IF([a], 1, 2)"},
          {"IF([a], 1, 2)", "IF([a], 1, 2)"},
          {"NOW()", "NOW()"},
          {"sum([a])", "SUM([a])"},
          {"Sum( [a] )", "SUM([a])"},
          {"Sales.Amount(1)", "SALES.AMOUNT(1)"},
          {"STDEV.S([a])", "STDEV.S([a])"},
          {"TRUE()", "TRUE()"},
          {"FALSE ()", "FALSE()"},
          {"not([x])", "NOT([x])"},
          {"NOT ([x])", "NOT([x])"},
          {"NOT()", "NOT()"},
          {"AND(1, 2)", "AND(1, 2)"},
          {"f(1, g(2, h()))", "F(1, G(2, H()))"},
          {"_x(1)", "_X(1)"},
          {"IF([a] > 1, \"y\", 'n') & \"!\"", "(& IF((> [a] 1), 'y', 'n') '!')"},
          {"COUNT() + 1", "(+ COUNT() 1)"},
          {"\r\n\t1 +\n2 ", "(+ 1 2)"},
      },
      false);
}

// Spans are half-open. An emoji takes two UTF-16 units, so with its quotes it covers 0:4, although
// it is four bytes in UTF-8. An invalid byte is replaced by U+FFFD and counts as one unit.
TEST(FormulaParser, SpansCountUtf16UnitsAndWidenOverParentheses) {
  // Parentheses widen the span of what they enclose: in (1+2)*3 the sum covers 0:5, not 1:4. A
  // minus belongs to its node's span, but a unary plus is left out, so +5 gives 5@1:2.
  expect_trees(
      {
          {"+5", "5@1:2"},
          {"  7 ", "7@2:3"},
          {"((1))", "1@0:5"},
          {"(1+2)*3", "(* (+ 1@1:2 2@3:4)@0:5 3@6:7)@0:7"},
          {"-2^2", "(neg (^ 2@1:2 2@3:4)@1:4)@0:4"},
          {"- (1)", "(neg 1@2:5)@0:5"},
          {"NOT  [a]", "(not [a]@5:8)@0:8"},
          {"Sales[Amount]", "{Sales}[Amount]@0:13"},
          {"Sales.Amount", "{Sales}[Amount]@0:12"},
          {"'S'[A]", "{S}[A]@0:6"},
          {"SUM( [a] )", "SUM([a]@5:8)@0:10"},
          {"f(1,2)", "F(1@2:3, 2@4:5)@0:6"},
          {"true", "TRUE@0:4"},
          {"'😀' & [a]", "(& '😀'@0:4 [a]@7:10)@0:10"},
          {"[𝄞] + 1", "(+ [𝄞]@0:4 1@7:8)@0:8"},
          {"'é' & 1", "(& 'é'@0:3 1@6:7)@0:7"},
          {"'a\xff' & 1", "(& 'a\uFFFD'@0:4 1@7:8)@0:8"},
      },
      true);
}

// The range is half-open and counted in UTF-16 units. Equal ends mark a point rather than a
// stretch of text: "SUM(" ends too soon at 4, 4, just behind its last character.
struct RefusalCase {
  std::string formula;
  std::string message;
  std::uint64_t start;
  std::uint64_t end;
};

TEST(FormulaParser, RefusalsSayWhatAndWhere) {
  // The text starts with the quote that closes the name, since each row puts the opening quote and
  // the name in front. It is a std::string because two plain literals can't be joined with +.
  const std::string field_help =
      "\" isn't a field. Write Dataset.Field or Folder.Dataset.Field, or Dataset[Field name] for a "
      "name with spaces";
  // A missing parenthesis is marked from the innermost one left open, or from the function's name,
  // through the token found in its place or the end of the text. In (((1) the third is closed, so
  // the mark starts at the second, 1:5. Messages show tokens in their normal form, so != is
  // reported as <> and ; as a comma. A no-break space is blank in an otherwise blank formula but
  // an unexpected character in front of a number.
  const RefusalCase cases[] = {
      {"", "Enter a formula", 0, 0},
      {"  ", "Enter a formula", 0, 2},
      {"\t\u00A0 ", "Enter a formula", 0, 3},
      {"\u3000\uFEFF\n", "Enter a formula", 0, 3},
      {"'abc", "Text is missing its closing quote", 0, 4},
      {"1 + 'It''s", "Text is missing its closing quote", 4, 10},
      {"\"a'", "Text is missing its closing quote", 0, 3},
      {"'", "Text is missing its closing quote", 0, 1},
      {"[a", "A field name is missing its closing ]", 0, 2},
      {"1+[", "A field name is missing its closing ]", 2, 3},
      {"[ ]", "Empty field name []", 0, 3},
      {"1 & []", "Empty field name []", 4, 6},
      {"a # b", "Unexpected character \"#\"", 2, 3},
      {"'😀' #", "Unexpected character \"#\"", 5, 6},
      {"😀", "Unexpected character \"\uFFFD\"", 0, 1},
      {"\f1", "Unexpected character \"\f\"", 0, 1},
      {"\u00A01", "Unexpected character \"\u00A0\"", 0, 1},
      {"Straße", "Unexpected character \"ß\"", 4, 5},
      {"1 ! 2", "Unexpected character \"!\"", 2, 3},
      {"\xff", "Unexpected character \"\uFFFD\"", 0, 1},
      {"SUM(", "The formula ends too soon", 4, 4},
      {"1 +", "The formula ends too soon", 3, 3},
      {"NOT", "The formula ends too soon", 3, 3},
      {"- ", "The formula ends too soon", 2, 2},
      {"1e400", "\"1e400\" is not a number", 0, 5},
      {"1 + 2e999999999999999999999", "\"2e999999999999999999999\" is not a number", 4, 27},
      {"A.B.C.D", "\"A.B.C.D" + field_help, 0, 7},
      {"A..B", "\"A..B" + field_help, 0, 4},
      {"1 + Sales.", "\"Sales." + field_help, 4, 10},
      {"total", "Unknown name \"total\". Put field names in square brackets: [total]", 0, 5},
      {"Sales [Amount]", "Unknown name \"Sales\". Put field names in square brackets: [Sales]", 0, 5},
      {"[a] + Total", "Unknown name \"Total\". Put field names in square brackets: [Total]", 6, 11},
      {"IF([a] 2)", "Missing closing ) for IF(", 0, 8},
      {"SUM([a]", "Missing closing ) for SUM(", 0, 7},
      {"1 + sum([a] 'x'", "Missing closing ) for SUM(", 4, 15},
      {"(1", "Missing closing )", 0, 2},
      {"(1 2", "Missing closing )", 0, 4},
      {"(((1)", "Missing closing )", 1, 5},
      {"!= 1", "Unexpected \"<>\"", 0, 2},
      {"== 1", "Unexpected \"=\"", 0, 2},
      {"*2", "Unexpected \"*\"", 0, 1},
      {"1 + * 2", "Unexpected \"*\"", 4, 5},
      {"IF([a],)", "Unexpected \")\"", 7, 8},
      {"f(1,,2)", "Unexpected \",\"", 4, 5},
      {",1", "Unexpected \",\"", 0, 1},
      {"1;2", "Unexpected \",\"", 1, 2},
      {"1)", "Unexpected \")\"", 1, 2},
      {"1 2", "Unexpected \"2\"", 2, 3},
      {"2e", "Unexpected \"e\"", 1, 2},
      {"1.2.3", "Unexpected \".3\"", 3, 5},
      {"\"Sales\"[Amount]", "Unexpected \"Amount\"", 7, 15},
      {"'Sales' [Amount]", "Unexpected \"Amount\"", 8, 16},
      {"TRUE[x]", "Unexpected \"x\"", 4, 7},
      {"'a' 'b'", "Unexpected \"b\"", 4, 7},
      {"[a] [b]", "Unexpected \"b\"", 4, 7},
      {"NOT ,", "Unexpected \",\"", 4, 5},
  };
  for (const RefusalCase& c : cases) {
    auto parsed = parse_formula_text(c.formula);
    // An accepted formula has no error to compare, so its tree is printed instead to show how it
    // was read.
    if (parsed) {
      ADD_FAILURE() << c.formula << " parsed as " << testing::dump(*parsed);
      continue;
    }
    // Message and span are compared as one value, so a right message at the wrong place fails too.
    EXPECT_EQ(parsed.error(), (FormulaError{c.message, {c.start, c.end}})) << c.formula;
  }
}

}  // namespace
}  // namespace tabrix::formula
