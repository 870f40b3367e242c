/*
 * Runs a write plan inside one transaction. Every step is first resolved to a statement with typed
 * parameters: table and procedure steps by describing their object on the session, text steps by
 * checking the stored text against its approval hash. Only then does the write begin; each step
 * runs its statement once for every change row of its own operation, and the run ends in a commit
 * or, for a dry run, a rollback. What happened to each row goes into a record whose mutex lets
 * another thread take snapshots meanwhile. A refused statement or an ambiguous key rolls
 * everything back, while an unusable value or a vanished row is noted and the loop goes on.
 */
#include "qvr-connect/write/write_run.hpp"

#include <fmt/format.h>

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>

#include <utility>

#include "platform/sha256.hpp"
#include "qvr-connect/query/object_name.hpp"
#include "qvr-connect/write/text_checks.hpp"
#include "values/time_zone_setting.hpp"
#include "qvr-connect/write/approval.hpp"
#include "write/procedure_call.hpp"
#include "write/write_errors.hpp"
#include "qvr-connect/write/write_statement.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"

namespace qvr::connect {

namespace asio = boost::asio;
namespace core = tabrix::core;
using K = ConnectorErrorKind;

// The enum's value is the index into the JSON form's word list, so the two must keep the same
// order.
std::string_view row_outcome_kind_word(RowOutcomeKind kind) {
  return json_form(std::type_identity<RowOutcomeKind>{}).words[static_cast<std::size_t>(kind)];
}

// Both lists start with one entry per step, so a step that never ran still shows up, with no
// outcomes and a started flag of 0.
WriteRunRecord::WriteRunRecord(std::size_t step_count) {
  state_.outcomes.resize(step_count);
  state_.step_started.resize(step_count, 0);
}

// Copies the whole state under the lock, so a reader sees no half-written outcome and holds
// nothing that the run changes later.
WriteRunState WriteRunRecord::snapshot() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

// A record made for fewer steps than the plan holds grows rather than be written past its end.
void WriteRunRecord::mark_step_started(std::size_t step) {
  const std::lock_guard lock(mutex_);
  if (step >= state_.step_started.size()) state_.step_started.resize(step + 1, 0);
  state_.step_started[step] = 1;
}

void WriteRunRecord::mark_committed() {
  const std::lock_guard lock(mutex_);
  state_.committed = 1;
}

// Appends under the record's own lock, growing the list as mark_step_started does: with 2 entries,
// a write to step 3 makes 4. Outcomes therefore stand in the order the rows were handled, and
// row_index ties each back to its change row.
void record_row_outcome(WriteRunRecord& record, std::size_t step, const core::ChangeRow& row, RowOutcomeKind kind,
                        std::uint64_t affected, std::string message) {
  const std::lock_guard lock(record.mutex_);
  if (step >= record.state_.outcomes.size()) record.state_.outcomes.resize(step + 1);
  record.state_.outcomes[step].push_back(RowOutcome{std::move(message), affected, row.row_index, kind});
}

namespace {

// A step made ready to write: its statement, what each parameter fills, and whether the statement
// picks its row by key (a generated UPDATE or DELETE must match exactly one).
struct PreparedWriteStep {
  std::string statement;
  std::vector<StatementParameter> parameters;
  // Runs parallel to `parameters`: specs[k] gives the name, length limit and kind for
  // parameters[k]. Whatever fills one must fill the other in the same order.
  std::vector<ParameterSpec> specs;
  bool keyed = false;
};

using PreparedWrite = std::expected<PreparedWriteStep, ConnectorError>;

// Steps count from 0 in the code and from 1 in messages, so step 0 reads "Step 1: ...".
ConnectorError run_step_error(K kind, std::size_t step, std::string_view what) {
  return connect_error(kind, fmt::format("Step {}: {}", step + 1, what));
}

// Ignores ASCII case only; names that differ in the case of other letters do not match here. The
// first match wins, and the pointer looks into the caller's columns, so it lives no longer than
// they do.
const connect::ColumnDescription* written_column(std::span<const connect::ColumnDescription> columns, std::string_view name) {
  for (const connect::ColumnDescription& c : columns) {
    if (core::equal_ignoring_ascii_case(c.name, name)) return &c;
  }
  return nullptr;
}

const connect::ParameterDescription* written_parameter(std::span<const connect::ParameterDescription> parameters,
                                                    std::string_view name) {
  for (const connect::ParameterDescription& p : parameters) {
    if (core::equal_ignoring_ascii_case(p.name, name)) return &p;
  }
  return nullptr;
}

// The described object of a table or procedure step, or the error that ends the run.
asio::awaitable<std::expected<connect::ObjectDescription, ConnectorError>> describe_write_target(SourceSession& session,
                                                                                              const ObjectName& name,
                                                                                              core::ObjectKind kind,
                                                                                              std::size_t step) {
  using Result = std::expected<connect::ObjectDescription, ConnectorError>;
  const core::ObjectRef object{fmt_object_name(name), kind};
  std::optional<connect::ObjectDescription> described;
  {
    auto answered = co_await session.describe_object(object, kind);
    if (!answered) co_return Result(std::unexpect, std::move(answered.error()));
    described = std::move(*answered);
  }
  // The call succeeded but returned no object. That is reported as objectNotAllowed for the step,
  // unlike a failed call, whose error is passed on as it came.
  if (!described)
    co_return Result(std::unexpect,
                     run_step_error(K::objectNotAllowed, step, "the object is not visible to the account."));
  co_return std::move(*described);
}

// Looks up the described column behind each statement parameter to learn its kind and length.
// Missing columns are gathered over the whole loop so that one error can name them all, whereas a
// column of an unsupported kind ends the search at once.
PreparedWrite table_step_specs(WriteStatement statement, const WriteStep& step, const connect::ObjectDescription& table,
                               std::size_t position) {
  PreparedWriteStep out;
  std::vector<std::string> missing;
  for (const StatementParameter& parameter : statement.parameters) {
    const connect::ColumnDescription* column = written_column(table.columns, parameter.column);
    // The skipped parameter leaves `specs` shorter than `parameters`, which is harmless because a
    // non-empty `missing` refuses the step below. The name check keeps a column from being listed
    // twice, since a set binding and its clear binding both name it.
    if (column == nullptr) {
      bool noted = false;
      for (const std::string& m : missing) noted = noted || core::equal_ignoring_ascii_case(m, parameter.column);
      if (!noted) missing.push_back(parameter.column);
      continue;
    }
    if (column->kind == connect::ColumnKind::Unsupported) {
      return std::unexpected(run_step_error(K::invalidInput, position,
                                            fmt::format("'{}' has a type that cannot be written.", parameter.column)));
    }
    // The clear marker carries 1 or 0, whatever the column it empties holds.
    if (step.bindings[parameter.binding_index].source == core::BindingValueSource::Cleared) {
      out.specs.push_back(ParameterSpec{column->name, std::nullopt, connect::ColumnKind::Integer});
    } else {
      out.specs.push_back(ParameterSpec{column->name, column->max_length, column->kind});
    }
  }
  if (!missing.empty()) {
    return std::unexpected(
        run_step_error(K::shapeChanged, position, fmt::format("missing columns: {}.", fmt::join(missing, ", "))));
  }
  out.statement = std::move(statement.text);
  out.parameters = std::move(statement.parameters);
  // Set for inserts as well; the run loop leaves those out by looking at the operation.
  out.keyed = true;
  return out;
}

// Leaves `keyed` false, so the run accepts whatever row count the procedure reports.
PreparedWrite procedure_step_specs(WriteStatement statement, const connect::ObjectDescription& procedure) {
  PreparedWriteStep out;
  for (const StatementParameter& parameter : statement.parameters) {
    // The call names described parameters only, so every one is found.
    const connect::ParameterDescription* described = written_parameter(procedure.parameters, parameter.column);
    out.specs.push_back(described != nullptr ? ParameterSpec{described->name, described->max_length, described->kind}
                                             : ParameterSpec{parameter.column, std::nullopt, connect::ColumnKind::Text});
  }
  out.statement = std::move(statement.text);
  out.parameters = std::move(statement.parameters);
  return out;
}

connect::ColumnKind text_parameter_column_kind(core::ValueType type, core::SourceType source_kind) {
  switch (type) {
    case core::ValueType::Text: return connect::ColumnKind::Text;
    case core::ValueType::Int: return connect::ColumnKind::Integer;
    case core::ValueType::Decimal: return connect::ColumnKind::Decimal;
    case core::ValueType::Date: return connect::ColumnKind::Date;
    case core::ValueType::Datetime: return connect::ColumnKind::DateTime;
    case core::ValueType::Bool:
      // Oracle has no boolean parameter; its texts compare with 1 and 0.
      return source_kind == core::SourceType::Oracle ? connect::ColumnKind::Integer : connect::ColumnKind::Boolean;
  }
  return connect::ColumnKind::Text;
}

// Checks run from approval to content to bindings, and the first failure ends the step. Nothing is
// asked of the database, so no column lengths are known and the specs carry no length limit.
PreparedWrite prepare_text_step(const WriteStepText& target, const WriteStep& step, core::SourceType source_kind,
                                std::size_t position) {
  // An empty hash is no approval: a stored action without one would otherwise write with a text
  // nobody approved.
  if (target.text_hash.empty()) {
    return std::unexpected(run_step_error(K::objectNotAllowed, position, "the text has not been approved."));
  }
  // The hash covers the exact bytes of the text, so even a changed space calls for a new approval.
  // Only the case of the hex digits is ignored.
  if (!core::equal_ignoring_ascii_case(platform::sha256_hex(target.text), target.text_hash)) {
    return std::unexpected(run_step_error(K::objectNotAllowed, position, "the text changed since it was approved."));
  }
  if (auto allowed = check_text_for_mode(source_kind, target.text, target.parameters, "write"); !allowed) {
    ConnectorError error = std::move(allowed.error());
    // The check knows nothing of steps, so the number is put in front here while the kind of the
    // error stays.
    error.message = fmt::format("Step {}: {}", position + 1, error.message);
    return std::unexpected(std::move(error));
  }
  auto bound = check_write_bindings(source_kind, target.text, target.parameters, step.bindings);
  if (!bound) return std::unexpected(write_step_error(std::move(bound.error()), position));

  PreparedWriteStep out;
  // bound->binding_indexes[k] tells which of the step's bindings fills bound parameter k; the two
  // lists are walked together, and the index is kept so that the value can be found for each row.
  for (std::size_t k = 0; k < bound->text.parameters.size(); ++k) {
    const BoundParameter& parameter = bound->text.parameters[k];
    const std::size_t binding = bound->binding_indexes[k];
    // A list that is not sent natively travels as one text, so its spec must be Text whatever type
    // its items have: a delimited list of integers would not fit an Integer spec.
    const bool as_text = parameter.declared.list && step.bindings[binding].list_mode != core::ListMode::Native;
    out.specs.push_back(ParameterSpec{
        parameter.declared.name, std::nullopt,
        as_text ? connect::ColumnKind::Text : text_parameter_column_kind(parameter.declared.type, source_kind)});
    out.parameters.push_back(StatementParameter{parameter.placeholder, parameter.declared.name, binding});
  }
  out.statement = std::move(bound->text.text);
  return out;
}

// Text steps leave first because they need no object description. The others parse the name,
// describe the object and only then build the statement, since procedure calls and column specs
// depend on what the description says.
asio::awaitable<PreparedWrite> prepare_write_step(SourceSession& session, core::SourceType source_kind,
                                                  const WriteStep& step, std::size_t position) {
  if (const auto* text = std::get_if<WriteStepText>(&step.target)) {
    co_return prepare_text_step(*text, step, source_kind, position);
  }
  const bool procedure = std::holds_alternative<WriteStepProcedure>(step.target);
  if (procedure && source_kind != core::SourceType::SqlServer) {
    co_return PreparedWrite(
        std::unexpect, run_step_error(K::objectNotAllowed, position, "procedures are supported on SQL Server only."));
  }
  const std::string& name_text =
      procedure ? std::get<WriteStepProcedure>(step.target).name : std::get<WriteStepTable>(step.target).name;
  const std::optional<ObjectName> name = parse_object_name(name_text);
  if (!name)
    co_return PreparedWrite(std::unexpect, connect_error(K::objectNotAllowed, "The object name is malformed."));
  const core::ObjectKind kind = procedure ? core::ObjectKind::Procedure : core::ObjectKind::Table;
  auto described = co_await describe_write_target(session, *name, kind, position);
  if (!described) co_return PreparedWrite(std::unexpect, std::move(described.error()));

  if (!procedure) {
    auto statement = build_write_statement(source_kind, step.operation, *name, step.bindings, session.odbc_quote());
    if (!statement) co_return PreparedWrite(std::unexpect, write_step_error(std::move(statement.error()), position));
    co_return table_step_specs(std::move(*statement), step, *described, position);
  }
  // Only these three reasons stop a procedure step. Any other reason in the description is let
  // through, so a new one that should block writing must be added here.
  if (const std::optional<std::string>& reason = described->not_selectable_reason;
      reason &&
      (*reason == "tableValuedParameter" || *reason == "unsupportedParameter" || *reason == "outputParameter")) {
    co_return PreparedWrite(std::unexpect, run_step_error(K::objectNotAllowed, position,
                                                          fmt::format("the procedure cannot be used ({}).", *reason)));
  }
  auto call = build_procedure_call(source_kind, *name, described->parameters, step.bindings);
  if (!call) co_return PreparedWrite(std::unexpect, write_step_error(std::move(call.error()), position));
  co_return procedure_step_specs(std::move(*call), *described);
}

// For failures that belong to a step, giving its index from 0; WriteRunFailed is used where no
// single step is to blame, such as the time zone, the start of the transaction or the commit.
WriteRunStepFailed run_stopped_at(std::size_t step, ConnectorError error) {
  return WriteRunStepFailed{static_cast<std::uint16_t>(step), std::move(error)};
}

// After a failed row the run has failed already; what the rollback says changes nothing.
asio::awaitable<void> roll_back_failed_run(SourceSession& session) {
  auto ignored = co_await session.rollback();
  (void)ignored;
}

}  // namespace

asio::awaitable<WriteRunResult> run_write_steps(SourceSession& session, core::SourceType source_kind,
                                                std::span<const core::ChangeRow> rows, RunProgress& progress,
                                                const WritePlan& plan, std::shared_ptr<WriteRunRecord> record,
                                                BeforeCommit* before_commit) {
  std::optional<std::string_view> zone_name;
  // The view points into the plan's own string, so the plan must outlive its use.
  if (plan.time_zone) zone_name = *plan.time_zone;
  auto zone = resolve_time_zone(zone_name);
  if (!zone) co_return WriteRunFailed{std::move(zone.error())};

  std::vector<PreparedWriteStep> prepared;
  prepared.reserve(plan.steps.size());
  // All steps are prepared before the transaction opens, so a bad third step stops the run before
  // the first has written anything, and no rollback is needed on this path.
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    PreparedWrite step = co_await prepare_write_step(session, source_kind, plan.steps[i], i);
    if (!step) co_return run_stopped_at(i, std::move(step.error()));
    prepared.push_back(std::move(*step));
  }

  {
    auto begun = co_await session.begin_write();
    if (!begun) co_return WriteRunFailed{std::move(begun.error())};
  }

  for (std::size_t i = 0; i < prepared.size(); ++i) {
    const WriteStep& step = plan.steps[i];
    const PreparedWriteStep& ready = prepared[i];
    // Marked before any row is looked at, so a step that finds no rows of its operation still
    // counts as started.
    record->mark_step_started(i);
    progress.rows_done(i, 0);
    std::uint64_t handled = 0;
    for (const core::ChangeRow& row : rows) {
      // A step sees only rows of its own operation. With 5 rows of which 2 are deletes, a delete
      // step handles 2, and `handled` ends at 2 rather than 5.
      if (row.kind != step.operation) continue;
      auto values = statement_parameter_values(ready.parameters, ready.specs, step.bindings, step.operation, row,
                                               plan.context, *zone);
      // A value that cannot be converted never reaches the database, so the transaction is still
      // intact and the next row can go on. The row counts as handled, and unless before_commit
      // objects, the other rows are committed without it.
      if (!values) {
        record_row_outcome(*record, i, row, RowOutcomeKind::InvalidValue, 0, std::move(values.error()));
        ++handled;
        progress.rows_done(i, handled);
        continue;
      }
      std::expected<std::uint64_t, ConnectorError> ran = co_await session.execute_statement(ready.statement, *values);
      if (!ran) {
        // The readable sentence goes into the row's outcome, while the returned error keeps its
        // kind and code but has its message replaced by the step and row. The rollback also undoes
        // rows already recorded as Ok; those entries stay, so only the record's committed flag
        // tells whether they lasted.
        record_row_outcome(*record, i, row, RowOutcomeKind::Error, 0, write_error_message(ran.error()));
        co_await roll_back_failed_run(session);
        ConnectorError error = std::move(ran.error());
        error.message = fmt::format("Step {}, row {}: the database refused the statement.", i + 1, row.row_index);
        co_return run_stopped_at(i, std::move(error));
      }
      const std::uint64_t count = *ran;
      // Only a generated update or delete has to match a single row. Inserts, procedures and
      // approved texts may report 0, 1 or 500 affected rows and are still Ok.
      const bool picks_one = ready.keyed && step.operation != core::WriteOperation::Insert;
      // The statement has already changed all the matched rows by now, so the rollback is what
      // makes "nothing was written" true.
      if (picks_one && count >= 2) {
        record_row_outcome(*record, i, row, RowOutcomeKind::Multiple, count,
                           fmt::format("The key matched {} rows; nothing was written.", count));
        co_await roll_back_failed_run(session);
        co_return run_stopped_at(i, connect_error(K::notUnique, fmt::format("Step {}, row {}: the key matched {} rows.",
                                                                            i + 1, row.row_index, count)));
      }
      // A key that matches nothing changed nothing, so the run is not stopped; the row is recorded
      // as NotFound and still counts as handled.
      if (picks_one && count == 0) {
        record_row_outcome(*record, i, row, RowOutcomeKind::NotFound, 0, "The row no longer exists.");
      } else {
        record_row_outcome(*record, i, row, RowOutcomeKind::Ok, count, "");
      }
      ++handled;
      progress.rows_done(i, handled);
    }
  }

  if (before_commit != nullptr) {
    // Called after the last row while the transaction is still open, so a refusal based on the
    // recorded outcomes can still undo everything. It runs for dry runs too.
    std::expected<void, ConnectorError> allowed = co_await before_commit->before_commit(*record);
    if (!allowed) {
      co_await roll_back_failed_run(session);
      co_return WriteRunFailed{std::move(allowed.error())};
    }
  }
  // Past the check the outcome is on record as written: a time limit cutting the commit short
  // would leave a commit the caller cannot know of, so it runs to its end.
  co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
  // A dry run has executed the real statements, so its row counts and database errors are genuine.
  // It also returns WriteRunDone, but the committed flag stays 0.
  if (plan.dry_run) {
    auto rolled = co_await session.rollback();
    if (!rolled) co_return WriteRunFailed{std::move(rolled.error())};
    co_return WriteRunDone{};
  }
  auto committed = co_await session.commit();
  if (!committed) co_return WriteRunFailed{std::move(committed.error())};
  // Set only after the commit has succeeded, so a snapshot taken during the commit still shows 0.
  record->mark_committed();
  co_return WriteRunDone{};
}

}  // namespace qvr::connect
