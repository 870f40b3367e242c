/*
 * Taking slots goes from the cheapest check to the widest: the process's own registry, then either
 * the local counters or Redis, where the running key comes before the two counters. Success yields
 * a `ScriptSlots` guard holding all that is needed to undo this, and its destructor does so
 * through `release`. The guard's `store_` marks ownership: while it is set the slots are held, and
 * emptying it makes later releases do nothing. The guard's running text tells a Redis acquisition
 * from a local one.
 */
#include "query/script_slots.hpp"

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

#include "query/store_events.hpp"
#include "query/store_redis.hpp"
#include "query/store.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using qvr::platform::RedisError;

// Whether a count Redis gave is over `limit`.
bool over_limit(std::int64_t count, std::uint64_t limit) {
  // The sign is tested first because a negative count would turn into a huge unsigned number and
  // pass for over the limit. With a limit of 3, a count of 3 is accepted and 4 is not.
  return count > 0 && static_cast<std::uint64_t>(count) > limit;
}

}  // namespace

std::string user_slots_key(std::uint64_t tenant, std::uint64_t user) {
  return fmt::format("tbx:q:{}:user:{}:running", tenant, user);
}

std::string workspace_slots_key(std::uint64_t tenant) { return fmt::format("tbx:q:{}:running", tenant); }

ApiError script_slot_error(SlotRefusal kind, std::uint64_t user_limit, std::uint64_t workspace_limit) {
  switch (kind) {
    case SlotRefusal::TabBusy:
      return ApiError{409, "busy", "a script is already running in this query tab", {}};
    case SlotRefusal::UserLimit:
      return ApiError{429, "limit", fmt::format("you have {} scripts running; wait for one to finish", user_limit), {}};
    case SlotRefusal::WorkspaceLimit:
      // Handled after the switch so that every path returns an error.
      break;
  }
  return ApiError{
      429, "limit", fmt::format("the workspace has {} scripts running; try again shortly", workspace_limit), {}};
}

// Locks are nested in one order, users before workspaces. Code that took them the other way round
// while holding the first could deadlock with this.
std::optional<SlotRefusal> take_local_slots(LocalSlotCounters& counters, std::uint64_t tenant, std::uint64_t user,
                                            std::uint64_t user_limit, std::uint64_t workspace_limit) {
  std::optional<SlotRefusal> refusal;
  // The user entry's lock is held while the workspace entry is taken, so both counts move as one.
  counters.users.update({tenant, user}, [&](std::optional<std::uint64_t> users) -> std::optional<std::uint64_t> {
    const std::uint64_t mine = users.value_or(0);
    if (mine >= user_limit) {
      refusal = SlotRefusal::UserLimit;
      // Writing the old count back leaves it unchanged; a user seen for the first time gets an
      // entry of 0.
      return mine;
    }
    counters.workspaces.update({tenant, 0}, [&](std::optional<std::uint64_t> all) -> std::optional<std::uint64_t> {
      const std::uint64_t count = all.value_or(0);
      if (count >= workspace_limit) {
        refusal = SlotRefusal::WorkspaceLimit;
        return count;
      }
      return count + 1;
    });
    // A workspace refusal must leave the user's count alone too. With 1 script of the user's 2 and
    // a workspace at 5 of 5, the inner step keeps 5 and this keeps 1; without a refusal they
    // become 6 and 2.
    return refusal ? mine : mine + 1;
  });
  return refusal;
}

void give_back_local_slots(LocalSlotCounters& counters, std::uint64_t tenant, std::uint64_t user) {
  // A missing entry stays missing, and 0 stays 0, since subtracting from an unsigned 0 would wrap
  // round and block the user or workspace.
  const auto lower = [](std::optional<std::uint64_t> count) -> std::optional<std::uint64_t> {
    if (!count) return std::nullopt;
    return *count == 0 ? 0 : *count - 1;
  };
  // The two locks are taken one after the other, not nested. In between, the workspace count is
  // still the higher one, so a concurrent acquisition may be refused but not wrongly admitted.
  counters.users.update({tenant, user}, lower);
  counters.workspaces.update({tenant, 0}, lower);
}

ScriptSlots::ScriptSlots(std::shared_ptr<QueryStore> store, std::uint64_t tenant, std::string session,
                         std::uint64_t user, std::optional<std::string> running_value, CancelFlag cancel)
    : store_(std::move(store)),
      tenant_(tenant),
      session_(std::move(session)),
      user_(user),
      running_(std::move(running_value)),
      cancel_(std::move(cancel)) {}

// Moving the shared pointer leaves `other.store_` null, so the source's destructor gives nothing
// back. Its other members may keep leftovers, which no longer matter.
ScriptSlots::ScriptSlots(ScriptSlots&& other) noexcept
    : store_(std::move(other.store_)),
      tenant_(other.tenant_),
      session_(std::move(other.session_)),
      user_(other.user_),
      running_(std::move(other.running_)),
      cancel_(std::move(other.cancel_)) {}

ScriptSlots& ScriptSlots::operator=(ScriptSlots&& other) noexcept {
  if (this != &other) {
    // The slots held so far must go back before the members are overwritten, as nothing else
    // remembers them.
    release();
    store_ = std::move(other.store_);
    tenant_ = other.tenant_;
    session_ = std::move(other.session_);
    user_ = other.user_;
    running_ = std::move(other.running_);
    cancel_ = std::move(other.cancel_);
  }
  return *this;
}

ScriptSlots::~ScriptSlots() { release(); }

void ScriptSlots::release() noexcept {
  // Emptying the member first makes a repeated call return below, while the local pointer keeps
  // the store alive until the end of this one.
  const std::shared_ptr<QueryStore> store = std::move(store_);
  if (!store) return;  // released already, or moved from
  store->running_scripts().unregister_running_script(tenant_, session_, cancel_);
  std::optional<std::string> running = std::exchange(running_, std::nullopt);
  // `acquire_script_slots` leaves the running text empty only on its local path, so an empty one
  // means the slots were counted locally.
  if (!store->redis() || !running) {
    give_back_local_slots(store->local_slots(), tenant_, user_);
    return;
  }
  const qvr::platform::RedisClient& redis = *store->redis();
  // The coroutine takes its arguments by value, so it can outlive this guard. Until it has run,
  // other acquisitions still see these Redis slots as taken.
  asio::co_spawn(redis.executor(), free_redis_slots(redis, tenant_, session_, user_, std::move(*running)),
                 asio::detached);
}

asio::awaitable<std::expected<ScriptSlots, ApiError>> acquire_script_slots(std::chrono::nanoseconds time_limit,
                                                                           std::shared_ptr<QueryStore> store,
                                                                           std::string session, std::uint64_t tenant,
                                                                           std::uint64_t user, std::uint64_t user_limit,
                                                                           std::uint64_t workspace_limit) {
  RunningScripts& registry = store->running_scripts();
  std::optional<CancelFlag> cancel = registry.register_running_script(tenant, session);
  if (!cancel) co_return std::unexpected(script_slot_error(SlotRefusal::TabBusy, user_limit, workspace_limit));
  // Reads `session` and `cancel` by reference, so both may be moved from only in the successful
  // returns.
  const auto refuse = [&](ApiError error) {
    registry.unregister_running_script(tenant, session, *cancel);
    return std::unexpected(std::move(error));
  };
  const auto unavailable = [&](const RedisError& error) { return refuse(query_store_unavailable(error.to_string())); };

  if (!store->redis()) {
    if (auto refusal = take_local_slots(store->local_slots(), tenant, user, user_limit, workspace_limit))
      co_return refuse(script_slot_error(*refusal, user_limit, workspace_limit));
    co_return ScriptSlots(std::move(store), tenant, std::move(session), user, std::nullopt, std::move(*cancel));
  }

  const qvr::platform::RedisClient& redis = *store->redis();
  const std::string ttl = std::to_string(running_entry_seconds(time_limit));
  // This exact text goes both into Redis and into the guard, because the later compare-and-delete
  // matches it character by character.
  std::string running =
      core::json::write_json_text(RunningEntry{store->replica_name(), unix_millis(store->clock().wall_now())});
  auto taken = reply_ok_or_nil(co_await redis.command(
      redis_args("SET", session_key(tenant, session, kSessionRunningPart), running, "NX", "EX", ttl)));
  if (!taken) co_return unavailable(taken.error());
  // The key belongs to another script and no counter has been raised yet, so only the registry
  // entry is undone.
  if (!*taken) co_return refuse(script_slot_error(SlotRefusal::TabBusy, user_limit, workspace_limit));

  const std::string user_key = user_slots_key(tenant, user);
  const std::string workspace_key = workspace_slots_key(tenant);
  // Each acquisition sets the counters' expiry anew, so slots of a process that died without
  // giving them back vanish once no script has started for that long.
  std::vector<RedisCommand> increments{
      {"INCR", user_key}, {"EXPIRE", user_key, ttl}, {"INCR", workspace_key}, {"EXPIRE", workspace_key, ttl}};
  auto counts = co_await redis_pipeline(redis, std::move(increments));
  // Replies are picked by the position of their command: 0 and 2 are the increments, 1 and 3 the
  // expiries. Reordering the commands means changing these indexes.
  auto users = reply_int(std::move(counts[0]));
  if (!users) co_return unavailable(users.error());
  auto all = reply_int(std::move(counts[2]));
  if (!all) co_return unavailable(all.error());

  std::optional<SlotRefusal> refusal;
  if (over_limit(*users, user_limit))
    refusal = SlotRefusal::UserLimit;
  else if (over_limit(*all, workspace_limit))
    refusal = SlotRefusal::WorkspaceLimit;
  if (refusal) {
    // Both counters were raised whichever limit was hit, so the full give-back fits. It is awaited
    // before the registry entry goes, so this process keeps the tab closed until Redis has been
    // dealt with.
    co_await free_redis_slots(redis, tenant, session, user, std::move(running));
    co_return refuse(script_slot_error(*refusal, user_limit, workspace_limit));
  }
  co_return ScriptSlots(std::move(store), tenant, std::move(session), user, std::move(running), std::move(*cancel));
}

asio::awaitable<void> free_redis_slots(qvr::platform::RedisClient redis, std::uint64_t tenant, std::string session,
                                       std::uint64_t user, std::string running_value) {
  std::optional<RedisError> first;
  // Keeps the first error and drops later ones, so one give-back logs at most one line. A key that
  // no longer matches answers 0, which is not an error.
  const auto note = [&first](std::expected<std::int64_t, RedisError> outcome) {
    if (!outcome && !first) first = std::move(outcome.error());
  };
  note(reply_int(co_await redis.command(redis_args("EVAL", std::string(kCompareAndDeleteScript), "1",
                                                   session_key(tenant, session, kSessionRunningPart), running_value))));
  // If the counter has already expired, the decrement creates it at -1 and the script deletes it
  // at once, so no negative count lingers to let extra scripts in.
  note(reply_int(
      co_await redis.command(redis_args("EVAL", std::string(kDecrementScript), "1", user_slots_key(tenant, user)))));
  note(reply_int(
      co_await redis.command(redis_args("EVAL", std::string(kDecrementScript), "1", workspace_slots_key(tenant)))));
  if (first) log_events::script_slots_free_failed(tenant, session, first->to_string());
}

}  // namespace tabrix::api
