// A condition written as a long chain of operators costs what its tree and its bound form take,
// as a long IN list does: binding never holds a second copy of the tree, nor of a bound part.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-testing/heap_count.hpp"
#include "select/query_bind_support.hpp"
#include "select/select_test_support.hpp"

namespace tabrix::query {
namespace {

// The peak of the heap while the text is parsed and bound, in bytes per byte of text. A syntax
// node takes about a hundred bytes and a bound one seventy; the densest chain below, "1 + ", spends
// four bytes of text a node (some 52 bytes a byte), and "[Id] = 7 OR " twelve bytes on four nodes
// of each (some 60). One more copy of the tree, at thirty bytes a byte or more, goes past it.
constexpr double kMaxChainBytesPerTextByte = 72;

TEST(ChainMemory, LongChainsCostTheirTreeAndTheirBoundFormOnly) {
  struct Case {
    std::string_view name, head, term, tail;
  };
  const Case cases[] = {
      {"OR chain", "", "[Id] = 7 OR ", "FALSE"},
      {"AND chain", "", "[Id] <> 7 AND ", "TRUE"},
      {"plus chain", "[Id] = ", "1 + ", "1"},
      {"parenthesised terms", "", "([Id] = 7) OR ", "FALSE"},
      {"nested parentheses", "", "(([Id] = 7 OR [Name] = 'a') AND [Id] > 2) OR ", "FALSE"},
  };
  for (const Case& c : cases) {
    std::string text = "SELECT * FROM Customers WHERE ";
    text += c.head;
    while (text.size() < 150'000) text += c.term;
    text += c.tail;
    const std::int64_t peak = test::peak_heap_to_bind(text, c.name);
    EXPECT_LE(static_cast<double>(peak) / static_cast<double>(text.size()), kMaxChainBytesPerTextByte) << c.name;
  }
}

}  // namespace
}  // namespace tabrix::query
