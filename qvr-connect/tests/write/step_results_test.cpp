/*
 * Checks how recorded row outcomes become a result for every change row of every write step,
 * whether the run was committed, rolled back or a dry run. A change row belongs to the step whose
 * operation equals its kind, and a row without an outcome is reported as skipped. The tests share
 * constant rows, steps and outcomes, and cover whole runs, a run read from a later step, and the
 * walk that yields one row result at a time. The last test pins the words for the outcome kinds.
 */
#include "write/step_results.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvr::connect {
namespace step_results_test {

namespace core = tabrix::core;
using Kind = RowOutcomeKind;
using Op = core::WriteOperation;

// The index is what ties an outcome to its row; the position in the list is not.
core::ChangeRow step_results_row(std::uint32_t index, Op kind) {
  core::ChangeRow row;
  row.row_index = index;
  row.kind = kind;
  return row;
}

WriteStep step_results_step(std::string name, Op operation) {
  WriteStep step;
  step.name = std::move(name);
  step.operation = operation;
  step.target = WriteStepTable{"t"};
  return step;
}

// Change rows in an order that interleaves the operations, with indexes that are not positions.
const std::vector<core::ChangeRow> kStepResultsRows{
    step_results_row(10, Op::Update), step_results_row(11, Op::Insert), step_results_row(12, Op::Update),
    step_results_row(13, Op::Delete), step_results_row(14, Op::Update), step_results_row(15, Op::Insert)};

// By operation, "edit" owns rows 10, 12 and 14, "add" owns 11 and 15, and "remove" owns 13.
const std::vector<WriteStep> kStepResultsSteps{step_results_step("edit", Op::Update),
                                               step_results_step("add", Op::Insert),
                                               step_results_step("remove", Op::Delete)};

// The members are message, count, row index and kind. Row 15 has a count of 3, so a result that
// reset counts to 1 would show.
const RowOutcome kOk10{"", 1, 10, Kind::Ok};
const RowOutcome kGone12{"The row no longer exists.", 0, 12, Kind::NotFound};
const RowOutcome kBad14{"'n' does not take this value.", 0, 14, Kind::InvalidValue};
const RowOutcome kOk11{"", 1, 11, Kind::Ok};
const RowOutcome kOk15{"", 3, 15, Kind::Ok};
const RowOutcome kOk13{"", 1, 13, Kind::Ok};

const std::string kRolledBack = "Rolled back with the run.";
const std::string kDry = "Dry run: rolled back.";
const std::string kStopped = "The run stopped before this row.";

// outcomes and started are indexed by step. With rolled_back and committed both 0 the run is a dry
// run. The last member of each expected StepResult is 1 for a started step that was rolled back, 0
// for one that was not, and kStepNotStarted otherwise.
struct StepResultsCase {
  const char* title;
  std::vector<std::vector<RowOutcome>> outcomes;
  std::vector<std::uint8_t> started;
  std::uint8_t rolled_back;
  std::uint8_t committed;
  std::vector<StepResult> expected;
};

TEST(StepRowResults, EveryRowOfEveryStepOnceWhateverTheEnd) {
  // Only Ok rows have their message replaced: by nothing on commit, by kRolledBack after a
  // rollback, by kDry in a dry run. Other outcomes keep their own text. In the abandoned run,
  // "add" has an outcome for row 11 only, so row 15 is skipped although its step started, while
  // row 13 is skipped under a step that never did. With a record of one step, the other two must
  // count as not started rather than be read past its end.
  const std::vector<StepResultsCase> cases{
      {"committed: written rows carry no message, the others keep theirs",
       {{kOk10, kGone12, kBad14}, {kOk11, kOk15}, {kOk13}},
       {1, 1, 1},
       0,
       1,
       {{"edit", {kOk10, kGone12, kBad14}, 0}, {"add", {kOk11, kOk15}, 0}, {"remove", {kOk13}, 0}}},
      {"dry run: written rows read as rolled back and keep their counts",
       {{kOk10, kGone12, kBad14}, {kOk11, kOk15}, {kOk13}},
       {1, 1, 1},
       0,
       0,
       {{"edit", {{kDry, 1, 10, Kind::Ok}, kGone12, kBad14}, 0},
        {"add", {{kDry, 1, 11, Kind::Ok}, {kDry, 3, 15, Kind::Ok}}, 0},
        {"remove", {{kDry, 1, 13, Kind::Ok}}, 0}}},
      {"abandoned in step 2 of 3 and rolled back: step 3 never started, unreached rows skipped",
       {{kOk10, kGone12, kBad14}, {kOk11}, {}},
       {1, 1, 0},
       1,
       0,
       {{"edit", {{kRolledBack, 1, 10, Kind::Ok}, kGone12, kBad14}, 1},
        {"add", {{kRolledBack, 1, 11, Kind::Ok}, {kStopped, 0, 15, Kind::Skipped}}, 1},
        {"remove", {{kStopped, 0, 13, Kind::Skipped}}, kStepNotStarted}}},
      {"failed at a row: its error stands, the rows before it are undone",
       {{kOk10, {"A row with this key already exists.", 0, 12, Kind::Error}}, {}, {}},
       {1, 0, 0},
       1,
       0,
       {{"edit",
         {{kRolledBack, 1, 10, Kind::Ok},
          {"A row with this key already exists.", 0, 12, Kind::Error},
          {kStopped, 0, 14, Kind::Skipped}},
         1},
        {"add", {{kStopped, 0, 11, Kind::Skipped}, {kStopped, 0, 15, Kind::Skipped}}, kStepNotStarted},
        {"remove", {{kStopped, 0, 13, Kind::Skipped}}, kStepNotStarted}}},
      {"of two outcomes of one row the later counts",
       {{kOk10, {"The key matched 2 rows; nothing was written.", 2, 10, Kind::Multiple}}, {}, {}},
       {1, 0, 0},
       1,
       0,
       {{"edit",
         {{"The key matched 2 rows; nothing was written.", 2, 10, Kind::Multiple},
          {kStopped, 0, 12, Kind::Skipped},
          {kStopped, 0, 14, Kind::Skipped}},
         1},
        {"add", {{kStopped, 0, 11, Kind::Skipped}, {kStopped, 0, 15, Kind::Skipped}}, kStepNotStarted},
        {"remove", {{kStopped, 0, 13, Kind::Skipped}}, kStepNotStarted}}},
      {"a record shorter than the steps: the missing steps never started",
       {{kOk10}},
       {1},
       0,
       1,
       {{"edit", {kOk10, {kStopped, 0, 12, Kind::Skipped}, {kStopped, 0, 14, Kind::Skipped}}, 0},
        {"add", {{kStopped, 0, 11, Kind::Skipped}, {kStopped, 0, 15, Kind::Skipped}}, kStepNotStarted},
        {"remove", {{kStopped, 0, 13, Kind::Skipped}}, kStepNotStarted}}},
  };
  for (const StepResultsCase& c : cases) {
    // Names the case in a failure; EXPECT_EQ lets the remaining cases run.
    SCOPED_TRACE(c.title);
    EXPECT_EQ(step_row_results(kStepResultsSteps, 0, c.outcomes, c.started, c.rolled_back, c.committed,
                               kStepResultsRows),
              c.expected);
  }
}

TEST(StepRowResults, StepsFromAStartReadTheRecordFromThere) {
  const std::vector<std::vector<RowOutcome>> outcomes{{kOk10}, {kOk11, kOk15}, {kOk13}};
  const std::vector<std::uint8_t> started{1, 1, 1};
  // The span starts at "add", but the record still starts at "edit", so the 1 passed below shifts
  // the lookup. Without it "add" would read the outcome of row 10 and report rows 11 and 15 as
  // skipped.
  const std::span<const WriteStep> rest = std::span(kStepResultsSteps).subspan(1);
  const std::vector<StepResult> expected{{"add", {kOk11, kOk15}, 0}, {"remove", {kOk13}, 0}};
  EXPECT_EQ(step_row_results(rest, 1, outcomes, started, 0, 1, kStepResultsRows), expected);
}

TEST(StepRowResults, AStepWhoseOperationNoRowHasListsNoRows) {
  const std::vector<core::ChangeRow> updates{step_results_row(1, Op::Update)};
  const std::vector<std::vector<RowOutcome>> outcomes{{}, {}, {}};
  const std::vector<std::uint8_t> started{1, 1, 1};
  const std::vector<StepResult> results = step_row_results(kStepResultsSteps, 0, outcomes, started, 0, 1, updates);
  ASSERT_EQ(results.size(), 3u);
  // A started step with no matching rows still gets its entry, so results stay aligned with the
  // steps.
  EXPECT_EQ(results[1], (StepResult{"add", {}, 0}));
  EXPECT_EQ(results[2], (StepResult{"remove", {}, 0}));
}

TEST(NextRowResult, WalksOnlyTheStepsOperationAndEnds) {
  const std::unordered_map<std::uint32_t, RowOutcome> outcomes{{11, kOk11}};
  // The walk holds a pointer to the outcomes, so the map has to outlive it.
  RowResultWalk walk{kStepResultsRows, 0, Op::Insert, &outcomes, 0, 1};
  EXPECT_EQ(next_row_result(walk), kOk11);
  // Position 0 holds row 10, an update, and is passed over; row 11 is at 1, so the walk resumes at
  // 2. From there it passes 12, 13 and 14 and reaches 15, which has no outcome and comes back as
  // skipped.
  EXPECT_EQ(walk.position, 2u);
  EXPECT_EQ(next_row_result(walk), (RowResult{kStopped, 0, 15, Kind::Skipped}));
  EXPECT_EQ(next_row_result(walk), std::nullopt);
  // Asking again after the end must keep giving nothing.
  EXPECT_EQ(next_row_result(walk), std::nullopt);
}

TEST(RowOutcomeKindWords, TheWriteBacksOwnWordsInOrder) {
  // Each word's position is the numeric value of its kind, since the loop casts the index.
  // Reordering the enumerators breaks this, and a new kind needs its word at the matching place.
  const std::vector<std::string_view> words{"ok",        "notFound", "multiple", "invalidValue",
                                            "rowAccess", "error",    "skipped"};
  for (std::size_t i = 0; i < words.size(); ++i) {
    EXPECT_EQ(row_outcome_kind_word(static_cast<RowOutcomeKind>(i)), words[i]);
  }
}

}  // namespace step_results_test
}  // namespace qvr::connect
