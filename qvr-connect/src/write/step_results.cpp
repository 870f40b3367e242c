/*
 * Builds the results by walking all change rows once per step. step_row_results indexes the step's
 * outcomes by row and calls next_row_result until it returns nothing, with the walk object keeping
 * the position between calls.
 */
#include "write/step_results.hpp"

namespace qvr::connect {

std::optional<RowResult> next_row_result(RowResultWalk& walk) {
  while (walk.position < walk.rows.size()) {
    // The position moves before any test, so a row of another operation is passed once and the
    // next call starts behind the returned row.
    const tabrix::core::ChangeRow& row = walk.rows[walk.position++];
    if (row.kind != walk.operation) continue;
    const RowOutcome* recorded = nullptr;
    if (walk.outcomes != nullptr) {
      const auto found = walk.outcomes->find(row.row_index);
      if (found != walk.outcomes->end()) recorded = &found->second;
    }
    if (recorded == nullptr)
      return RowResult{"The run stopped before this row.", 0, row.row_index, RowOutcomeKind::Skipped};
    // Copied, so that a changed message leaves the recorded outcome as it was.
    RowResult result = *recorded;
    if (result.kind != RowOutcomeKind::Ok) return result;
    if (walk.rolled_back != 0) {
      result.message = "Rolled back with the run.";
    } else if (walk.committed != 1) {
      result.message = "Dry run: rolled back.";
    }
    return result;
  }
  return std::nullopt;
}

std::vector<StepResult> step_row_results(std::span<const WriteStep> steps, std::size_t start,
                                         std::span<const std::vector<RowOutcome>> outcomes,
                                         std::span<const std::uint8_t> step_started, std::uint8_t rolled_back,
                                         std::uint8_t committed, std::span<const tabrix::core::ChangeRow> rows) {
  std::vector<StepResult> results;
  results.reserve(steps.size());
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const std::size_t position = start + k;
    std::unordered_map<std::uint32_t, RowOutcome> by_row;
    // Outcomes are indexed by place in the whole run: with start 2, the second step given here
    // reads entry 3.
    if (position < outcomes.size()) {
      for (const RowOutcome& outcome : outcomes[position]) by_row.insert_or_assign(outcome.row, outcome);
    }
    StepResult step{steps[k].name, {}, 0};
    // The walk only points at `by_row`, which therefore lives outside the inner loop.
    RowResultWalk walk{rows, 0, steps[k].operation, &by_row, rolled_back, committed};
    while (std::optional<RowResult> result = next_row_result(walk)) step.rows.push_back(std::move(*result));
    const bool started = position < step_started.size() && step_started[position] != 0;
    step.status = started ? rolled_back : kStepNotStarted;
    results.push_back(std::move(step));
  }
  return results;
}

}  // namespace qvr::connect
