#include "tabrix-query/run/exec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"
#include "tabrix-query/run/ask_checks.hpp"
#include "tabrix-query/run/typed_values.hpp"
#include "tabrix-query/select/bind/bound_select.hpp"
#include "tabrix-query/syntax/names.hpp"
#include "tabrix-query/syntax/parser.hpp"

namespace tabrix::query {

namespace {

using ReplayExecResult = std::expected<std::optional<ResultSet>, QueryError>;

void set_replay_variable(RunVariables& variables, const std::string& name, TypedValue value, TypeName type) {
  std::string key = core::lower_case(name);
  variables.types.insert_or_assign(key, type);
  variables.values.insert_or_assign(std::move(key), std::move(value));
}

/// The definition of a found replay query, parsed anew from its stored text: the text may have
/// been saved by an older parser, so a failure is the stored query's damage, not the caller's.
std::expected<stmt::CreateReplay, QueryError> parse_replay_definition(const ReplayQuery& replay, const Exec& exec) {
  auto parsed = parse_script_text(replay.text);
  if (!parsed) {
    return std::unexpected(QueryError::at(
        fmt::format("Replay query [{}] no longer parses: {}", replay.name, parsed.error().message), kScriptRefused,
        exec.start, exec.end));
  }
  auto* create = parsed->empty() ? nullptr : std::get_if<stmt::CreateReplay>(&parsed->front().node);
  if (create == nullptr) {
    return std::unexpected(
        QueryError::at(fmt::format("Replay query [{}] is damaged", replay.name), kScriptRefused, exec.start, exec.end));
  }
  return std::move(*create);
}

/// The arguments as the replay's own variables, evaluated while the caller's variables are still
/// in place; a later argument for the same parameter replaces an earlier one.
std::expected<RunVariables, QueryError> bind_replay_arguments(RunContext& run, const ReplayQuery& replay,
                                                       std::span<const Param> params, std::span<const Argument> args) {
  RunVariables bound;
  std::size_t next_position = 0;
  for (const Argument& arg : args) {
    const Param* param = nullptr;
    if (!arg.name) {
      if (next_position >= params.size()) {
        return std::unexpected(QueryError::at(fmt::format("[{}] takes {} arguments", replay.name, params.size()),
                                              kScriptBadRequest, arg.value.start, arg.value.end));
      }
      param = &params[next_position++];
    } else {
      const auto it = std::ranges::find_if(
          params, [&](const Param& p) { return core::equal_ignoring_ascii_case(p.name, *arg.name); });
      if (it == params.end()) {
        return std::unexpected(QueryError::at(fmt::format("[{}] has no parameter @{}", replay.name, *arg.name),
                                              kScriptBadRequest, arg.value.start, arg.value.end));
      }
      param = &*it;
    }
    auto value = typed_variable_value(typed_value_scope(run), &arg.value, param->type, arg.value.start, arg.value.end);
    if (!value) return std::unexpected(std::move(value.error()));
    set_replay_variable(bound, param->name, std::move(*value), param->type);
  }
  return bound;
}

/// Defaults of the parameters no argument named. The caller's variables must already be set
/// aside: a default sees no variable at all, so a replay query means the same from every caller.
std::expected<void, QueryError> fill_replay_defaults(RunContext& run, std::span<const Param> params,
                                              RunVariables& bound) {
  for (const Param& param : params) {
    if (bound.contains(core::lower_case(param.name))) continue;
    const Expr* written = param.default_value ? &*param.default_value : nullptr;
    auto value = typed_variable_value(typed_value_scope(run), written, param.type, param.start, param.end);
    if (!value) return std::unexpected(std::move(value.error()));
    set_replay_variable(bound, param.name, std::move(*value), param.type);
  }
  return {};
}

/// The EXEC a body statement makes, plain or as the source of an INSERT.
const Exec* replay_body_exec(const Statement& statement) {
  if (const auto* e = std::get_if<stmt::Exec>(&statement.node)) return &e->exec;
  if (const auto* insert = std::get_if<stmt::Insert>(&statement.node)) {
    if (const auto* e = std::get_if<insert_source::Exec>(&insert->source)) return &e->exec;
  }
  return nullptr;
}

/// The query a body statement plans, plain or as the source of an INSERT.
const Query* replay_body_query(const Statement& statement) {
  if (const auto* q = std::get_if<stmt::Query>(&statement.node)) return &q->query;
  if (const auto* insert = std::get_if<stmt::Insert>(&statement.node)) {
    if (const auto* q = std::get_if<insert_source::Query>(&insert->source)) return &q->query;
  }
  return nullptr;
}

/// The value a variable holds before anything sets it: what planning a body needs of a
/// parameter or a DECLAREd variable, whose real value is not known yet.
TypedValue unset_replay_value(TypeName type) {
  if (type.list) return TypedValue{std::vector<FormulaValue>{}};
  return TypedValue{FormulaValue{}};
}

void declare_for_replay_check(QueryVariables& variables, std::span<const Param> params) {
  for (const Param& p : params) variables.insert_or_assign(core::lower_case(p.name), unset_replay_value(p.type));
}

/// A temp table the body makes before it reads it is not there while the body is checked.
bool is_replay_missing_temp_table(const QueryError& error) {
  return error.number == kScriptMissingObject && error.message.find("temp table") != std::string::npos;
}

/// Plans every query of the body against its parameters and DECLAREs, so that a replay query
/// naming a missing dataset or column is refused when it is saved rather than when it runs.
boost::asio::awaitable<std::expected<void, QueryError>> check_replay_body(RunContext& run,
                                                                          const stmt::CreateReplay& create) {
  QueryVariables check_variables;
  declare_for_replay_check(check_variables, create.params);
  const QueryEnv env{run.clock,         run.host, check_variables, run.statement_memory, run.statement_rows_read,
                     run.run_rows_read};
  for (const Statement& statement : create.body) {
    if (const auto* declare = std::get_if<stmt::Declare>(&statement.node)) {
      declare_for_replay_check(check_variables, declare->params);
      continue;
    }
    const Query* query = replay_body_query(statement);
    if (query == nullptr) continue;
    auto planned = co_await bind_query(env, *query, 0);
    if (!planned && !is_replay_missing_temp_table(planned.error())) {
      co_return std::unexpected(std::move(planned.error()));
    }
  }
  co_return std::expected<void, QueryError>{};
}

/// Whether the body, and every replay query it runs as the store has them now, change no
/// dataset. A replay query the run cannot find (or find unambiguously) counts as one that may.
boost::asio::awaitable<bool> replay_runs_read_only(RunContext& run, std::span<const Statement> body) {
  if (!replay_body_read_only(body)) co_return false;
  for (const Statement& statement : body) {
    const Exec* exec = replay_body_exec(statement);
    if (exec == nullptr) continue;
    auto found = co_await run.host.find_replay(exec->replay);
    if (!found || !*found || !(*found)->read_only) co_return false;
  }
  co_return true;
}

}  // namespace

std::string replay_display_name(const ReplayName& name) {
  const std::optional<std::string_view> folder =
      name.folder ? std::optional<std::string_view>(*name.folder) : std::nullopt;
  return qualified_name_text(folder, fmt::format("[{}]", name.name));
}

bool replay_body_read_only(std::span<const Statement> body) {
  const bool changes_replays = std::ranges::any_of(body, [](const Statement& s) {
    return std::holds_alternative<stmt::DropReplay>(s.node) || std::holds_alternative<stmt::CreateReplay>(s.node);
  });
  return !changes_replays && !script_writes_datasets(body);
}

boost::asio::awaitable<std::expected<ReplayQuery, QueryError>> find_runnable_replay(RunContext& run,
                                                                                   const Exec& exec) {
  auto found = co_await run.host.find_replay(exec.replay);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) {
    co_return std::unexpected(QueryError::at(
        fmt::format("There is no replay query named {} that you can run", replay_display_name(exec.replay)),
        kScriptMissingObject, exec.replay.start, exec.replay.end));
  }
  // Checked at every depth, not only for the caller's own EXEC: a replay query stored as
  // read-only may call one that has since been changed to write.
  if (run.host.limits().ask && !(*found)->read_only) {
    co_return std::unexpected(QueryError::at(
        fmt::format("Ask doesn't allow this: [{}] can change data, and Ask runs only read-only replay queries",
                    (*found)->name),
        kScriptAskRefused, exec.start, exec.end));
  }
  co_return std::move(**found);
}

boost::asio::awaitable<ReplayExecResult> run_exec(RunContext& run, const Exec& exec, bool capture) {
  const QueryLimits& limits = run.host.limits();
  if (run.exec_depth >= limits.max_exec_depth) {
    co_return std::unexpected(
        QueryError::at(fmt::format("Replay queries can call each other {} deep at most", limits.max_exec_depth),
                       kScriptTimedOut, exec.start, exec.end));
  }

  auto found = co_await find_runnable_replay(run, exec);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const ReplayQuery& replay = *found;

  auto definition = parse_replay_definition(replay, exec);
  if (!definition) co_return std::unexpected(std::move(definition.error()));
  auto replay_variables = bind_replay_arguments(run, replay, definition->params, exec.args);
  if (!replay_variables) co_return std::unexpected(std::move(replay_variables.error()));

  RunVariables caller_variables = std::exchange(run.variables, RunVariables{});
  if (auto defaults = fill_replay_defaults(run, definition->params, *replay_variables); !defaults) {
    run.variables = std::move(caller_variables);
    // The default's own position lies in the replay query's stored text, not in the script the
    // caller sees: the EXEC is where the caller can act on it.
    QueryError error = std::move(defaults.error());
    error.start = exec.start;
    error.end = exec.end;
    co_return std::unexpected(std::move(error));
  }

  // From here every path leaves the scope below before it completes.
  run.variables = std::move(*replay_variables);
  ++run.exec_depth;
  run.temp_name_frames.emplace_back();
  // A plain EXEC inside a captured one shows its results; the capture resumes after it.
  const bool caller_capturing = std::exchange(run.capturing, capture);
  std::optional<ResultSet> caller_captured = std::exchange(run.captured, std::nullopt);

  std::optional<QueryError> body_error;
  for (const Statement& statement : definition->body) {
    auto ran = co_await run_statement(run, statement);
    if (!ran) {
      // The inner span points into the replay query's own text, which the caller never sees.
      body_error = QueryError::at(fmt::format("In replay query [{}]: {}", replay.name, ran.error().message),
                                  ran.error().number, exec.start, exec.end);
      break;
    }
  }

  std::optional<ResultSet> captured;
  if (capture) captured = std::move(run.captured);
  run.capturing = caller_capturing;
  run.captured = std::move(caller_captured);
  const std::vector<std::string> made = std::move(run.temp_name_frames.back());
  run.temp_name_frames.pop_back();
  --run.exec_depth;
  run.variables = std::move(caller_variables);

  // A replay query leaves no temp table behind; a drop that fails leaves the table to the tab.
  bool dropped = false;
  for (const std::string& name : made) {
    auto existed = co_await run.host.drop_temp_table(name);
    if (existed && *existed) dropped = true;
  }
  if (dropped) {
    auto reported = co_await report_temp_tables(run);
    if (!reported) co_return std::unexpected(std::move(reported.error()));
  }

  if (body_error) co_return std::unexpected(std::move(*body_error));
  co_return captured;
}

boost::asio::awaitable<std::expected<void, QueryError>> run_create_replay(RunContext& run,
                                                                          const stmt::CreateReplay& create,
                                                                          std::uint64_t start, std::uint64_t end) {
  if (auto checked = co_await check_replay_body(run, create); !checked) {
    co_return std::unexpected(std::move(checked.error()));
  }

  const bool read_only = co_await replay_runs_read_only(run, create.body);
  ReplaySaveRequest request{create.name.name, copy_params(create.params), create.text, create.name.folder,
                            create.or_alter, read_only};
  auto saved = co_await run.host.save_replay(std::move(request));
  if (!saved) {
    QueryError error = std::move(saved.error());
    if (error.start == 0 && error.end == 0) {
      error.start = start;
      error.end = end;
    }
    co_return std::unexpected(std::move(error));
  }
  run.sink.message(
      fmt::format("Replay query {} saved.", replay_display_name(ReplayName{saved->folder, saved->name, 0, 0})));
  co_return std::expected<void, QueryError>{};
}

boost::asio::awaitable<std::expected<void, QueryError>> run_drop_replay(RunContext& run, const stmt::DropReplay& drop,
                                                                        std::uint64_t start, std::uint64_t end) {
  auto existed = co_await run.host.drop_replay(drop.name);
  if (!existed) co_return std::unexpected(std::move(existed.error()));
  if (!*existed && !drop.if_exists) {
    co_return std::unexpected(QueryError::at(
        fmt::format("There is no replay query named {}", replay_display_name(drop.name)), kScriptMissingObject,
        start, end));
  }
  co_return std::expected<void, QueryError>{};
}

}  // namespace tabrix::query
