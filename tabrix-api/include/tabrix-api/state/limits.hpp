#pragma once
// The request limits that keep one tenant (or one user) from flooding the server, all counted in
// the memory of the process that serves them:
//  - request permits: how many heavy requests of one tenant run at once (`tenant_request_permits`,
//    32); a request waits up to `tenant_permit_wait` (5 s) for a place, then gets 429;
//  - byte permits: how many KiB of import data one tenant moves at once (`tenant_byte_pool_kib`,
//    65,536 = 64 MiB), one permit per 1,024 bytes; an import waits as long as it takes;
//  - the commit rate: a token bucket per tenant (`commit_rate_per_second` 20 a second, at most
//    `commit_burst` 40, starting full); a commit without a token gets 429 at once;
//  - socket permits: how many WebSockets one user keeps open (`sockets_per_user`, 200).
// Refusals are `ApiError` 429 "limit" with the sentences below. Which routes take which limit is
// the route table's data (`RouteLimits`, a column of routes/route_table.hpp): the route steps
// (routes/steps.hpp) take a limit through the operations here only where the route's row names it.
//
// Both pools serve their waiters first come, first served (platform/semaphore.hpp): an import of
// the whole pool at the head of the queue holds back a later import of one KiB. Permits go back
// when dropped, however the request ends.
//
// One map serves tenants and users: an entry per id, made on first use and kept as long as the
// `Limits`; each limit uses only its own part of an entry, so a user id equal to a tenant id does
// not mix their counts. Every operation may be called from any task and thread at once; a shard's
// lock is held only while an entry is found or made, the bucket's lock only for one commit token,
// and no lock while a request waits.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>

#include "platform/clock.hpp"
#include "platform/semaphore.hpp"
#include "tabrix-api/error.hpp"
#include "tabrix-api/state/request_permit.hpp"
#include "tabrix-api/state/server_settings.hpp"
#include "tabrix-engine/caches/sharded_map.hpp"

namespace tabrix::api {

/// The longest wait a deadline stands for when now plus the wait does not fit the clock: 30 years
/// of 365 days.
inline constexpr std::chrono::seconds kLongestPermitWait{946'080'000};

/// 429 "limit" "commit rate exceeded for this tenant".
[[nodiscard]] ApiError commit_rate_error();
/// 429 "limit" "too many open sockets for this user".
[[nodiscard]] ApiError socket_limit_error();

/// The byte-pool permits an import of `bytes` takes from a pool of `pool_kib`: the KiB rounded up,
/// at least 1 and at most the whole pool (0 bytes take 1, 1,025 take 2, more than the pool takes
/// it all).
[[nodiscard]] std::uint64_t byte_permits_for(std::uint64_t bytes, std::uint64_t pool_kib) noexcept;

/// The deadline of a request permit's wait: `now` + `wait`, or `now` + `kLongestPermitWait` when
/// that sum does not fit the clock.
[[nodiscard]] qvr::platform::Clock::time_point permit_deadline(qvr::platform::Clock::time_point now,
                                                          std::chrono::seconds wait) noexcept;

/// The limits one route takes, a column of the route table. Its handler's copy of the API state
/// carries its row's (`ApiState::route_limits`), and the route steps read them there: a step of a
/// limit that the row does not name takes nothing.
struct RouteLimits {
  /// One of the tenant's concurrent heavy-request places (`take_request_permit`), held while the
  /// route works (a download's while its head is made).
  bool request_permit = false;
  /// The tenant's byte permits for each chunk of the body as it is read (`route_byte_pool`).
  bool byte_permits = false;
  /// The route commits: the dataset commit takes one of the tenant's commit tokens
  /// (`take_commit_token`). A Workbench script spends one per commit of its statements in its
  /// run's host (query/dataset_changes.hpp), whatever started the run.
  bool commit_token = false;
  friend bool operator==(const RouteLimits&, const RouteLimits&) = default;
};

/// One id's limits.
struct LimitEntry {
  LimitEntry(std::uint64_t request_permits, std::uint64_t byte_permits, double burst,
             qvr::platform::Clock::time_point made);

  qvr::platform::Semaphore request_pool;
  qvr::platform::Semaphore byte_pool;
  std::mutex bucket_mutex;
  double tokens;                                ///< guarded by `bucket_mutex`
  qvr::platform::Clock::time_point last_refill;      ///< guarded by `bucket_mutex`
  std::atomic<std::uint64_t> open_sockets{0};
};

/// One of a user's socket places, held until dropped. Move-only.
class SocketPermit {
 public:
  SocketPermit() = default;
  explicit SocketPermit(std::shared_ptr<LimitEntry> entry) noexcept : entry_(std::move(entry)) {}
  SocketPermit(SocketPermit&&) noexcept = default;
  SocketPermit& operator=(SocketPermit&& other) noexcept;
  SocketPermit(const SocketPermit&) = delete;
  SocketPermit& operator=(const SocketPermit&) = delete;
  ~SocketPermit() { release(); }

  /// Gives the place back now; later calls do nothing.
  void release() noexcept;
  [[nodiscard]] bool holds() const noexcept { return entry_ != nullptr; }

 private:
  std::shared_ptr<LimitEntry> entry_;
};

class Limits {
 public:
  /// Copies the six limit settings of `settings` (a byte pool of 0 KiB counts as 1); the bucket
  /// and the permit wait read `clock`.
  Limits(const ServerSettings& settings, std::shared_ptr<qvr::platform::Clock> clock);

  /// `id`'s entry, made (pools full, bucket full, no socket open) when it has none.
  [[nodiscard]] std::shared_ptr<LimitEntry> limit_entry(std::uint64_t id) const;

  /// One place among the tenant's concurrent heavy requests, held until the permit is dropped;
  /// none within `tenant_permit_wait` is `tenant_request_limit_error()`.
  [[nodiscard]] boost::asio::awaitable<std::expected<RequestPermit, ApiError>> take_tenant_request_permit(
      std::uint64_t tenant) const;

  /// The tenant's byte-pool permits for an import of `bytes` (`byte_permits_for`), waited for
  /// without a time limit and never refused. Also called `take_tenant_byte_permits`.
  [[nodiscard]] boost::asio::awaitable<qvr::platform::SemaphorePermit> take_byte_permits(std::uint64_t tenant,
                                                                                   std::uint64_t bytes) const;

  /// One of the tenant's commit tokens, or `commit_rate_error()`. Never waits.
  [[nodiscard]] std::expected<void, ApiError> take_commit_token(std::uint64_t tenant) const;

  /// One of the user's socket places, or `socket_limit_error()`. Never waits; two sockets racing
  /// for the last place get one permit between them.
  [[nodiscard]] std::expected<SocketPermit, ApiError> take_socket_permit(std::uint64_t user) const;

 private:
  std::uint64_t request_permits_;
  std::uint64_t byte_pool_kib_;
  double commit_rate_per_second_;
  double commit_burst_;
  std::uint64_t sockets_per_user_;
  std::chrono::seconds permit_wait_;
  std::shared_ptr<qvr::platform::Clock> clock_;
  // Keyed (id, 0): one key space for tenants and users.
  mutable engine::ShardedMap<std::shared_ptr<LimitEntry>> entries_;
};

/// A shared `Limits` over `settings`, for the API state.
[[nodiscard]] std::shared_ptr<Limits> new_limits(const ServerSettings& settings, std::shared_ptr<qvr::platform::Clock> clock);

}  // namespace tabrix::api
