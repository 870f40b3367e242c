/*
 * Opens, finds, renews and removes query sessions, and cancels a session's running script. Session
 * calls branch on `store.redis()`: without a client they work on the in-process map under a tenant
 * and session key, otherwise they send commands and turn failures into an `ApiError`. A cancel
 * tries this process first, then looks up the owning replica in Redis and publishes a message. A
 * detached listener coroutine, started by `new_query_store`, receives such messages and shares the
 * running scripts and a subscription flag with the store.
 */
#include "query/store.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <utility>
#include <vector>

#include "query/local_sessions.hpp"
#include "query/store_events.hpp"
#include "query/store_redis.hpp"
#include "query/script_slots.hpp"
#include "platform/xdg_folders.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using qvr::platform::RedisClient;
using qvr::platform::RedisError;
using qvr::platform::RedisSubscription;

/// What the cancel channel carries.
struct CancelMessage {
  // Tenant and session together select the script; `replica` selects the one process that should
  // act on the message.
  std::uint64_t tenant = 0;
  std::string session;
  std::string replica;
};

// Replicas exchange these JSON names, so renaming one breaks cancelling between processes that run
// different builds.
constexpr core::json::FieldForm kCancelMessageFields[] = {
    core::json::field<&CancelMessage::tenant>("tenant"),
    core::json::field<&CancelMessage::session>("session"),
    core::json::field<&CancelMessage::replica>("replica"),
};
constexpr core::json::RecordForm kCancelMessage{"struct CancelMessage", kCancelMessageFields};
const core::json::RecordForm& json_form(std::type_identity<CancelMessage>) { return kCancelMessage; }

// Gives only the error half of a `std::expected`, so a coroutine can return it whatever its value
// type is.
std::unexpected<ApiError> unavailable(const RedisError& error) {
  return std::unexpected(query_store_unavailable(error.to_string()));
}

// A stored record, or none when the text does not read as one.
template <class T>
std::optional<T> stored_record(const std::optional<std::string>& text) {
  // A missing key and unreadable text both end as an empty optional, so callers cannot tell them
  // apart and treat both as absent.
  if (!text) return std::nullopt;
  auto record = core::json::read_json_text<T>(*text);
  if (!record) return std::nullopt;
  return std::move(*record);
}

std::string seconds_text(std::int64_t seconds) { return std::to_string(seconds); }

// Every listener on the channel receives every message, so the replica comparison is what limits a
// cancel to the process that runs the script. The result of the local cancel is dropped: the
// script may have finished while the message travelled.
void deliver_cancel(const RedisSubscription::Message& message, const std::string& replica, RunningScripts& scripts) {
  auto cancel = core::json::read_json_text<CancelMessage>(message.payload);
  if (!cancel || cancel->replica != replica) return;
  scripts.cancel_local_script(cancel->tenant, cancel->session);
}

// Reads the subscription until it fails (its error) or `stop` is requested (nothing).
asio::awaitable<std::optional<RedisError>> relay_cancels(RedisSubscription& subscription, const std::string& replica,
                                                         RunningScripts& scripts, const std::stop_token& stop) {
  for (;;) {
    // Three outcomes come back: an error, an empty optional once `stop` is requested, or a
    // message. The error has to be tested first, because the optional exists only when the call
    // succeeded.
    auto message = co_await subscription.next(stop);
    if (!message) co_return std::move(message.error());
    if (!*message) co_return std::nullopt;
    deliver_cancel(**message, replica, scripts);
  }
}

// Parameters are taken by value because the coroutine is detached and outlives its caller's frame.
// It holds the running scripts and the flag, not the store, so it does not keep the store alive.
asio::awaitable<void> run_cancel_listener(RedisClient redis, std::shared_ptr<RunningScripts> scripts,
                                          std::string replica, std::shared_ptr<std::atomic<bool>> listening,
                                          std::stop_token stop) {
  const auto executor = co_await asio::this_coro::executor;
  bool failing = false;  // the last subscription failed, and none has held since
  while (!stop.stop_requested()) {
    // Built afresh on each pass because `open` is given the vector by move.
    std::vector<std::string> channels{std::string(kCancelChannel)};
    auto subscription = co_await RedisSubscription::open(executor, redis.options(), redis.clock(), std::move(channels));
    std::optional<RedisError> failure;
    if (subscription) {
      // Set only after the open succeeded, and cleared again as soon as the relay returns, before
      // the outcome is examined, so neither the retry wait nor a normal exit leaves it true.
      listening->store(true);
      failing = false;
      failure = co_await relay_cancels(*subscription, replica, *scripts, stop);
      listening->store(false);
    } else {
      failure = std::move(subscription.error());
    }
    // No failure here means the relay ended because of the stop request, so there is nothing to
    // log or retry.
    if (!failure) break;
    // Logs the first failure of an outage only. If a held subscription drops and the next three
    // opens fail, one event is written; a successful open resets `failing`, so a later drop is
    // logged again.
    if (!failing) log_events::cancel_subscription_failed(failure->to_string());
    failing = true;
    (void)co_await redis.clock()->wait_for(kCancelResubscribeDelay, stop);
  }
}

// The UTF-8 check comes before `is_blank`, which therefore sees only well-formed text.
bool usable_name(std::optional<std::string_view> name) {
  return name && core::utf8::is_well_formed(*name) && !core::is_blank(*name);
}

}  // namespace

QueryStore::QueryStore(std::string replica_name, std::optional<RedisClient> redis, const QuerySettings& settings,
                       std::shared_ptr<const qvr::platform::Clock> clock)
    : replica_name_(std::move(replica_name)),
      redis_(std::move(redis)),
      temp_limits_{settings.temp_table_bytes, settings.temp_tab_bytes, settings.temp_workspace_bytes},
      clock_(std::move(clock)),
      running_(std::make_shared<RunningScripts>()),
      slots_(std::make_shared<LocalSlotCounters>()),
      sessions_(std::make_unique<LocalSessions>()),
      listening_(std::make_shared<std::atomic<bool>>(false)) {}

// Defined here rather than in the header, where `LocalSessions` is only forward-declared:
// `std::unique_ptr` needs the complete type to delete it.
QueryStore::~QueryStore() = default;

// `floor` differs from a plain cast only before the epoch: 1.9 s gives 1 either way, but -0.5 s
// gives -1 instead of 0.
std::int64_t QueryStore::now_seconds() const noexcept {
  return std::chrono::floor<std::chrono::seconds>(clock_->wall_now().time_since_epoch()).count();
}

std::shared_ptr<QueryStore> new_query_store(std::optional<RedisClient> redis, const QuerySettings& settings,
                                            std::shared_ptr<const qvr::platform::Clock> clock,
                                            qvr::platform::Random& random, std::stop_token stop) {
  auto store = std::make_shared<QueryStore>(read_replica_name(random), std::move(redis), settings, std::move(clock));
  // The client was moved into the store above, so it must be asked for through the store and not
  // through `redis`.
  if (store->redis() && !stop.stop_requested()) {
    // The listener gets a copy of the client and shared pointers to the state it touches, so
    // destroying the store does not end it; the stop token does.
    asio::co_spawn(store->redis()->executor(),
                   run_cancel_listener(*store->redis(), store->shared_running_scripts(), store->replica_name(),
                                       store->cancel_listener_state(), std::move(stop)),
                   asio::detached);
  }
  return store;
}

std::expected<std::optional<qvr::platform::RedisOptions>, RedisError> query_store_redis_options(
    const ServerSettings& settings) {
  // An unset URL is a success holding an empty optional, which keeps it distinct from the error of
  // a URL that does not parse.
  if (!settings.query.redis_url) return std::nullopt;
  auto endpoint = qvr::platform::parse_redis_url(*settings.query.redis_url);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  return qvr::platform::RedisOptions{std::move(*endpoint), settings.redis_reply_timeout};
}

std::string replica_name_from(std::optional<std::string_view> container_replica,
                              std::optional<std::string_view> hostname, std::string_view random_hex) {
  // The order sets the preference. With a blank first name, host "web-1" and digits starting
  // "0123456789abcdef", the result is "web-1/0123456789ab".
  for (const auto& name : {container_replica, hostname}) {
    if (usable_name(name)) return std::string(*name) + "/" + std::string(random_hex.substr(0, 12));
  }
  return std::string(random_hex);
}

std::string read_replica_name(qvr::platform::Random& random) {
  // The name only has to differ between processes, not to be secret.
  const qvr::platform::EnvironmentLookup environment = qvr::platform::process_environment();
  // These two strings own the text that `replica_name_from` sees through views, so they must live
  // until that call returns.
  const std::optional<std::string> replica = environment("CONTAINER_APP_REPLICA_NAME");
  const std::optional<std::string> host = environment("HOSTNAME");
  return replica_name_from(replica, host, qvr::platform::random_uuid_hex(random));
}

ApiError query_store_unavailable(std::string message) { return ApiError{503, "unavailable", std::move(message), {}}; }

// `session` is taken by value so the coroutine keeps its own copy across suspensions; `store` is a
// reference and must outlive the awaited call.
asio::awaitable<std::expected<SessionMeta, ApiError>> put_query_session(QueryStore& store, std::string session,
                                                                        std::uint64_t tenant, std::uint64_t user,
                                                                        std::optional<std::uint64_t> zororud) {
  // Stamped before anything is stored: at second 1000 the record says 2200, and the key's own life
  // in Redis starts no earlier than that stamp.
  const SessionMeta meta{tenant, user, store.now_seconds() + kSessionLifetime.count(), zororud};
  if (!store.redis()) {
    purge_expired_sessions(store);
    store.local_sessions().put(local_session_key(tenant, session), LocalSession{meta, {}});
    co_return meta;
  }
  // SETEX writes the value and its life in one command, so a failure cannot leave a record that
  // never expires.
  auto stored = reply_ok_or_nil(co_await store.redis()->command(
      redis_args("SETEX", session_key(tenant, session, kSessionMetaPart), seconds_text(kSessionLifetime.count()),
                 core::json::write_json_text(meta))));
  if (!stored) co_return unavailable(stored.error());
  co_return meta;
}

asio::awaitable<std::expected<std::optional<SessionMeta>, ApiError>> find_query_session(QueryStore& store,
                                                                                        std::string session,
                                                                                        std::uint64_t tenant) {
  if (!store.redis()) {
    // The callback gets null when there is no entry, and copies the record out so that nothing
    // refers to the map entry after the read.
    co_return store.local_sessions().read(local_session_key(tenant, session), [](const LocalSession* entry) {
      return entry ? std::optional<SessionMeta>(entry->meta) : std::nullopt;
    });
  }
  auto text = reply_bulk_or_nil(
      co_await store.redis()->command(redis_args("GET", session_key(tenant, session, kSessionMetaPart))));
  if (!text) co_return unavailable(text.error());
  co_return stored_record<SessionMeta>(*text);
}

asio::awaitable<std::expected<void, ApiError>> remove_query_session(QueryStore& store, std::string session,
                                                                    std::uint64_t tenant) {
  if (!store.redis()) {
    store.local_sessions().remove(local_session_key(tenant, session));
    co_return std::expected<void, ApiError>{};
  }
  const RedisClient& redis = *store.redis();
  // Each table's rows sit under their own key, and this hash supplies their names, so it has to be
  // read before it is deleted.
  auto names =
      reply_bulks(co_await redis.command(redis_args("HKEYS", session_key(tenant, session, kSessionTempsPart))));
  if (!names) co_return unavailable(names.error());
  RedisCommand del{"DEL"};
  // For tables "a" and "b" the DEL names four keys: meta, temps and the two row keys. With no
  // tables it still names two, so the command always has an argument.
  for (std::string& key : session_keys_to_delete(tenant, session, *names)) del.push_back(std::move(key));
  // The count is read only to detect a failure; removing a session that is already gone gives 0
  // and still succeeds.
  auto deleted = reply_int(co_await redis.command(std::move(del)));
  if (!deleted) co_return unavailable(deleted.error());
  co_return std::expected<void, ApiError>{};
}

void purge_expired_sessions(QueryStore& store) {
  if (store.redis()) return;
  // Read once, so every entry is judged against the same second: an expiry of 2200 survives at
  // 2199 and goes at 2200.
  const std::int64_t now = store.now_seconds();
  store.local_sessions().remove_entries_if(
      [now](const std::string&, const LocalSession& entry) { return entry.meta.expires_at <= now; });
}

asio::awaitable<std::expected<std::int64_t, ApiError>> renew_query_session(std::chrono::seconds lifetime,
                                                                           QueryStore& store, std::string session,
                                                                           std::uint64_t tenant) {
  // The old expiry plays no part: a lifetime of 120 at second 1000 gives 1120 even if the record
  // said 2200.
  const std::int64_t expiry = store.now_seconds() + lifetime.count();
  if (!store.redis()) {
    store.local_sessions().write(local_session_key(tenant, session), [expiry](LocalSession* entry) {
      // A missing entry is left missing; a renewal does not create a session.
      if (entry) entry->meta.expires_at = expiry;
    });
    co_return expiry;
  }
  const RedisClient& redis = *store.redis();
  const std::string meta_key = session_key(tenant, session, kSessionMetaPart);
  auto text = reply_bulk_or_nil(co_await redis.command(redis_args("GET", meta_key)));
  if (!text) co_return unavailable(text.error());
  std::optional<SessionMeta> meta = stored_record<SessionMeta>(*text);
  // Zero tells the caller that there was no session to renew, as opposed to a Redis failure.
  if (!meta) co_return 0;
  meta->expires_at = expiry;
  const std::string temps_key = session_key(tenant, session, kSessionTempsPart);
  auto names = reply_bulks(co_await redis.command(redis_args("HKEYS", temps_key)));
  if (!names) co_return unavailable(names.error());
  const std::string life = seconds_text(lifetime.count());
  // The record is rewritten, not just given a new life, because it carries `expires_at` itself.
  // The EX is needed since a plain SET would clear the key's time to live.
  std::vector<RedisCommand> renewal{{"SET", meta_key, core::json::write_json_text(*meta), "EX", life},
                                    {"EXPIRE", temps_key, life}};
  for (const std::string& name : *names) renewal.push_back({"EXPIRE", temp_table_key(tenant, session, name), life});
  // The replies themselves are not looked at; only a command that got none fails the renewal.
  for (RedisResult& result : co_await redis_pipeline(redis, std::move(renewal))) {
    // Returns at the first failed result; commands sent before it may already have taken effect.
    if (!result) co_return unavailable(result.error());
  }
  co_return expiry;
}

asio::awaitable<std::expected<bool, ApiError>> cancel_session_script(QueryStore& store, std::string session,
                                                                     std::uint64_t tenant) {
  // Tried first so that a script in this process can be cancelled even while Redis is down.
  if (store.running_scripts().cancel_local_script(tenant, session)) co_return true;
  if (!store.redis()) co_return false;
  const RedisClient& redis = *store.redis();
  auto text =
      reply_bulk_or_nil(co_await redis.command(redis_args("GET", session_key(tenant, session, kSessionRunningPart))));
  if (!text) co_return unavailable(text.error());
  std::optional<RunningEntry> running = stored_record<RunningEntry>(*text);
  if (!running) co_return false;
  // The replica comes from the running entry, not from this store, because the receiver compares
  // it with its own name.
  const CancelMessage message{tenant, session, std::move(running->replica)};
  auto published = reply_int(
      co_await redis.command(redis_args("PUBLISH", std::string(kCancelChannel), core::json::write_json_text(message))));
  if (!published) co_return unavailable(published.error());
  co_return true;
}

}  // namespace tabrix::api
