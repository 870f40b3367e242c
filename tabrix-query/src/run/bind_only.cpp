/*
 * Checks one statement and describes it to the sink without running queries or changing data.
 * `bind_statement` starts the description with the text printed from the tree,
 * `examine_for_binding` picks the check for the statement's kind, and the description goes out
 * only if that check succeeds. Just a query fills in more: the planned text, columns, reads and
 * the host's row estimate. DECLARE and SET are the exception and truly run, through the same
 * `run_statement` as elsewhere.
 */
#include "run/bind_only.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "print/planned.hpp"
#include "print/printer.hpp"
#include "tabrix-query/run/dataset_reads.hpp"
#include "tabrix-query/run/exec.hpp"
#include "run/result_sets.hpp"
#include "run/temp_tables.hpp"
#include "tabrix-query/select/bind/bound_select.hpp"

namespace tabrix::query {
namespace {

using BindOutcome = std::expected<void, QueryError>;

// The index names of one answer go to the dataset's entry, each name once, in the order the host
// first named them; a host that names none gives the dataset no entry.
void merge_index_names(std::vector<DatasetIndexes>& indexes, std::uint64_t dataset, std::vector<std::string> names) {
  if (names.empty()) return;
  auto entry =
      std::find_if(indexes.begin(), indexes.end(), [&](const DatasetIndexes& d) { return d.dataset == dataset; });
  if (entry == indexes.end()) {
    indexes.push_back(DatasetIndexes{{}, dataset});
    // `push_back` may move the entries to new memory, so the iterator from the search can't be
    // used any more.
    entry = std::prev(indexes.end());
  }
  for (std::string& name : names) {
    if (std::find(entry->names.begin(), entry->names.end(), name) == entry->names.end())
      entry->names.push_back(std::move(name));
  }
}

// One host answer per dataset table, so a dataset read twice is estimated twice and both reads
// count; the sum saturates rather than wrapping on absurd host answers.
boost::asio::awaitable<BindOutcome> estimate_bound_reads(RunContext& run, std::vector<ReadConditions> tables,
                                                         StatementBinding& binding) {
  bool known = true;
  std::uint64_t rows = 0;
  for (ReadConditions& table : tables) {
    auto answer = co_await run.host.estimate_read(table.dataset, std::move(table.conditions));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // One unknown answer leaves the statement without an estimate for good: known counts of 100
    // and 250 give 350, but with an unknown one between them there is no total. The loop still
    // goes on, because later tables can add index names and their errors still end the binding.
    known = known && answer->known;
    if (known)
      rows = rows > std::numeric_limits<std::uint64_t>::max() - answer->rows ? std::numeric_limits<std::uint64_t>::max()
                                                                             : rows + answer->rows;
    merge_index_names(binding.indexes, table.dataset, std::move(answer->indexes));
  }
  if (known) binding.estimated_rows = rows;
  co_return BindOutcome{};
}

boost::asio::awaitable<BindOutcome> bind_query_statement(RunContext& run, const Statement& statement,
                                                         const Query& query, StatementBinding& binding) {
  auto plan = co_await plan_run_query(run, query, QueryDestination::Caller, true);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  // For SELECT … INTO the new table's name must be free. This comes after planning, so an error in
  // the query itself is reported first.
  if (const std::optional<std::string>& into = query.first.into) {
    auto free = co_await require_new_temp_name(run, *into, statement.start, statement.end);
    if (!free) co_return free;
  }
  const QueryEnv env = make_query_env(run);
  // Replaces the text that `bind_statement` printed from the bare tree by one printed from the
  // plan.
  binding.canonical_text = print_planned_statement(statement, *plan, env);
  binding.columns = plan->columns;
  binding.row_level = has_row_level_block(*plan);
  std::vector<ReadConditions> tables;
  walk_query_plan(*plan, binding.reads, tables);
  co_return co_await estimate_bound_reads(run, std::move(tables), binding);
}

// Only finds the replay query: its body is neither run nor bound, so a bind-only EXEC changes
// nothing. Ask's read-only rule holds at every depth, as it does when the EXEC runs.
boost::asio::awaitable<BindOutcome> find_exec_replay(RunContext& run, const Exec& exec) {
  auto found = co_await find_runnable_replay(run, exec);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return BindOutcome{};
}

// The plan is thrown away: only its errors matter, and the binding keeps the text printed from the
// tree.
boost::asio::awaitable<BindOutcome> plan_without_running(RunContext& run, const Query& query) {
  const QueryEnv env = make_query_env(run);
  auto plan = co_await bind_query(env, query, 0);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  co_return BindOutcome{};
}

// Neither the SET values nor the WHERE are bound, so an error in them first shows when the
// statement runs. Without a FROM nothing is checked at all, not even that the target exists.
boost::asio::awaitable<BindOutcome> bind_from_without_running(RunContext& run, const std::optional<From>& from) {
  if (!from) co_return BindOutcome{};
  const QueryEnv env = make_query_env(run);
  auto tables = co_await bind_from(env, *from, 0);
  if (!tables) co_return std::unexpected(std::move(tables.error()));
  co_return BindOutcome{};
}

boost::asio::awaitable<BindOutcome> examine_for_binding(RunContext& run, const Statement& statement,
                                                        StatementBinding& binding) {
  const Statement::Node& node = statement.node;
  if (const auto* q = std::get_if<stmt::Query>(&node))
    co_return co_await bind_query_statement(run, statement, q->query, binding);
  if (std::holds_alternative<stmt::Declare>(node) || std::holds_alternative<stmt::SetVariable>(node))
    co_return co_await run_statement(run, statement);
  if (const auto* e = std::get_if<stmt::Exec>(&node)) co_return co_await find_exec_replay(run, e->exec);
  if (const auto* insert = std::get_if<stmt::Insert>(&node)) {
    // An INSERT from any other source passes unchecked, and in neither case are the target or its
    // columns looked up here.
    if (const auto* source = std::get_if<insert_source::Query>(&insert->source))
      co_return co_await plan_without_running(run, source->query);
    co_return BindOutcome{};
  }
  if (const auto* update = std::get_if<stmt::Update>(&node))
    co_return co_await bind_from_without_running(run, update->from);
  if (const auto* del = std::get_if<stmt::Delete>(&node)) co_return co_await bind_from_without_running(run, del->from);
  co_return BindOutcome{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, QueryError>> bind_statement(RunContext& run, const Statement& statement) {
  StatementBinding binding;
  binding.statement = run.statements_started;
  binding.canonical_text = print_statement(statement);
  auto examined = co_await examine_for_binding(run, statement, binding);
  if (!examined) co_return examined;
  run.sink.statement_bound(binding);
  co_return BindOutcome{};
}

}  // namespace tabrix::query
