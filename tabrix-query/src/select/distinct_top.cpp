#include "tabrix-query/select/distinct_top.hpp"

#include <string>
#include <unordered_set>
#include <utility>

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

std::expected<void, QueryError> remove_duplicate_rows(const QueryEnv& env, std::vector<Row>& rows) {
  std::unordered_set<std::string> seen;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i % kRowsPerRunningCheck == kRowsPerRunningCheck - 1) {
      if (auto ok = env.host.check_running(); !ok) return ok;
    }
    if (!seen.insert(row_key_bytes(rows[i])).second) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  truncate_rows(rows, kept);
  return {};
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
