/*
 * Requires edit on each dataset of a list, asking the authorizer one dataset at a time in list
 * order and stopping at the first failure, so later datasets are not looked at.
 */
#include "routes/workspace/dataset_edit_check.hpp"

#include <string>
#include <utility>

#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "tabrix-api/state/api_state.hpp"

namespace tabrix::api {

boost::asio::awaitable<std::expected<void, ApiError>> require_edit_on_datasets(const ApiState& state,
                                                                              const core::Principal& person,
                                                                              std::uint64_t workspace,
                                                                              std::span<const std::uint64_t> datasets,
                                                                              std::string_view sentence) {
  for (const std::uint64_t dataset : datasets) {
    // Checked before authorization, so a bad id keeps its own error and is not reworded as a
    // missing permission.
    if (auto named = check_dataset_id(dataset); !named) co_return std::unexpected(std::move(named.error()));
    auto access = co_await authorize_dataset_access(state, person, workspace,
                                                    dataset_target_request(dataset, core::AccessLevel::Edit));
    if (access) continue;
    // A 503 goes through unchanged because nothing was decided; a 404 or 403 is replaced by the
    // caller's sentence.
    if (access.error().status >= 500) co_return std::unexpected(std::move(access.error()));
    co_return std::unexpected(forbidden_error(std::string(sentence)));
  }
  co_return std::expected<void, ApiError>{};
}

}  // namespace tabrix::api
