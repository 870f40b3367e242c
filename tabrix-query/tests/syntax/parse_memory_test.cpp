// Parsing a batch holds its chars and the tree it makes, and of its tokens only the few around the
// cursor: beyond the tree, a long batch costs the parse about what its chars take.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-testing/heap_count.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query {
namespace {

// The chars take four bytes a byte of ASCII text; the rest is the parser's own few tokens.
constexpr double kMaxTransientPerTextByte = 6;

TEST(ParseMemory, ALongBatchCostsLittleBeyondItsTree) {
  struct Case {
    std::string_view name, term;
  };
  const Case cases[] = {
      {"comparisons", "[Id] = 7 OR "},
      {"arrays", "x IN [1, 2] OR "},
      {"arrays with quotes", "x IN ['a]', \"b\"] OR "},
      {"words", "Region <> Total OR "},
  };
  for (const Case& c : cases) {
    std::string text = "SELECT * FROM Customers WHERE ";
    while (text.size() < 400'000) text += c.term;
    text += "FALSE";
    std::int64_t transient = 0;
    {
      const core::test::HeapWatch heap;
      auto statements = parse_script_text(text);
      ASSERT_TRUE(statements.has_value()) << c.name << ": " << statements.error().message;
      transient = heap.peak() - heap.held();
    }
    EXPECT_LE(static_cast<double>(transient) / static_cast<double>(text.size()), kMaxTransientPerTextByte)
        << c.name;
  }
}

}  // namespace
}  // namespace tabrix::query
