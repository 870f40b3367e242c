/*
 * Creates a saved query or saves over one, and answers with the document as stored. `save` checks
 * the caller's standing and the target folder, then, for an existing query, loads it and asks
 * `may_save_over`, and only then hands the edit to the engine. The engine has the last word on
 * versions: its conflict becomes a 409 with the current document, provided the caller may still
 * see that document.
 */
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "query/workbench_access.hpp"
#include "records/saved_query_summary.hpp"
#include "routes/query/saved_queries.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/caches.hpp"
#include "bodies/catalog_bodies.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/workspace/membership.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/queries/queries.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace saved_query_put_route {

constexpr std::string_view kViewersSaveToMine = "viewers save queries to My queries only";
constexpr std::string_view kOnlyOwnerMoves = "only the owner can move a saved query";
constexpr std::string_view kOnlyOwnerSavesOver =
    "only the owner (and workspace admins, for a shared query) can save over it; use Save as";
constexpr std::string_view kVersionChanged = "someone saved this query since you opened it";

using SaveCall = DatasetRequest<OwnerQuery, engine::SavedQueryEdit>;

// Who may save over `existing`: its owner, who may also move it; an admin or above, only on a
// shared query that stays shared.
std::expected<void, ApiError> may_save_over(const core::SavedQueryDoc& existing, core::SavedQueryFolder folder,
                                            const core::Principal& person, std::optional<core::AccountRole> level) {
  // Ownership is tested first, so an owner passes whatever the folder or level. For anyone else
  // the refusal depends on what was tried: an admin who sends another person's shared query with
  // folder "mine" is told that only the owner moves it, while an editor is told that only the
  // owner or an admin saves over it.
  if (existing.owner_user_id == person.user_id) return {};
  if (existing.folder == core::SavedQueryFolder::Shared && is_admin_or_owner(level)) {
    if (folder == core::SavedQueryFolder::Shared) return {};
    return std::unexpected(forbidden_error(std::string(kOnlyOwnerMoves)));
  }
  return std::unexpected(forbidden_error(std::string(kOnlyOwnerSavesOver)));
}

// The route's own 409, carrying the document the editor did not see.
ApiError version_changed_error(const core::SavedQueryDoc& current) {
  ApiError error{409, "versionChanged", std::string(kVersionChanged), {}};
  // The code is repeated among the details, next to the document, so a client reading only the
  // details still finds it.
  error.with_detail("code", core::json::Value("versionChanged"));
  error.with_detail("current", core::json::write_json_value(current));
  return error;
}

asio::awaitable<OperationAnswer> save(const ApiState& state, SaveCall call) {
  auto authorized = co_await authorize_query_route(state, call.person, call.query.owner);
  if (!authorized) co_return std::unexpected(std::move(authorized.error()));
  const std::uint64_t workspace = *authorized;
  const std::optional<core::AccountRole> level = core::membership_level_of(call.person, workspace);
  engine::SavedQueryEdit edit = std::move(call.body);
  // The id in the path replaces whatever id the body carried, so the checks below and the engine's
  // write concern the same query.
  edit.saved_query_id = call.id;
  // Judges the folder the query is to end up in, so it covers creating a shared query as well as
  // moving one there, even by its owner.
  if (edit.folder == core::SavedQueryFolder::Shared && !is_editor_or_above(level))
    co_return std::unexpected(forbidden_error(std::string(kViewersSaveToMine)));
  // Id 0 means a new query: there is no document to load and nobody's rights over one to weigh.
  if (edit.saved_query_id != 0) {
    auto existing = co_await load_visible_saved_query(state, call.person, workspace, edit.saved_query_id);
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    if (auto may = may_save_over(*existing, edit.folder, call.person, level); !may)
      co_return std::unexpected(std::move(may.error()));
  }

  // The lookup above and this write are separate steps, and another save can land between them.
  // `edit` is moved away here, so its folder and id cannot be read afterwards.
  auto saved = co_await engine::save_saved_query(*state.engine, workspace, std::move(edit), call.person.user_id);
  if (!saved) {
    engine::SavedQueryRefusal& refused = saved.error();
    // A conflict that comes without the current document has nothing to show the editor, so it
    // takes the general engine error path too.
    if (refused.error.kind != engine::EngineError::Kind::VersionConflict || !refused.current)
      co_return std::unexpected(api_error_from_engine(std::move(refused.error)));
    // The editor reloads the list after this answer: it must show what the other save stored.
    state.access->forget_catalog(workspace);
    // Moved into its owner's "mine" since the lookup above, it is no longer the caller's to see.
    const core::SavedQueryDoc& current = *refused.current;
    if (!saved_query_visible(current.folder, current.owner_user_id, call.person))
      co_return std::unexpected(saved_query_not_found_error(current.saved_query_id));
    co_return std::unexpected(version_changed_error(current));
  }
  // Dropped after the write, so that the next list is read from a catalog holding the new summary.
  state.access->forget_catalog(workspace);
  co_return core::json::write_json_value(*saved);
}

}  // namespace saved_query_put_route

// Defined by its qualified name, which compiles only if it matches the declaration in `handler`; a
// changed signature has to change there too.
asio::awaitable<http::Response> handler::put_saved_query(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery, engine::SavedQueryEdit>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await saved_query_put_route::save(state, std::move(*call)));
}

}  // namespace tabrix::api
