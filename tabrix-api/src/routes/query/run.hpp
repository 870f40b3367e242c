#pragma once
// POST /query (under "/v1"): one QVQL script run for one Workbench tab, its events streamed back
// as newline-delimited JSON (query/event_sink.hpp). The handler checks the caller and the session,
// takes the script's slots, renews the session, fixes the run's limits, builds the run's context
// and starts `workbench_run` as a task of its own; it answers at once, and the body carries what
// the run writes until the run drops its sending end.
//
// Order, the first refusal being the answer (nothing of the run exists before its start):
//   1. the acting person, the query string (`owner`), the body (`RunBody`, its `structured`
//      checked against its text): their refusals as they give them;
//   2. the session for the caller (`require_query_session`): 404 "no such query session; it may
//      have expired", or the workspace checks' refusals;
//   3. neither `text` nor `structured`: 400 "invalid" "send text or structured";
//   4. the slots, taken with the settings' full Workbench time limit (an Ask token's too): 409
//      "busy", 429 "limit", 503 "unavailable";
//   5. the session renewed for 1200 s; a failure gives the slots back before its 503;
//   6. the run started; 200 with "application/x-ndjson" and "cache-control: no-store".
// Errors of the run are "error" lines inside that 200, never HTTP errors.
//
// A client that goes away closes the stream; the sink then sets the run's cancel flag, the run
// stops at its next check and frees its slots when it ends.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-api/state/server_settings.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-query/run/ask_checks.hpp"
#include "tabrix-query/select/run/host.hpp"

namespace tabrix::api {

struct ApiState;

inline constexpr std::string_view kSendTextOrStructured = "send text or structured";
/// The longest an Ask question's script may run, whatever the Workbench's limit.
inline constexpr std::chrono::seconds kAskTimeLimit{10};

/// The Ask policy of a question's run: its TOP, column, join, nesting, set and temp-table
/// ceilings, the scope's `rowsAllowed`, and whether the scope names `session` as its own.
[[nodiscard]] query::AskLimits ask_policy(const core::AskScope& ask, std::string_view session);

/// The limits of a posted run at `now`: `workbench_deadline` over the Workbench time limit and
/// the requested rows; for a person with an Ask scope the time limit is at most `kAskTimeLimit`
/// and the limits are then capped by `ask_policy` (`cap_for_ask`).
[[nodiscard]] query::QueryLimits posted_run_limits(const QuerySettings& settings, const core::Principal& person,
                                                   std::string_view session,
                                                   std::optional<std::uint64_t> requested_rows,
                                                   std::chrono::steady_clock::time_point now);


}  // namespace tabrix::api
