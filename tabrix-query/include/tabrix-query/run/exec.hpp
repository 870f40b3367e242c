#pragma once
// EXEC of replay queries, and CREATE and DROP of them. A replay query runs in a scope of its own:
// its parameters and its own DECLAREs are its only variables, the temp tables it makes are
// dropped when it ends, and with capture on (INSERT … EXEC) its result sets are kept instead of
// shown. Calls nest up to the run's EXEC depth limit.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "tabrix-query/run/runner.hpp"

namespace tabrix::query {

/// Runs the replay query `exec` names, with its arguments. With `capture`, the last result set
/// the body produced (none when it produced none). Errors: the depth limit, a replay query not
/// found, Ask's read-only rule (checked at every depth, inside replay bodies too), a damaged
/// stored text, argument errors, and a body statement's error wrapped as "In replay query [{}]:
/// {}" at the EXEC's span. Arguments are evaluated with the caller's variables, defaults with
/// none. The run's variables, EXEC depth, temp-name frames and capture are the caller's again
/// when the call completes, whatever its outcome; the temp tables the body made are dropped.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<ResultSet>, QueryError>> run_exec(
    RunContext& run, const Exec& exec, bool capture);

/// The replay query `exec` names, when the caller may run it: "There is no replay query named {}
/// that you can run" (208 at the written name), and in an Ask run Ask's read-only refusal (50003
/// at the EXEC); the host's error unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<ReplayQuery, QueryError>> find_runnable_replay(RunContext& run,
                                                                                                const Exec& exec);

/// CREATE [OR ALTER] REPLAY at [start, end): the body's queries planned against its parameters
/// and DECLAREs (a missing temp table is no error), then the definition saved, read-only when
/// `replay_body_read_only` holds and every replay query the body EXECs is found read-only, and
/// "Replay query {} saved." written. The store's error gets [start, end) when it has no span.
[[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> run_create_replay(
    RunContext& run, const stmt::CreateReplay& create, std::uint64_t start, std::uint64_t end);

/// DROP REPLAY [IF EXISTS].
[[nodiscard]] boost::asio::awaitable<std::expected<void, QueryError>> run_drop_replay(
    RunContext& run, const stmt::DropReplay& drop, std::uint64_t start, std::uint64_t end);

/// "[name]", or "folder.[name]": how messages show a replay query's name as written.
[[nodiscard]] std::string replay_display_name(const ReplayName& name);

/// Whether `body` changes no dataset and saves or drops no replay query; the EXECs it makes are
/// not followed (the caller checks those).
[[nodiscard]] bool replay_body_read_only(std::span<const Statement> body);

}  // namespace tabrix::query
