/*
 * Copies a report from its source workspace to the one named in a signed-for grant, on behalf of
 * the grant's user. The grant is checked against freshly read trust data and matched with the
 * caller and the body, then claimed so that it serves once. What is copied is bounded by the
 * caller's own access: datasets they may view, the rows they see there, and the summary
 * calculations resting wholly on viewable datasets. The pieces are gathered in one
 * `engine::SupportCopyRequest`, which the engine turns into the new report.
 */
#include "routes/sharing/support_copies.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include "credentials/api_events.hpp"
#include "credentials/support_copies.hpp"
#include "records/dataset_results.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/report_bodies.hpp"
#include "engine_errors.hpp"
#include "http/error_response.hpp"
#include "tabrix-api/log_events.hpp"
#include "routes/api_route.hpp"
#include "routes/reports/view.hpp"
#include "routes/route_check.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/datasets/support_copy.hpp"
#include "tabrix-engine/reports/reports.hpp"

namespace tabrix::api {

// Named rather than anonymous: the sources of the library compile in batches.
namespace support_copy_route {

namespace asio = boost::asio;

constexpr std::string_view kErrorField[] = {"error"};
// Passed to the replay guard with each claim, so the guard can log this warning under this route's
// name.
constexpr core::trace::EventDef kGrantClaimRedisFailed{core::trace::Level::Warn, "tabrix_api::routes::support_copies",
                                                       "redis jti claim failed; using this replica's set",
                                                       kErrorField, __FILE__, __LINE__};

// Expiry gets a code of its own because the caller can act on it by asking for a new grant; every
// other reason shares one error that carries the check's sentence.
ApiError refuse_support_copy_grant(const AuthError& error) {
  if (error.kind == AuthError::Kind::Expired)
    return ApiError{403, "grantExpired", "the support copy grant has expired; ask for a new one", {}};
  return grant_forbidden_error(fmt::format("the support copy grant was refused: {}", error.sentence));
}

/// The trust blob read afresh, so that a key or a revocation published a moment ago counts for this
/// grant; a failed read is logged and the keys in place stay.
asio::awaitable<void> reload_trust(const ApiState& state) {
  // The result is nested: an error when the read failed, otherwise an optional that holds an event
  // only when there is something to announce. Neither case stops the grant's check, which follows
  // in `checked_grant`.
  auto reloaded = co_await auth::reload_trust_blob(*state.trust);
  if (!reloaded) {
    log_events::support_copy_trust_blob_read_failed(reloaded.error().to_string());
    co_return;
  }
  if (*reloaded) co_await publish_api_event(state.bus, std::move(**reloaded));
}

// Trust is reloaded before the check, since the check judges the grant by the keys in
// `state.trust`; in the other order a new key would count only for the next request.
asio::awaitable<std::expected<auth::SupportCopyGrant, ApiError>> checked_grant(const ApiState& state,
                                                                               std::string text) {
  co_await reload_trust(state);
  // The callback holds its own copy of the bus, so it does not depend on `state`.
  SupportCopyGrantState checking{state.trust, state.engine->shared_clock(),
                                 auth::set_served_cell({}, state.served_cell),
                                 [bus = state.bus](auth::TrustChanges changes) {
                                   return publish_api_event(bus, std::move(changes));
                                 }};
  auto grant = co_await check_support_copy_grant(std::move(checking), std::move(text));
  if (!grant) co_return std::unexpected(refuse_support_copy_grant(grant.error()));
  co_return std::move(*grant);
}

/// Claims the grant for the seconds left until its `exp`, at least one (a grant a few seconds past
/// its `exp` still passes the check's leeway).
asio::awaitable<std::expected<void, ApiError>> claim_grant(const ApiState& state,
                                                           const auth::SupportCopyGrant& grant) {
  // Whole seconds since the epoch, the unit in which `exp` is counted; the same value goes to the
  // claim.
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               state.engine->clock().wall_now().time_since_epoch())
                               .count();
  // With an `exp` of 1000, a claim at 940 lasts 60 seconds. At 1003 the difference is -3 and is
  // raised to 1, so the claim still has a lifetime.
  const std::int64_t lifetime = std::max<std::int64_t>(grant.exp - now, 1);
  // The grant's `jti` is what is claimed, so a second request with the same grant is refused even
  // if everything else about it is valid.
  const bool claimed = co_await state.replay_guard->claim(grant.jti, lifetime, now, kGrantClaimRedisFailed);
  if (!claimed)
    co_return std::unexpected(
        ApiError{403, "grantReplayed", "this support copy grant was already used; ask for a new one", {}});
  co_return std::expected<void, ApiError>{};
}

/// Whether a refusal of a dataset leaves it out of the copy rather than ending the request.
bool leaves_out(const ApiError& refusal) { return refusal.status == 403 || refusal.status == 404; }

/// The report's datasets the caller may view, in order, each with the rows the caller sees.
asio::awaitable<std::expected<void, ApiError>> add_datasets(const ApiState& state, const core::Principal& person,
                                                            const engine::ReportVersion& report,
                                                            engine::SupportCopyRequest& copy) {
  // Each dataset goes through two lookups: may the caller view it, and which rows do they see.
  // Only when both succeed are the id and its row filter added, so every id in `dataset_ids` has
  // an entry in `dataset_access`.
  for (const std::uint64_t dataset : report.manifest.dataset_ids) {
    auto viewed = co_await authorize_dataset_access(state, person, copy.source_tenant,
                                                    dataset_target_request(dataset, core::AccessLevel::View));
    // A 403 or 404 skips this dataset and the copy goes on without it; any other status, such as a
    // 500, ends the request on the next line.
    if (!viewed && leaves_out(viewed.error())) continue;
    if (!viewed) co_return std::unexpected(std::move(viewed.error()));
    auto rows = co_await lookup_item_access(state, person, copy.source_tenant, dataset);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    copy.dataset_ids.push_back(dataset);
    // No filter means that the caller sees every row, which is written out as `AllRows` so that
    // the engine gets an explicit rule for each dataset.
    copy.dataset_access.insert_or_assign(dataset, rows->filter ? std::move(*rows->filter) : core::RowFilter(core::AllRows{}));
  }
  co_return std::expected<void, ApiError>{};
}

/// The definition's summary calculations the catalog lists whose every dataset the caller views.
asio::awaitable<std::expected<void, ApiError>> add_summary_calcs(const ApiState& state,
                                                                 const core::Principal& person,
                                                                 const engine::ReportVersion& report,
                                                                 engine::SupportCopyRequest& copy) {
  // Held in a local for the whole loop, because `listed` points into this catalog across the
  // awaits below.
  auto catalog = co_await cached_catalog(state, copy.source_tenant);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  for (const std::uint64_t id : report_view::summary_calc_ids(report.definition)) {
    const auto listed = (*catalog)->summary_calcs.find(id);
    if (listed == (*catalog)->summary_calcs.end()) continue;
    // Starts true, so a calculation listed without datasets is copied. One that rests on datasets
    // 4 and 7 needs both: if 7 is refused, it is left out.
    bool viewed = true;
    for (const std::uint64_t dataset : listed->second.dataset_ids) {
      auto access = co_await authorize_dataset_access(state, person, copy.source_tenant,
                                                      dataset_target_request(dataset, core::AccessLevel::View));
      viewed = access.has_value();
      if (!viewed) break;
    }
    if (viewed) copy.summary_calc_ids.push_back(id);
  }
  co_return std::expected<void, ApiError>{};
}

// The steps run from refusing to writing: check the grant, match it with the caller and the body,
// confirm that the report opens, claim the grant, gather the parts, make the copy. The grant
// supplies the target workspace and the ticket, so the body cannot choose them.
asio::awaitable<OperationAnswer> make_copy(const ApiState& state, const engine::ReadScope& scope,
                                           const core::Principal& person, SupportCopyBody body) {
  auto grant = co_await checked_grant(state, std::move(body.grant));
  if (!grant) co_return std::unexpected(std::move(grant.error()));
  if (grant->sub != person.user_id)
    co_return std::unexpected(grant_forbidden_error("the support copy grant was issued to another user"));
  // Both the workspace and the report have to agree, as a report id is looked up within its
  // workspace. From here on the grant's values are used.
  if (grant->source_tenant_id != body.source_tenant_id || grant->report_id != body.report_id)
    co_return std::unexpected(grant_forbidden_error("the support copy grant is for another report"));
  const std::uint64_t source = grant->source_tenant_id;

  // Kept in a local, so the permit is held until this coroutine ends, over the reads and the
  // copying alike.
  auto permit = co_await take_request_permit(state, source);
  if (!permit) co_return std::unexpected(std::move(permit.error()));
  auto opens = co_await authorize_dataset_access(state, person, source,
                                                 report_target_request(grant->report_id, core::AccessLevel::View));
  if (!opens) co_return std::unexpected(std::move(opens.error()));
  auto report = co_await engine::load_current_report(state.engine->store(), source, grant->report_id);
  if (!report) co_return std::unexpected(api_error_from_engine(std::move(report.error())));
  // Claimed only once the caller is known to have access and the report has loaded, so a refusal
  // up to here leaves the grant unclaimed and usable.
  if (auto claimed = co_await claim_grant(state, *grant); !claimed) co_return std::unexpected(std::move(claimed.error()));

  engine::SupportCopyRequest copy;
  copy.report_name = report->manifest.name;
  copy.source_report_id = grant->report_id;
  copy.source_tenant = source;
  copy.target_tenant = grant->target_tenant_id;
  copy.ticket_id = grant->ticket_id;
  copy.acting_user = person.user_id;
  copy.scope = scope;
  if (auto added = co_await add_datasets(state, person, *report, copy); !added)
    co_return std::unexpected(std::move(added.error()));
  // Has to come before the definition is moved into `copy` below, as it reads the calculation ids
  // from `report->definition`.
  if (auto added = co_await add_summary_calcs(state, person, *report, copy); !added)
    co_return std::unexpected(std::move(added.error()));
  copy.definition = std::move(report->definition);

  auto made = co_await engine::make_support_copy(state.engine, std::move(copy));
  if (!made) co_return std::unexpected(api_error_from_engine(std::move(made.error())));
  // The new report lands in the target workspace, so it is that workspace's cached catalog which
  // is out of date, not the source's.
  state.access->forget_catalog(grant->target_tenant_id);
  co_return core::json::write_json_value(SupportCopyResult{made->report_id, made->datasets, made->rows});
}

}  // namespace support_copy_route

// Extracts the request itself because `make_copy` also needs the request's `scope`. The body is
// moved on, since the grant's text is consumed by the check.
boost::asio::awaitable<http::Response> handler::post_support_copies(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<NoQuery, SupportCopyBody>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(
      co_await support_copy_route::make_copy(state, request.scope, call->person, std::move(call->body)));
}

}  // namespace tabrix::api
