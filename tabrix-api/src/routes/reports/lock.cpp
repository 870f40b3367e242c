/*
 * Takes, renews and releases a report's edit lock over HTTP through the engine's lock functions.
 * Both handlers hand a coroutine to framed_route, which calls it with the extracted request and
 * turns its JSON value or ApiError into the response. Access is checked first, then the engine
 * changes the lock, then the change is published on state.bus, and the answer is built last. No
 * lock state is kept here; who holds what is the engine's to decide.
 */
#include "routes/reports/lock.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "credentials/api_events.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/report/edit_lock.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/edit_locks.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_lock_route {

/// The connection an HTTP client holds a lock through: every request is a connection of its own,
/// so a person's lock taken over HTTP is renewed and released by any later request of theirs.
constexpr std::string_view kHttpConnection = "http";

core::json::Value one_member(std::string_view name, core::json::Value value) {
  core::json::Object answer;
  answer.push_back_unchecked(std::string(name), std::move(value));
  return core::json::Value(std::move(answer));
}

// An empty optional becomes a default JSON value, so a forced release that found no live lock
// answers null under "broken".
core::json::Value lock_json(const std::optional<core::LockDoc>& lock) {
  return lock ? core::json::write_json_value(*lock) : core::json::Value();
}

// Passes on only the refusal and drops the granted access, since the callers need no more than a
// yes or no.
asio::awaitable<std::expected<void, ApiError>> authorize_lock(const ApiState& state, const core::Principal& person,
                                                              std::uint64_t workspace, std::uint64_t report,
                                                              core::AccessLevel needed) {
  auto access = co_await authorize_dataset_access(state, person, workspace, report_target_request(report, needed));
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<OperationAnswer> lock_report(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t report = call.id;
  if (auto allowed = co_await authorize_lock(state, call.person, workspace, report, core::AccessLevel::Edit); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  engine::Engine& engine = *state.engine;
  // The loaded report itself is not used: this step turns a missing or deleted report into an
  // error before a lock is written for it.
  if (auto current = co_await engine::load_current_report(engine.store(), workspace, report); !current)
    co_return std::unexpected(api_error_from_engine(std::move(current.error())));
  auto attempt = co_await engine::acquire_report_lock(engine, workspace, report, call.person.user_id,
                                                      call.person.name, std::string(kHttpConnection), false);
  if (!attempt) co_return std::unexpected(api_error_from_engine(std::move(attempt.error())));
  // A lock held by someone else comes back as a successful attempt with another outcome. It has to
  // be sorted out before the std::get below, which throws when the variant holds a different
  // alternative.
  if (const auto* held = std::get_if<engine::LockAttempt::HeldBy>(&attempt->outcome))
    co_return std::unexpected(ApiError{409, "lock", fmt::format("{} is editing this report", held->holder.name), {}});
  // A reference into attempt, which must stay alive and unmoved until the answer is built after
  // the publish.
  const core::LockDoc& holder = std::get<engine::LockAttempt::Acquired>(attempt->outcome).holder;
  std::optional<LockHolder> notice = lock_holder_of(holder);
  co_await publish_lock_event(state.bus, workspace, report, std::move(notice), std::nullopt);
  co_return one_member("holder", lock_json(holder));
}

asio::awaitable<OperationAnswer> unlock_report(const ApiState& state, const DatasetRequest<LockReleaseQuery>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t report = call.id;
  const bool force = call.query.force;
  // Breaking a lock can hit another person's, so it asks Admin; giving up one's own asks Edit.
  const core::AccessLevel needed = force ? core::AccessLevel::Admin : core::AccessLevel::Edit;
  if (auto allowed = co_await authorize_lock(state, call.person, workspace, report, needed); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  engine::Engine& engine = *state.engine;
  if (!force) {
    // The user id limits the release to the caller's own lock. The boolean that comes back decides
    // both whether an event goes out and what "released" says.
    auto released =
        co_await engine::release_report_lock(engine, workspace, report, call.person.user_id, std::nullopt);
    if (!released) co_return std::unexpected(api_error_from_engine(std::move(released.error())));
    if (*released) co_await publish_lock_event(state.bus, workspace, report, std::nullopt, std::nullopt);
    co_return one_member("released", *released);
  }
  // No user id goes in here, so the engine has no caller to compare with the holder; the Admin
  // check above is what guards this call.
  auto broken = co_await engine::break_report_lock(engine, workspace, report);
  if (!broken) co_return std::unexpected(api_error_from_engine(std::move(broken.error())));
  std::optional<std::string> connection;
  // Copied rather than moved out, because *broken is still written into the answer after the
  // publish.
  if (*broken) connection = (*broken)->connection_id;
  co_await publish_lock_event(state.bus, workspace, report, std::nullopt, std::move(connection));
  co_return one_member("broken", lock_json(*broken));
}

}  // namespace report_lock_route

namespace handler {

boost::asio::awaitable<http::Response> post_report_lock(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &report_lock_route::lock_report>(std::move(state), request);
}

boost::asio::awaitable<http::Response> delete_report_lock(ApiState state, RouteRequest& request) {
  return framed_route<LockReleaseQuery, NoBody, &report_lock_route::unlock_report>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
