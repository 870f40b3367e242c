/*
 * Lets an evaluator test control both the tree and the data behind it, without the parser or the
 * checker. The c_ helpers take child nodes by value and move them into their parent, so the root
 * owns the whole tree. FakeRowContext answers from a FakeData held by reference, and the contexts
 * it makes for linked and own rows share that FakeData, so a single log covers a whole evaluation.
 * FakeScope does the same for a list of positions and reaches a context through set_scope. The
 * FakeData must outlive the contexts and scopes over it.
 */
#pragma once
// Compiled trees built by hand and a small in-memory RowContext for the evaluator's tests: rows
// are maps from field names to cells, every field read is logged, and an across-rows scope over a
// list of rows counts how often it evaluates a position.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-formula/compiled.hpp"
#include "tabrix-formula/value.hpp"
#include "value_describe.hpp"

namespace tabrix::formula::test {

// ---- compiled nodes -----------------------------------------------------------------------------

inline CompiledNode c_value(FormulaValue v) { return CompiledNode(compiled::Const{std::move(v)}); }
inline CompiledNode c_num(double x) { return c_value(FormulaValue::number(x)); }
inline CompiledNode c_text(std::string t) { return c_value(FormulaValue::text(std::move(t))); }
inline CompiledNode c_bool(bool b) { return c_value(FormulaValue::boolean(b)); }
inline CompiledNode c_blank() { return c_value(FormulaValue::blank()); }

// The default type Blank declares nothing about the cell; the summary tests rely on a number cell
// then staying a number and a text cell a text within one column.
inline CompiledNode c_field(std::string name, FormulaType type = FormulaType::Blank,
                            ColumnSource source = ColumnSource::Own) {
  compiled::Column column;
  column.field = std::move(name);
  column.type = type;
  column.source = source;
  return CompiledNode(std::move(column));
}

// Operands are moved to the heap, so wrapping an old root in a new node leaves the tree below it
// in place. The deep-tree tests repeat this 100000 times.
inline CompiledNode c_binary(BinaryOp op, CompiledNode left, CompiledNode right) {
  return CompiledNode(compiled::Binary{std::make_unique<CompiledNode>(std::move(left)),
                                       std::make_unique<CompiledNode>(std::move(right)), op});
}
inline CompiledNode c_unary(UnaryOp op, CompiledNode operand) {
  return CompiledNode(compiled::Unary{std::make_unique<CompiledNode>(std::move(operand)), op});
}

// Pushes the nodes one by one, in order, because an initializer list would have to copy them and
// they own their children through unique_ptr.
template <class... Args>
std::vector<CompiledNode> c_args(Args&&... args) {
  std::vector<CompiledNode> out;
  (out.push_back(std::forward<Args>(args)), ...);
  return out;
}

inline CompiledNode c_scalar(RowEvaluator evaluator, std::vector<CompiledNode> args) {
  return CompiledNode(compiled::Scalar{std::move(args), evaluator});
}
inline CompiledNode c_lazy(LazyForm form, std::vector<CompiledNode> args) {
  return CompiledNode(compiled::Lazy{std::move(args), form});
}
// Without a value, over means the dataset's own rows; a name means the rows linked from that
// dataset.
inline CompiledNode c_aggregate(std::string function, std::vector<CompiledNode> args,
                                std::optional<std::string> over = std::nullopt) {
  return CompiledNode(compiled::Aggregate{std::move(args), std::move(over), std::move(function)});
}
// The id comes from the caller, and nothing here keeps two windows from sharing one.
inline CompiledNode c_window(std::string function, CompiledNode argument, std::uint64_t id,
                             std::optional<CompiledNode> order = std::nullopt, bool descending = true) {
  compiled::Window w;
  w.function = std::move(function);
  w.argument = std::make_unique<CompiledNode>(std::move(argument));
  w.id = id;
  if (order) w.order = std::make_unique<CompiledNode>(std::move(*order));
  w.descending = descending;
  return CompiledNode(std::move(w));
}

// ---- rows ---------------------------------------------------------------------------------------

using FakeCell = std::variant<std::monostate, double, std::string, bool>;
using FakeRow = std::map<std::string, FakeCell>;

// A field missing from the row gives the same empty view a default CellView has. A text view
// points into the row, so the row must outlive it.
inline CellView fake_cell_view(const FakeRow& row, const std::string& field) {
  auto it = row.find(field);
  if (it == row.end()) return {};
  return std::visit(
      [](const auto& c) -> CellView {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, std::string>) {
          return CellView{std::string_view(c)};
        } else {
          return CellView{c};
        }
      },
      it->second);
}

/// The rows and links one evaluation reads; contexts over it are made per row.
struct FakeData {
  std::vector<FakeRow> rows;                               ///< for_each_row
  std::map<std::string, std::vector<FakeRow>> children;   ///< for_each_linked_row, by dataset
  std::map<std::string, FormulaValue> summaries;           ///< summary_calculation_value
  // Mutable because contexts hold the data as const yet must log from their const methods.
  mutable std::vector<std::string> reads;                  ///< every field read, in order
  std::string today = "2026-03-04T00:00:00";
  std::string now = "2026-03-04T05:06:07";
};

class FakeRowContext final : public RowContext {
 public:
  // has_row is just a flag: with false the cells remain and can still be read, so a test can tell
  // whether the evaluator asked for them.
  FakeRowContext(const FakeData& data, FakeRow row, bool has_row = true, FakeRow parent = {})
      : data_(data), row_(std::move(row)), parent_(std::move(parent)), has_row_(has_row) {}

  void set_scope(const AcrossRowsScope* scope) { scope_ = scope; }

  bool has_row() const override { return has_row_; }
  // The read is logged before the lookup, so asking for a missing field counts too.
  CellView column_value(const compiled::Column& column) const override {
    data_.reads.push_back(column.field);
    return fake_cell_view(row_, column.field);
  }
  // The prefix tells the two rows apart in the log: Region read from the parent appears as
  // "parent:Region".
  CellView linked_value(const compiled::Column& column) const override {
    data_.reads.push_back("parent:" + column.field);
    return fake_cell_view(parent_, column.field);
  }
  // Does not look at has_row_ or match any key; holding back without a current row is left to the
  // evaluator. The context passed to the visitor is a temporary without parent or scope, so views
  // taken from it end with the call.
  void for_each_linked_row(std::string_view dataset, const RowVisitor& visitor) const override {
    auto it = data_.children.find(std::string(dataset));
    if (it == data_.children.end()) return;
    for (const FakeRow& row : it->second) visitor(FakeRowContext(data_, row));
  }
  void for_each_row(const RowVisitor& visitor) const override {
    for (const FakeRow& row : data_.rows) visitor(FakeRowContext(data_, row));
  }
  FormulaValue summary_calculation_value(std::string_view key) const override {
    auto it = data_.summaries.find(std::string(key));
    return it == data_.summaries.end() ? FormulaValue::blank() : it->second;
  }
  const AcrossRowsScope* across_rows_scope() const override { return scope_; }
  std::string_view today_text() const override { return data_.today; }
  std::string_view now_text() const override { return data_.now; }

 private:
  const FakeData& data_;
  FakeRow row_;
  FakeRow parent_;
  bool has_row_;
  const AcrossRowsScope* scope_ = nullptr;
};

/// The positions of a list of rows; counts how often each window computes its positions.
class FakeScope final : public AcrossRowsScope {
 public:
  FakeScope(const FakeData& data, std::vector<FakeRow> positions) : data_(data), positions_(std::move(positions)) {}

  void set_current(std::uint64_t k) { current_ = k; }
  [[nodiscard]] std::uint64_t evaluations() const { return evaluations_; }

  std::uint64_t position_count() const override { return positions_.size(); }
  std::uint64_t current_position() const override { return current_; }
  // The count rises before at() checks the position, and a position past the end throws
  // std::out_of_range.
  void evaluate_at(std::uint64_t position, const std::function<void(const RowContext&)>& visitor) const override {
    ++evaluations_;
    visitor(FakeRowContext(data_, positions_.at(position)));
  }
  std::map<std::uint64_t, ResultList>& result_cache() const override { return cache_; }

 private:
  const FakeData& data_;
  std::vector<FakeRow> positions_;
  std::uint64_t current_ = 0;
  mutable std::uint64_t evaluations_ = 0;
  mutable std::map<std::uint64_t, ResultList> cache_;
};

}  // namespace tabrix::formula::test
