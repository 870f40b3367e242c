#pragma once
// What the desktop tells the web view about one write-back run from this computer: the run number
// it answers a submitted change set with, and the run's state, sent as each step starts and ends
// and answered to a question for the run.
//
// JSON forms, compact, every member always and in declaration order (also the order of the array
// form, which readers accept and writers never produce); unknown keys skipped, a key given twice
// refused, null refused but for `failedStep`:
// - `WritebackSubmitted` {"writebackRunId":1}.
// - `RejectedRow` {"rowIndex":0,"outcome":"notFound","message":"…","actionName":"…"}.
// - `WritebackProgress` {"writebackRunId","status","stepCount","stepIndex","stepName","rowsIn",
//   "rowsOk","rowsRejected","failedStep","failedActionName","message","rejected","dryRun",
//   "dryRunPassed"}: `failedStep` is null while no step failed, never left out, so that the web
//   view tells "none failed" from "step 0 failed" by the value alone; the texts are written empty.
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/writeback/writeback_audit.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}  // namespace json

/// A change row that a step did not write.
struct RejectedRow {
  std::uint32_t row_index = 0;  ///< the change row's `rowIndex`
  WriteOutcome outcome = WriteOutcome::Error;
  std::string message;      ///< a sentence for the user about the row
  std::string action_name;  ///< the write action that rejected it
  friend bool operator==(const RejectedRow&, const RejectedRow&) = default;
};

/// The state of one write-back run.
struct WritebackProgress {
  std::uint64_t writeback_run_id = 0;  ///< known only within the program run that started it
  std::string status;                  ///< "queued", "running", "succeeded", "partial" or "failed"
  std::uint64_t step_count = 0;
  std::uint64_t step_index = 0;  ///< from 0; stays on the last index after the last step
  std::string step_name;
  std::uint64_t rows_in = 0;
  std::uint64_t rows_ok = 0;
  std::uint64_t rows_rejected = 0;
  std::optional<std::uint64_t> failed_step;  ///< none while no step failed
  std::string failed_action_name;
  std::string message;
  std::vector<RejectedRow> rejected;  ///< one per row, by ascending `rowIndex`
  bool dry_run = false;         ///< the run stopped at a write action in dry-run mode
  bool dry_run_passed = false;  ///< and that dry run passed: nothing was written
  friend bool operator==(const WritebackProgress&, const WritebackProgress&) = default;
};

/// The answer to a submitted change set: the number of the run just started.
struct WritebackSubmitted {
  std::uint64_t writeback_run_id = 0;
  friend bool operator==(const WritebackSubmitted&, const WritebackSubmitted&) = default;
};

const json::RecordForm& json_form(std::type_identity<RejectedRow>);
const json::RecordForm& json_form(std::type_identity<WritebackProgress>);
const json::RecordForm& json_form(std::type_identity<WritebackSubmitted>);

}  // namespace tabrix::core
