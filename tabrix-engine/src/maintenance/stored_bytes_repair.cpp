/*
 * Applies a sweep's size measurements to the catalog in one call and counts what changed. An error
 * ends here as a warning, so the caller has nothing to handle and its pass goes on.
 */
#include "maintenance/stored_bytes_repair.hpp"

#include <span>
#include <string_view>
#include <utility>

#include "tabrix-engine/engine.hpp"
#include "log_events.hpp"

namespace tabrix::engine {

namespace log_events {
namespace {
constexpr std::string_view kRepairFailedFields[] = {"tenant", "error"};
}  // namespace

constexpr core::trace::EventDef kRepairingStoredBytesFailed{core::trace::Level::Warn, "tabrix_engine::maintenance",
                                                            "repairing cached stored bytes failed",
                                                            kRepairFailedFields, __FILE__, __LINE__};
}  // namespace log_events

boost::asio::awaitable<void> run_stored_bytes_repair(Engine& engine, std::uint64_t tenant, MaintenanceReport& report,
                                                     std::vector<StoredBytesChange> measurements) {
  if (measurements.empty()) co_return;
  // The span points into the by-value parameter, which lives in the coroutine frame and so
  // outlasts the wait.
  auto repaired = co_await note_stored_bytes(engine, tenant, std::span<const StoredBytesChange>(measurements));
  if (!repaired) {
    core::trace::emit_if_enabled(log_events::kRepairingStoredBytesFailed, tenant,
                                 std::string_view(repaired.error().to_string()));
    co_return;
  }
  // Zero means that no summary was changed, which is worth no log line.
  if (*repaired != 0) log_events::repaired_stored_bytes(tenant, *repaired);
  report.stored_bytes_repairs += *repaired;
}

}  // namespace tabrix::engine
