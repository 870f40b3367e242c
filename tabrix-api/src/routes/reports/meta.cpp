/*
 * Reads and changes what the workspace catalog shows of one report, such as its name and folder.
 * Reading checks the caller's level, takes the cached catalog and answers in a short form for
 * links and embeds or a full form for others. Changing checks the permissions first, runs the
 * rename and the move as separate engine calls, and builds its answer from a freshly loaded
 * catalog. Both paths share report_level for the caller's level and live_summary for the lookup,
 * and each write drops the cached catalog so that later reads see the change.
 */
#include "routes/reports/meta.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "routes/reports/list.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/report_bodies.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/public_link.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/reports/report_changes.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace report_meta_route {

constexpr std::string_view kTopLevelForAdmins = "only the owner or an admin can move reports to the top level";

// The members of a summary that a public link or an embed may see, in this order.
constexpr std::string_view kScopedMembers[] = {"reportId", "name", "kind", "embed"};

// The message is only the subject: report 7 gives "report 7", with "notFound" carried as the
// error's kind.
ApiError report_not_found(std::uint64_t report) { return {404, "notFound", fmt::format("report {}", report), {}}; }

// Checks that the caller has at least the needed level and returns the level actually held, which
// the answers show as "mode". When access is granted without a stated level, View is reported.
asio::awaitable<std::expected<core::AccessLevel, ApiError>> report_level(const ApiState& state,
                                                                         const core::Principal& person,
                                                                         std::uint64_t workspace, std::uint64_t report,
                                                                         core::AccessLevel needed) {
  auto access = co_await authorize_dataset_access(state, person, workspace, report_target_request(report, needed));
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return access->level.value_or(core::AccessLevel::View);
}

// The summary of a live report in `catalog`, else the bare 404 the meta routes answer themselves.
std::expected<const core::ReportSummary*, ApiError> live_summary(const core::Catalog& catalog, std::uint64_t report) {
  // A deleted report can still have its entry in the catalog, so finding the id is not enough. The
  // pointer returned leads into the catalog passed in, which the caller must keep alive while
  // using it.
  const auto found = catalog.reports.find(report);
  if (found == catalog.reports.end() || found->second.deleted) return std::unexpected(report_not_found(report));
  return &found->second;
}

// The full form of the answer. "ownerId" carries the workspace id, and the caller's mode also goes
// to shown_report_summary, which shapes the summary by it.
core::json::Object meta_of(std::uint64_t workspace, const core::ReportSummary& summary, core::AccessLevel mode) {
  core::json::Object meta;
  meta.push_back_unchecked("ownerId", workspace);
  meta.push_back_unchecked("report", shown_report_summary(summary, mode));
  meta.push_back_unchecked("mode", core::json::write_json_value(mode));
  return meta;
}

// Builds the short form by writing the whole summary and copying out only the members in
// kScopedMembers. A member added to the summary later therefore stays hidden from links and embeds
// until it is listed there, and a listed member that the summary does not write is skipped. The
// summary must serialize as a JSON object, since if_object is dereferenced without a test.
core::json::Object scoped_meta_of(std::uint64_t workspace, const core::ReportSummary& summary, core::AccessLevel mode) {
  const core::json::Value written = core::json::write_json_value(summary);
  core::json::Object report;
  for (const std::string_view name : kScopedMembers)
    if (const core::json::Value* member = written.if_object()->find(name))
      report.push_back_unchecked(std::string(name), *member);
  core::json::Object meta;
  meta.push_back_unchecked("ownerId", workspace);
  meta.push_back_unchecked("report", std::move(report));
  meta.push_back_unchecked("mode", core::json::write_json_value(mode));
  return meta;
}

asio::awaitable<OperationAnswer> read_meta(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  auto mode = co_await report_level(state, call.person, call.workspace, call.id, core::AccessLevel::View);
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  // The handle has to stay in scope until the answer is built, because summary below points into
  // this catalog.
  auto catalog = co_await cached_catalog(state, call.workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const auto summary = live_summary(**catalog, call.id);
  if (!summary) co_return std::unexpected(summary.error());
  // Links and embeds leave here, before publicBlockedBy is worked out, so the ids of the blocking
  // datasets do not reach them.
  if (call.person.link || call.person.embed)
    co_return core::json::Value(scoped_meta_of(call.workspace, **summary, *mode));
  core::json::Object meta = meta_of(call.workspace, **summary, *mode);
  meta.push_back_unchecked("publicBlockedBy",
                           core::json::write_json_value(core::public_blocked_by(**catalog, call.id)));
  co_return core::json::Value(std::move(meta));
}

// Edit where the report is to go. A folder that does not exist is told as the move would tell it,
// before the rename writes anything.
asio::awaitable<std::expected<void, ApiError>> authorize_target(const ApiState& state,
                                                                const DatasetRequest<OwnerQuery, MetaBody>& call,
                                                                std::optional<std::uint64_t> folder) {
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                  folder_target_request(folder, core::AccessLevel::Edit));
  if (access) co_return std::expected<void, ApiError>{};
  // An empty folder means the top level. Only a 403 is reworded there; any other refusal falls
  // through to the last return unchanged.
  if (!folder && access.error().status == 403)
    co_return std::unexpected(forbidden_error(std::string(kTopLevelForAdmins)));
  // The access check's 404 is rebuilt as the engine's own not-found error, so a missing folder 12
  // reads the same whether this check or the move finds it.
  if (folder && access.error().status == 404)
    co_return std::unexpected(api_error_from_engine(engine::EngineError::not_found(fmt::format("folder {}", *folder))));
  co_return std::unexpected(std::move(access.error()));
}

// The rename and the move are not one transaction: a move that fails after a rename returns its
// error while the new name stays stored.
asio::awaitable<OperationAnswer> change_meta(const ApiState& state, const DatasetRequest<OwnerQuery, MetaBody>& call) {
  const std::uint64_t workspace = call.workspace;
  auto edit = co_await report_level(state, call.person, workspace, call.id, core::AccessLevel::Edit);
  if (!edit) co_return std::unexpected(std::move(edit.error()));
  // folder_id is an optional inside an optional. Left out of the body, the folder is not touched;
  // given as null, the report goes to the top level; given as 12, it goes to folder 12. The outer
  // test asks only whether a move was requested.
  if (call.body.folder_id) {
    auto allowed = co_await authorize_target(state, call, *call.body.folder_id);
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  }
  if (call.body.name) {
    auto renamed = co_await engine::rename_report(*state.engine, workspace, call.id, *call.body.name,
                                                  call.person.user_id);
    if (!renamed) co_return std::unexpected(api_error_from_engine(std::move(renamed.error())));
    // Dropped right after the rename and not once at the end, because a failing move returns early
    // and would leave the old name in the cache.
    state.access->forget_catalog(workspace);
  }
  if (call.body.folder_id) {
    auto moved = co_await engine::move_report(*state.engine, workspace, call.id, *call.body.folder_id);
    if (!moved) co_return std::unexpected(api_error_from_engine(std::move(moved.error())));
    state.access->forget_catalog(workspace);
  }
  // Loaded from the engine and not through the cache, so the answer shows the state after the
  // writes above.
  auto catalog = co_await engine::load_catalog(*state.engine, workspace);
  if (!catalog) co_return std::unexpected(api_error_from_engine(std::move(catalog.error())));
  const auto summary = live_summary(*catalog, call.id);
  if (!summary) co_return std::unexpected(summary.error());
  // The level is asked again because the move may have changed what the caller gets through the
  // folder. View is enough here, so a caller who has lost Edit by the move still gets an answer.
  auto mode = co_await report_level(state, call.person, workspace, call.id, core::AccessLevel::View);
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  co_return core::json::Value(meta_of(workspace, **summary, *mode));
}

}  // namespace report_meta_route

namespace handler {

boost::asio::awaitable<http::Response> get_report_meta(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &report_meta_route::read_meta>(std::move(state), request);
}

boost::asio::awaitable<http::Response> put_report_meta(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, MetaBody, &report_meta_route::change_meta>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
