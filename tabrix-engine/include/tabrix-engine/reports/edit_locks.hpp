#pragma once
// A report's edit lock: one user edits a report at a time. The lock is the small document
// `report_lock_path` (a `core::LockBlob`) naming who holds it, through which connection, and when
// it lapses. No process holds it: every operation is a read followed by a conditional write of
// that document (create-only when it is absent, else only at the version read), so server
// replicas, the desktop's local API and several sockets of one user all see one lock, and of two
// callers taking a free lock at once exactly one gets it.
//
// A holder is live while its `expiresAt` lies strictly after the engine's clock; at its expiry
// instant it has lapsed and counts as no lock. A holder keeps the lock only by acquiring again
// before then: nothing here runs a timer. Released and broken locks stay as documents whose holder
// is null; the document is never deleted.
//
// The callers (the report save, the socket hub, the lock routes) decide who may call what; the
// only identities checked here are the holder's user id and, on release, its connection id.
//
// Every operation borrows `engine` until its coroutine ends and is safe to run from many tasks at
// once. Read and write failures of the store come back as the Store kind.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "tabrix-core/report/edit_lock.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

class Engine;
struct EngineSettings;

/// Read-and-write rounds one acquisition tries before it gives up on a contended lock.
inline constexpr int kLockAttempts = 10;
/// The lifetime used when the engine's `edit_lock_ttl` cannot be one (it is negative).
inline constexpr std::chrono::seconds kDefaultEditLockTtl{300};

/// The lifetime a lock is taken or renewed for: the engine's `edit_lock_ttl`, or
/// `kDefaultEditLockTtl` when that is negative.
[[nodiscard]] std::chrono::nanoseconds edit_lock_lifetime(const EngineSettings& settings) noexcept;

/// What an acquisition did.
struct LockAttempt {
  /// The caller holds the lock now.
  struct Acquired {
    core::LockDoc holder;  ///< as just written
    /// The live holder of another user that a take-over replaced; never set without `take_over`.
    std::optional<core::LockDoc> replaced;
    friend bool operator==(const Acquired&, const Acquired&) = default;
  };
  /// Another user holds the lock and the caller did not ask to take it over; nothing was written.
  struct HeldBy {
    core::LockDoc holder;  ///< the live holder
    friend bool operator==(const HeldBy&, const HeldBy&) = default;
  };
  std::variant<Acquired, HeldBy> outcome;
  friend bool operator==(const LockAttempt&, const LockAttempt&) = default;
};

/// The live holder of report `report`'s lock in workspace `tenant`; nothing when the document is
/// absent, its holder is null or has lapsed. A document that does not read as a lock is the Store
/// kind.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<core::LockDoc>, EngineError>> read_report_lock(
    const Engine& engine, std::uint64_t tenant, std::uint64_t report);

/// Takes, renews or takes over the lock for `user_id`, naming `name` and `connection_id`, until now
/// plus `edit_lock_lifetime`. With no live holder the caller takes the lock; with a live holder of
/// the same user (through any connection) it is renewed; with another user's live holder the answer
/// is HeldBy unless `take_over`, which replaces that holder and reports it in `replaced`. Each
/// round reads the document and writes it back conditionally; a round lost to another writer starts
/// over with a fresh read. After `kLockAttempts` lost rounds: ConcurrentUpdate "lock on report
/// {report}".
[[nodiscard]] boost::asio::awaitable<std::expected<LockAttempt, EngineError>> acquire_report_lock(
    const Engine& engine, std::uint64_t tenant, std::uint64_t report, std::uint64_t user_id, std::string name,
    std::string connection_id, bool take_over);

/// Clears the lock when `user_id` holds it and, when `connection_id` is given, holds it through
/// that connection (compared byte for byte); a lapsed holder is cleared like a live one. True when
/// this call cleared it; false, with nothing written, for an absent document, a null holder or
/// another holder, and false too when someone wrote the document in between (no retry).
[[nodiscard]] boost::asio::awaitable<std::expected<bool, EngineError>> release_report_lock(
    const Engine& engine, std::uint64_t tenant, std::uint64_t report, std::uint64_t user_id,
    std::optional<std::string> connection_id);

/// Clears the lock whoever holds it: the document is rewritten with a null holder at the version
/// read, also when its holder had lapsed or was already null, so that the stored lock is free
/// whatever stood there. Gives the live holder it cleared; nothing when the holder was lapsed or
/// null, and for an absent document, which is left absent. Someone writing the document in between
/// is ConcurrentUpdate "lock on report {report}" (no retry: the caller would break a lock it never
/// saw).
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<core::LockDoc>, EngineError>> break_report_lock(
    const Engine& engine, std::uint64_t tenant, std::uint64_t report);

}  // namespace tabrix::engine
