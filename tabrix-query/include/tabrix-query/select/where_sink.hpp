#pragma once
// The WHERE across tables between a SELECT's last join and a step that folds the rows it keeps
// (a grouping): each joined row is tested as the join makes it and, when it is kept, handed on,
// so the kept rows are never listed.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tabrix-query/select/plan.hpp"
#include "tabrix-query/select/row_sink.hpp"

namespace tabrix::query {

/// Hands on to `next`, in order, the rows that `WhereRows` would keep of the same rows: the next
/// step sees what it sees when the kept rows are listed first. An evaluation error is held (the
/// rows after it are neither tested nor handed on) and given by `failure`, so that an error of
/// the join, on a later row, still comes first; `next` holds its own errors as a grouping does.
/// Takes joined rows in their parts when `next` does and every condition compares two columns
/// or constants: such a condition is decided where the pair's values stand, and never fails.
/// `where`, the environment and `next` must outlive the object.
class WhereSink final : public RowSink {
 public:
  WhereSink(const QueryEnv& env, std::span<const BoundExpr> where, RowSink& next);

  /// Whether every condition of `where` compares two columns or constants: what the sink
  /// decides on a pair where its values stand.
  [[nodiscard]] static bool compares_leaves(std::span<const BoundExpr> where);

  [[nodiscard]] std::expected<void, QueryError> add(std::span<const FormulaValue> row) override;
  [[nodiscard]] std::expected<void, QueryError> add_from(std::span<const FormulaValue> row, std::size_t from,
                                                         std::uint32_t origin) override;
  [[nodiscard]] bool takes_joined() const override;
  [[nodiscard]] std::expected<void, QueryError> add_joined_run(const JoinedRun& run) override;

  /// The rows tested so far (up to an error), and those of them handed on.
  [[nodiscard]] std::uint64_t rows_in() const noexcept { return test_.rows_in; }
  [[nodiscard]] std::uint64_t rows_out() const noexcept { return rows_out_; }
  /// The first evaluation error, taken out; none when every row was tested.
  [[nodiscard]] std::optional<QueryError> failure() { return std::exchange(test_.failure, std::nullopt); }

 private:
  // Whether the row meets the WHERE; false once an error is held.
  bool kept(std::span<const FormulaValue> row);

  WhereTest test_;
  RowSink& next_;
  bool pairs_tested_ = false;  ///< every condition compares two leaves
  std::uint64_t rows_out_ = 0;
  std::vector<std::uint32_t> kept_rows_;
  std::vector<std::uint32_t> kept_origins_;
};

}  // namespace tabrix::query
