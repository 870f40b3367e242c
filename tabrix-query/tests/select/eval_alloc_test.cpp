// Evaluation runs once per row of every scan and join: for numbers and booleans it must not touch
// the heap. Counting is done by replacing the global allocation functions for this test binary.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "select/select_test_support.hpp"

namespace {
std::atomic<std::size_t> g_eval_allocations{0};
}  // namespace

// The replacements pair malloc with free; once inlined, g++ cannot see that they belong together.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  g_eval_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Every form that the replaced deletes release must come from malloc too: the standard
// library's temporary buffers (stable sorts) use the nothrow form.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  g_eval_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace tabrix::query {
namespace {

TEST(EvalQueryExprAllocations, NumbersAndBooleansAllocateNothing) {
  const std::string_view texts[] = {
      "[n] * 2 + [m] > 3 AND NOT [b]",
      "ABS([n] - 10) BETWEEN 0 AND 10 OR [m] IN (1, 2, 3)",
      "IF([n] > 0, [m], 0) + COALESCE([z], [n]) + ABS([n] / 3)",
      "CASE([n] = 1, 10, [n] = 4, 40, 0) + SWITCH([m], 1, 2, 3) - IFNULL([z], 7)",
      "[z] IS NULL AND [n] <> [m]",
  };
  test::EnvFixture fx;
  QueryEnv env = fx.env();
  std::vector<TableInScope> tables;
  tables.push_back(test::scope_table("t", {{"n", ValueKind::Number},
                                           {"m", ValueKind::Number},
                                           {"b", ValueKind::Boolean},
                                           {"z", ValueKind::Mixed}}));
  Row row{test::num(4), test::num(2), test::yes(false), FormulaValue::blank()};
  for (std::string_view text : texts) {
    auto bound = test::bound_where(text, tables, env);
    ASSERT_TRUE(bound.has_value()) << text << ": " << bound.error().message;
    const formula::EvalContext context = env.eval_context();
    const std::size_t before = g_eval_allocations.load();
    auto value = eval_query_expr(*bound, row, context);
    const std::size_t after = g_eval_allocations.load();
    ASSERT_TRUE(value.has_value()) << text;
    EXPECT_FALSE(value->is_text()) << text;
    EXPECT_EQ(after - before, 0u) << text;
  }
}

}  // namespace
}  // namespace tabrix::query
