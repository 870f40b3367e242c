#pragma once
// Leases: one writer at a time on what a path names (a dataset), across tasks, processes and
// machines that share the store, with no lock server. The claim is a `LeaseDoc` ({"holder":
// "<uuid>","expiresAt":"…Z"}) at a path the caller names (a dataset's "<folder>/lease"); every
// decision rests on the store's create-only and update-if-version writes of it, never on the
// holder text.
//
// - `acquire_lease` reads the document; absent: creates it; expired (`expiresAt` at or before the
//   wall clock's now): takes it over with an update against the version just read; held: a lost
//   attempt. Lost attempts (also a create or update beaten by another acquirer) are repeated after
//   pauses of 20, 40, 80, 160, 320, then 500 ms until the wait has passed by the monotonic clock,
//   then the result is Held. The deadline is tested only after a lost attempt, and a pause is not
//   shortened to it, so a wait of zero makes exactly one attempt. Any other failure (a document
//   that does not read as a `LeaseDoc` included) ends the acquisition at once as Store.
// - While held, a renewal task rewrites the document every third of the lease time, against the
//   version of the lease's last write, with a new expiry of now + lease time. One failed renewal
//   loses the lease: the log event `log_events::kLeaseRenewalFailed` ("lease renewal failed;
//   treating the lease as lost", fields `path` and `error`), `is_lost` true, no more writes.
// - `release_lease` stops the renewal, waits for a renewal write under way to end, and writes the
//   document with an expiry one second in the past against the version of the last write, so the
//   next acquirer takes it over at once. A failed release is only the debug event
//   `log_events::kLeaseReleaseFailed` ("lease release failed; it will expire"). Dropping a `Lease`
//   stops the renewal and writes nothing. The document is never deleted.
//
// `is_lost` tells only what a renewal found. A holder that was stopped (a frozen process, a stalled
// machine) may hold a lease that expired without any renewal having failed yet; so before every
// irreversible write a holder asks `is_valid`, which is true only while the expiry of the lease's
// last successful write lies ahead by the holder's own monotonic clock, less a margin for clocks
// that run at different rates and the time a write takes to be seen.
//
// Expiries use the wall clock, the wait deadline and validity the monotonic clock, pauses the
// runtime's timer. A `Lease` must not outlive the io_context its acquisition ran on.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include "tabrix-store/clock.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/store_error.hpp"

namespace tabrix::store {

/// Why `acquire_lease` gave no lease.
struct LeaseError {
  /// The wait ran out while the lease stayed held or kept being won by others. Callers word it
  /// ("busy: {path}").
  struct Held {
    std::string path;
    friend bool operator==(const Held&, const Held&) = default;
  };
  std::variant<Held, StoreError> kind;
  friend bool operator==(const LeaseError&, const LeaseError&) = default;
};

struct LeaseOptions {
  /// Null: the machine's clocks.
  std::shared_ptr<const Clock> clock;
  /// How long before the expiry of its last write a lease stops being valid to its holder;
  /// negative: a tenth of the lease time.
  std::chrono::nanoseconds validity_margin{-1};
};

namespace detail {
struct LeaseState;
}

/// A held lease. Move-only; owned by the holder. Ending it without `release_lease` stops its
/// renewal and leaves the document to expire. A default-constructed `Lease` holds nothing (never
/// valid). `is_lost` and `is_valid` are safe to call from any thread while the lease renews.
class Lease {
 public:
  Lease() = default;
  explicit Lease(std::shared_ptr<detail::LeaseState> state) noexcept;
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  /// The lease document's path as the caller gave it.
  [[nodiscard]] const std::string& path() const noexcept;
  /// This acquisition's holder id: a random version-4 UUID, lowercase, 36 characters.
  [[nodiscard]] const std::string& holder() const noexcept;
  /// Whether a renewal failed; once true, stays true.
  [[nodiscard]] bool is_lost() const noexcept;
  /// Whether the holder may still act on the lease: not lost, and the monotonic clock is before
  /// `valid_until`.
  [[nodiscard]] bool is_valid() const;
  /// The monotonic instant at which the lease stops being valid: when its last successful write
  /// began, plus the lease time, less the margin.
  [[nodiscard]] std::chrono::steady_clock::time_point valid_until() const;

 private:
  friend boost::asio::awaitable<void> release_lease(Lease lease);
  void stop_renewal() noexcept;

  std::shared_ptr<detail::LeaseState> state_;
};

/// Takes the lease at `path` on `store` (see the header comment). The lease keeps its own copy of
/// the handle.
[[nodiscard]] boost::asio::awaitable<std::expected<Lease, LeaseError>> acquire_lease(
    const DocumentStore& store, std::string path, std::chrono::nanoseconds lease_time, std::chrono::nanoseconds wait,
    LeaseOptions options = {});

/// Gives the lease back; never fails towards the caller.
[[nodiscard]] boost::asio::awaitable<void> release_lease(Lease lease);

/// A new holder id: a random version-4 UUID in lowercase hyphenated form.
[[nodiscard]] std::string new_holder_id();

}  // namespace tabrix::store
