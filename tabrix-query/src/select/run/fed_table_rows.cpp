// The joined table's rows of a flat join taken from its scan as they are read.

#include <utility>

#include "tabrix-query/select/run/eval.hpp"
#include "tabrix-query/select/run/hash_join.hpp"
#include "tabrix-query/select/run/memory_budget.hpp"

namespace tabrix::query {

FedTableRows::FedTableRows(const QueryEnv& env, const JoinSpec& join, const LeftJoinKeys& left_keys)
    : join_(join), context_(env.eval_context()), left_keys_(left_keys) {}

std::expected<void, QueryError> FedTableRows::add(std::span<const FormulaValue> row) {
  if (failure) return {};
  estimate_.add(row);
  if (listed) {
    listed->emplace_back(row.begin(), row.end());
    return {};
  }
  if (rows.count == 0) rows.width = row.size();
  if (row.size() != rows.width) {
    // Rows of another width cannot be held flat: the join lists them all, as the scan would have.
    std::vector<Row>& all = listed.emplace();
    all.reserve(rows.count + 1);
    for (std::size_t k = 0; k < rows.count; ++k) rows.load(k, all.emplace_back(rows.width).data());
    all.emplace_back(row.begin(), row.end());
    rows = FlatRows{};
    key_of_row = {};
    return {};
  }
  // As `hash_join_flat` keys the listed rows: a key no scope row has meets nothing.
  EvalResult held;
  const FormulaValue* value = eval_borrowed(join_.keys.front().right, row, context_, held);
  if (value == nullptr) {
    failure = std::move(held.error());
    return {};
  }
  const std::uint32_t id = left_keys_.numbers->find(*value);
  key_of_row.push_back(id < left_keys_.count() ? id : JoinKeyNumbers::kNone);
  rows.append([&](std::size_t p) -> const FormulaValue& { return row[p]; });
  return {};
}

std::expected<void, QueryError> FedTableRows::add_columns(const ColumnRun& run) {
  const auto* key = std::get_if<bound::Column>(&join_.keys.front().right.node);
  if (failure || listed || key == nullptr || key->index >= run.width || (rows.count != 0 && rows.width != run.width)) {
    return RowSink::add_columns(run);
  }
  if (rows.count == 0) rows.width = run.width;
  const auto [values, numbers] = run.position_columns();
  static const FormulaValue kBlank;
  const JoinKeyNumbers& scope_numbers = *left_keys_.numbers;
  const std::size_t scope_count = left_keys_.count();
  const std::size_t k = key->index;
  Row sample;
  FormulaValue number = FormulaValue::number(0);  // a double handed to the rows as one value
  for (std::size_t r = run.begin; r < run.end; ++r) {
    estimate_.add_sized([&] {
      run.row_into(r, sample);
      return estimate_row_bytes(sample);
    });
    const std::uint32_t id = numbers[k] != nullptr ? scope_numbers.find_number(numbers[k][r])
                                                   : scope_numbers.find(values[k] != nullptr ? values[k][r] : kBlank);
    key_of_row.push_back(id < scope_count ? id : JoinKeyNumbers::kNone);
    rows.append([&](std::size_t p) -> const FormulaValue& {
      if (numbers[p] == nullptr) return values[p] != nullptr ? values[p][r] : kBlank;
      std::get<double>(number.v) = numbers[p][r];
      return number;
    });
  }
  return {};
}

std::uint64_t FedTableRows::rows_bytes() const noexcept { return estimate_.bytes(); }

}  // namespace tabrix::query
