/*
 * Removes a dataset once the caller's role, or having created it, permits that. `framed_route`
 * supplies the extracted request to `delete_dataset`, where admins and owners go straight to the
 * engine and everyone else must first pass `admit_creator`. The cached catalog plays two parts: it
 * tells who created the dataset, and it is dropped once the deletion has succeeded.
 */
#include "routes/datasets/delete.hpp"

#include <string_view>
#include <utility>

#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-engine/datasets/dataset_delete.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace dataset_delete_route {

// Both role and creator refusals use this one text, so the answer does not tell a caller which
// condition failed or whether the dataset exists.
constexpr std::string_view kDeletersOnly = "only the owner, an admin or the dataset's creator can delete it";

// An empty role equals neither value, so a caller without one is refused.
bool is_editor_or_manager(std::optional<core::AccountRole> role) noexcept {
  return role == core::AccountRole::Editor || role == core::AccountRole::Manager;
}

// Below admin, only the dataset's creator at editor or manager, who must also see all its rows.
asio::awaitable<std::expected<void, ApiError>> admit_creator(const ApiState& state,
                                                             const DatasetRequest<OwnerQuery>& call,
                                                             const Access& access) {
  using Admitted = std::expected<void, ApiError>;
  if (!is_editor_or_manager(access.role)) co_return std::unexpected(forbidden_error(std::string(kDeletersOnly)));
  auto catalog = co_await cached_catalog(state, call.workspace);
  if (!catalog) co_return std::unexpected(std::move(catalog.error()));
  const auto entry = (*catalog)->datasets.find(call.id);
  // The end test must stay first, because the creator is read through the iterator.
  if (entry == (*catalog)->datasets.end() || entry->second.created_by != call.person.user_id)
    co_return std::unexpected(forbidden_error(std::string(kDeletersOnly)));
  // The access passed in was checked against the workspace alone and says nothing about rows.
  // Setting `all_rows_of` makes the second check cover this dataset's rows, and its own error is
  // the answer when it fails.
  AccessRequest every_row = workspace_target_request();
  every_row.all_rows_of = call.id;
  auto again = co_await authorize_dataset_access(state, call.person, call.workspace, std::move(every_row));
  if (!again) co_return std::unexpected(std::move(again.error()));
  co_return Admitted{};
}

asio::awaitable<OperationAnswer> delete_dataset(const ApiState& state, const DatasetRequest<OwnerQuery>& call) {
  if (auto named = check_dataset_id(call.id); !named) co_return std::unexpected(std::move(named.error()));
  auto access = co_await authorize_dataset_access(state, call.person, call.workspace, workspace_target_request());
  if (!access) co_return std::unexpected(std::move(access.error()));
  // Skipping `admit_creator` here means an admin's deletion never depends on what the cached
  // catalog holds.
  if (!is_admin_or_owner(access->role)) {
    if (auto admitted = co_await admit_creator(state, call, *access); !admitted)
      co_return std::unexpected(std::move(admitted.error()));
  }
  auto deleted = co_await engine::delete_dataset(*state.engine, call.workspace, call.id, engine::sync_dataset_jobs);
  if (!deleted) co_return std::unexpected(api_error_from_engine(std::move(deleted.error())));
  // Reached only on success, so a refused deletion leaves the cached catalog in place.
  state.access->forget_catalog(call.workspace);
  core::json::Object answer;
  answer.push_back_unchecked("message", core::json::Value(std::string_view("Dataset successfully deleted!")));
  co_return core::json::Value(std::move(answer));
}

}  // namespace dataset_delete_route

namespace handler {

boost::asio::awaitable<http::Response> delete_dataset(ApiState state, RouteRequest& request) {
  // The function is a template argument, so its parameters must keep matching the `OwnerQuery` and
  // `NoBody` named here. The namespace is needed because this handler bears the same name.
  return framed_route<OwnerQuery, NoBody, &dataset_delete_route::delete_dataset>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
