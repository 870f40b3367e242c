/*
 * Rations requests, bytes, commits and sockets through one entry per id, made on first use with
 * full pools and a full token bucket. Requests and bytes wait for semaphore permits, requests up
 * to a deadline; commits and sockets are refused at once with a 429. Request and socket permits
 * share ownership of their entry, so that giving back always reaches the counters they were taken
 * from.
 */
#include "tabrix-api/state/limits.hpp"

#include <algorithm>

namespace tabrix::api {

ApiError commit_rate_error() { return {429, "limit", "commit rate exceeded for this tenant", {}}; }

ApiError socket_limit_error() { return {429, "limit", "too many open sockets for this user", {}}; }

std::uint64_t byte_permits_for(std::uint64_t bytes, std::uint64_t pool_kib) noexcept {
  // Rounds up without adding 1023 first, which could overflow: 1024 bytes give 1, 1025 give 2.
  const std::uint64_t kib = bytes / 1024 + (bytes % 1024 != 0 ? 1 : 0);
  // No bytes still cost one permit, and a count above the pool could never be met: with a pool of
  // 64, 100,000 bytes are 98 KiB and take 64.
  return std::clamp<std::uint64_t>(kib, 1, std::max<std::uint64_t>(pool_kib, 1));
}

qvr::platform::Clock::time_point permit_deadline(qvr::platform::Clock::time_point now, std::chrono::seconds wait) noexcept {
  using Clock = qvr::platform::Clock;
  // Compared in seconds: a wait of many years does not fit the clock's nanoseconds on its own.
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  // Adding this wait would run past the clock's last time point, so a fixed long one stands in.
  if (wait > room) return now + std::chrono::duration_cast<Clock::duration>(kLongestPermitWait);
  return now + std::chrono::duration_cast<Clock::duration>(wait);
}

LimitEntry::LimitEntry(std::uint64_t request_permits, std::uint64_t byte_permits, double burst,
                       qvr::platform::Clock::time_point made)
    : request_pool(request_permits), byte_pool(byte_permits), tokens(burst), last_refill(made) {}

SocketPermit& SocketPermit::operator=(SocketPermit&& other) noexcept {
  if (this != &other) {
    // The socket held so far is given back before the other's is taken over; without the self
    // check, assigning a permit to itself would release it.
    release();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void SocketPermit::release() noexcept {
  // The move empties the pointer, so a second release does nothing and the count falls once per
  // permit.
  if (auto entry = std::move(entry_)) entry->open_sockets.fetch_sub(1);
}

Limits::Limits(const ServerSettings& settings, std::shared_ptr<qvr::platform::Clock> clock)
    : request_permits_(settings.tenant_request_permits),
      byte_pool_kib_(std::max<std::uint64_t>(settings.tenant_byte_pool_kib, 1)),
      commit_rate_per_second_(settings.commit_rate_per_second),
      commit_burst_(settings.commit_burst),
      sockets_per_user_(settings.sockets_per_user),
      permit_wait_(settings.tenant_permit_wait),
      clock_(std::move(clock)) {}

std::shared_ptr<LimitEntry> Limits::limit_entry(std::uint64_t id) const {
  std::shared_ptr<LimitEntry> found;
  // Tenants and users share this map. A tenant and a user with the same id share an entry without
  // harm, as they use different fields: pools and tokens against open sockets.
  entries_.update({id, 0}, [&](std::optional<std::shared_ptr<LimitEntry>> entry) {
    if (!entry)
      entry = std::make_shared<LimitEntry>(request_permits_, byte_pool_kib_, commit_burst_, clock_->now());
    found = *entry;
    return entry;
  });
  return found;
}

boost::asio::awaitable<std::expected<RequestPermit, ApiError>> Limits::take_tenant_request_permit(
    std::uint64_t tenant) const {
  const std::shared_ptr<LimitEntry> entry = limit_entry(tenant);
  auto permit = co_await entry->request_pool.acquire_until(1, *clock_, permit_deadline(clock_->now(), permit_wait_));
  if (!permit) co_return std::unexpected(tenant_request_limit_error());
  // RequestPermit gives back through a copyable callable; the entry rides along with the permit.
  auto held = std::make_shared<qvr::platform::SemaphorePermit>(std::move(*permit));
  co_return RequestPermit([held, entry] { held->release(); });
}

boost::asio::awaitable<qvr::platform::SemaphorePermit> Limits::take_byte_permits(std::uint64_t tenant,
                                                                           std::uint64_t bytes) const {
  const std::shared_ptr<LimitEntry> entry = limit_entry(tenant);
  auto permit = co_await entry->byte_pool.acquire(byte_permits_for(bytes, byte_pool_kib_));
  // The byte pool is never closed and the count never exceeds it: only a cancelled wait ends
  // without permits, and its caller is gone.
  co_return permit ? std::move(*permit) : qvr::platform::SemaphorePermit{};
}

std::expected<void, ApiError> Limits::take_commit_token(std::uint64_t tenant) const {
  const std::shared_ptr<LimitEntry> entry = limit_entry(tenant);
  std::lock_guard lock(entry->bucket_mutex);
  const auto now = clock_->now();
  const double elapsed =
      now < entry->last_refill ? 0.0 : std::chrono::duration<double>(now - entry->last_refill).count();
  // The bucket fills only when looked at, by the time passed, up to the burst: at 2 per second
  // with a burst of 10, 3 tokens become 6 after 1.5 seconds.
  entry->tokens = std::min(entry->tokens + elapsed * commit_rate_per_second_, commit_burst_);
  entry->last_refill = now;
  // A refusal takes nothing and keeps the refill, so fractions add up from call to call.
  if (entry->tokens < 1.0) return std::unexpected(commit_rate_error());
  entry->tokens -= 1.0;
  return {};
}

std::expected<SocketPermit, ApiError> Limits::take_socket_permit(std::uint64_t user) const {
  std::shared_ptr<LimitEntry> entry = limit_entry(user);
  // Adds first and judges the old count, so that two callers cannot both take the last place: with
  // a limit of 3, old counts 0 to 2 pass.
  if (entry->open_sockets.fetch_add(1) < sockets_per_user_) return SocketPermit(std::move(entry));
  entry->open_sockets.fetch_sub(1);
  return std::unexpected(socket_limit_error());
}

std::shared_ptr<Limits> new_limits(const ServerSettings& settings, std::shared_ptr<qvr::platform::Clock> clock) {
  return std::make_shared<Limits>(settings, std::move(clock));
}

}  // namespace tabrix::api
