#pragma once
// Refresh claims: one runner refreshes a dataset at a time. Runners on several computers may
// share a library; each takes the claim in the dataset's refresh state "refresh.json" before it
// refreshes, through `update_refresh_state` (a write conditional on the state it read, eight
// attempts), so of two runners racing for the same dataset exactly one gets the claim and the
// other finds it held. Nothing else takes a claim.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::engine {

class Engine;

/// This computer's runner identity, made anew: the computer's name (`platform::computer_name`) and
/// a random part. The caller keeps it in
/// its settings, so that it is made once.
[[nodiscard]] std::string new_computer_id();

struct RefreshClaimOutcome {
  core::RefreshState state;                    ///< the refresh state as stored after the call
  std::optional<core::RefreshClaimHeld> held;  ///< another runner holds the claim: do not refresh
};

/// `core::take_refresh_claim` on the dataset's stored refresh state (the default state when there
/// is none), at the engine clock's time when the call starts (every attempt decides at that time),
/// as a change through `update_refresh_state`: a lost race reads the state again and decides
/// again, so the loser of a race finds the winner's claim held; an absent "refresh.json" is
/// created even when nothing was taken; an existing one is written only when the claim changed;
/// `sync_jobs` follows a write. `kRefreshStateUpdateAttempts` lost races in a row fail with
/// ConcurrentUpdate "the refresh state of dataset {dataset} kept changing"; read, decode and other
/// write failures are the Store kind.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<RefreshClaimOutcome, EngineError>> claim_dataset_refresh(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string computer_id, bool take,
    DatasetJobsSync sync_jobs = {});

}  // namespace tabrix::engine
