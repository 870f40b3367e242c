// The report file's reading settings: where they part from the stored documents' readers. The
// settings they share are shown by the document tests (a skipped value nesting 200 deep, the
// place a short array names, "`a` or `b`").

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-core/json/lines.hpp"
#include "tabrix-core/json/write.hpp"
#include "json_forms.hpp"

namespace tabrix::qvrr::json_forms_test {
namespace {

namespace json = core::json;

// A line member passes over lines of Unicode white space (here U+00A0 and U+3000 with a tab and a
// carriage return); a stored frame's reader refuses the same line.
TEST(ReportFileDialect, LineMembersPassOverBlankLines) {
  const std::string text = "{\"a\":1}\n\n\xc2\xa0\t\xe3\x80\x80\r\n[2]\n";
  auto lines = json::read_json_lines<json::Value>(text, kReportFileDialect);
  ASSERT_TRUE(lines) << lines.error().to_string();
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ(json::to_compact((*lines)[0]), "{\"a\":1}");
  EXPECT_EQ(json::to_compact((*lines)[1]), "[2]");

  auto stored = json::read_json_lines<json::Value>(text, json::Dialect{});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().to_string(), "expected value at line 1 column 1");
}

}  // namespace
}  // namespace tabrix::qvrr::json_forms_test
