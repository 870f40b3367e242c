/*
 * Lists, saves and deletes a workspace's summary calculations, letting a caller act on one only as
 * far as their rights on the datasets it reads allow. The handlers bind each step to
 * `framed_route`; the steps share `stored_calc` for the saved document and `check_calc_datasets`
 * for the edit right. Listing asks for view on each dataset and silently drops what fails, whereas
 * saving and deleting ask for edit and answer with the refusal. Both changes run their checks
 * before the engine is called and forget the cached catalog right after it.
 */
#include "routes/workspace/summary_calcs.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "routes/workspace/dataset_edit_check.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "bodies/catalog_bodies.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace summary_calc_routes {

constexpr std::string_view kCalcNeedsEdit = "a Summary Calculation needs edit permission on every dataset it reads";

using Call = DatasetRequest<OwnerQuery>;
using PutCall = DatasetRequest<OwnerQuery, engine::SummaryCalcInput>;

// Gives the check on a request's datasets and the one on stored datasets the same refusal text, so
// the caller reads one message whichever of them fails.
asio::awaitable<std::expected<void, ApiError>> check_calc_datasets(const ApiState& state, const core::Principal& person,
                                                                  std::uint64_t workspace,
                                                                  const std::vector<std::uint64_t>& datasets) {
  co_return co_await require_edit_on_datasets(state, person, workspace, datasets, kCalcNeedsEdit);
}

// Reads the document as saved, so PUT and DELETE judge the caller by the datasets the calculation
// really reads and not by what the request claims.
asio::awaitable<std::expected<core::SummaryCalcSummary, ApiError>> stored_calc(const ApiState& state,
                                                                             std::uint64_t workspace,
                                                                             std::uint64_t id) {
  auto loaded = co_await engine::load_summary_calc(state.engine->store(), workspace, id);
  if (!loaded) co_return std::unexpected(api_error_from_engine(std::move(loaded.error())));
  co_return std::move(*loaded);
}

// Only the yes or no of the workspace check is kept; the access details it returns are dropped, as
// the callers go on to ask about single datasets.
asio::awaitable<std::expected<void, ApiError>> require_member(const ApiState& state, const core::Principal& person,
                                                              std::uint64_t workspace) {
  auto member = co_await authorize_dataset_access(state, person, workspace, workspace_target_request());
  if (!member) co_return std::unexpected(std::move(member.error()));
  co_return std::expected<void, ApiError>{};
}

// Whether the caller may view every dataset the calculation reads; the first refusal ends the
// question.
asio::awaitable<bool> may_view_all(const ApiState& state, const Call& call, const core::SummaryCalcSummary& calc) {
  // With no dataset ids the loop never runs and the answer is true. Every error counts as "no", so
  // a check that fails for another reason hides the calculation instead of failing the whole list.
  for (const std::uint64_t dataset : calc.dataset_ids) {
    auto access = co_await authorize_dataset_access(state, call.person, call.workspace,
                                                    dataset_target_request(dataset, core::AccessLevel::View));
    if (!access) co_return false;
  }
  co_return true;
}

asio::awaitable<OperationAnswer> list_calcs(const ApiState& state, const Call& call) {
  if (auto member = co_await require_member(state, call.person, call.workspace); !member)
    co_return std::unexpected(std::move(member.error()));
  // From the store: a calculation saved by another process shows at once.
  auto catalog = co_await engine::load_catalog(*state.engine, call.workspace);
  if (!catalog) co_return std::unexpected(api_error_from_engine(std::move(catalog.error())));
  // The catalog supplies only the ids; the documents themselves are loaded from the store in the
  // next step.
  std::vector<std::uint64_t> ids;
  ids.reserve(catalog->summary_calcs.size());
  for (const auto& [id, entry] : catalog->summary_calcs) ids.push_back(id);
  auto loaded = co_await engine::list_summary_calcs(state.engine->store(), call.workspace, std::move(ids));
  if (!loaded) co_return std::unexpected(api_error_from_engine(std::move(loaded.error())));
  core::json::Array listed;
  // The checks run one after another, so the answer keeps the order of `loaded`. A calculation
  // reading datasets 3 and 8 is left out for a caller who may view only 3.
  for (const core::SummaryCalcSummary& calc : *loaded)
    if (co_await may_view_all(state, call, calc)) listed.push_back(core::json::write_json_value(calc));
  co_return core::json::Value(std::move(listed));
}

asio::awaitable<OperationAnswer> put_calc(const ApiState& state, const PutCall& call) {
  if (auto member = co_await require_member(state, call.person, call.workspace); !member)
    co_return std::unexpected(std::move(member.error()));
  // The primary dataset goes first and repeats are kept: primary 5 with `dataset_ids` 5 and 7 asks
  // about 5, 5, 7. The primary is thus checked even when the body's list omits it.
  std::vector<std::uint64_t> asked{call.body.primary_dataset_id};
  asked.insert(asked.end(), call.body.dataset_ids.begin(), call.body.dataset_ids.end());
  if (auto allowed = co_await check_calc_datasets(state, call.person, call.workspace, asked); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // Id 0 is a new calculation with nothing stored to compare. For any other id the stored datasets
  // count too: if the saved one reads 3 and 8 and the body names only 3, edit on 3 alone must not
  // be enough to overwrite it.
  if (call.id != 0) {
    auto stored = co_await stored_calc(state, call.workspace, call.id);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    if (auto allowed = co_await check_calc_datasets(state, call.person, call.workspace, stored->dataset_ids); !allowed)
      co_return std::unexpected(std::move(allowed.error()));
  }
  auto saved = co_await engine::save_summary_calc(*state.engine, call.workspace, call.id, call.body,
                                                  call.person.user_id);
  // Must stay ahead of the error return: a failed save may already have written the catalog, and
  // the cache would then go on serving the earlier state.
  state.access->forget_catalog(call.workspace);
  if (!saved) co_return std::unexpected(api_error_from_engine(std::move(saved.error())));
  co_return core::json::write_json_value(*saved);
}

asio::awaitable<OperationAnswer> delete_calc(const ApiState& state, const Call& call) {
  // The path gives only an id, so the document has to be loaded before it is known which datasets
  // to check.
  auto stored = co_await stored_calc(state, call.workspace, call.id);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (auto allowed = co_await check_calc_datasets(state, call.person, call.workspace, stored->dataset_ids); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  auto deleted = co_await engine::delete_summary_calc(*state.engine, call.workspace, call.id);
  // Dropped before the result is looked at, for the same reason as after a save.
  state.access->forget_catalog(call.workspace);
  if (!deleted) co_return std::unexpected(api_error_from_engine(std::move(deleted.error())));
  core::json::Object answer;
  answer.push_back_unchecked("message", core::json::Value("Summary Calculation successfully deleted!"));
  co_return core::json::Value(std::move(answer));
}

}  // namespace summary_calc_routes

namespace handler {

// The step is a template argument, so its request type has to match the query and body types named
// beside it; changing one means changing the other.
boost::asio::awaitable<http::Response> get_summary_calculations(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &summary_calc_routes::list_calcs>(std::move(state), request);
}

boost::asio::awaitable<http::Response> put_summary_calculation(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, engine::SummaryCalcInput, &summary_calc_routes::put_calc>(std::move(state), request);
}

boost::asio::awaitable<http::Response> delete_summary_calculation(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, NoBody, &summary_calc_routes::delete_calc>(std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
