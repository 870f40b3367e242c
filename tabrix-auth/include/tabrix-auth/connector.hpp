#pragma once
// The connector revocation file "connector-revocations.json" (its JSON form: tabrix-core's
// workspace/trust.hpp): data sources of a workspace whose connector access is revoked up to a
// bound, and revoked connector runs. The server state keeps one `ConnectorRevocationStore`, loads
// it once when it opens and re-reads it on a ticker, installing a new copy only when the stored
// object's version changed.
//
// NOTHING ENFORCES THESE ENTRIES. No request path of the system looks them up, and what
// `revokedBefore` and "updatedAt" measure (their unit and epoch) is not settled; they are kept
// current in memory for a component that will need them, which reads them with `state`.
//
// A reload that cannot read the store, or finds bytes that are no valid file, leaves the copy in
// force untouched (the invalid copy is read, refused and logged again at every reload until the
// object changes, since its version is not taken). An absent file means nothing is revoked.
//
// Threads: the store is shared by the server state and its refresh task. One reader-writer lock
// guards the state; it is held only to copy the version, to copy the state, or to swap in a state
// built beforehand, so readers see either the whole old state or the whole new one.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.hpp"
#include "tabrix-core/json/error.hpp"
#include "tabrix-core/workspace/trust.hpp"
#include "tabrix-store/document_store.hpp"

namespace tabrix::auth {

/// What one installation put in place; replaced whole.
struct ConnectorRevocationState {
  /// The store version of the installed copy; none before the first install, after the file was
  /// found absent, and when the store gives its objects no version.
  std::optional<std::string> etag;
  /// The file's "runs", repeats collapsed.
  std::set<std::uint64_t> revoked_runs;
  /// (tenantId, dataSourceId) → revokedBefore; of a pair listed more than once, the largest.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::int64_t> revoked_data_sources;
  friend bool operator==(const ConnectorRevocationState&, const ConnectorRevocationState&) = default;
};

/// The default refresh period of the connector revocation file.
inline constexpr std::chrono::seconds kConnectorRevocationRefreshInterval{60};

/// The installed connector revocations, with the document store they are read from. Starts empty
/// and without a version. Not copyable; share it (by `std::shared_ptr`) with the refresh task.
class ConnectorRevocationStore {
 public:
  /// A store that reads the file at `path` ("connector-revocations.json" at the top of the store,
  /// outside every workspace folder).
  explicit ConnectorRevocationStore(store::DocumentStore documents,
                                    std::string path = std::string(core::kConnectorRevocationFileName));
  ConnectorRevocationStore(const ConnectorRevocationStore&) = delete;
  ConnectorRevocationStore& operator=(const ConnectorRevocationStore&) = delete;

  [[nodiscard]] const store::DocumentStore& documents() const noexcept { return documents_; }
  [[nodiscard]] const std::string& path() const noexcept { return path_; }

  /// A copy of the installed state, taken under the read lock.
  [[nodiscard]] ConnectorRevocationState state() const;

 private:
  friend void install_connector_revocations(ConnectorRevocationStore& revocations,
                                            const core::ConnectorRevocationFile& file,
                                            std::optional<std::string> etag);
  friend boost::asio::awaitable<store::StoreResult<bool>> reload_connector_revocations(
      ConnectorRevocationStore& revocations);

  store::DocumentStore documents_;
  std::string path_;
  mutable std::shared_mutex mutex_;
  ConnectorRevocationState state_;
};

/// The bytes read as one connector revocation file; only white space may follow it. Any error
/// rejects the whole file.
[[nodiscard]] std::expected<core::ConnectorRevocationFile, core::json::Error> parse_connector_revocation_file(
    std::string_view bytes);

/// Replaces the state with the content of `file`, read at `etag`. The data-source map is built
/// before the lock is taken.
void install_connector_revocations(ConnectorRevocationStore& revocations, const core::ConnectorRevocationFile& file,
                                   std::optional<std::string> etag);

/// One conditional read against the installed version and, where due, an install. True when the
/// revocations held changed: a copy was installed (also one equal to what was held), or a state
/// that held anything was cleared because the file is absent. False when the object kept its
/// version, when it is absent and nothing was held, and when it is no valid file (ERROR
/// `tabrix_auth::connector` "connector revocation file is not valid JSON; keeping the previous
/// copy", fields `blob` = the path and `error` = the reader's). A store failure is the error,
/// logged by nobody here, and changes nothing. `revocations` must outlive the call.
[[nodiscard]] boost::asio::awaitable<store::StoreResult<bool>> reload_connector_revocations(
    ConnectorRevocationStore& revocations);

/// The refresh task: a ticker of `period` on `clock` (first tick at once, missed ticks back to
/// back), a reload at every tick until `stop` is requested. A store failure logs WARN
/// `tabrix_auth::connector` "connector revocation file refresh failed; keeping the previous copy"
/// (field `error`) and waits for the next tick.
[[nodiscard]] boost::asio::awaitable<void> refresh_connector_revocations(
    std::shared_ptr<ConnectorRevocationStore> revocations, std::shared_ptr<qvr::platform::Clock> clock,
    std::chrono::steady_clock::duration period, std::stop_token stop);

/// Starts `refresh_connector_revocations` on `executor`, not waiting for it.
void spawn_connector_revocation_refresh(const boost::asio::any_io_executor& executor,
                                        std::shared_ptr<ConnectorRevocationStore> revocations,
                                        std::shared_ptr<qvr::platform::Clock> clock,
                                        std::chrono::steady_clock::duration period, std::stop_token stop);

}  // namespace tabrix::auth
