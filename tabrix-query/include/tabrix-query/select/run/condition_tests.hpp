#pragma once
// A table's conditions made ready once per scan, so that a row pays for its own values only.
//
// Conditions that compare against constants redo the constants' half of the work on every row
// when evaluated as written: an IN list of texts trims, lower-cases and collates each item for
// each row, STARTSWITH lower-cases its constant part each time. `PreparedConditions` reads the
// constants once: the items of an IN list (and the constant side of `=` and `<>`) become their
// sort keys, the part of STARTSWITH, ENDSWITH and CONTAINS its lower-cased text. Stored texts
// repeat, so a `ConditionMemo` keeps what such a test answered for each text it saw.
//
// Every answer, every error and the order in which conditions and their operands are evaluated
// are those of `conditions_hold` over the same conditions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <expected>
#include <memory>
#include <span>
#include <vector>

#include "tabrix-query/select/bind/bound_expr.hpp"
#include "tabrix-query/select/run/host.hpp"

namespace tabrix::query {

class PreparedConditions;
struct ColumnRun;

/// What the tests of one `PreparedConditions` answered for the texts they saw. Used by one
/// thread at a time, and only with the conditions it was first used with; bounded in size (a
/// full memo stops learning, it never answers differently).
class ConditionMemo {
 public:
  ConditionMemo();
  ~ConditionMemo();
  ConditionMemo(const ConditionMemo&) = delete;
  ConditionMemo& operator=(const ConditionMemo&) = delete;

 private:
  friend class PreparedConditions;
  struct Seen;
  struct Batch;
  std::vector<std::unique_ptr<Seen>> seen_;  ///< per test, made when first needed
  std::size_t bytes_ = 0;
  std::unique_ptr<Batch> batch_;  ///< what tests evaluated over a run's columns reuse, when first needed
  struct Coded;
  std::unique_ptr<Coded> coded_;  ///< per test, its answers by the numbers of a run's column, when first needed

 public:
  /// Rows of a run that may pass (`PreparedConditions::sieve`), kept for the next run.
  std::vector<std::uint8_t> passing;
};

/// `conditions` read for testing many rows; keeps them alive. Read-only once built: any number
/// of threads may test rows at once, each with its own memo.
class PreparedConditions {
 public:
  explicit PreparedConditions(std::shared_ptr<const std::vector<BoundExpr>> conditions);
  ~PreparedConditions();
  PreparedConditions(const PreparedConditions&) = delete;
  PreparedConditions& operator=(const PreparedConditions&) = delete;

  /// `conditions_hold(conditions, row, context)`; `memo` (may be null) speeds repeated texts up.
  [[nodiscard]] std::expected<bool, QueryError> hold(std::span<const FormulaValue> row,
                                                     const formula::EvalContext& context,
                                                     ConditionMemo* memo) const;

  /// How many of the conditions are tested by a prepared form rather than evaluated as written.
  [[nodiscard]] std::size_t prepared_count() const noexcept;

  /// Rows 0 to `count` of `run` tested where their values stand, without a row built: whether
  /// every condition reads only the run's columns (and constants), and then in `passing` (`count`
  /// entries) 0 for each row that `hold` refuses on the row built of it, 1 for each it accepts
  /// and 2 for each left to `hold`: the first row where a condition's evaluation fails, and the
  /// rows after it that the failing condition was evaluated on. A condition that is no
  /// comparison of two columns or constants, or that compares with a constant text, is evaluated
  /// in batches (`BatchExpr`) over the rows the conditions before it passed.
  [[nodiscard]] bool sieve(const ColumnRun& run, std::size_t count, const formula::EvalContext& context,
                           ConditionMemo* memo, std::vector<std::uint8_t>& passing) const;

  struct Test;  ///< how one condition is tested

 private:
  ConditionMemo::Seen* answers_of(ConditionMemo* memo, std::size_t i, std::size_t size) const;
  static void learn(ConditionMemo* memo, ConditionMemo::Seen* seen, std::string_view text, bool answer);
  bool equals_holds(std::size_t i, const FormulaValue& v, ConditionMemo* memo) const;
  std::optional<bool> part_known(std::size_t i, const FormulaValue& v, ConditionMemo* memo) const;
  void part_learn(std::size_t i, const FormulaValue& v, ConditionMemo* memo, bool answer) const;

  std::shared_ptr<const std::vector<BoundExpr>> conditions_;
  std::vector<Test> tests_;
  std::size_t prepared_ = 0;
};

}  // namespace tabrix::query
