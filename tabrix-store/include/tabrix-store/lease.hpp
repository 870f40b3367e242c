#pragma once
// Leases: one writer at a time on what a path names (a dataset), across tasks, processes and
// machines that share the store, with no lock server. The claim is a `LeaseDoc` ({"holder":
// "<uuid>","expiresAt":"…Z"}) at a path the caller names (a dataset's "<folder>/lease"); every
// decision of a live holder rests on the store's create-only and update-if-version writes of it,
// never on the holder text (only a run's successor reads that, below).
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
// - A holder id may begin with the run tag of the process that took it, so that the next run of the
//   same program finds the leases a killed run left held and gives them back at once
//   (`release_lease_of_run`) instead of waiting for them to expire.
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
#include <string_view>
#include <variant>

#include "tabrix-store/document_store.hpp"
#include "tabrix-store/store_error.hpp"

namespace qvr::platform {
class Clock;
}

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
  std::shared_ptr<const qvr::platform::Clock> clock;
  /// How long before the expiry of its last write a lease stops being valid to its holder;
  /// negative: a tenth of the lease time.
  std::chrono::nanoseconds validity_margin{-1};
  /// The run tag (`new_run_tag`) the holder id begins with; empty, or not a run tag: none, the
  /// whole id random.
  std::string run_tag = {};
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
  /// This acquisition's holder id (`new_holder_id` of the options' run tag).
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

/// Gives back the lease at `path` that a run which ended without releasing it left held: when the
/// document's holder id begins with `run_tag` and its expiry lies after the wall clock's now, writes
/// it as `release_lease` does (expiry one second in the past) against the version just read. True
/// when it wrote; false when the document is absent, expired, another holder's, or changed between
/// the read and the write (that writer wins), and at once, without a read, when `run_tag` is not a
/// run tag. A document that does not read as a `LeaseDoc`, and any other store failure, is the
/// store's error. Only for a run known to have ended: a live holder's lease is taken from it.
[[nodiscard]] boost::asio::awaitable<StoreResult<bool>> release_lease_of_run(const DocumentStore& store,
                                                                            std::string path,
                                                                            std::string run_tag,
                                                                            const qvr::platform::Clock& clock);

/// A new run tag: the first 16 hex digits of a holder id in their hyphenated form
/// ("xxxxxxxx-xxxx-4xxx", lowercase, 18 characters), random, with the version digit 4 in its place.
/// A process takes one per run.
[[nodiscard]] std::string new_run_tag();

/// Whether `text` has the form `new_run_tag` gives.
[[nodiscard]] bool is_run_tag(std::string_view text) noexcept;

/// A new holder id: a version-4 UUID in lowercase hyphenated form (36 characters) whose first 16
/// hex digits are `run_tag` and whose last 16, with the variant digit (8, 9, a or b) first, are
/// random; all random when `run_tag` is not a run tag (empty, say).
[[nodiscard]] std::string new_holder_id(std::string_view run_tag = {});

}  // namespace tabrix::store
