// Escaping a text for the sign-in page's element content, with Python's html.escape (quotes left
// alone) as the oracle over texts chosen to meet every order of the three characters.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tabrix-core/text/text.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::core {
namespace {

// Were the ampersand replaced after the angle brackets, "<" would end up as "&amp;lt;". Text that
// already looks escaped is escaped again, so "&lt;" becomes "&amp;lt;". The last case gives
// explicit lengths because its zero byte would otherwise end the literal.
TEST(EscapeHtmlText, EscapesTheAmpersandFirstAndLeavesQuotes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a<b&c>d", "a&lt;b&amp;c&gt;d"},
      {"&lt;", "&amp;lt;"},
      {"", ""},
      {"plain text", "plain text"},
      {"\"it's\"", "\"it's\""},
      {"<<&&>>", "&lt;&lt;&amp;&amp;&gt;&gt;"},
      {"&amp;amp;", "&amp;amp;amp;"},
      {"é<😀>", "é&lt;😀&gt;"},
      {std::string("a\0<b", 4), std::string("a\0&lt;b", 7)},
  };
  for (const auto& [text, escaped] : cases) EXPECT_EQ(escape_html_text(text), escaped) << text;
}

// Hex in both directions keeps each text on one line even when it contains a newline.
constexpr std::string_view kHtmlEscapeOracle = R"(
import html, sys
for line in open(sys.argv[1]):
    text = bytes.fromhex(line.strip()).decode('utf-8')
    print(html.escape(text, quote=False).encode('utf-8').hex())
)";

TEST(EscapeHtmlText, AgreesWithPythonsEscape) {
  if (!test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  std::vector<std::string> texts;
  const std::string pieces[] = {"&", "<", ">", "&lt;", "&#60;", "'", "\"", "x", "é", "\n", " "};
  // All ordered triples of the 11 pieces, repeats included, make 1331 texts.
  for (const std::string& a : pieces)
    for (const std::string& b : pieces)
      for (const std::string& c : pieces) texts.push_back(a + b + c);
  std::vector<std::string> lines;
  for (const std::string& text : texts) lines.push_back(test::hex_line(text));
  const auto printed = test::python_output(kHtmlEscapeOracle, lines);
  ASSERT_TRUE(printed.has_value());
  std::istringstream in(*printed);
  std::size_t i = 0;
  for (std::string line; std::getline(in, line); ++i) {
    // Stops before indexing past the texts if Python prints too many lines; the count after the
    // loop catches too few.
    ASSERT_LT(i, texts.size());
    EXPECT_EQ(test::hex_line(escape_html_text(texts[i])), line) << texts[i];
  }
  EXPECT_EQ(i, texts.size());
}

}  // namespace
}  // namespace tabrix::core
