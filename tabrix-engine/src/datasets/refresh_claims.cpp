/*
 * Names the computer that asks for a dataset's refresh, and takes the refresh claim for it by
 * running `core::take_refresh_claim` inside an update of the stored refresh state.
 */
#include "tabrix-engine/datasets/refresh_claims.hpp"

#include <utility>

#include "platform/machine_name.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {

std::string new_computer_id() {
  return core::make_computer_id(qvr::platform::computer_name(qvr::platform::process_environment()),
                                store::new_holder_id());
}

boost::asio::awaitable<std::expected<RefreshClaimOutcome, EngineError>> claim_dataset_refresh(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string computer_id, bool take,
    DatasetJobsSync sync_jobs) {
  // The time is read once, before the update, so the claim is judged against the same moment
  // whenever the callback runs.
  const core::UtcDateTime now = utc_now(engine);
  auto claim = [&computer_id, take, &now](core::RefreshState& state) {
    auto taken = core::take_refresh_claim(state, computer_id, take, now);
    // A refused claim is no failure of the call: the outcome carries the state together with the
    // refusal, and the error side is left to the update itself.
    return RefreshClaimOutcome{state, taken ? std::nullopt : std::optional(std::move(taken.error()))};
  };
  co_return co_await update_refresh_state(engine, tenant, dataset, claim, std::move(sync_jobs));
}

}  // namespace tabrix::engine
