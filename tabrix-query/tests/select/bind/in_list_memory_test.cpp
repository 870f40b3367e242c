// A script's parsed and bound forms stay within a small multiple of its text, even where one IN
// list holds a great many values: there, the text spends two or three bytes a value, so every
// byte that the tokens, the syntax tree or the bound query spend a value counts many times over.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tabrix-testing/heap_count.hpp"
#include "select/query_bind_support.hpp"
#include "select/select_test_support.hpp"
#include "tabrix-query/select/run/condition_tests.hpp"

namespace tabrix::query {
namespace {

// The peak of the heap while the text is parsed and bound, in bytes per byte of text. A value costs
// sixteen bytes in the tree and sixteen in the bound query, and the shortest takes two bytes of
// text with its comma: sixteen bytes a byte. The rest is room for the allocator's rounding; one
// more copy of the values, at sixteen bytes or more each, goes past it.
constexpr double kMaxBytesPerTextByte = 24;
constexpr int kValues = 50'000;

struct InListCase {
  std::string_view name;
  std::string_view open, close;
  std::string (*value)(int i);
};

std::string digit(int i) { return std::string(1, static_cast<char>('0' + i % 10)); }
std::string negative(int i) { return "-" + digit(i); }
std::string quoted(int i) { return std::string{'\'', static_cast<char>('a' + i % 26), '\''}; }

TEST(InListMemory, ParsingAndBindingStayWithinAFewBytesPerTextByte) {
  const InListCase cases[] = {
      {"numbers", "(", ")", digit},
      {"an array", "[", "]", digit},
      {"negative numbers", "(", ")", negative},
      {"texts", "(", ")", quoted},
  };
  for (const InListCase& c : cases) {
    std::string text = "SELECT * FROM Customers WHERE [Id] IN ";
    text += c.open;
    for (int i = 0; i < kValues; ++i) {
      if (i > 0) text += ',';
      text += c.value(i);
    }
    text += c.close;
    const std::int64_t peak = test::peak_heap_to_bind(text, c.name);
    const double per_byte = static_cast<double>(peak) / static_cast<double>(text.size());
    EXPECT_LE(per_byte, kMaxBytesPerTextByte) << c.name;
  }
}

// Preparing the list for a scan reads each distinct value once: a list of a few values written
// many times costs what those few take, and one of distinct numbers some thirty bytes a number,
// at the peak of the preparing as after it.
TEST(InListMemory, PreparingAListForAScanHoldsWhatItsDistinctValuesTake) {
  struct Case {
    std::string_view name;
    std::string (*value)(int i);
    double max_bytes_per_value;
  };
  const Case cases[] = {
      {"ten numbers", digit, 0.5},
      {"ten texts", [](int i) { return "'" + digit(i) + "x'"; }, 0.5},
      {"distinct numbers", [](int i) { return std::to_string(i); }, 40},
  };
  test::EnvFixture fx;
  std::vector<TableInScope> tables;
  tables.push_back(test::scope_table("t", {{"n", ValueKind::Mixed}}));
  for (const Case& c : cases) {
    std::string text = "[n] IN (";
    for (int i = 0; i < kValues; ++i) text += (i > 0 ? "," : "") + c.value(i);
    text += ")";
    auto bound = test::bound_where(text, tables, fx.env());
    ASSERT_TRUE(bound.has_value()) << c.name << ": " << bound.error().message;
    auto conditions = std::make_shared<const std::vector<BoundExpr>>(1, std::move(*bound));
    std::int64_t peak = 0;
    {
      const core::test::HeapWatch heap;
      const PreparedConditions prepared(conditions);
      EXPECT_EQ(prepared.prepared_count(), 1u) << c.name;
      peak = heap.peak();
    }
    EXPECT_LE(static_cast<double>(peak) / kValues, c.max_bytes_per_value) << c.name;
  }
}

}  // namespace
}  // namespace tabrix::query
