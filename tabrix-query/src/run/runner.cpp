/*
 * Takes a script apart into batches and runs their statements one after another, writing results,
 * messages and errors to the run's sink. Control goes from the script to its batches, then to one
 * statement at a time, which is sent by its kind to a helper here or elsewhere. Helpers return
 * their errors as values; the batch loop writes the first one and ends that batch, and the next
 * batch still starts. DECLARE fills two maps, values and types, under lower-cased names, and SET
 * relies on both. Variables last for one batch, while the context around them is shared by the
 * whole run.
 */
#include "tabrix-query/run/runner.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "tabrix-core/text/unicode.hpp"
#include "tabrix-formula/value.hpp"
#include "tabrix-query/run/ask_checks.hpp"
#include "run/bind_only.hpp"
#include "run/change_statement.hpp"
#include "tabrix-query/run/exec.hpp"
#include "run/insert.hpp"
#include "run/result_sets.hpp"
#include "run/script_helpers.hpp"
#include "run/temp_tables.hpp"
#include "tabrix-query/run/typed_values.hpp"
#include "select/bind/bind.hpp"
#include "select/run/eval.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query {

namespace {

using Done = std::expected<void, QueryError>;

// Stops at the first field found, the root itself included. The explicit stack keeps a deeply
// nested expression from using up the call stack.
bool reads_a_column(const Expr& expr) {
  std::vector<const Expr*> stack{&expr};
  while (!stack.empty()) {
    const Expr* e = stack.back();
    stack.pop_back();
    if (std::holds_alternative<expr::Field>(e->node)) return true;
    for (const Expr* child : expr_children(*e)) stack.push_back(child);
  }
  return false;
}

// The order shows in the output: the plan's notes come first, then the stored or emitted rows,
// then the plan. When storing or emitting fails, the notes have already been written but no plan
// follows.
boost::asio::awaitable<Done> run_select(RunContext& run, const stmt::Query& statement, std::uint64_t start,
                                        std::uint64_t end) {
  auto ran = co_await plan_and_run_query(run, statement.query, QueryDestination::Caller);
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  print_plan_notices(run, ran->plan);
  if (const auto& into = statement.query.first.into) {
    // The query has run and its notes are out; only then is the name found taken.
    auto free = co_await require_new_temp_name(run, *into, start, end);
    if (!free) co_return free;
    auto made = co_await create_temp_table_from_result(run, std::move(ran->result), *into, start, end);
    if (!made) co_return made;
  } else {
    auto emitted = co_await emit_result_set(run, std::move(ran->result), start, end);
    if (!emitted) co_return emitted;
  }
  // Only `result` was moved out of `ran` above, so the plan is still whole here.
  if (run.include_plan) run.sink.plan(ran->plan);
  co_return Done{};
}

// Params are taken left to right and each is stored before the next is evaluated. When one fails,
// those before it stay declared, but the error ends the batch.
Done run_declare(RunContext& run, const stmt::Declare& declare) {
  for (const Param& param : declare.params) {
    std::string key = core::lower_case(param.name);
    // The key is in lower case, so @Total and @total are the same variable, while the message
    // shows the name as written.
    if (run.variables.contains(key)) {
      return std::unexpected(QueryError::at(fmt::format("@{} is already declared in this batch", param.name),
                                            kScriptBadRequest, param.start, param.end));
    }
    // Without a default the expression is null, which gives an empty value for a plain type and an
    // empty list for a list type.
    auto value = typed_variable_value(typed_value_scope(run), param.default_value ? &*param.default_value : nullptr,
                                      param.type, param.start, param.end);
    if (!value) return std::unexpected(std::move(value.error()));
    run.variables.values.insert_or_assign(key, std::move(*value));
    // The key may be moved only in this second insertion, as the first still needs it. Both maps
    // must get the entry, because SET looks in the types to learn whether a variable exists.
    run.variables.types.insert_or_assign(std::move(key), param.type);
  }
  return {};
}

// The declared type governs each later value too. The new value is stored only after it has been
// converted, so a failed SET leaves the old one in place.
Done run_set(RunContext& run, const stmt::SetVariable& set, std::uint64_t start, std::uint64_t end) {
  const std::string key = core::lower_case(set.name);
  auto type = run.variables.types.find(key);
  if (type == run.variables.types.end()) return std::unexpected(undeclared_variable_error(set.name, start, end));
  auto value = typed_variable_value(typed_value_scope(run), &set.value, type->second, start, end);
  if (!value) return std::unexpected(std::move(value.error()));
  run.variables.values.insert_or_assign(key, std::move(*value));
  return {};
}

// The host's answer has three outcomes: an error, true for a table that was dropped, and false for
// none of that name. The table list is sent again only after a real drop, and IF EXISTS matters
// only for false.
boost::asio::awaitable<Done> run_drop_table(RunContext& run, const stmt::DropTable& drop, std::uint64_t start,
                                            std::uint64_t end) {
  auto existed = co_await run.host.drop_temp_table(drop.name);
  if (!existed) co_return std::unexpected(std::move(existed.error()));
  if (*existed) co_return co_await report_temp_tables(run);
  if (drop.if_exists) co_return Done{};
  co_return std::unexpected(
      QueryError::at(fmt::format("There is no temp table #{} in this tab", drop.name), kScriptMissingObject, start, end));
}

// An error at [0, 0) counts as having no position and gets the span of the whole statement. One at
// [0, 5) keeps its own.
void report_error(RunContext& run, QueryError error, const Statement& statement) {
  if (error.start == 0 && error.end == 0) {
    error.start = statement.start;
    error.end = statement.end;
  }
  run.sink.error(error);
}

}  // namespace

// Only 1 takes the singular: 0 gives "0 rows", 1 gives "1 row".
std::string row_count_words(std::uint64_t n) { return fmt::format("{} row{}", n, n == 1 ? "" : "s"); }

std::string rows_affected_text(std::uint64_t n) { return "(" + row_count_words(n) + " affected)"; }

TypedValueScope typed_value_scope(RunContext& run) {
  // The callback holds a reference to `run`, so the scope must not outlive it.
  return TypedValueScope{run.variables.values, run.host.limits().max_list_values,
                         [&run](const Expr& e) { return evaluate_value_expr(run, e, e.start, e.end); }};
}

// Evaluates an expression that stands outside any query. Columns are refused first, to give a
// message of their own; the rest is bound with no columns and evaluated with no row.
std::expected<FormulaValue, QueryError> evaluate_value_expr(RunContext& run, const Expr& expr, std::uint64_t start,
                                                          std::uint64_t end) {
  if (reads_a_column(expr)) {
    return std::unexpected(QueryError::at("This must be a value, not a column", kScriptBadRequest, start, end));
  }
  const QueryEnv env = make_query_env(run);
  UsedTables used;
  // A total here is refused with the clause word of the statements that take plain values.
  auto bound = check_select_expr(expr, {}, env, "SET", used);
  if (!bound) return std::unexpected(std::move(bound.error()));
  return eval_query_expr(*bound, {}, env.eval_context());
}

// The clock texts are taken once and kept in the context that the batches share. The host, the
// sink and the text behind `script` must outlive the awaited run, since the coroutine holds only
// references to them.
boost::asio::awaitable<void> run_script(RunHost& host, RunSink& sink, std::string_view script, bool include_plan) {
  RunContext run(host, sink);
  run.clock = host.clock_texts();
  run.include_plan = include_plan;
  co_await run_batches(run, script);
}

// A batch that can't be parsed still takes its number: with three batches and the second
// unreadable, starts 1, 2 and 3 are all written, and the third still runs.
boost::asio::awaitable<void> run_batches(RunContext& run, std::string_view script) {
  std::vector<Batch> batches = parse_script(script);
  std::uint64_t number = 0;
  for (Batch& batch : batches) {
    run.sink.batch_start(++number, batch.start);
    if (batch.result) {
      co_await run_batch(run, *batch.result);
    } else {
      run.sink.error(batch.result.error());
    }
  }
}

boost::asio::awaitable<void> run_batch(RunContext& run, std::span<const Statement> statements) {
  run.variables.clear();
  for (const Statement& statement : statements) {
    // Asked before each statement, so a stopped run ends between statements. The error goes to the
    // sink as it is, without a statement's position.
    if (auto going = run.host.check_running(); !going) {
      run.sink.error(going.error());
      co_return;
    }
    // Counted before the Ask check, so a refused statement counts too.
    ++run.statements_started;
    if (const auto& ask = run.host.limits().ask) {
      if (auto allowed = check_ask_statement(statement, *ask); !allowed) {
        report_error(run, std::move(allowed.error()), statement);
        co_return;
      }
    }
    // Two awaits in one conditional expression destroy their results twice under g++ 12.
    std::expected<void, QueryError> done;
    if (run.bind_only) {
      done = co_await bind_statement(run, statement);
    } else {
      done = co_await run_statement(run, statement);
    }
    // The statements after a failed one are skipped; nothing here undoes what the earlier ones
    // did.
    if (!done) {
      report_error(run, std::move(done.error()), statement);
      co_return;
    }
  }
}

boost::asio::awaitable<std::expected<void, QueryError>> run_statement(RunContext& run, const Statement& statement) {
  // Inside a replay body the statement limits keep counting: they bound the EXEC as a whole.
  if (run.exec_depth == 0) {
    run.statement_memory = 0;
    run.statement_rows_read = 0;
  }
  const std::uint64_t start = statement.start;
  const std::uint64_t end = statement.end;
  const Statement::Node& node = statement.node;
  if (const auto* s = std::get_if<stmt::Query>(&node)) co_return co_await run_select(run, *s, start, end);
  if (const auto* s = std::get_if<stmt::Declare>(&node)) co_return run_declare(run, *s);
  if (const auto* s = std::get_if<stmt::SetVariable>(&node)) co_return run_set(run, *s, start, end);
  if (const auto* s = std::get_if<stmt::Exec>(&node)) {
    auto ran = co_await run_exec(run, s->exec, false);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    co_return Done{};
  }
  if (const auto* s = std::get_if<stmt::Insert>(&node)) co_return co_await run_insert(run, *s, start, end);
  if (std::holds_alternative<stmt::Update>(node) || std::holds_alternative<stmt::Delete>(node)) {
    co_return co_await run_change_statement(run, statement);
  }
  if (const auto* s = std::get_if<stmt::DropTable>(&node)) co_return co_await run_drop_table(run, *s, start, end);
  if (const auto* s = std::get_if<stmt::CreateReplay>(&node)) co_return co_await run_create_replay(run, *s, start, end);
  if (const auto* s = std::get_if<stmt::DropReplay>(&node)) co_return co_await run_drop_replay(run, *s, start, end);
  // PRINT is what remains after the branches above. A new statement kind needs its own branch
  // before this line, or std::get throws std::bad_variant_access.
  const auto& print = std::get<stmt::Print>(node);
  auto value = evaluate_value_expr(run, print.expr, start, end);
  if (!value) co_return std::unexpected(std::move(value.error()));
  run.sink.message(formula::formula_value_text(*value));
  co_return Done{};
}

// Sends the whole list, not the change. A failed listing becomes the statement's error even though
// the table has by then been dropped or made.
boost::asio::awaitable<std::expected<void, QueryError>> report_temp_tables(RunContext& run) {
  auto list = co_await run.host.list_temp_tables();
  if (!list) co_return std::unexpected(std::move(list.error()));
  run.sink.temp_tables(*list);
  co_return Done{};
}

}  // namespace tabrix::query
