#include "select/run/distinct_top.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "tabrix-query/select/rows/row_keys.hpp"
#include "select/rows/rows.hpp"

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

/// The one walk behind DISTINCT and the set operations: keeps the first row of every key not in
/// `removed` (when given), asking the host whether the run may go on as it goes when there is an
/// environment. Each row's key bytes are made once, a batch of rows at a time, and their slots
/// asked for before the first of the batch is looked up.
std::expected<void, QueryError> keep_first_of_equal_rows(std::vector<Row>& rows, KeyIds& seen, const KeyIds* removed,
                                                         const QueryEnv* env) {
  // Two batches in flight: the next one's slots are on their way while this one's keys, whose
  // slots came during the last batch, have their bytes asked for and are looked up.
  std::size_t kept = 0;
  RowKeyBatch batches[2];
  const auto make = [&](RowKeyBatch& batch, std::size_t start) {
    if (start < rows.size()) {
      batch.make(std::span<const Row>(rows).subspan(start, std::min(RowKeyBatch::kRows, rows.size() - start)), seen,
                 removed);
    }
  };
  make(batches[0], 0);
  for (std::size_t start = 0, k = 0; start < rows.size(); start += RowKeyBatch::kRows, k ^= 1) {
    const std::size_t count = std::min(RowKeyBatch::kRows, rows.size() - start);
    make(batches[k ^ 1], start + RowKeyBatch::kRows);
    const RowKeyBatch& batch = batches[k];
    batch.prefetch_keys(seen, removed);
    for (std::size_t b = 0; b < count; ++b) {
      const std::size_t i = start + b;
      if (env && i % kRowsPerRunningCheck == kRowsPerRunningCheck - 1) {
        if (auto ok = env->host.check_running(); !ok) return ok;
      }
      if (removed != nullptr && removed->find(batch.key(b), batch.second_hash(b))) continue;
      if (!seen.add(batch.key(b), batch.first_hash(b)).second) continue;
      // A row moved onto itself would be left empty.
      if (kept != i) rows[kept] = std::move(rows[i]);
      ++kept;
    }
  }
  truncate_rows(rows, kept);
  return {};
}

}  // namespace

std::expected<void, QueryError> remove_duplicate_rows(const QueryEnv& env, std::vector<Row>& rows) {
  KeyIds seen;
  return keep_first_of_equal_rows(rows, seen, nullptr, &env);
}

void dedup_rows(std::vector<Row>& rows, KeyIds& seen) { (void)keep_first_of_equal_rows(rows, seen, nullptr, nullptr); }

void dedup_rows_not_in(std::vector<Row>& rows, const KeyIds& removed, KeyIds& seen) {
  (void)keep_first_of_equal_rows(rows, seen, &removed, nullptr);
}

std::expected<PlanNode, QueryError> apply_distinct(const QueryEnv& env, std::vector<Row>& rows, PlanNode plan) {
  if (auto ok = remove_duplicate_rows(env, rows); !ok) return std::unexpected(std::move(ok.error()));
  return distinct_node(std::move(plan), rows.size());
}

PlanNode distinct_node(PlanNode plan, std::size_t rows_out) { return over(std::move(plan), "Distinct", "", rows_out); }

PlanNode apply_top(std::vector<Row>& rows, std::uint64_t n, PlanNode plan) {
  std::uint64_t past = 0;
  return apply_top(rows, n, std::move(plan), past);
}

PlanNode apply_top(std::vector<Row>& rows, std::uint64_t n, PlanNode plan, std::uint64_t& past) {
  const std::uint64_t kept = std::min<std::uint64_t>(n, rows.size() + past);
  if (rows.size() > kept) truncate_rows(rows, static_cast<std::size_t>(kept));
  past = kept - rows.size();
  return top_node(std::move(plan), n, static_cast<std::size_t>(kept));
}

PlanNode top_node(PlanNode plan, std::uint64_t n, std::size_t rows_out) {
  return over(std::move(plan), "Top", std::to_string(n), rows_out);
}

}  // namespace tabrix::query
