#pragma once
// The checked form of a formula, which the checker (check.hpp) makes and the evaluator (eval.hpp)
// runs, and the views of the data through which the evaluator reads rows.
//
// Every field reference is resolved to a column with its type and where it is read from, every row
// function call bound to its row evaluator, every summary and across-rows call validated. A node
// owns its children; a compiled tree is read-only while it is evaluated, so several threads may
// evaluate one tree at once, each with its own contexts.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tabrix-formula/formula_expr.hpp"
#include "tabrix-formula/functions.hpp"
#include "tabrix-formula/value.hpp"

namespace tabrix::formula {

struct CompiledNode;

/// Where a column's value comes from, relative to the row being evaluated.
enum class ColumnSource : std::uint8_t {
  Own = 0,        ///< a field of the current dataset
  Enclosing = 1,  ///< a field of the current dataset read inside a total over a linked child
  Child = 2,      ///< a field of a linked child dataset, read inside a total over it
  Parent = 3,     ///< a field of a linked dataset with at most one row per current row
};

namespace compiled {

struct Const {
  FormulaValue value;
};
struct Column {
  std::optional<std::uint64_t> slot;  ///< the column's position in the rows the context reads
  std::string dataset;
  std::string field;
  FormulaType type = FormulaType::Blank;
  ColumnSource source = ColumnSource::Own;
};
struct SummaryCalc {
  std::string key;
};
struct Unary {
  std::unique_ptr<CompiledNode> operand;
  UnaryOp op = UnaryOp::Negate;
};
struct Binary {
  std::unique_ptr<CompiledNode> left;
  std::unique_ptr<CompiledNode> right;
  BinaryOp op = BinaryOp::Add;
};
struct Scalar {
  std::vector<CompiledNode> args;
  RowEvaluator evaluator = nullptr;
};
struct Lazy {
  std::vector<CompiledNode> args;
  LazyForm form = LazyForm::If;
};
struct Aggregate {
  std::vector<CompiledNode> args;
  std::optional<std::string> over;  ///< the linked child dataset totalled; none: the dataset's own rows
  std::string function;             ///< one of the eleven summary names
};
struct Window {
  std::string function;
  std::unique_ptr<CompiledNode> argument;
  std::uint64_t id = 0;  ///< unique among the window nodes of the process
  std::unique_ptr<CompiledNode> order;  ///< may be null
  bool descending = false;
};

}  // namespace compiled

struct CompiledNode {
  using Node = std::variant<compiled::Const, compiled::Column, compiled::SummaryCalc, compiled::Unary,
                            compiled::Binary, compiled::Scalar, compiled::Lazy, compiled::Aggregate,
                            compiled::Window>;
  Node node;

  explicit CompiledNode(Node n);
  CompiledNode(CompiledNode&&) noexcept;
  CompiledNode& operator=(CompiledNode&&) noexcept;
  CompiledNode(const CompiledNode&) = delete;
  CompiledNode& operator=(const CompiledNode&) = delete;
  ~CompiledNode();
};

class RowContext;

/// The positions of a list (a visual's axis, the rows of a result) over which across-rows
/// functions compute, with the cache that keeps each window node's results for the scope's life.
class AcrossRowsScope {
 public:
  using ResultList = std::shared_ptr<const std::vector<FormulaValue>>;
  virtual ~AcrossRowsScope() = default;
  [[nodiscard]] virtual std::uint64_t position_count() const = 0;
  /// At or past `position_count()`: the total.
  [[nodiscard]] virtual std::uint64_t current_position() const = 0;
  virtual void evaluate_at(std::uint64_t position, const std::function<void(const RowContext&)>& visitor) const = 0;
  [[nodiscard]] virtual std::map<std::uint64_t, ResultList>& result_cache() const = 0;
};

/// The evaluator's view of the row being evaluated, implemented by its caller.
class RowContext {
 public:
  using RowVisitor = std::function<void(const RowContext&)>;
  virtual ~RowContext() = default;
  [[nodiscard]] virtual bool has_row() const = 0;
  /// Own and child columns of the current row.
  [[nodiscard]] virtual CellView column_value(const compiled::Column& column) const = 0;
  /// Parent columns.
  [[nodiscard]] virtual CellView linked_value(const compiled::Column& column) const = 0;
  virtual void for_each_linked_row(std::string_view dataset, const RowVisitor& visitor) const = 0;
  virtual void for_each_row(const RowVisitor& visitor) const = 0;
  [[nodiscard]] virtual FormulaValue summary_calculation_value(std::string_view key) const = 0;
  [[nodiscard]] virtual const AcrossRowsScope* across_rows_scope() const = 0;
  [[nodiscard]] virtual std::string_view today_text() const = 0;
  [[nodiscard]] virtual std::string_view now_text() const = 0;
};

}  // namespace tabrix::formula
