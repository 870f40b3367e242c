#pragma once
// The cell registry: the hosts of the cloud's report cells that the front end registered, and the
// only hosts the proxy's cell routes relay to. Every entry lies under the report API's own domain,
// so that the proxy never becomes a relay to a server of anybody's choosing.
//
// Entries are normalised (trimmed, trailing dots dropped, ASCII lower case), may carry a port, and
// are unique in the order of their first appearance. A set builds the new list without the lock
// and swaps it in under the write lock; a lookup holds the read lock for the lookup alone.

#include <expected>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::shell::cloud {

class CellRegistry {
 public:
  /// The entries as they stand, in order.
  [[nodiscard]] std::vector<std::string> entries() const;
  /// Whether `normalised` is an entry.
  [[nodiscard]] bool holds(std::string_view normalised) const;
  /// Replaces every entry with `entries` (already normalised and unique).
  void replace(std::vector<std::string> entries);

 private:
  mutable std::shared_mutex mutex_;
  std::vector<std::string> entries_;
};

/// The domain the cells must lie under: `report_base`'s host without its trailing dots, from its
/// first "." on (that dot kept); a host without a dot whole. The error "the Report API address is
/// not a URL" when the base does not parse or has no host.
[[nodiscard]] std::expected<std::string, std::string> report_domain(std::string_view report_base);

/// Replaces the registry's entries with `hosts`, each normalised, deduplicated and checked to lie
/// under the report domain of `report_base`. Nothing changes when `reports_off`. The first entry
/// outside the domain refuses the whole set ("{entry} is not under {domain}") and the registry
/// keeps what it held.
[[nodiscard]] std::expected<void, std::string> set_cloud_cells(CellRegistry& registry, bool reports_off,
                                                               std::string_view report_base,
                                                               const std::vector<std::string>& hosts);

/// How a cell route refuses: the status (403 or 400) and its plain-text body.
struct CellRefusal {
  unsigned status = 403;
  std::string body;
  friend bool operator==(const CellRefusal&, const CellRefusal&) = default;
};

/// The URL of `cell` (from the request path: trailing dots dropped and lower-cased, not trimmed)
/// on `base` (`reportBase` or `reportWs`): the base with the cell's host and port (none when the
/// cell has none). 403 "cell not registered" when it is no entry, 400 "bad cell" when the base or
/// the cell cannot make a URL.
[[nodiscard]] std::expected<std::string, CellRefusal> resolve_cell_url(const CellRegistry& registry,
                                                                       std::string_view cell, std::string_view base);

}  // namespace qvr::shell::cloud
