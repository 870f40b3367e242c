#include "run/temp_tables.hpp"

#include <unordered_set>
#include <utility>

#include "tabrix-core/text/unicode.hpp"
#include "tabrix-query/run/ask_checks.hpp"

namespace tabrix::query {
namespace {

using TempTableOutcome = std::expected<void, QueryError>;

constexpr std::uint32_t kTempNameTaken = 2714;

// An Ask question keeps its temp tables in its own session only, and only a few of them. The
// host's list is a summary whose shape is the host's own; anything but an array is taken as
// holding no tables, so a host that summarises otherwise never blocks a question by accident.
boost::asio::awaitable<TempTableOutcome> check_ask_temp_rules(RunContext& run, const AskLimits& ask,
                                                              std::uint64_t start, std::uint64_t end) {
  if (!ask.own_session)
    co_return std::unexpected(
        QueryError::at("Ask doesn't allow this: temp tables are made only in the question's own query session",
                       kScriptAskRefused, start, end));
  auto listed = co_await run.host.list_temp_tables();
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  const core::json::Array* tables = listed->if_array();
  const std::uint64_t kept = tables == nullptr ? 0 : tables->size();
  if (kept >= ask.max_temp_tables)
    co_return std::unexpected(QueryError::at(
        "Ask doesn't allow this: a question keeps " + std::to_string(ask.max_temp_tables) + " temp tables at most",
        kScriptAskRefused, start, end));
  co_return TempTableOutcome{};
}

// Column names are looked up ignoring case later, so two that differ only in case could never
// both be read; the message names the later one as written so the user finds the one to alias.
TempTableOutcome check_temp_column_names(const std::vector<ResultColumn>& columns, const std::string& name,
                                         std::uint64_t start, std::uint64_t end) {
  std::unordered_set<std::string> seen;
  for (const ResultColumn& column : columns) {
    if (!seen.insert(core::lower_case(column.name)).second)
      return std::unexpected(
          QueryError::at("#" + name + " would have two columns named [" + column.name + "]: give one an alias with AS",
                         kScriptBadRequest, start, end));
  }
  return {};
}

}  // namespace

boost::asio::awaitable<std::expected<void, QueryError>> require_new_temp_name(RunContext& run, std::string name,
                                                                              std::uint64_t start, std::uint64_t end) {
  // g++ 12 mishandles an await inside this condition (the call's argument came out as garbage),
  // so each await here stands in a statement of its own.
  const std::optional<TempTableInfo> taken = co_await run.host.temp_table(name);
  if (!taken) co_return TempTableOutcome{};
  co_return std::unexpected(
      QueryError::at("There is already a temp table named #" + name + ". Use DROP TABLE IF EXISTS #" + name + " first",
                     kTempNameTaken, start, end));
}

boost::asio::awaitable<std::expected<void, QueryError>> create_temp_table_from_result(RunContext& run, ResultSet result,
                                                                                      std::string name,
                                                                                      std::uint64_t start,
                                                                                      std::uint64_t end) {
  const QueryLimits& limits = run.host.limits();
  if (limits.ask) {
    auto allowed = co_await check_ask_temp_rules(run, *limits.ask, start, end);
    if (!allowed) co_return allowed;
  }
  if (auto named = check_temp_column_names(result.columns, name, start, end); !named) co_return named;
  if (result.rows.size() > limits.max_temp_table_rows)
    co_return std::unexpected(QueryError::at(
        "A temp table holds " + std::to_string(limits.max_temp_table_rows) + " rows at most", kQueryLimit, start, end));

  const std::uint64_t rows = result.rows.size();
  TempTable table{std::move(result.columns), TempRows(std::move(result.rows))};
  auto stored = co_await run.host.put_temp_table(name, std::move(table), std::move(result.dataset_ids));
  if (!stored) co_return stored;
  // The innermost running EXEC drops what its replay query made when it ends.
  if (!run.temp_name_frames.empty()) run.temp_name_frames.back().push_back(std::move(name));
  run.sink.message(rows_affected_text(rows));
  co_return co_await report_temp_tables(run);
}

}  // namespace tabrix::query
