/*
 * Replaces the list of hand-added filter values of a dataset and answers with the resulting
 * row-access document. It shares the admin check and the response shape with the row-access
 * routes, since both kinds of save end in the same document. The order is check, save, drop the
 * cached rules, answer.
 */
#include "routes/datasets/row_access_values.hpp"

#include <utility>

#include "routes/datasets/row_access.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/caches.hpp"
#include "bodies/dataset_bodies.hpp"
#include "bodies/row_access_bodies.hpp"
#include "engine_errors.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-engine/access/added_values.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace row_access_values_routes {

asio::awaitable<OperationAnswer> put_row_access_values(const ApiState& state,
                                                       const DatasetRequest<OwnerQuery, AddedValuesInput>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  if (auto allowed = co_await authorize_row_access_admin(state, call.person, workspace, dataset); !allowed)
    co_return std::unexpected(std::move(allowed.error()));
  // A reference into the borrowed call, which therefore has to live until the save has ended.
  const AddedValuesInput& body = call.body;
  // Passes the version the editor started from along with the values, so the engine can tell a
  // list based on an older document from a current one.
  auto saved = co_await engine::save_added_values(*state.engine, workspace, dataset, body.values,
                                                  body.edited_from_version, call.person.user_id);
  // A refusal leaves before the caches are touched, as the stored grants have not changed.
  if (!saved) co_return std::unexpected(api_error_from_engine(std::move(saved.error())));
  // The cached rules would go on judging readers by the old grants until they went stale.
  state.access->forget_row_rules(workspace, dataset);
  // Answers the document returned by the save, so the caller sees its outcome without a second
  // read.
  co_return row_access_response(dataset, *saved);
}

}  // namespace row_access_values_routes

namespace handler {

boost::asio::awaitable<http::Response> put_dataset_row_access_values(ApiState state, RouteRequest& request) {
  return framed_route<OwnerQuery, AddedValuesInput, &row_access_values_routes::put_row_access_values>(
      std::move(state), request);
}

}  // namespace handler

}  // namespace tabrix::api
