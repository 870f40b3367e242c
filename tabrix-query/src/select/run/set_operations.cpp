#include "select/run/set_operations.hpp"

#include <algorithm>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-query/select/rows/row_keys.hpp"
#include "select/rows/rows.hpp"
#include "tabrix-query/select/rows/set_rows.hpp"
#include "select/run/distinct_top.hpp"
#include "select/run/memory_budget.hpp"
#include "tabrix-query/select/run/ordering.hpp"

namespace tabrix::query {

namespace {

std::string_view set_op_text(BoundSetOp op) {
  switch (op) {
    case BoundSetOp::Union: return "UNION";
    case BoundSetOp::UnionAll: return "UNION ALL";
    case BoundSetOp::Except: return "EXCEPT";
    case BoundSetOp::None: break;
  }
  return "";
}

/// The `row_key_bytes` of every row, hashed as `hash`.
KeyIds row_keys_of(const std::vector<Row>& rows, const KeyTextsHash& hash) {
  KeyIds keys(hash);
  RowKeyBatch batch;
  for (std::size_t start = 0; start < rows.size(); start += RowKeyBatch::kRows) {
    const std::size_t count = std::min(RowKeyBatch::kRows, rows.size() - start);
    batch.make(std::span<const Row>(rows).subspan(start, count), keys, nullptr);
    for (std::size_t b = 0; b < count; ++b) (void)keys.add(batch.key(b), batch.first_hash(b));
  }
  return keys;
}

/// Combines one SELECT's rows into the rows accumulated so far. UNION and EXCEPT de-duplicate
/// everything accumulated, also the rows that earlier UNION ALLs let through.
void combine_set_rows(BoundSetOp op, std::vector<Row>& accumulated, std::vector<Row> rows, KeyIds& seen) {
  seen.clear();
  if (op == BoundSetOp::Except) {
    const KeyIds removed = row_keys_of(rows, seen.hasher());
    rows.clear();
    dedup_rows_not_in(accumulated, removed, seen);
    return;
  }
  if (accumulated.empty()) {
    accumulated = std::move(rows);
  } else {
    accumulated.reserve(accumulated.size() + rows.size());
    for (Row& row : rows) accumulated.push_back(std::move(row));
  }
  if (op == BoundSetOp::Union) dedup_rows(accumulated, seen);
}

}  // namespace

boost::asio::awaitable<std::expected<SelectResult, QueryError>> run_set_operation(const BoundQuery& query,
                                                                                 const QueryEnv& env, bool streamed,
                                                                                 std::uint64_t shown) {
  // Up to the last UNION or EXCEPT every row is de-duplicated in the end, so those SELECTs' rows
  // may go into one set of distinct rows as they come; the UNION ALLs after it keep theirs.
  std::size_t last = 0;
  for (std::size_t i = 1; i < query.selects.size(); ++i) {
    if (query.selects[i].first != BoundSetOp::UnionAll) last = i;
  }
  std::optional<SetRows> set;
  if (streamed && last != 0 &&
      std::any_of(query.selects.begin(), query.selects.begin() + static_cast<std::ptrdiff_t>(last + 1),
                  [](const auto& part) { return streams_into_set(part.second); })) {
    set.emplace(query.columns.size());
    set->set_workers(env.workers);
  }

  // Where the set's rows are the result as they stand (no UNION ALL after them, no ORDER BY), a
  // caller shown the first rows alone has only those made; the rest are counted.
  const std::uint64_t made =
      query.order_by.empty() && last + 1 == query.selects.size() ? rows_made_of(shown) : kEveryRowShown;
  std::uint64_t past = 0;

  PlanNode node = new_plan_node("SetOp", "");
  std::vector<Row> accumulated;
  KeyIds seen;
  for (std::size_t i = 0; i < query.selects.size(); ++i) {
    const auto& [op, select] = query.selects[i];
    if (auto running = env.host.check_running(); !running) co_return std::unexpected(std::move(running.error()));
    const bool into_set = set && i <= last;
    const SetRows::Mode mode = op == BoundSetOp::Except ? SetRows::Mode::Remove : SetRows::Mode::Keep;
    std::optional<SelectResult> result;
    if (into_set && streams_into_set(select)) {
      auto plan = co_await run_select_into_set(env, select, *set, mode);
      if (!plan) co_return std::unexpected(std::move(plan.error()));
      node.children.push_back(std::move(*plan));
    } else {
      auto listed = co_await run_select_step(env, select, {});
      if (!listed) co_return std::unexpected(std::move(listed.error()));
      node.children.push_back(std::move(listed->plan));
      result = std::move(*listed);
    }
    if (op != BoundSetOp::None) {
      if (!node.detail.empty()) node.detail += ", ";
      node.detail += set_op_text(op);
    }
    if (!into_set) {
      combine_set_rows(op, accumulated, std::move(result->rows), seen);
      continue;
    }
    if (result) {
      std::vector<std::size_t> positions(query.columns.size());
      for (std::size_t c = 0; c < positions.size(); ++c) positions[c] = c;
      set->begin(mode, std::move(positions));
      for (const Row& row : result->rows) (void)set->add(row);
    }
    if (mode == SetRows::Mode::Remove) set->end_removal(i < last);
    if (i == last) {
      past = set->kept_rows();
      accumulated = set->take_rows(made);
      past -= accumulated.size();
    }
  }

  sort_rows_by_columns(accumulated, query.order_by);
  const std::uint64_t count = accumulated.size() + past;
  node.rows_out = count;
  if (auto charged = charge_rows(env, accumulated, count); !charged) {
    co_return std::unexpected(std::move(charged.error()));
  }
  SelectResult result{query.columns, std::move(accumulated), std::move(node)};
  result.rows_past = past;
  co_return result;
}

}  // namespace tabrix::query
