/*
 * Keeps the edit lock of a report as one stored JSON document that names its holder and the time
 * the lock lapses. No timer ends a lock: each reader compares the expiry with the engine's clock
 * and treats a lapsed holder as none. Taking a lock goes through a read, change and write loop
 * that may run several rounds. Releasing and breaking read the document once and write an empty
 * one over exactly the version they read, so a lock taken in between is not wiped out.
 */
#include "tabrix-engine/reports/edit_locks.hpp"

#include <fmt/format.h>

#include <utility>

#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

using core::LockBlob;
using core::LockDoc;
using StoredLock = std::optional<store::VersionedDocument<LockBlob>>;

// `lifetime` after `now`, counted in whole seconds and nanoseconds so that even the longest
// lifetime stays inside the date-time range instead of overflowing a count of nanoseconds.
core::UtcDateTime lock_expiry_after(std::chrono::system_clock::time_point now, std::chrono::nanoseconds lifetime) {
  using namespace std::chrono;
  // Both values are split with floor, which keeps each nanosecond remainder between 0 and
  // 999'999'999 even for negative input.
  const auto now_ns = time_point_cast<nanoseconds>(now).time_since_epoch();
  auto seconds = floor<std::chrono::seconds>(now_ns).count() + floor<std::chrono::seconds>(lifetime).count();
  auto nanos = (now_ns - floor<std::chrono::seconds>(now_ns)).count() +
               (lifetime - floor<std::chrono::seconds>(lifetime)).count();
  // Two remainders add up to less than two seconds, so one carry is enough. For 10.7 s plus 1.5 s
  // the sums are 11 s and 1'200'000'000 ns, which become 12 s and 200'000'000 ns.
  if (nanos >= 1'000'000'000) {
    ++seconds;
    nanos -= 1'000'000'000;
  }
  if (auto at = core::UtcDateTime::from_unix_seconds(seconds, static_cast<std::uint32_t>(nanos))) return *at;
  // Past the supported years, which no lifetime a setting can hold reaches from a real clock.
  return core::UtcDateTime::from_sys_time(time_point_cast<nanoseconds>(now) + kDefaultEditLockTtl);
}

// The comparison is strict: a lock that expires exactly now has already lapsed.
bool holder_is_live(const LockDoc& holder, const core::UtcDateTime& now) { return holder.expires_at > now; }

// What the ConcurrentUpdate of a lost lock write names.
std::string contended_lock(std::uint64_t report) { return fmt::format("lock on report {}", report); }

// Success has two shapes: a document with its version, or an empty optional when none is stored.
// Callers must test both layers before they touch the document.
boost::asio::awaitable<std::expected<StoredLock, EngineError>> read_lock_document(const Engine& engine,
                                                                                  std::string path) {
  auto read = co_await store::get_json<LockBlob>(engine.store(), std::move(path));
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  co_return std::move(*read);
}

// Writes the cleared document over the version read: true when it was written, false when someone
// wrote in between.
boost::asio::awaitable<std::expected<bool, EngineError>> clear_lock_document(const Engine& engine, std::string path,
                                                                             const store::ObjectVersion& version) {
  const LockBlob cleared;
  auto written = co_await store::update_json(engine.store(), std::move(path), cleared, version);
  if (written) co_return true;
  // A conflict is reported as false and not as an error because the callers read it differently: a
  // release simply did not happen, while a break fails with ConcurrentUpdate.
  if (written.error().is_conflict()) co_return false;
  co_return std::unexpected(EngineError::from_store(std::move(written.error())));
}

}  // namespace

// Zero is passed through unchanged. Such a lock expires at the moment it is taken, so the strict
// test in holder_is_live never counts it as live.
std::chrono::nanoseconds edit_lock_lifetime(const EngineSettings& settings) noexcept {
  // A negative lifetime would hand out locks that lapsed before they were taken.
  if (settings.edit_lock_ttl < std::chrono::nanoseconds::zero()) return kDefaultEditLockTtl;
  return settings.edit_lock_ttl;
}

// Answers none for a missing document, an empty one and a lapsed holder alike. A lapsed holder
// stays in the store, as reading writes nothing.
boost::asio::awaitable<std::expected<std::optional<LockDoc>, EngineError>> read_report_lock(const Engine& engine,
                                                                                           std::uint64_t tenant,
                                                                                           std::uint64_t report) {
  auto stored = co_await read_lock_document(engine, report_lock_path(tenant, report));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored || !(*stored)->document.holder) co_return std::nullopt;
  LockDoc& holder = *(*stored)->document.holder;
  if (!holder_is_live(holder, utc_now(engine))) co_return std::nullopt;
  co_return std::move(holder);
}

// A free or lapsed lock is taken. A live lock of the same user is renewed, even from another
// connection, whose id then replaces the old one. A live lock of someone else is left alone unless
// take_over is set, in which case the former holder is handed back with the answer.
boost::asio::awaitable<std::expected<LockAttempt, EngineError>> acquire_report_lock(
    const Engine& engine, std::uint64_t tenant, std::uint64_t report, std::uint64_t user_id, std::string name,
    std::string connection_id, bool take_over) {
  const std::chrono::nanoseconds lifetime = edit_lock_lifetime(engine.settings());
  // Set by the change on every round, so that what is answered is what the last round decided.
  std::optional<LockAttempt> answer;
  // May run more than once, each time on a freshly read document, so it has to decide everything
  // anew and must not use up what it captured.
  auto take = [&](LockBlob& lock) {
    std::optional<LockDoc> replaced;
    if (lock.holder && holder_is_live(*lock.holder, utc_now(engine))) {
      LockDoc& live = *lock.holder;
      if (live.user_id != user_id) {
        if (!take_over) {
          // Moving the holder out of the document is fine here because Keep means the document is
          // not written back.
          answer = LockAttempt{LockAttempt::HeldBy{std::move(live)}};
          return DocumentChange::Keep;
        }
        replaced = std::move(live);
      }
    }
    // The name and connection id are copied, not moved, as a later round needs them again. The
    // clock is read in each round, so the lifetime counts from the round that succeeds.
    LockDoc holder{user_id, name, connection_id, lock_expiry_after(engine.clock().wall_now(), lifetime)};
    lock = LockBlob{holder};
    answer = LockAttempt{LockAttempt::Acquired{std::move(holder), std::move(replaced)}};
    return DocumentChange::Write;
  };
  UpdateRetries retries(kLockAttempts, contended_lock(report));
  auto taken = co_await update_json_document<LockBlob>(engine.store(), report_lock_path(tenant, report),
                                                       std::move(retries), take);
  if (!taken) co_return std::unexpected(std::move(taken.error()));
  // Relies on the change having run at least once whenever the update succeeds, since only the
  // change fills the answer.
  co_return std::move(*answer);
}

// Returns true only if this call cleared the lock. Without a connection id, any connection of the
// user matches; with one, a tab that lost the lock to the same user's other connection cannot
// release it. Expiry is not looked at, so the user's own lapsed lock is cleared too.
boost::asio::awaitable<std::expected<bool, EngineError>> release_report_lock(const Engine& engine,
                                                                            std::uint64_t tenant,
                                                                            std::uint64_t report,
                                                                            std::uint64_t user_id,
                                                                            std::optional<std::string> connection_id) {
  std::string path = report_lock_path(tenant, report);
  auto stored = co_await read_lock_document(engine, path);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored || !(*stored)->document.holder) co_return false;
  const LockDoc& holder = *(*stored)->document.holder;
  if (holder.user_id != user_id || (connection_id && *connection_id != holder.connection_id)) co_return false;
  co_return co_await clear_lock_document(engine, std::move(path), (*stored)->version);
}

// Ends the lock whoever holds it and returns the holder that was cut off, or none if there was no
// live one.
boost::asio::awaitable<std::expected<std::optional<LockDoc>, EngineError>> break_report_lock(const Engine& engine,
                                                                                            std::uint64_t tenant,
                                                                                            std::uint64_t report) {
  std::string path = report_lock_path(tenant, report);
  auto stored = co_await read_lock_document(engine, path);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return std::nullopt;
  std::optional<LockDoc> broken = std::move((*stored)->document.holder);
  if (broken && !holder_is_live(*broken, utc_now(engine))) broken.reset();
  // The empty document is written even when the holder had lapsed or was absent. Losing this write
  // is an error, because a lock may have been taken since the read and would still stand.
  auto cleared = co_await clear_lock_document(engine, std::move(path), (*stored)->version);
  if (!cleared) co_return std::unexpected(std::move(cleared.error()));
  if (!*cleared) co_return std::unexpected(EngineError::concurrent_update(contended_lock(report)));
  co_return broken;
}

}  // namespace tabrix::engine
