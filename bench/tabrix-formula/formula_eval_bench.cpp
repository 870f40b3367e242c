// A calculated field of ten operations evaluated over a million rows, as the query planner runs
// one: the formula checked once, then evaluated row by row through a RowContext over columns of
// numbers. The anchor is the same arithmetic written directly in C++: what the computation costs
// without a formula language around it.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "tabrix-formula/check.hpp"
#include "tabrix-formula/eval.hpp"

namespace {

namespace formula = tabrix::formula;

constexpr std::size_t kRows = 1'000'000;

// Ten operations: *, -, /, +, IF, >, ROUND, ABS, - and ^.
constexpr std::string_view kFormula =
    "([Qty] * [Price] - [Discount]) / 2 + IF([Qty] > 10, ROUND([Price], 1), ABS([Discount])) - [Qty] ^ 2";

struct BenchColumns {
  std::vector<double> qty, price, discount;
};

const BenchColumns& columns() {
  static const BenchColumns data = [] {
    BenchColumns c;
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    auto next = [&] {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      return state;
    };
    for (std::size_t i = 0; i < kRows; ++i) {
      c.qty.push_back(static_cast<double>(next() % 20));
      c.price.push_back(static_cast<double>(next() % 100000) / 100);
      c.discount.push_back(static_cast<double>(next() % 100) / 100 - 0.5);
    }
    return c;
  }();
  return data;
}

// One row of the columns at a time, by the slots the checker gave the columns.
class BenchRowContext final : public formula::RowContext {
 public:
  explicit BenchRowContext(const BenchColumns& c) : by_slot_{&c.qty, &c.price, &c.discount} {}
  void set_row(std::size_t row) { row_ = row; }

  bool has_row() const override { return true; }
  formula::CellView column_value(const formula::compiled::Column& column) const override {
    return formula::CellView{(*by_slot_[*column.slot])[row_]};
  }
  formula::CellView linked_value(const formula::compiled::Column&) const override { return {}; }
  void for_each_linked_row(std::string_view, const RowVisitor&) const override {}
  void for_each_row(const RowVisitor&) const override {}
  formula::FormulaValue summary_calculation_value(std::string_view) const override { return {}; }
  const formula::AcrossRowsScope* across_rows_scope() const override { return nullptr; }
  std::string_view today_text() const override { return "2026-03-04T00:00:00"; }
  std::string_view now_text() const override { return "2026-03-04T05:06:07"; }

 private:
  const std::vector<double>* by_slot_[3];
  std::size_t row_ = 0;
};

void BM_FormulaCalculatedField(benchmark::State& state) {
  const BenchColumns& c = columns();
  const formula::TableCheckContext table(std::nullopt, "Sales",
                                         {{"Qty", formula::FormulaType::Number},
                                          {"Price", formula::FormulaType::Number},
                                          {"Discount", formula::FormulaType::Number}});
  const formula::CheckResult checked = formula::check_formula(kFormula, table, false);
  if (!checked.errors.empty()) {
    state.SkipWithError(checked.errors.front().message.c_str());
    return;
  }
  BenchRowContext row(c);
  for (auto _ : state) {
    double total = 0;
    for (std::size_t i = 0; i < kRows; ++i) {
      row.set_row(i);
      const formula::FormulaValue v = formula::evaluate_formula(checked.node, row);
      if (v.is_number()) total += v.as_number();
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_FormulaCalculatedField)->Unit(benchmark::kMillisecond);

// The same field in C++ (ROUND to one decimal as the script rounds: half up).
void BM_NativeCalculatedField(benchmark::State& state) {
  const BenchColumns& c = columns();
  for (auto _ : state) {
    double total = 0;
    for (std::size_t i = 0; i < kRows; ++i) {
      const double q = c.qty[i], p = c.price[i], d = c.discount[i];
      const double branch = q > 10 ? std::floor(p * 10 + 0.5) / 10 : std::fabs(d);
      const double v = (q * p - d) / 2 + branch - std::pow(q, 2);
      if (std::isfinite(v)) total += v;
    }
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_NativeCalculatedField)->Unit(benchmark::kMillisecond);

}  // namespace
