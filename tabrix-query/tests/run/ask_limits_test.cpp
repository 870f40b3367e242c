#include "tabrix-query/run/ask_limits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <vector>

namespace tabrix::query {
namespace ask_limits_test {

// The values the query run route gives an asked question.
AskLimits route_ask() {
  AskLimits a;
  a.max_rows = 50;
  a.max_row_level_rows = 25;
  a.max_row_level_columns = 12;
  a.max_joins = 3;
  a.max_subquery_depth = 2;
  a.max_union_selects = 4;
  a.max_temp_tables = 5;
  a.row_level_allowed = true;
  a.own_session = true;
  return a;
}

// Every numeric limit in record order, so a case can say which ones move.
std::vector<std::uint64_t> numbers(const QueryLimits& l) {
  return {l.max_statement_rows_read, l.max_memory_bytes, l.max_result_rows,    l.max_result_sets,
          l.max_joins,               l.max_nesting,      l.max_exec_depth,     l.max_list_values,
          l.max_join_key_values,     l.max_rows_changed, l.max_temp_table_rows, l.max_set_selects,
          l.max_run_rows_read};
}

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

TEST(AskLimits, CapsOnlyWhatAskRestricts) {
  struct Case {
    const char* what;
    QueryLimits ordinary;
    std::vector<std::uint64_t> capped;
  };
  QueryLimits defaults;  // the route's ordinary limits; union and run reads unlimited
  QueryLimits small;
  small.max_statement_rows_read = 100'000;
  small.max_memory_bytes = 1'048'576;
  small.max_result_rows = 10;
  small.max_joins = 1;
  small.max_nesting = 0;
  small.max_set_selects = 2;
  small.max_run_rows_read = 200'000;
  QueryLimits at_cap;
  at_cap.max_statement_rows_read = 5'000'000;
  at_cap.max_memory_bytes = 268'435'456;
  at_cap.max_result_rows = 51;
  at_cap.max_joins = 3;
  at_cap.max_nesting = 2;
  at_cap.max_set_selects = 4;
  at_cap.max_run_rows_read = 5'000'001;
  const Case cases[] = {
      {"defaults", defaults,
       {5'000'000, 268'435'456, 51, 50, 3, 2, 4, 1'000, 50'000, 10'000, 2'000'000, 4, 5'000'000}},
      {"already below", small, {100'000, 1'048'576, 10, 50, 1, 0, 4, 1'000, 50'000, 10'000, 2'000'000, 2, 200'000}},
      {"at the caps", at_cap,
       {5'000'000, 268'435'456, 51, 50, 3, 2, 4, 1'000, 50'000, 10'000, 2'000'000, 4, 5'000'000}},
  };
  ASSERT_EQ(defaults.max_set_selects, kUnlimited);
  ASSERT_EQ(defaults.max_run_rows_read, kUnlimited);
  for (const Case& c : cases) {
    EXPECT_EQ(numbers(cap_for_ask(c.ordinary, route_ask())), c.capped) << c.what;
  }
}

TEST(AskLimits, UnrestrictedLimitsAndTheDeadlinePassUnchanged) {
  QueryLimits ordinary;
  ordinary.max_result_sets = 7;
  ordinary.max_exec_depth = 9;
  ordinary.max_list_values = 11;
  ordinary.max_join_key_values = 13;
  ordinary.max_rows_changed = 17;
  ordinary.max_temp_table_rows = 19;
  ordinary.deadline = std::chrono::steady_clock::time_point(std::chrono::seconds(1'700'000'000));
  const QueryLimits capped = cap_for_ask(ordinary, route_ask());
  EXPECT_EQ(capped.max_result_sets, 7U);
  EXPECT_EQ(capped.max_exec_depth, 9U);
  EXPECT_EQ(capped.max_list_values, 11U);
  EXPECT_EQ(capped.max_join_key_values, 13U);
  EXPECT_EQ(capped.max_rows_changed, 17U);
  EXPECT_EQ(capped.max_temp_table_rows, 19U);
  EXPECT_EQ(capped.deadline, ordinary.deadline);
}

TEST(AskLimits, TheQuestionsLimitsRideAlongAsAFreshCopy) {
  QueryLimits ordinary;
  EXPECT_EQ(ordinary.ask, nullptr);  // not an Ask run
  AskLimits earlier = route_ask();
  earlier.max_temp_tables = 1;
  ordinary.ask = std::make_shared<const AskLimits>(earlier);
  const std::weak_ptr<const AskLimits> released = ordinary.ask;

  AskLimits ask = route_ask();
  const QueryLimits capped = cap_for_ask(std::move(ordinary), ask);
  ASSERT_NE(capped.ask, nullptr);
  EXPECT_TRUE(released.expired());
  ask.max_temp_tables = 99;  // the run's copy does not follow the caller's record
  EXPECT_EQ(capped.ask->max_temp_tables, 5U);
  EXPECT_TRUE(capped.ask->own_session);
  EXPECT_TRUE(capped.ask->row_level_allowed);
  EXPECT_EQ(capped.ask->max_rows, 50U);
}

}  // namespace ask_limits_test
}  // namespace tabrix::query
