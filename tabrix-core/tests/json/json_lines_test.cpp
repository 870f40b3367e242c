#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/lines.hpp"

namespace tabrix::core::json {
namespace {

// The same lines under each rule: which of them a reader is handed.
TEST(JsonLines, EachBlankLineRulePassesOverItsOwnWhiteSpace) {
  struct Case {
    std::string_view line;
    bool read, white_space, ascii_space;  ///< whether the line is passed over under each rule
  };
  const Case cases[] = {
      {"", true, true, true},
      {" ", false, true, true},
      {" \t\r\f ", false, true, true},
      {"\v", false, true, false},             // vertical tab: White_Space, not ASCII white space
      {"\xc2\xa0", false, true, false},       // U+00A0
      {" \xe2\x80\xa8", false, true, false},  // U+2028
      {"\xc2", false, false, false},          // a torn character is no space
      {" 1 ", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_passed_over(c.line, BlankLines::Read), c.read) << c.line;
    EXPECT_EQ(is_passed_over(c.line, BlankLines::WhiteSpace), c.white_space) << c.line;
    EXPECT_EQ(is_passed_over(c.line, BlankLines::AsciiSpace), c.ascii_space) << c.line;
  }

  std::vector<std::string> handed;
  auto walked = for_each_json_line("a\n\n \r\n\v\nb\r\nc", BlankLines::AsciiSpace, [&](std::string_view line) {
    handed.emplace_back(line);
    return std::expected<void, Error>{};
  });
  ASSERT_TRUE(walked);
  // The carriage return before a line feed stays part of its line.
  EXPECT_EQ(handed, (std::vector<std::string>{"a", "\v", "b\r", "c"}));
}

}  // namespace
}  // namespace tabrix::core::json
