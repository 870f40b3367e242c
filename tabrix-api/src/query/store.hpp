#pragma once
// The query store: the short-lived state of the Query Workbench. It keeps the sessions (one per
// open Workbench tab) with their temp tables, the script that runs in each session, the counts of
// running scripts per user and per workspace, and the way to cancel a running script from any
// replica of the service. The API state builds one and hands the same shared store to every query
// route.
//
// Two back ends, never used together: a Redis server shared by every replica, when the store is
// given a Redis client; in-process tables when it is not (the desktop's case). The script slots
// are script_slots.hpp, the temp tables temp_store.hpp, the records and keys session_records.hpp, the packed rows temp_table_rows.hpp.
//
// Redis keys of a session ("tbx:q:{tenant}:{session}:{part}"): "meta" holds the `SessionMeta`
// with the session's remaining life as its time to live; "temps" and every "t:{key}" are moved to
// the same life by each renewal; "running" lives the script time limit plus 30 s. The cancel
// channel "tbx:q:cancel" carries {"tenant","session","replica"}, the replica copied from the
// session's running entry.
//
// Cancelling across replicas: a cancel that finds no script of the session in this process reads
// the session's running entry and publishes a cancel message naming the replica that took the
// slot. Every store with Redis listens on the cancel channel (a subscription of its own, made
// again a second after it fails, until the store's stop signal) and cancels its own script when a
// message names its replica; a message for another replica, or one that does not read, is passed
// over. A cancel published while this store's subscription is down does not reach it: that script
// runs on to its time limit.
//
// Errors: every Redis failure (no connection, an error reply, a reply of another type, no reply
// within the client's reply time limit) is 503 "unavailable" with the Redis client's error text
// (`query_store_unavailable`), and nothing of the operation is retried. Stored JSON that does not
// read counts as absent, never as an error. The in-process back end cannot fail.
//
// Threads: any number of tasks use a store at once. The in-process maps are split into shards,
// each under its own reader-writer lock held inside one operation only, never across a wait.
// Redis operations of one call run one after another on the shared command connection; a
// pipeline's commands are sent together, in order, without waiting for each reply.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/redis_client.hpp"
#include "tabrix-api/error.hpp"
#include "query/running_scripts.hpp"
#include "query/session_records.hpp"
#include "query/temp_table_rows.hpp"
#include "tabrix-api/state/server_settings.hpp"

namespace tabrix::api {

/// A session's life from its opening, a ping or a run.
inline constexpr std::chrono::seconds kSessionLifetime{1200};
/// A session's life once its tab says it is closing.
inline constexpr std::chrono::seconds kClosingLifetime{120};
/// The channel cancel messages travel on.
inline constexpr std::string_view kCancelChannel = "tbx:q:cancel";
/// How long the cancel listener waits before it subscribes again after a failure.
inline constexpr std::chrono::seconds kCancelResubscribeDelay{1};

/// The temp-table byte limits, counted in packed bytes.
struct TempTableLimits {
  std::uint64_t table = 268'435'456;        ///< one table's packed rows
  std::uint64_t tab = 536'870'912;          ///< one session's tables together
  std::uint64_t workspace = 2'147'483'648;  ///< one workspace's tables together
  friend bool operator==(const TempTableLimits&, const TempTableLimits&) = default;
};

struct LocalSlotCounters;
class LocalSessions;

class QueryStore {
 public:
  /// Prefer `new_query_store`, which also reads the replica name and starts the cancel listener.
  QueryStore(std::string replica_name, std::optional<qvr::platform::RedisClient> redis, const QuerySettings& settings,
             std::shared_ptr<const qvr::platform::Clock> clock);
  ~QueryStore();
  QueryStore(const QueryStore&) = delete;
  QueryStore& operator=(const QueryStore&) = delete;

  /// This process among the replicas; written into every running entry it stores.
  [[nodiscard]] const std::string& replica_name() const noexcept { return replica_name_; }
  /// Present: the Redis back end.
  [[nodiscard]] const std::optional<qvr::platform::RedisClient>& redis() const noexcept { return redis_; }
  [[nodiscard]] const TempTableLimits& temp_limits() const noexcept { return temp_limits_; }
  /// The wall clock that session expiries and running entries are stamped from.
  [[nodiscard]] const qvr::platform::Clock& clock() const noexcept { return *clock_; }
  /// The clock's time in whole Unix seconds, rounded towards the past.
  [[nodiscard]] std::int64_t now_seconds() const noexcept;

  [[nodiscard]] RunningScripts& running_scripts() const noexcept { return *running_; }
  [[nodiscard]] const std::shared_ptr<RunningScripts>& shared_running_scripts() const noexcept { return running_; }
  [[nodiscard]] LocalSlotCounters& local_slots() const noexcept { return *slots_; }
  /// The in-process sessions and their temp tables (unused with Redis).
  [[nodiscard]] LocalSessions& local_sessions() const noexcept { return *sessions_; }

  /// Whether the cancel listener holds a confirmed subscription (never without Redis).
  [[nodiscard]] bool cancel_listener_subscribed() const noexcept { return listening_->load(); }
  [[nodiscard]] const std::shared_ptr<std::atomic<bool>>& cancel_listener_state() const noexcept { return listening_; }

 private:
  std::string replica_name_;
  std::optional<qvr::platform::RedisClient> redis_;
  TempTableLimits temp_limits_;
  std::shared_ptr<const qvr::platform::Clock> clock_;
  std::shared_ptr<RunningScripts> running_;
  std::shared_ptr<LocalSlotCounters> slots_;
  std::unique_ptr<LocalSessions> sessions_;
  std::shared_ptr<std::atomic<bool>> listening_;
};

/// The store of a server: the replica name read from the environment and drawn from `random`
/// (`read_replica_name`), the temp-table limits copied from `settings`, and with `redis` the cancel
/// listener started on the client's executor, which runs until `stop` is requested (a stop requested already starts none).
/// The executor must run for as long as the store is used.
[[nodiscard]] std::shared_ptr<QueryStore> new_query_store(std::optional<qvr::platform::RedisClient> redis,
                                                          const QuerySettings& settings,
                                                          std::shared_ptr<const qvr::platform::Clock> clock,
                                                          qvr::platform::Random& random,
                                                          std::stop_token stop = {});

/// The Redis client options of the query store: `redis_url` read as a Redis URL, with the reply
/// time limit `redis_reply_timeout`; none without a URL; the URL's error when it does not read.
[[nodiscard]] std::expected<std::optional<qvr::platform::RedisOptions>, qvr::platform::RedisError>
query_store_redis_options(const ServerSettings& settings);

/// The replica name given the values of `CONTAINER_APP_REPLICA_NAME` and `HOSTNAME` (none when
/// unset) and 32 lower-case hexadecimal digits of randomness: the first variable that is valid
/// UTF-8 and holds a character other than White_Space, as it is (not trimmed), then "/" and the
/// first 12 digits; else the 32 digits.
[[nodiscard]] std::string replica_name_from(std::optional<std::string_view> container_replica,
                                            std::optional<std::string_view> hostname, std::string_view random_hex);
/// `replica_name_from` over the environment and a new random UUID from `random`: a new name at
/// every start, also on the same host.
[[nodiscard]] std::string read_replica_name(qvr::platform::Random& random);

/// 503 "unavailable" with `message` (the Redis client's error text).
[[nodiscard]] ApiError query_store_unavailable(std::string message);

/// Stores a new session record {tenant, user, now + `kSessionLifetime`, zororud} under `session`
/// and gives it. In process, first drops every expired session (`purge_expired_sessions`), then
/// puts the entry with no temp tables (replacing one under the same key). With Redis, one SETEX of
/// the meta key, life `kSessionLifetime`.
[[nodiscard]] boost::asio::awaitable<std::expected<SessionMeta, ApiError>> put_query_session(
    QueryStore& store, std::string session, std::uint64_t tenant, std::uint64_t user,
    std::optional<std::uint64_t> zororud);

/// A copy of the session's record, or none (no record, or one that does not read). Expiry is not
/// looked at: an expired in-process entry is still given. With Redis, one GET of the meta key.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<SessionMeta>, ApiError>> find_query_session(
    QueryStore& store, std::string session, std::uint64_t tenant);

/// Deletes the session with its temp tables; its running entry stays for its own release. With
/// Redis, HKEYS of the temps key, then one DEL of `session_keys_to_delete`; when HKEYS fails, no
/// DEL is sent. A table stored between the two is not deleted.
[[nodiscard]] boost::asio::awaitable<std::expected<void, ApiError>> remove_query_session(QueryStore& store,
                                                                                         std::string session,
                                                                                         std::uint64_t tenant);

/// In process: removes every session whose `expiresAt` is not later than the current second, with
/// its temp tables, one shard at a time. Nothing with Redis (keys expire by themselves).
void purge_expired_sessions(QueryStore& store);

/// Moves the session's expiry to now + `lifetime` whole seconds (also nearer than before) and
/// gives the new expiry. In process: sets the entry's `expiresAt` under its shard's write lock and
/// answers the new expiry whether or not the entry exists. With Redis: GET of the meta key (missing
/// or unreadable: answers 0 and writes nothing), HKEYS of the temps key, then one pipeline, replies
/// ignored: SET meta EX lifetime; EXPIRE temps lifetime; EXPIRE of each table's rows key.
[[nodiscard]] boost::asio::awaitable<std::expected<std::int64_t, ApiError>> renew_query_session(
    std::chrono::seconds lifetime, QueryStore& store, std::string session, std::uint64_t tenant);

/// Stops the session's running script wherever it runs: true when a cancel was delivered (a flag
/// of this process was set, or a cancel message was published, whoever listens), false when no
/// running script was found. A script of this process is cancelled without a word to Redis.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, ApiError>> cancel_session_script(QueryStore& store,
                                                                                          std::string session,
                                                                                          std::uint64_t tenant);

}  // namespace tabrix::api
