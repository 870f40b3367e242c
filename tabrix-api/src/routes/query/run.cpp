/*
 * Turns one posted script into a detached run and answers with the reading end of a channel whose
 * writing end the run holds. `post_query` unpacks the request and its statements, then
 * `start_posted_run` gathers what the run needs into one `WorkbenchRun` and spawns `workbench_run`
 * with it. From the spawn on, the run owns the slots, the sink and the context, and may outlive
 * the handler. `posted_run_limits` and `ask_policy` compute from their arguments alone, the
 * current time included.
 */
#include "routes/query/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <memory>
#include <utility>

#include "query/workbench_access.hpp"
#include "routes/query/sessions.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "tabrix-api/http/download_channel.hpp"
#include "http/error_response.hpp"
#include "query/context.hpp"
#include "query/run_bodies.hpp"
#include "query/run_caller.hpp"
#include "query/script_slots.hpp"
#include "query/store.hpp"
#include "query/workbench_run.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-query/run/ask_limits.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;

using PostedRun = DatasetRequest<OwnerQuery, RunBody>;

// Steps 2 to 6 of the header, from the session check to the run's start: the stream of what the
// run writes.
asio::awaitable<ResponseAnswer> start_posted_run(
    const ApiState& state, PostedRun call, std::optional<std::vector<query::Statement>> statements) {
  // Both names refer into `call`, which was taken by value and so lives in this coroutine's frame
  // across every suspension. Their parts are moved out further down, so a new use of `person` or
  // `body` belongs before the matching move.
  core::Principal& person = call.person;
  RunBody& body = call.body;
  auto tenant = co_await require_query_session(state, person, call.query.owner, body.session_id);
  if (!tenant) co_return std::unexpected(std::move(tenant.error()));
  // Presence is tested, not content: an empty `text` passes here and goes on to the run as an
  // empty script.
  if (!body.text && !statements) co_return std::unexpected(invalid_error(std::string(kSendTextOrStructured)));

  const QuerySettings& settings = state.settings->query;
  auto slots = co_await acquire_script_slots(settings.workbench_time_limit, state.query_store, body.session_id,
                                             *tenant, person.user_id, settings.user_scripts,
                                             settings.workspace_scripts);
  if (!slots) co_return std::unexpected(std::move(slots.error()));
  auto renewed = co_await renew_query_session(kSessionLifetime, *state.query_store, body.session_id, *tenant);
  if (!renewed) {
    // The slots are still held here and the run that would free them does not exist yet, so this
    // path gives them back itself.
    slots->release();
    co_return std::unexpected(std::move(renewed.error()));
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = http::make_download_channel(executor);
  auto text = std::make_shared<const std::string>(body.text.value_or(std::string()));
  // The clock is read here, after the slots and the renewal, so the time those two steps took is
  // not charged to the run.
  query::QueryLimits limits =
      posted_run_limits(settings, person, body.session_id, body.max_rows, std::chrono::steady_clock::now());
  std::optional<std::string_view> zone;
  if (body.time_zone) zone = *body.time_zone;
  query::ClockTexts clock = query_clock(zone, state.engine->clock().wall_now());
  // Taken before `slots` is moved into the run. The context and the sink get this same flag, which
  // is how a sink that loses its client can stop the script.
  const CancelFlag cancel = slots->cancel_flag();

  WorkbenchRun run;
  run.context = new_query_context(clone_api_state(state), person, *tenant, body.session_id, cancel,
                                  std::move(limits), std::move(clock));
  for (const auto& [dataset, version] : body.pin_versions) run.context->versions().pin(dataset, version);
  run.sink = std::make_unique<EventSink>(std::move(sender), text, cancel, body.line_offset);
  // Moved only now, because the limits and the context above still read `person`.
  run.person = std::make_shared<const core::Principal>(std::move(person));
  run.structured = std::move(statements);
  run.text = std::move(text);
  run.table_filters = std::move(body.table_filters);
  run.include_plan = body.include_plan;
  run.bind_only = body.bind_only;
  run.slots = std::move(*slots);
  asio::co_spawn(executor, workbench_run(std::move(run)), asio::detached);
  co_return unstored_stream_response("application/x-ndjson", std::move(receiver));
}

}  // namespace

query::AskLimits ask_policy(const core::AskScope& ask, std::string_view session) {
  // Only the last two fields depend on the scope; the ceilings are the same for every question. A
  // scope without a session id never counts as owning the session.
  query::AskLimits policy;
  policy.max_rows = 50;
  policy.max_row_level_rows = 25;
  policy.max_row_level_columns = 12;
  policy.max_joins = 3;
  policy.max_subquery_depth = 2;
  policy.max_union_selects = 4;
  policy.max_temp_tables = 5;
  policy.row_level_allowed = ask.rows_allowed;
  policy.own_session = ask.session_id && *ask.session_id == session;
  return policy;
}

query::QueryLimits posted_run_limits(const QuerySettings& settings, const core::Principal& person,
                                     std::string_view session, std::optional<std::uint64_t> requested_rows,
                                     std::chrono::steady_clock::time_point now) {
  const std::chrono::nanoseconds limit = settings.workbench_time_limit;
  if (!person.ask) return workbench_deadline(settings, limit, requested_rows, now);
  // The smaller limit wins: a Workbench limit of 30 s gives 10 s here, one of 5 s stays 5 s. The
  // type is spelled out because `std::min` cannot deduce one from nanoseconds and seconds.
  const std::chrono::nanoseconds asked = std::min<std::chrono::nanoseconds>(limit, kAskTimeLimit);
  return query::cap_for_ask(workbench_deadline(settings, asked, requested_rows, now), ask_policy(*person.ask, session));
}

namespace handler {

// Step 1 of the header, then the run's start, answered as its stream.
boost::asio::awaitable<http::Response> post_query(ApiState state, RouteRequest& request) {
  // A failed extraction already holds a finished response and is returned as it is; errors of the
  // later start are `ApiError`s that `operation_response` turns into one.
  auto call = co_await extract_dataset_request<OwnerQuery, RunBody>(request);
  if (!call) co_return std::move(call.error());
  auto statements = checked_statements(call->body);
  if (!statements) co_return body_rejection_response(body_rejection(statements.error()));
  co_return operation_response(co_await start_posted_run(state, std::move(*call), std::move(*statements)));
}

}  // namespace handler

}  // namespace tabrix::api
