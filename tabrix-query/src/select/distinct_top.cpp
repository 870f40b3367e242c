#include "tabrix-query/select/distinct_top.hpp"

#include <string>
#include <unordered_set>
#include <utility>

#include "tabrix-query/select/plan.hpp"
#include "tabrix-query/select/row_keys.hpp"
#include "tabrix-query/select/rows.hpp"

namespace tabrix::query {

namespace {

PlanNode over(PlanNode child, std::string op, std::string detail, std::size_t rows_out) {
  PlanNode node = new_plan_node(std::move(op), std::move(detail));
  node.rows_out = rows_out;
  node.children.push_back(std::move(child));
  return node;
}

}  // namespace

namespace {

/// The one walk behind DISTINCT and the set operations: keeps the first row of every key, asking
/// the host whether the run may go on as it goes when there is an environment.
std::expected<void, QueryError> keep_first_of_equal_rows(std::vector<Row>& rows, std::unordered_set<std::string>& seen,
                                                         const QueryEnv* env) {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (env && i % kRowsPerRunningCheck == kRowsPerRunningCheck - 1) {
      if (auto ok = env->host.check_running(); !ok) return ok;
    }
    if (key_set_insert(seen, row_key_bytes(rows[i]))) continue;
    // A row moved onto itself would be left empty.
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  truncate_rows(rows, kept);
  return {};
}

}  // namespace

std::expected<void, QueryError> remove_duplicate_rows(const QueryEnv& env, std::vector<Row>& rows) {
  std::unordered_set<std::string> seen;
  return keep_first_of_equal_rows(rows, seen, &env);
}

bool key_set_insert(std::unordered_set<std::string>& set, std::string text) {
  return !set.insert(std::move(text)).second;
}

void dedup_rows(std::vector<Row>& rows, std::unordered_set<std::string>& seen) {
  (void)keep_first_of_equal_rows(rows, seen, nullptr);
}

std::expected<PlanNode, QueryError> apply_distinct(const QueryEnv& env, std::vector<Row>& rows, PlanNode plan) {
  if (auto ok = remove_duplicate_rows(env, rows); !ok) return std::unexpected(std::move(ok.error()));
  return over(std::move(plan), "Distinct", "", rows.size());
}

PlanNode apply_top(std::vector<Row>& rows, std::uint64_t n, PlanNode plan) {
  if (rows.size() > n) truncate_rows(rows, static_cast<std::size_t>(n));
  return over(std::move(plan), "Top", std::to_string(n), rows.size());
}

}  // namespace tabrix::query
