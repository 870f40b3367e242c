#pragma once
// Taking the direct grants off reports in the workspace catalog, as deleting their folder does.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;

/// One person's grant that was taken off a report.
struct RemovedGrant {
  std::uint64_t report = 0;
  std::uint64_t user = 0;
  friend bool operator==(const RemovedGrant&, const RemovedGrant&) = default;
};

/// Empties the person and group grants of each listed report the catalog holds, and gives the
/// person grants taken off: report by report in the given order, users ascending (group grants
/// are removed but not reported). When no listed report has a grant, the catalog is neither
/// written nor announced. Otherwise one catalog update (`update_catalog`: re-applied to the fresh
/// catalog after a lost race, so grants added meanwhile go too; one `catalogChanged`), whose
/// failure removes nothing.
///
/// `engine` and `reports` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<RemovedGrant>, EngineError>> remove_report_grants(
    Engine& engine, std::uint64_t tenant, std::span<const std::uint64_t> reports);

}  // namespace tabrix::engine
