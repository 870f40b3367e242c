/*
 * Gives dataset-changing routes a shared check before the change and a shared answer after it. The
 * check asks for edit access to the whole dataset; the answer drops the cached catalog of the
 * workspace and then builds the schema as the acting person may see it. A route calls the second
 * only once its change is stored, since it answers the schema it is handed.
 */
#include "routes/datasets/change_helpers.hpp"

#include <utility>

#include "routes/datasets/state_services.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-api/state/api_state.hpp"

namespace tabrix::api {

boost::asio::awaitable<std::expected<void, ApiError>> require_full_dataset_edit(const ApiState& state,
                                                                               const core::Principal& person,
                                                                               std::uint64_t workspace,
                                                                               std::uint64_t dataset) {
  // The last argument asks for all rows to be visible, which plain edit access does not demand.
  // The granted access itself is discarded; only the refusal matters.
  auto access = co_await authorize_dataset_access(state, person, workspace,
                                                  dataset_target_request(dataset, core::AccessLevel::Edit, true));
  if (!access) co_return std::unexpected(std::move(access.error()));
  co_return std::expected<void, ApiError>{};
}

boost::asio::awaitable<std::expected<core::json::Value, ApiError>> schema_reply_json(const ApiState& state,
                                                                                    const core::Principal& person,
                                                                                    const core::DatasetSchema& schema,
                                                                                    std::uint64_t workspace,
                                                                                    std::uint64_t dataset) {
  // This must come before the check below, which could otherwise answer from the catalog as it was
  // before the change.
  state.access->forget_catalog(workspace);
  StateDatasetServices services(state, person);
  const RequestCaller caller = request_caller_of(person, workspace);
  // The answer carries the schema only, so what the caller may write to the rows is not asked.
  auto checked = co_await services.check_write_actions(caller.credential, schema, workspace, dataset, false);
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  // Only the schema is taken out of the check's result; the rest is dropped.
  co_return std::move(checked->schema);
}

}  // namespace tabrix::api
