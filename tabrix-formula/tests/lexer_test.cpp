// Formula texts and the tokens they split into: kinds, stored texts and UTF-16 spans.

#include <gtest/gtest.h>

#include <string>

#include "formula_dump.hpp"
#include "tabrix-formula/lexer.hpp"

namespace tabrix::formula {
namespace {

// Spans are half-open and cover the source, quotes and brackets included, while the stored text is
// cleaned: 'a''b''' spans 0 to 8 but holds a'b'. Spellings are unified too, != as <>, == as = and
// ; as a comma. An exponent needs a digit, so 1e+ splits into the number 1, the identifier e and a
// plus.
TEST(FormulaLexer, TokensKeepTheirTextsAndSpans) {
  struct Case {
    std::string formula;
    // The star in Text* marks a single-quoted text with a bracket right after it; a space between
    // them or double quotes leave it out.
    std::string tokens;
  };
  const Case cases[] = {
      {"", "End:@0:0"},
      {"[a] != 'x'", "Field:a@0:3 Operator:<>@4:6 Text:x@7:10 End:@10:10"},
      {"1==2", "Number:1@0:1 Operator:=@1:3 Number:2@3:4 End:@4:4"},
      {"<=>=<>==<>", "Operator:<=@0:2 Operator:>=@2:4 Operator:<>@4:6 Operator:=@6:8 Operator:<>@8:10 End:@10:10"},
      {"=<", "Operator:=@0:1 Operator:<@1:2 End:@2:2"},
      {"+-*/^&", "Operator:+@0:1 Operator:-@1:2 Operator:*@2:3 Operator:/@3:4 Operator:^@4:5 Operator:&@5:6 End:@6:6"},
      {"1.2.3", "Number:1.2@0:3 Number:.3@3:5 End:@5:5"},
      {"1..2", "Number:1.@0:2 Number:.2@2:4 End:@4:4"},
      {"2E-3e", "Number:2E-3@0:4 Identifier:e@4:5 End:@5:5"},
      {"1e+", "Number:1@0:1 Identifier:e@1:2 Operator:+@2:3 End:@3:3"},
      {"1e+x", "Number:1@0:1 Identifier:e@1:2 Operator:+@2:3 Identifier:x@3:4 End:@4:4"},
      {"5.e2", "Number:5.e2@0:4 End:@4:4"},
      {".e1", "Unexpected character"},
      {"'S'[A]", "Text*:S@0:3 Field:A@3:6 End:@6:6"},
      {"\"S\"[A]", "Text:S@0:3 Field:A@3:6 End:@6:6"},
      {"'S' [A]", "Text:S@0:3 Field:A@4:7 End:@7:7"},
      {"'S'", "Text:S@0:3 End:@3:3"},
      {"'a''b'''", "Text:a'b'@0:8 End:@8:8"},
      {"a;b,c", "Identifier:a@0:1 Comma:,@1:2 Identifier:b@2:3 Comma:,@3:4 Identifier:c@4:5 End:@5:5"},
      {"x.y_1.z(", "Identifier:x.y_1.z@0:7 Open:(@7:8 End:@8:8"},
      {"_9a)", "Identifier:_9a@0:3 Close:)@3:4 End:@4:4"},
      {"9a", "Number:9@0:1 Identifier:a@1:2 End:@2:2"},
      {"'😀'+1", "Text:😀@0:4 Operator:+@4:5 Number:1@5:6 End:@6:6"},
      {"\r\n\t 1", "Number:1@4:5 End:@5:5"},
      {"[ a ] ", "Field:a@0:5 End:@6:6"},
      {"[a]]", "Field:a@0:3 Unexpected character"},
  };
  for (const Case& c : cases) {
    auto tokens = tokenize_formula(c.formula);
    const std::string got = tokens ? testing::dump_tokens(*tokens) : tokens.error().message;
    // A bad character fails the whole formula, so no tokens come back, even for the good part
    // before it. Only the start of the message is compared, which leaves its ending free to
    // change.
    if (c.tokens.ends_with("Unexpected character"))
      EXPECT_TRUE(!tokens && got.starts_with("Unexpected character")) << c.formula << ": " << got;
    else
      EXPECT_EQ(got, c.tokens) << c.formula;
  }
}

// Only the unified spellings are known here: != and == give nothing because the lexer has already
// stored them as <> and =. AND and OR match in any letter case, but the whole word must match. The
// row with bytes CE 9D holds a Greek capital Nu, which looks like N but must not pass for it.
TEST(FormulaLexer, OperatorWordsAndSpellings) {
  struct Case {
    std::string text;
    std::optional<BinaryOp> op;
  };
  const Case cases[] = {
      {"+", BinaryOp::Add},       {"-", BinaryOp::Subtract},      {"*", BinaryOp::Multiply},
      {"/", BinaryOp::Divide},    {"^", BinaryOp::Power},         {"&", BinaryOp::Concat},
      {"=", BinaryOp::Equal},     {"<>", BinaryOp::NotEqual},     {"<", BinaryOp::Less},
      {"<=", BinaryOp::LessOrEqual}, {">", BinaryOp::Greater},    {">=", BinaryOp::GreaterOrEqual},
      {"and", BinaryOp::And},     {"AnD", BinaryOp::And},         {"or", BinaryOp::Or},
      {"OR", BinaryOp::Or},       {"!=", std::nullopt},           {"==", std::nullopt},
      {"ANDX", std::nullopt},     {"AN", std::nullopt},           {"O", std::nullopt},
      {"NOT", std::nullopt},      {"a\xce\x9d\x44", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(binary_operator_of(c.text), c.op) << c.text;
}

}  // namespace
}  // namespace tabrix::formula
