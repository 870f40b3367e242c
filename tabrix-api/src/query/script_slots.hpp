#pragma once
// Workbench script slots: before a script runs it takes one slot of its tab (a session runs one
// script at a time), one of its user's and one of its workspace's, whose numbers two settings
// limit. The result is the slot guard, `ScriptSlots`, which the run keeps until it ends; dropping
// it gives all three back. It also carries the run's cancel flag.
//
// Slots:
//   tab       | always the running-script registry entry of the process (running_scripts.hpp); with
//             | Redis also the session's running key, set only if absent, holding the guard's
//             | `RunningEntry` text
//   user      | with Redis the counter "tbx:q:{tenant}:user:{user}:running"; else a local counter
//   workspace | with Redis the counter "tbx:q:{tenant}:running"; else a local counter
// The three Redis keys live the time limit's whole seconds plus 30, set when taken and never
// renewed: a script that runs past that loses its Redis slots to expiry.
//
// Both back ends let at most the limit's number of scripts hold slots (a limit of 0 refuses
// every script): the local check compares the count before the increment with "at least", Redis
// the count after it with "greater than". With Redis the increments of two replicas may cross;
// both may then see counts above the limit, and both refuse and give theirs back.
//
// Giving back in Redis runs two Lua scripts, exactly these texts: compare-and-delete of the
// running key (only when it still holds this guard's entry, so a newer acquisition's key
// survives an older guard's release) and decrement of each counter (deleted once at 0 or below).
// A give-back that fails is logged (WARN `tabrix_api::query::store` "freeing a Workbench script's
// slots failed; they expire on their own", fields tenant, session, error) and left to the keys'
// expiry.
//
// Threads: acquisitions and releases come from any task at any time. Local counters change only
// under their shards' write locks; an acquisition holds the user entry's lock while it takes the
// workspace entry's.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/redis_client.hpp"
#include "tabrix-api/error.hpp"
#include "query/running_scripts.hpp"
#include "tabrix-engine/caches/sharded_map.hpp"

namespace tabrix::api {

class QueryStore;

inline constexpr std::string_view kCompareAndDeleteScript =
    "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end return 0";
inline constexpr std::string_view kDecrementScript =
    "local n = redis.call('DECR', KEYS[1]) if n <= 0 then redis.call('DEL', KEYS[1]) end return n";

/// "tbx:q:{tenant}:user:{user}:running".
[[nodiscard]] std::string user_slots_key(std::uint64_t tenant, std::uint64_t user);
/// "tbx:q:{tenant}:running".
[[nodiscard]] std::string workspace_slots_key(std::uint64_t tenant);

/// Why slots were refused.
enum class SlotRefusal : std::uint8_t { TabBusy, UserLimit, WorkspaceLimit };

/// 409 "busy" "a script is already running in this query tab"; 429 "limit" "you have {user_limit}
/// scripts running; wait for one to finish"; 429 "limit" "the workspace has {workspace_limit}
/// scripts running; try again shortly".
[[nodiscard]] ApiError script_slot_error(SlotRefusal kind, std::uint64_t user_limit, std::uint64_t workspace_limit);

/// The in-process counts of running scripts. Entries are made at 0 when first looked up and never
/// removed.
struct LocalSlotCounters {
  engine::ShardedMap<std::uint64_t> users;       ///< (workspace id, user id) → scripts
  engine::ShardedMap<std::uint64_t> workspaces;  ///< (workspace id, 0) → scripts
};

/// Takes a user and a workspace slot when both counts are below their limits (nothing otherwise)
/// and gives nothing; else the refusal, the user's limit checked first.
[[nodiscard]] std::optional<SlotRefusal> take_local_slots(LocalSlotCounters& counters, std::uint64_t tenant,
                                                          std::uint64_t user, std::uint64_t user_limit,
                                                          std::uint64_t workspace_limit);
/// Gives a user and a workspace slot back, each count lowered by 1 when its entry exists and
/// never below 0.
void give_back_local_slots(LocalSlotCounters& counters, std::uint64_t tenant, std::uint64_t user);

/// The slot guard. Move-only; dropped (or `release`d) it gives its slots back once.
class ScriptSlots {
 public:
  /// A guard that holds no slots (as a moved-from or released one does).
  ScriptSlots() = default;
  ScriptSlots(std::shared_ptr<QueryStore> store, std::uint64_t tenant, std::string session, std::uint64_t user,
              std::optional<std::string> running_value, CancelFlag cancel);
  ScriptSlots(ScriptSlots&& other) noexcept;
  ScriptSlots& operator=(ScriptSlots&& other) noexcept;
  ScriptSlots(const ScriptSlots&) = delete;
  ScriptSlots& operator=(const ScriptSlots&) = delete;
  ~ScriptSlots();

  /// The run's cancel flag, registered for the tab.
  [[nodiscard]] const CancelFlag& cancel_flag() const noexcept { return cancel_; }
  /// With Redis, the exact `RunningEntry` text stored under the session's running key.
  [[nodiscard]] const std::optional<std::string>& running_value() const noexcept { return running_; }

  /// Gives the slots back (also called `release_script_slots`): the registry entry if it is still
  /// this guard's; without Redis the local counts; with Redis `free_redis_slots`, started as a task
  /// of its own on the client's executor and not waited for. Never fails; a second call does
  /// nothing.
  void release() noexcept;

 private:
  std::shared_ptr<QueryStore> store_;
  std::uint64_t tenant_ = 0;
  std::string session_;
  std::uint64_t user_ = 0;
  std::optional<std::string> running_;
  CancelFlag cancel_;
};

/// Takes the three slots of a script of `user` in the session (see the header comment), or
/// refuses: 409 busy when the tab has a script (in this process, or with Redis on any replica;
/// nothing else is touched), 429 limit over either limit (what was taken is given back at once).
/// A Redis failure while taking answers 503 "unavailable"; keys already written stay until they
/// expire. Every refusal and failure leaves the tab's registry entry gone.
[[nodiscard]] boost::asio::awaitable<std::expected<ScriptSlots, ApiError>> acquire_script_slots(
    std::chrono::nanoseconds time_limit, std::shared_ptr<QueryStore> store, std::string session, std::uint64_t tenant,
    std::uint64_t user, std::uint64_t user_limit, std::uint64_t workspace_limit);

/// Gives Redis slots back: compare-and-delete of the running key with `running_value`, then the
/// decrement of the user's and of the workspace's counter, each awaited and each run whatever the
/// ones before answered; the first failure is logged. Answers nothing.
[[nodiscard]] boost::asio::awaitable<void> free_redis_slots(qvr::platform::RedisClient redis, std::uint64_t tenant,
                                                            std::string session, std::uint64_t user,
                                                            std::string running_value);

}  // namespace tabrix::api
