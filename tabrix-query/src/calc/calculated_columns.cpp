#include "tabrix-query/calc/calculated_columns.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "tabrix-formula/check.hpp"
#include "tabrix-formula/eval.hpp"

namespace tabrix::query {

namespace {

// The row of a query table as the evaluator reads it: own columns by position, nothing linked.
// Texts are lent to the evaluator, never copied here.
class CalcRowSource final : public formula::RowContext {
 public:
  CalcRowSource(const Row& row, const ClockTexts& clock) : row_(row), clock_(clock) {}

  bool has_row() const override { return true; }
  formula::CellView column_value(const formula::compiled::Column& column) const override {
    if (!column.slot || *column.slot >= row_.size()) return {};
    const formula::FormulaValue& value = row_[static_cast<std::size_t>(*column.slot)];
    switch (value.kind()) {
      case formula::ValueKind::Blank: return {};
      case formula::ValueKind::Number: return formula::CellView{value.as_number()};
      case formula::ValueKind::Text: return formula::CellView{std::string_view(value.as_text())};
      case formula::ValueKind::Boolean: return formula::CellView{value.as_boolean()};
    }
    return {};
  }
  formula::CellView linked_value(const formula::compiled::Column&) const override { return {}; }
  void for_each_linked_row(std::string_view, const RowVisitor&) const override {}
  void for_each_row(const RowVisitor&) const override {}
  formula::FormulaValue summary_calculation_value(std::string_view) const override { return {}; }
  const formula::AcrossRowsScope* across_rows_scope() const override { return nullptr; }
  std::string_view today_text() const override { return clock_.today; }
  std::string_view now_text() const override { return clock_.now; }

 private:
  const Row& row_;
  const ClockTexts& clock_;
};

enum class Visit : std::uint8_t { Unvisited, InProgress, Done };

// Depth-first from `root` over calculated-field dependencies, appending each field to `order`
// once all it reads is ordered. False when the walk meets a field still in progress (a cycle, or
// a field left in progress by an earlier failed walk); the fields on the failing path stay in
// progress, so each of them fails in turn when the caller reaches it. Iterative, so a long chain
// of fields reading one another cannot exhaust the stack.
bool order_from(std::size_t root, std::size_t stored_count, const std::vector<std::vector<std::size_t>>& deps,
                std::vector<Visit>& state, std::vector<std::size_t>& order) {
  if (state[root] == Visit::InProgress) return false;
  if (state[root] == Visit::Done) return true;
  struct Frame {
    std::size_t field;
    std::size_t next = 0;
  };
  std::vector<Frame> path{{root}};
  state[root] = Visit::InProgress;
  while (!path.empty()) {
    Frame& top = path.back();
    const std::vector<std::size_t>& reads = deps[top.field];
    while (top.next < reads.size() && reads[top.next] < stored_count) ++top.next;
    if (top.next == reads.size()) {
      state[top.field] = Visit::Done;
      order.push_back(top.field);
      path.pop_back();
      continue;
    }
    const std::size_t next = reads[top.next++] - stored_count;
    if (state[next] == Visit::InProgress) return false;
    if (state[next] == Visit::Done) continue;
    state[next] = Visit::InProgress;
    path.push_back(Frame{next});
  }
  return true;
}

std::vector<std::size_t> stored_needs(std::size_t field, std::size_t stored_count,
                                      const std::vector<std::vector<std::size_t>>& deps) {
  std::vector<std::size_t> needs;
  std::vector<bool> visited(deps.size(), false);
  std::vector<std::size_t> stack{field};
  while (!stack.empty()) {
    const std::size_t p = stack.back();
    stack.pop_back();
    if (visited[p]) continue;
    visited[p] = true;
    for (const std::size_t d : deps[p]) {
      if (d >= stored_count) stack.push_back(d - stored_count);
      else if (std::find(needs.begin(), needs.end(), d) == needs.end()) needs.push_back(d);
    }
  }
  return needs;
}

}  // namespace

CalcPlan compile_calculated_columns(const DatasetTableView& view, const ClockTexts& clock) {
  const std::size_t stored_count = view.stored_columns.size();
  const std::size_t calc_count = view.calculated_fields.size();

  std::vector<formula::CheckField> columns;
  columns.reserve(stored_count + calc_count);
  for (const StoredColumn& column : view.stored_columns) columns.push_back({column.name, column.type});
  for (const CalculatedField& field : view.calculated_fields) columns.push_back({field.name, field.type});
  const formula::TableCheckContext names(view.folder, view.name, std::move(columns));
  const std::string display_name = names.dataset_name();

  CalcPlan plan;
  plan.stored_count = stored_count;
  plan.clock = clock;
  plan.entries.resize(calc_count);
  std::vector<std::vector<std::size_t>> deps(calc_count);
  for (std::size_t j = 0; j < calc_count; ++j) {
    formula::CheckResult checked = formula::check_formula(view.calculated_fields[j].formula, names, false);
    if (!checked.errors.empty()) continue;
    for (const std::string& field : checked.fields_read)
      if (const auto slot = names.column_slot(display_name, field)) deps[j].push_back(static_cast<std::size_t>(*slot));
    plan.entries[j].formula.emplace(std::move(checked.node));
  }

  std::vector<Visit> state(calc_count, Visit::Unvisited);
  for (std::size_t j = 0; j < calc_count; ++j)
    if (!order_from(j, stored_count, deps, state, plan.order)) plan.entries[j].formula.reset();

  plan.needs.reserve(calc_count);
  for (std::size_t u = 0; u < calc_count; ++u) plan.needs.push_back(stored_needs(u, stored_count, deps));

  plan.order_position.assign(calc_count, CalcPlan::kNotOrdered);
  for (std::size_t pos = 0; pos < plan.order.size(); ++pos) plan.order_position[plan.order[pos]] = pos;
  return plan;
}

void eval_calculated_columns(const CalcPlan& plan, std::span<const std::size_t> wanted,
                             Row& row) {
  if (wanted.empty() || plan.order.empty()) return;
  // Everything up to the last wanted field in `order` is computed: a field there is wanted or
  // comes before one that is, and the fields after it can feed none of them.
  std::size_t end = 0;
  for (const std::size_t w : wanted)
    if (w < plan.order_position.size() && plan.order_position[w] != CalcPlan::kNotOrdered)
      end = std::max(end, plan.order_position[w] + 1);
  const CalcRowSource source(row, plan.clock);
  for (std::size_t pos = 0; pos < end; ++pos) {
    const std::size_t d = plan.order[pos];
    const CalcEntry& entry = plan.entries[d];
    const std::size_t at = plan.stored_count + d;
    if (!entry.ready() || at >= row.size()) continue;
    row[at] = formula::evaluate_formula(*entry.formula, source);
  }
}

}  // namespace tabrix::query
