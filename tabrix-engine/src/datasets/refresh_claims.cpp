#include "tabrix-engine/datasets/refresh_claims.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "tabrix-engine/datasets/datasets.hpp"
#include "tabrix-engine/catalog/document_update.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::engine {

std::string new_computer_id() {
  const char* name = std::getenv("COMPUTERNAME");
  if (name == nullptr) name = std::getenv("HOSTNAME");
  return core::make_computer_id(name == nullptr ? "" : name, store::new_holder_id());
}

boost::asio::awaitable<std::expected<RefreshClaimOutcome, EngineError>> claim_dataset_refresh(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::string computer_id, bool take) {
  const core::UtcDateTime now = utc_now(engine);
  std::optional<core::RefreshClaimHeld> held;
  auto claim = [&](core::RefreshState& state) {
    auto taken = core::take_refresh_claim(state, computer_id, take, now);
    held = taken ? std::nullopt : std::optional(std::move(taken.error()));
    return taken && take ? DocumentChange::Write : DocumentChange::Keep;
  };
  std::string path = dataset_refresh_path(tenant, dataset);
  std::string what = fmt::format("refresh state of dataset {}", dataset);
  UpdateRetries retries(kRefreshClaimAttempts, std::move(what));
  auto stored =
      co_await update_json_document<core::RefreshState>(engine.store(), std::move(path), std::move(retries), claim);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return RefreshClaimOutcome{std::move(*stored), std::move(held)};
}

}  // namespace tabrix::engine
