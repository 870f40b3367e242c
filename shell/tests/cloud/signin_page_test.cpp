// The sign-in page the loopback listener answers the browser with: its exact bytes, the escaping
// of what it shows, and Python's HTML parser reading the shown texts back.

#include "cloud/signin_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-testing/outside_program.hpp"

namespace qvr::shell::cloud {
namespace {

// The page as written out by hand, with the em dash as its UTF-8 bytes.
std::string expected_page(std::string_view title, std::string_view message) {
  return std::string("<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
                     "content=\"width=device-width\"><title>") +
         std::string(title) +
         " \xE2\x80\x94 Quorvia</title><style>body{font:16px/1.5 system-ui,sans-serif;display:grid;"
         "place-items:center;min-height:90vh;margin:0;background:#f8f6f2;color:#1d1b18}main{max-width:420px;"
         "padding:32px;border:1px solid #e3ded5;border-radius:16px;background:#fff;text-align:center}"
         "h1{font-size:22px;margin:0 0 8px}p{margin:0;color:#5c574f}</style></head><body><main><h1>" +
         std::string(title) + "</h1><p>" + std::string(message) + "</p></main></body></html>";
}

TEST(SigninPageTest, IsTheDocumentByteForByteWithBothTextsEscaped) {
  EXPECT_EQ(signin_page("Signed in", "<b>&"), expected_page("Signed in", "&lt;b&gt;&amp;"));
  EXPECT_EQ(signin_page("Not <signed> in & out", ""), expected_page("Not &lt;signed&gt; in &amp; out", ""));
  EXPECT_EQ(signin_page("", ""), expected_page("", ""));
}

TEST(EscapeHtmlTest, ReplacesAmpersandsFirstThenAngleBracketsAndNothingElse) {
  struct Case {
    std::string_view text;
    std::string_view escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"&", "&amp;"},
      {"<", "&lt;"},
      {">", "&gt;"},
      // An entity already written is escaped again: the text is shown as typed.
      {"&amp;", "&amp;amp;"},
      {"&lt;", "&amp;lt;"},
      {"<b>&</b>", "&lt;b&gt;&amp;&lt;/b&gt;"},
      {"\"quoted\" and 'single'", "\"quoted\" and 'single'"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x94\x91", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x94\x91"},
      {std::string_view("a\0b", 3), std::string_view("a\0b", 3)},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_html(c.text), c.escaped) << c.text;
}

// Python's html.parser reads the page's title, heading and paragraph back to the texts given, and
// finds no script and no text anywhere else.
TEST(SigninPageTest, PythonReadsTheShownTextsBackAsGiven) {
  using tabrix::core::test::hex_line;
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing: skipped";
  struct Case {
    std::string title;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"Signed in", "Quorvia Desktop is signed in. You can close this tab and go back to the app."},
      {"Not signed in", "<b>&"},
      {"Tom & \"Jerry\" <3 'x'", "&amp; &lt;script&gt;alert(1)</script> caf\xC3\xA9"},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) lines.push_back(hex_line(signin_page(c.title, c.message)));
  static constexpr std::string_view kProgram = R"(
import sys
from html.parser import HTMLParser

class Reader(HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.stack, self.texts, self.tags = [], {}, []
    def handle_starttag(self, tag, attrs):
        self.stack.append(tag)
        self.tags.append(tag)
    def handle_endtag(self, tag):
        self.stack.pop()
    def handle_data(self, data):
        where = self.stack[-1] if self.stack else ''
        self.texts[where] = self.texts.get(where, '') + data

for line in open(sys.argv[1]):
    r = Reader()
    r.feed(bytes.fromhex(line.strip()).decode('utf-8'))
    r.close()
    elsewhere = sorted(k for k in r.texts if k not in ('title', 'h1', 'p', 'style'))
    print(' '.join(r.texts.get(k, '').encode('utf-8').hex() for k in ('title', 'h1', 'p')),
          int('script' in r.tags), len(elsewhere))
)";
  const auto printed = tabrix::core::test::python_output(kProgram, lines);
  ASSERT_TRUE(printed.has_value());
  std::string expected;
  for (const Case& c : cases)
    expected += hex_line(c.title + " \xE2\x80\x94 Quorvia") + " " + hex_line(c.title) + " " + hex_line(c.message) + " 0 0\n";
  EXPECT_EQ(*printed, expected);
}

}  // namespace
}  // namespace qvr::shell::cloud
