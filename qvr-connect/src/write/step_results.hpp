#pragma once
// One result per step and per change row of a write run that has ended, however it ended
// (finished, failed at a step, or abandoned at its time limit), for the receipts and the audit
// entries of the desktop's write-back.
//
// A step lists exactly the change rows of its operation, in change-set order, whether or not the
// run reached them, so that no row is left without a result:
// - a recorded outcome other than ok stands as recorded;
// - an ok row of a run that was rolled back reads "Rolled back with the run.", of a committed run
//   as recorded (no message), of a run neither rolled back nor committed (a dry run) "Dry run:
//   rolled back."; each keeps its affected count;
// - a row with no outcome is skipped: "The run stopped before this row.", affected 0.
// A step that never started has status 2; every other step has the run's rolled-back value (0 the
// writes stand or it was a dry run, 1 they were undone).
//
// Pure functions over the record's copy, safe from any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "qvr-connect/write/write_run.hpp"
#include "qvr-connect/write/write_step.hpp"
#include "tabrix-core/writeback/change_set.hpp"

namespace qvr::connect {

/// A row's result has the form of its outcome.
using RowResult = RowOutcome;

/// The status of a step the run never reached.
inline constexpr std::uint8_t kStepNotStarted = 2;

struct StepResult {
  std::string name;  ///< the step's
  std::vector<RowResult> rows;
  std::uint8_t status = 0;  ///< `kStepNotStarted`, or the run's rolled-back value
  friend bool operator==(const StepResult&, const StepResult&) = default;
};

/// A walk over the change rows for one step's results.
struct RowResultWalk {
  std::span<const tabrix::core::ChangeRow> rows;
  std::size_t position = 0;  ///< the next change row to look at
  tabrix::core::WriteOperation operation = tabrix::core::WriteOperation::Update;  ///< the step's
  /// The step's outcomes by row index; must outlive the walk.
  const std::unordered_map<std::uint32_t, RowOutcome>* outcomes = nullptr;
  std::uint8_t rolled_back = 0;
  std::uint8_t committed = 0;
};

/// The result of the next change row of the walk's operation, and the walk moved past it; none at
/// the end.
[[nodiscard]] std::optional<RowResult> next_row_result(RowResultWalk& walk);

/// The results of `steps` (the run's steps from position `start` on; the step at offset k reads
/// `outcomes` and `step_started` at start + k, missing entries as none and not started), given
/// whether the run was rolled back (non-zero) and whether it was committed (1). Of two outcomes of
/// one row the later counts.
[[nodiscard]] std::vector<StepResult> step_row_results(std::span<const WriteStep> steps, std::size_t start,
                                                      std::span<const std::vector<RowOutcome>> outcomes,
                                                      std::span<const std::uint8_t> step_started,
                                                      std::uint8_t rolled_back, std::uint8_t committed,
                                                      std::span<const tabrix::core::ChangeRow> rows);

}  // namespace qvr::connect
