#pragma once
// The database side of one write-back run: every step of the plan made into a parameterised
// statement and checked against the live object first, then the change rows of every step written
// in one transaction, one statement per row, and the transaction committed (rolled back for a dry
// run). Every row a step handles gets exactly one recorded outcome.
//
// The protocol, in order:
// 1. the plan's zone is resolved (`resolve_time_zone`); an unknown one ends the run as `failed`;
// 2. every step is prepared before anything is written: a table step's generated statement and
//    the column behind each of its parameters (a missing or unwritable column stops the run), a
//    procedure step's call (SQL Server only), a text step's approval, mode check and bindings. An
//    empty approval hash is no approval: the text never runs. The first failure ends the run as
//    `stepFailed` with no transaction begun, so a run that cannot write writes nothing;
// 3. `begin_write`;
// 4. for each step in order: it is marked started, then every change row of its operation, in
//    change-set order, gets its values and its statement. A row whose values cannot be made is
//    `invalidValue` and passed over. A statement the database refuses is `error`, the transaction
//    is rolled back and the run ends at that row. For a generated UPDATE or DELETE the key must
//    match one row: none is `notFound` and the run goes on; two or more is `multiple`, and the run
//    is rolled back and ends, since the write would have changed rows nobody edited;
// 5. when the caller gave a check before the commit, it is asked once, the statements all run and
//    the transaction still open: a refusal rolls the run back and ends it as `failed` with the
//    refusal, so that what must be on record before the source changes (the write-back audit) is
//    there or nothing changes;
// 6. a dry run is rolled back, any other run committed; `committed` is set only after the commit
//    succeeded.
//
// A caller may stop awaiting at any await (its time limit). Nothing further happens here then: the
// open transaction is the caller's to end, and the record still tells which steps started and
// which rows were written, so that `step_row_results` can report every row.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qvr-connect/drivers/source_session.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "qvr-connect/write/parameter_values.hpp"
#include "qvr-connect/write/write_step.hpp"
#include "tabrix-core/source/source_connection.hpp"
#include "tabrix-core/writeback/change_set.hpp"
#include "tabrix-core/writeback/writeback_audit.hpp"

namespace qvr::connect {

/// What became of one change row in one step. The write-back's own outcome words serve ("ok",
/// "notFound", "multiple", "invalidValue", "rowAccess", "error", "skipped"): the run records ok,
/// notFound, multiple, invalidValue and error; the step results add skipped; rowAccess is the
/// desktop's.
using RowOutcomeKind = tabrix::core::WriteOutcome;

/// The kind's word, such as "notFound".
[[nodiscard]] std::string_view row_outcome_kind_word(RowOutcomeKind kind);

/// One row's outcome in one step.
struct RowOutcome {
  std::string message;        ///< for the user; empty when there is nothing to say
  std::uint64_t affected = 0;  ///< the rows the database reported, 0 where it reported none
  std::uint32_t row = 0;       ///< the change row's index
  RowOutcomeKind kind = RowOutcomeKind::Ok;
  friend bool operator==(const RowOutcome&, const RowOutcome&) = default;
};

/// The record's contents, as one copy.
struct WriteRunState {
  std::vector<std::vector<RowOutcome>> outcomes;  ///< one list per step, by step position
  std::vector<std::uint8_t> step_started;         ///< one flag per step: 1 once the step began writing
  std::uint8_t committed = 0;                     ///< 1 once the transaction was committed
  friend bool operator==(const WriteRunState&, const WriteRunState&) = default;
};

/// What a run has done so far, shared between the run and its caller (through a shared pointer),
/// which may read it while the run goes on or after it was abandoned. Every access takes the one
/// lock, held for one short update or copy and never across an await. Safe from any thread.
class WriteRunRecord {
 public:
  /// One empty outcome list and one zero flag per step, not committed.
  explicit WriteRunRecord(std::size_t step_count);

  /// A copy of everything recorded so far.
  [[nodiscard]] WriteRunState snapshot() const;

  /// Sets the flag of step `step`.
  void mark_step_started(std::size_t step);
  /// Sets `committed`.
  void mark_committed();

 private:
  friend void record_row_outcome(WriteRunRecord& record, std::size_t step, const tabrix::core::ChangeRow& row,
                                 RowOutcomeKind kind, std::uint64_t affected, std::string message);
  mutable std::mutex mutex_;
  WriteRunState state_;
};

/// Appends {message, affected, the row's index, kind} to step `step`'s outcomes, under the lock.
void record_row_outcome(WriteRunRecord& record, std::size_t step, const tabrix::core::ChangeRow& row,
                        RowOutcomeKind kind, std::uint64_t affected, std::string message);

/// Told as each step starts (`rows` 0) and after each row a step wrote or found missing; a row
/// passed over for its values is not told. Called on the run's task, between its awaits.
class RunProgress {
 public:
  virtual ~RunProgress() = default;
  /// Step `step` (its position) has handled `rows` change rows of its operation.
  virtual void rows_done(std::size_t step, std::uint64_t rows) = 0;
};

/// Asked by the run once every step has written, before the transaction ends (its commit, or the
/// rollback of a dry run), with the record as it stands. Called on the run's task; it may await.
class BeforeCommit {
 public:
  virtual ~BeforeCommit() = default;
  /// Nothing to let the run end as planned; an error to roll it back and end it with that error.
  virtual boost::asio::awaitable<std::expected<void, ConnectorError>> before_commit(const WriteRunRecord& record) = 0;
};

/// What one run writes and how.
struct WritePlan {
  std::vector<WriteStep> steps;  ///< in the order they run; the caller keeps it to 20
  bool dry_run = false;          ///< everything is written and then rolled back
  /// The zone local date-times of the written values are in; none, "UTC" and "Etc/UTC" mean UTC.
  std::optional<std::string> time_zone;
  /// Who runs it, its number and its time stamp, which bindings may write.
  WriteRunContext context;
};

/// The run stopped on a failure of no step: the zone, `begin_write`, the check before the commit,
/// the commit, or the dry run's rollback.
struct WriteRunFailed {
  ConnectorError error;
  friend bool operator==(const WriteRunFailed&, const WriteRunFailed&) = default;
};

/// The run stopped at the step at position `step`, in preparation or while writing.
struct WriteRunStepFailed {
  std::uint16_t step = 0;
  ConnectorError error;
  friend bool operator==(const WriteRunStepFailed&, const WriteRunStepFailed&) = default;
};

/// Every step ran and the transaction was committed, or rolled back for a dry run.
struct WriteRunDone {
  friend bool operator==(const WriteRunDone&, const WriteRunDone&) = default;
};

/// How a run ended: one of the three. A record around the variant rather than the variant itself,
/// so that a caller awaiting the run beside its time limit (`platform::with_deadline`, whose `||`
/// merges a variant's alternatives into its own) gets the result whole.
struct WriteRunResult {
  using Outcome = std::variant<WriteRunFailed, WriteRunStepFailed, WriteRunDone>;
  Outcome outcome;
  /// A failure without an error, for the runtime's slots that are made before the run ends.
  WriteRunResult() = default;
  WriteRunResult(WriteRunFailed failed) : outcome(std::move(failed)) {}
  WriteRunResult(WriteRunStepFailed failed) : outcome(std::move(failed)) {}
  WriteRunResult(WriteRunDone done) : outcome(done) {}
  friend bool operator==(const WriteRunResult&, const WriteRunResult&) = default;
};

/// Runs `plan` over `rows` on `session`, which must be opened with writes allowed and have no
/// transaction open; `source_kind` is its dialect. Messages number steps from 1 and name rows by
/// their own index:
/// - preparation (kind in brackets): "Step {}: procedures are supported on SQL Server only."
///   (objectNotAllowed); "The object name is malformed." (objectNotAllowed); "Step {}: the object
///   is not visible to the account." (objectNotAllowed); a refused binding as `write_step_error`;
///   "Step {}: '{}' has a type that cannot be written." (invalidInput); "Step {}: missing columns:
///   a, b." (shapeChanged); "Step {}: the procedure cannot be used ({reason})." (objectNotAllowed);
///   "Step {}: the text has not been approved." (objectNotAllowed) for an empty hash; "Step {}: the
///   text changed since it was approved." (objectNotAllowed), the hash compared ignoring ASCII
///   case; "Step {}: {}" with the text check's message and kind. Errors of `describe_object` as
///   they are;
/// - writing: "Step {}, row {}: the database refused the statement." with the database error's
///   kind, code and detail (the row's outcome holds `write_error_message`); "Step {}, row {}: the
///   key matched {} rows." (notUnique).
/// `before_commit`, when given, is asked as step 5 says; its refusal is the run's error as it is.
/// `session`, `rows`, `progress`, `plan` and `before_commit` are borrowed until completion.
[[nodiscard]] boost::asio::awaitable<WriteRunResult> run_write_steps(SourceSession& session,
                                                                    tabrix::core::SourceType source_kind,
                                                                    std::span<const tabrix::core::ChangeRow> rows,
                                                                    RunProgress& progress, const WritePlan& plan,
                                                                    std::shared_ptr<WriteRunRecord> record,
                                                                    BeforeCommit* before_commit = nullptr);

}  // namespace qvr::connect
