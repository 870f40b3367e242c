/*
 * Lists reports across a person's workspaces, either those they own or those shared with them.
 * `list_reports` parses the kind, picks the workspaces and runs `add_owned` or `add_shared` on one
 * after another; both append to the same array through `entry_json`, which narrows the public link
 * for callers below manage. An error in one workspace drops the entries gathered so far.
 * `shown_report_summary` applies the same narrowing to a summary on its own.
 */
#include "routes/reports/list.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "records/dataset_results.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-auth/access_decisions.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/public_link.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/workspace/activity.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/catalog/activity.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_list_route {

// The engine's answers never carry the catalog's keep marks.
constexpr core::json::WriteSettings kAnswerForm{.leave_out_keep_members = true};

using Kind = std::optional<std::string>;

// Without a kind filter every summary passes, including one whose own kind is neither of the two
// that can be asked for.
bool of_kind(const core::ReportSummary& summary, const Kind& kind) { return !kind || summary.kind == *kind; }

std::optional<core::UtcDateTime> last_opened(const core::Activity& activity, std::uint64_t report) {
  const auto opened = activity.reports.find(report);
  if (opened == activity.reports.end()) return std::nullopt;
  return opened->second;
}

core::json::Value entry_json(ReportListEntry entry) {
  core::json::Value written = core::json::write_json_value(entry, kAnswerForm);
  // The entry flattens its summary, so "publicLink" sits at the top level of `written`, just where
  // it sits in a bare summary, and one function serves both forms.
  show_public_link_to(*written.if_object(), entry.summary, entry.mode);
  return written;
}

// The workspaces whose first membership is owner, in membership order, each once.
std::vector<std::uint64_t> owned_workspaces(const core::Principal& person) {
  std::vector<std::uint64_t> owned;
  if (person.link) return owned;
  // The level is looked up by workspace rather than taken from `m`, so a later owner membership
  // doesn't help where the first one says otherwise. Owner memberships in 7, 3 and 7 again give 7,
  // 3: the search keeps the repeat out.
  for (const core::Membership& m : person.memberships)
    if (core::membership_level_of(person, m.tenant_id) == core::AccountRole::Owner &&
        std::ranges::find(owned, m.tenant_id) == owned.end())
      owned.push_back(m.tenant_id);
  return owned;
}

std::vector<std::uint64_t> shared_workspaces(const core::Principal& person) {
  if (!person.link) return core::non_owned_workspaces_of(person);
  // A link's workspaces come from both sources and may repeat. Tenants 9 and 4 with memberships in
  // 4 and 6 give 9, 4, 4, 6, then sorted 4, 4, 6, 9, then 4, 6, 9; `unique` drops only neighbours,
  // so the sort has to come first.
  std::vector<std::uint64_t> ids = person.tenants;
  for (const core::Membership& m : person.memberships) ids.push_back(m.tenant_id);
  std::ranges::sort(ids);
  ids.erase(std::ranges::unique(ids).begin(), ids.end());
  return ids;
}

// Asks for no access itself: `workspace` must come from `owned_workspaces`, which is what
// justifies the fixed admin mode of each entry.
asio::awaitable<std::expected<void, ApiError>> add_owned(const ApiState& state, std::uint64_t workspace,
                                                         const Kind& kind, core::json::Array& out) {
  auto activity = co_await engine::load_activity(*state.engine, workspace);
  if (!activity) co_return std::unexpected(api_error_from_engine(std::move(activity.error())));
  auto cached = co_await cached_catalog(state, workspace);
  if (!cached) co_return std::unexpected(std::move(cached.error()));
  // The summaries come from this fresh read, while the cached catalog serves only
  // `public_blocked_by`. The two may differ for a moment, so don't look up a listed report in the
  // cached one without allowing for its absence.
  auto fresh = co_await engine::load_catalog(*state.engine, workspace);
  if (!fresh) co_return std::unexpected(api_error_from_engine(std::move(fresh.error())));
  for (const auto& [id, summary] : fresh->reports) {
    if (summary.deleted || !of_kind(summary, kind)) continue;
    out.push_back(entry_json(ReportListEntry{.owner_id = workspace,
                                             .summary = summary,
                                             .mode = core::AccessLevel::Admin,
                                             .via = std::nullopt,
                                             .granted_by = std::nullopt,
                                             .via_group_id = std::nullopt,
                                             .last_opened_at = last_opened(*activity, id),
                                             .public_blocked_by = core::public_blocked_by(**cached, id)}));
  }
  co_return std::expected<void, ApiError>{};
}

// Level, summary and link state are all taken from the one catalog held by the scope, so an entry
// can't mix two states of the workspace. The scope is resolved first, so a refusal there ends the
// request before the activity record is read.
asio::awaitable<std::expected<void, ApiError>> add_shared(const ApiState& state, const core::Principal& person,
                                                          std::uint64_t workspace, const Kind& kind,
                                                          core::json::Array& out) {
  auto scope = co_await resolve_caller_scope(*state.access, person, workspace);
  if (!scope) co_return std::unexpected(std::move(scope.error()));
  auto activity = co_await engine::load_activity(*state.engine, workspace);
  if (!activity) co_return std::unexpected(api_error_from_engine(std::move(activity.error())));
  const core::Catalog& catalog = *scope->catalog;
  std::vector<std::uint64_t> reached;
  for (const auto& [id, level] : auth::accessible_items(*scope).reports) reached.push_back(id);
  // Sorted here so that entries ascend by id whatever order the reached items come in.
  std::ranges::sort(reached);
  for (const std::uint64_t id : reached) {
    const auto summary = catalog.reports.find(id);
    if (summary == catalog.reports.end()) continue;
    // `accessible_items` supplies only the ids used here; level, origin and grant are worked out
    // per report, and a report without access is passed over.
    const std::optional<auth::ItemAccess> access = auth::report_access(*scope, id);
    if (!access || !of_kind(summary->second, kind)) continue;
    // A shared entry always tells how its access came; null where the role alone gives it.
    std::optional<std::uint64_t> granted_by;
    std::optional<std::uint64_t> via_group;
    if (access->grant) {
      granted_by = access->grant->granted_by;
      via_group = access->grant->group_id;
    }
    // The outer optional is set even when the inner one is empty, which writes "grantedBy" or
    // "viaGroupId" as null. The plain `nullopt` in `add_owned` leaves those members out instead.
    out.push_back(entry_json(ReportListEntry{.owner_id = workspace,
                                             .summary = summary->second,
                                             .mode = access->level,
                                             .via = access->via,
                                             .granted_by = std::optional<std::optional<std::uint64_t>>(std::in_place, granted_by),
                                             .via_group_id = std::optional<std::optional<std::uint64_t>>(std::in_place, via_group),
                                             .last_opened_at = last_opened(*activity, id),
                                             .public_blocked_by = core::public_blocked_by(catalog, id)}));
  }
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<OperationAnswer> list_reports(const ApiState& state, const DatasetRequest<ReportListQuery>& call) {
  auto kind = parse_report_kind(call.query.kind);
  // A bad kind is refused before any workspace is read, so it answers even for a person with no
  // workspaces.
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  core::json::Array entries;
  const bool shared = call.query.shared;
  for (const std::uint64_t workspace : shared ? shared_workspaces(call.person) : owned_workspaces(call.person)) {
    std::expected<void, ApiError> added;
    if (shared)
      added = co_await add_shared(state, call.person, workspace, *kind, entries);
    else
      added = co_await add_owned(state, workspace, *kind, entries);
    // Returning here discards `entries`, so a caller never takes a partial list for a whole one.
    // With no workspaces the loop doesn't run and the answer is an empty array.
    if (!added) co_return std::unexpected(std::move(added.error()));
  }
  co_return core::json::Value(std::move(entries));
}

}  // namespace report_list_route

std::expected<std::optional<std::string>, ApiError> parse_report_kind(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // `trimmed` is a view into `*text`, hence the copy into a new string on success. " dashboard "
  // gives "dashboard", a blank text means no filter, and "Dashboard" is refused.
  const std::string_view trimmed = core::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed == "dashboard" || trimmed == "printable") return std::string(trimmed);
  return std::unexpected(invalid_error(fmt::format("kind is dashboard or printable, not '{}'", trimmed)));
}

void show_public_link_to(core::json::Object& written, const core::ReportSummary& summary, core::AccessLevel mode) {
  if (!summary.public_link || mode >= core::AccessLevel::Manage) return;
  // Replaces the full link already written, so this must run after the summary is serialized and
  // before the value is answered; skipping it would give the link's token and recipients to
  // callers below manage.
  written.insert("publicLink", core::public_link_for_members_json(*summary.public_link));
}

core::json::Value shown_report_summary(const core::ReportSummary& summary, core::AccessLevel mode) {
  core::json::Value written = core::json::write_json_value(summary, report_list_route::kAnswerForm);
  show_public_link_to(*written.if_object(), summary, mode);
  return written;
}

namespace handler {

// Not a coroutine itself: it returns the awaitable of `framed_route`, which gets `list_reports` as
// a template argument.
boost::asio::awaitable<http::Response> get_reports(ApiState state, RouteRequest& request) {
  return framed_route<ReportListQuery, NoBody, &report_list_route::list_reports>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
