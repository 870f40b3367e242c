// The registry's maps are split into shards, each under its own reader-writer lock, so that the
// relay finding one dataset's followers never waits behind a socket registering or a presence
// update of another report. No shard lock is held while a socket's state is locked, except the
// sockets map's read lock while a walk looks at the sockets of that shard (the documented order).
#include "tabrix-api/ws/hub.hpp"

#include <algorithm>
#include <array>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>

#include "access/authorize.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "profile/profile_cache.hpp"
#include "ws/rechecks.hpp"
#include "ws/relay.hpp"

namespace tabrix::api::ws {

// The deadline waker runs on the executor of `closing`, so a handle built without a closing waker
// has no deadline waker either, and signalling is then a no-op. The check reads the member,
// because the parameter has already been moved from; this relies on `closing_` being initialized
// first.
SocketHandle::SocketHandle(std::string connection_id, qvr::platform::UnboundedSender<OutboundItem> outbound,
                           std::shared_ptr<qvr::platform::Waker> closing,
                           std::shared_ptr<const qvr::platform::Clock> clock)
    : connection_id_(std::move(connection_id)),
      outbound_(std::move(outbound)),
      closing_(std::move(closing)),
      deadlines_changed_(closing_ ? qvr::platform::make_waker(closing_->get_executor()) : nullptr),
      clock_(std::move(clock)) {}

// Goes straight to the outbound queue, past any hold. A failed send is ignored, so callers cannot
// learn from here whether the item went out.
void SocketHandle::push(OutboundItem item) const { (void)outbound_.send(std::move(item)); }

// Keeps the time of the earliest mark still set; later marks do not move it. Called with `mutex_`
// held, while the matching signal is sent after the lock is released.
void SocketHandle::mark_deadlines_changed() {
  if (!state_.deadlines_changed_at && clock_) state_.deadlines_changed_at = clock_->now();
}

void SocketHandle::signal_deadlines_changed() const noexcept {
  if (deadlines_changed_) qvr::platform::signal(*deadlines_changed_);
}

namespace {

// The messages that pass a hold: the refresh request asks for the very token that ends it, and
// errors are not put off behind it.
bool never_held(const ServerMsg& m) {
  return std::holds_alternative<server::TokenRefresh>(m) || std::holds_alternative<server::Error>(m);
}

}  // namespace

// An engaged `held_messages`, even when empty, means that a token refresh is pending. The check
// and the push share one lock, so a message cannot slip past a hold that begins in between.
void SocketHandle::send_message(ServerMsg message) {
  std::lock_guard lock(mutex_);
  if (state_.held_messages && !never_held(message)) {
    state_.held_messages->push_back(std::move(message));
    return;
  }
  push(std::move(message));
}

// The text is already serialized and its kind can no longer be told, so a hold applies to it
// without exception.
void SocketHandle::send_text(SharedText text) {
  std::lock_guard lock(mutex_);
  if (state_.held_messages) {
    state_.held_messages->push_back(std::move(text));
    return;
  }
  push(std::move(text));
}

// Starts a hold on outgoing messages and asks the client for a new token. The hold lasts until
// `flush_held_messages` takes the list away.
void SocketHandle::begin_token_refresh() {
  bool began = false;
  {
    std::lock_guard lock(mutex_);
    // A second request during a hold neither extends the deadline nor clears what is already held;
    // it only sends the request again.
    if (!state_.held_messages) {
      state_.refresh_deadline = clock_->now() + kTokenRefreshHold;
      state_.held_messages.emplace();
      mark_deadlines_changed();
      began = true;
    }
  }
  if (began) signal_deadlines_changed();
  push(ServerMsg{server::TokenRefresh{}});
}

// Ends the hold and sends what it gathered in the order it was queued. Without a hold it does
// nothing, so it may be called at any time.
void SocketHandle::flush_held_messages() {
  std::optional<std::vector<OutboundItem>> held;
  {
    std::lock_guard lock(mutex_);
    // The swap leaves `held_messages` disengaged, which is what ends the hold; moving the list out
    // alone would leave the optional engaged.
    held.swap(state_.held_messages);
    if (held) mark_deadlines_changed();
  }
  if (!held) return;
  signal_deadlines_changed();
  for (OutboundItem& item : *held) push(std::move(item));
}

// Stores the new credential, ends a pending hold, then reports reset views and finally confirms
// the authentication. The views are reset in the same locked step that swaps the credential, so a
// relay never pairs the new credential with rows chosen for the old role.
void SocketHandle::set_socket_credential(core::Principal credential) {
  std::vector<ItemKey> reset;
  // Built before `credential` is moved into the state below.
  server::Authenticated authenticated{credential.user_id, credential.exp, connection_id_};
  {
    std::lock_guard lock(mutex_);
    // A view is bound to the role its rows were chosen for; a new role in that workspace (none
    // counting as one) must not keep seeing the old role's rows.
    if (state_.credential) {
      for (auto& [key, view] : state_.dataset_views) {
        // Only workspaces whose role differs are touched: with views in workspaces 1 and 2 and a
        // role change in 2 alone, the views of 1 keep their rule.
        if (role_in_workspace(*state_.credential, key.first) == role_in_workspace(credential, key.first)) continue;
        reset_dataset_view(view);
        reset.push_back(key);
      }
    }
    state_.credential = std::move(credential);
    mark_deadlines_changed();
  }
  signal_deadlines_changed();
  // The hold must end before the messages below, otherwise they would be appended to the held list
  // instead of being sent after it.
  flush_held_messages();
  // Sent without generation or manifest version, since the change comes from the credential and
  // not from an event of the dataset.
  for (const ItemKey& key : reset)
    send_message(ServerMsg{server::RowAccessChanged{key.first, key.second, std::nullopt, std::nullopt}});
  send_message(ServerMsg{std::move(authenticated)});
}

std::optional<std::uint64_t> SocketHandle::socket_user_id() const {
  std::lock_guard lock(mutex_);
  if (!state_.credential) return std::nullopt;
  return state_.credential->user_id;
}

std::optional<core::Principal> SocketHandle::socket_credential() const {
  std::lock_guard lock(mutex_);
  return state_.credential;
}

// The close item bypasses a hold, so a socket still waiting for its token can be closed too. It is
// queued before the signal, so whoever the signal wakes finds the reason and status in the queue.
void SocketHandle::close_socket(std::string reason, std::uint16_t status) {
  push(CloseItem{std::move(reason), status});
  if (closing_) qvr::platform::signal(*closing_);
}

// Fails closed: until a new rule is set the view admits no row and loses its exemption. The entry
// itself stays, so relayed record changes still reach the socket, with each row reduced to a
// deletion stub.
void reset_dataset_view(FollowedDataset& view) noexcept {
  view.rule = core::NoRows{};
  view.row_access_exempt = false;
}

namespace {

constexpr std::size_t kHubShards = 16;

struct HubKeyHash {
  // The factor makes the order of the pair count. Where `std::hash` returns integers unchanged,
  // (1, 2) gives 33 and (2, 1) gives 63, which fall in shards 1 and 15.
  std::size_t operator()(const ItemKey& key) const noexcept {
    return std::hash<std::uint64_t>{}(key.first) * 31 + std::hash<std::uint64_t>{}(key.second);
  }
};

/// A map split into shards by the key's hash, each shard under its own reader-writer lock, held
/// for one call. `f` runs on the shard's whole map, so a check and a change are one step.
template <class Key, class Value, class Hash>
class HubShards {
 public:
  using Map = std::unordered_map<Key, Value, Hash>;

  // The lock ends when `f` returns, so `f` must hand back a copy and never a reference or iterator
  // into the map. It must not call the same table again either, since the mutex is not recursive.
  template <class F>
  decltype(auto) read(const Key& key, F&& f) const {
    const Shard& shard = shards_[Hash{}(key) % kHubShards];
    std::shared_lock lock(shard.mutex);
    return std::forward<F>(f)(std::as_const(shard.entries));
  }
  // Excludes readers and writers of this shard only; keys in the other shards stay reachable
  // meanwhile.
  template <class F>
  decltype(auto) write(const Key& key, F&& f) {
    Shard& shard = shards_[Hash{}(key) % kHubShards];
    std::unique_lock lock(shard.mutex);
    return std::forward<F>(f)(shard.entries);
  }
  /// `f` on each shard in turn under its read lock.
  template <class F>
  void read_each(F&& f) const {
    // One shard is locked at a time, so the walk is no snapshot of the whole table: an entry added
    // to a shard already visited is missed.
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      f(std::as_const(shard.entries));
    }
  }
  /// `f` on each shard in turn under its write lock.
  template <class F>
  void write_each(F&& f) {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      f(shard.entries);
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    Map entries;
  };
  std::array<Shard, kHubShards> shards_;
};

// A presence with the time it was last reported, which `prune_presence` measures its age from.
struct SeenPresence {
  PresenceEntry entry;
  qvr::platform::Clock::time_point seen;
};

using FollowerIds = std::vector<std::string>;

}  // namespace

// Only `sockets` holds handles; the follower tables hold connection ids, so an outdated follower
// entry cannot keep a closed socket alive. The follower tables are merely an index: the socket's
// own state decides whether it still follows an item.
struct WsHub::Maps {
  HubShards<std::string, std::shared_ptr<SocketHandle>, std::hash<std::string>> sockets;
  HubShards<ItemKey, FollowerIds, HubKeyHash> report_followers;
  HubShards<ItemKey, FollowerIds, HubKeyHash> dataset_followers;
  /// By report, each socket's presence by connection id.
  HubShards<ItemKey, std::map<std::string, SeenPresence>, HubKeyHash> presence;
  HubShards<ItemKey, LockMirrorEntry, HubKeyHash> locks;
};

WsHub::WsHub(std::shared_ptr<const qvr::platform::Clock> clock)
    : clock_(std::move(clock)), maps_(std::make_unique<Maps>()) {}
WsHub::~WsHub() = default;

void WsHub::register_socket(std::shared_ptr<SocketHandle> socket) {
  // Copied first, because the handle is moved into the map while the id is still needed as its
  // key.
  const std::string id = socket->connection_id();
  maps_->sockets.write(id, [&](auto& map) { map.insert_or_assign(id, std::move(socket)); });
}

// Leaves the follower tables and presence as they are: `live_followers` drops the id when it next
// meets it, and `prune_presence` removes a presence that is no longer renewed.
void WsHub::unregister_socket(const std::string& connection_id) {
  maps_->sockets.write(connection_id, [&](auto& map) { map.erase(connection_id); });
}

// Returns a shared handle, so the socket stays usable after the shard lock is released, even if it
// is unregistered meanwhile.
std::shared_ptr<SocketHandle> WsHub::find_socket(const std::string& connection_id) const {
  return maps_->sockets.read(connection_id, [&](const auto& map) -> std::shared_ptr<SocketHandle> {
    const auto found = map.find(connection_id);
    return found == map.end() ? nullptr : found->second;
  });
}

namespace {

template <class Table>
void add_follower(Table& table, const ItemKey& key, const std::string& connection_id) {
  table.write(key, [&](auto& map) {
    FollowerIds& ids = map[key];
    // Following twice must not list the id twice, or the socket would get each relayed message
    // twice.
    if (std::ranges::find(ids, connection_id) == ids.end()) ids.push_back(connection_id);
  });
}

}  // namespace

void WsHub::follow_report(std::uint64_t workspace, std::uint64_t report, const std::string& connection_id) {
  add_follower(maps_->report_followers, ItemKey{workspace, report}, connection_id);
}

void WsHub::follow_dataset(std::uint64_t workspace, std::uint64_t dataset, const std::string& connection_id) {
  add_follower(maps_->dataset_followers, ItemKey{workspace, dataset}, connection_id);
}

namespace {

/// The live sockets among the item's followers that `still_follows` confirms; the ids of sockets
/// that are gone are dropped from the set, and a set left empty with them.
template <class Table, class Confirm>
std::vector<std::shared_ptr<SocketHandle>> live_followers(Table& table, const ItemKey& key, const WsHub& hub,
                                                          Confirm still_follows) {
  // The ids are copied so that the shard lock is free before any socket is looked up or its state
  // locked.
  const FollowerIds ids = table.read(key, [&](const auto& map) {
    const auto found = map.find(key);
    return found == map.end() ? FollowerIds{} : found->second;
  });
  std::vector<std::shared_ptr<SocketHandle>> out;
  out.reserve(ids.size());
  std::vector<std::string> gone;
  for (const std::string& id : ids) {
    auto socket = hub.find_socket(id);
    if (!socket) {
      gone.push_back(id);
      continue;
    }
    // A live socket that no longer follows the item is skipped but stays listed. With a gone, b no
    // longer following and c following, the result is c and the set becomes {b, c}.
    if (socket->with_state([&](const SocketState& s) { return still_follows(s); })) out.push_back(std::move(socket));
  }
  if (!gone.empty()) {
    table.write(key, [&](auto& map) {
      // Looked up again, since the set may have changed or vanished after the first read. Only the
      // ids found gone are erased, so a follower added meanwhile is kept.
      const auto found = map.find(key);
      if (found == map.end()) return;
      std::erase_if(found->second, [&](const std::string& id) { return std::ranges::find(gone, id) != gone.end(); });
      if (found->second.empty()) map.erase(found);
    });
  }
  return out;
}

}  // namespace

std::vector<std::shared_ptr<SocketHandle>> WsHub::report_followers(std::uint64_t workspace, std::uint64_t report) {
  const ItemKey key{workspace, report};
  return live_followers(maps_->report_followers, key, *this,
                        [&](const SocketState& s) { return s.followed_reports.contains(key); });
}

std::vector<std::shared_ptr<SocketHandle>> WsHub::dataset_followers(std::uint64_t workspace, std::uint64_t dataset) {
  const ItemKey key{workspace, dataset};
  return live_followers(maps_->dataset_followers, key, *this,
                        [&](const SocketState& s) { return s.followed_datasets.contains(key); });
}

// `filter` runs under the shard's read lock and the socket's state lock, so it must only look at
// the state. Callers send or close afterwards, on the returned handles.
std::vector<std::shared_ptr<SocketHandle>> WsHub::sockets_where(
    const std::function<bool(const SocketState&)>& filter) const {
  std::vector<std::shared_ptr<SocketHandle>> out;
  maps_->sockets.read_each([&](const auto& map) {
    for (const auto& [id, socket] : map)
      if (socket->with_state([&](const SocketState& s) { return filter(s); })) out.push_back(socket);
  });
  return out;
}

// Stores or, with no entry, withdraws one connection's presence, and tells whether followers would
// see a difference. Repeating an equal entry returns false but still renews its time, which keeps
// it from going stale without a broadcast.
bool WsHub::set_presence(std::uint64_t workspace, std::uint64_t report, const std::string& connection_id,
                         std::optional<PresenceEntry> entry) {
  const ItemKey key{workspace, report};
  const auto now = clock_->now();
  return maps_->presence.write(key, [&](auto& map) {
    auto& records = map[key];
    bool changed = false;
    if (!entry) {
      changed = records.erase(connection_id) > 0;
    } else {
      const auto found = records.find(connection_id);
      // Compared before the insert below overwrites the old entry.
      changed = found == records.end() || found->second.entry != *entry;
      records.insert_or_assign(connection_id, SeenPresence{std::move(*entry), now});
    }
    // Also removes the empty record that `map[key]` creates when a presence is withdrawn from a
    // report that has none.
    if (records.empty()) map.erase(key);
    return changed;
  });
}

std::vector<PresenceItem> WsHub::presence_list(std::uint64_t workspace, std::uint64_t report) const {
  const ItemKey key{workspace, report};
  // Read before the presence table is entered, so that the two shard locks are never nested.
  const std::optional<LockMirrorEntry> lock = lock_mirror(workspace, report);
  std::vector<PresenceItem> items = maps_->presence.read(key, [&](const auto& map) {
    std::vector<PresenceItem> out;
    const auto found = map.find(key);
    if (found == map.end()) return out;
    out.reserve(found->second.size());
    for (const auto& [id, record] : found->second) {
      const PresenceEntry& e = record.entry;
      // The lock is matched by user and not by connection, so a holder with two connections in
      // edit mode is marked on both, and one in another mode is not marked.
      const bool holds = lock && lock->holder.user_id == e.user_id && e.mode == "edit";
      out.push_back(PresenceItem{e.user_id, e.name, e.mode, e.page_index, holds});
    }
    return out;
  });
  // `std::string`'s ordering compares as unsigned bytes, a prefix first.
  std::ranges::sort(items, [](const PresenceItem& a, const PresenceItem& b) {
    return std::tie(a.user_id, a.mode, a.page_index) < std::tie(b.user_id, b.mode, b.page_index);
  });
  return items;
}

// The list is built once, so all followers are told the same state. No shard lock is held while
// the messages are queued.
void WsHub::broadcast_presence(std::uint64_t workspace, std::uint64_t report) {
  const std::vector<PresenceItem> users = presence_list(workspace, report);
  for (const auto& socket : report_followers(workspace, report))
    socket->send_message(ServerMsg{server::Presence{workspace, report, users}});
}

// Drops presences that have not been renewed in time and tells the followers of each report that
// lost one.
void WsHub::prune_presence() {
  const auto now = clock_->now();
  std::vector<ItemKey> lost;
  maps_->presence.write_each([&](auto& map) {
    for (auto it = map.begin(); it != map.end();) {
      // The age is cut to whole seconds first, so an entry 0.9 seconds past a whole second counts
      // as that second; reaching the limit exactly is already stale.
      const auto removed = std::erase_if(it->second, [&](const auto& entry) {
        return std::chrono::floor<std::chrono::seconds>(now - entry.second.seen) >= kPresenceStale;
      });
      if (removed > 0) lost.push_back(it->first);
      // `erase` returns the next element, so the walk goes on safely when a report's last presence
      // is gone.
      it = it->second.empty() ? map.erase(it) : std::next(it);
    }
  });
  std::ranges::sort(lost);
  // Done after the walk, because `presence_list` takes a lock on the same table. Sorting first
  // makes the order of the broadcasts independent of the hash.
  for (const ItemKey& key : lost) broadcast_presence(key.first, key.second);
}

void WsHub::set_lock_mirror(std::uint64_t workspace, std::uint64_t report, std::optional<LockMirrorEntry> entry) {
  const ItemKey key{workspace, report};
  maps_->locks.write(key, [&](auto& map) {
    if (entry)
      map.insert_or_assign(key, std::move(*entry));
    else
      map.erase(key);
  });
}

std::optional<LockMirrorEntry> WsHub::lock_mirror(std::uint64_t workspace, std::uint64_t report) const {
  const ItemKey key{workspace, report};
  return maps_->locks.read(key, [&](const auto& map) -> std::optional<LockMirrorEntry> {
    const auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second;
  });
}

// Sorted by workspace and then id, since the order of shards and hash maps carries no meaning.
std::vector<std::pair<ItemKey, LockMirrorEntry>> WsHub::lock_mirror_entries() const {
  std::vector<std::pair<ItemKey, LockMirrorEntry>> out;
  maps_->locks.read_each([&](const auto& map) { out.insert(out.end(), map.begin(), map.end()); });
  std::ranges::sort(out, {}, &std::pair<ItemKey, LockMirrorEntry>::first);
  return out;
}

// A lock expiring exactly at `now` counts as expired; one without an expiry is never reported. The
// mirror is only read, so an expired entry is reported again until someone clears it.
std::vector<ItemKey> WsHub::expired_locks(std::chrono::system_clock::time_point now) const {
  std::vector<ItemKey> out;
  for (const auto& [key, entry] : lock_mirror_entries())
    if (entry.expires_at && *entry.expires_at <= now) out.push_back(key);
  return out;
}

// Changes an existing entry only: a renewal that arrives after the lock was released must not
// bring it back without a holder.
void WsHub::update_lock_expiry(std::uint64_t workspace, std::uint64_t report,
                               std::chrono::system_clock::time_point expires_at) {
  const ItemKey key{workspace, report};
  maps_->locks.write(key, [&](auto& map) {
    const auto found = map.find(key);
    if (found != map.end()) found->second.expires_at = expires_at;
  });
}

// Clears presence and mirrored locks only. The sockets and their follows are left to the caller.
void WsHub::forget_workspace(std::uint64_t workspace) {
  const auto of_workspace = [&](const auto& entry) { return entry.first.first == workspace; };
  maps_->presence.write_each([&](auto& map) { std::erase_if(map, of_workspace); });
  maps_->locks.write_each([&](auto& map) { std::erase_if(map, of_workspace); });
}

// Serialized once and shared, so the cost of writing the message does not grow with the number of
// sockets.
void WsHub::resync_all_sockets() {
  const auto text = std::make_shared<const std::string>(write_server_msg(ServerMsg{server::Resync{}}));
  for (const auto& socket : sockets_where(is_authenticated)) socket->send_text(text);
}

void WsHub::resync_all() { resync_all_sockets(); }

boost::asio::awaitable<void> WsHub::dispatch(const ApiState& state, const core::BusMsg& msg) {
  // Relayed before anything else, so the caches are already dropped when a caller starts re-checks
  // after this returns.
  relay_bus_message(*this, msg, *state.access);
  // Profiles are the API state's, not the sockets', so they are forgotten here beside the relay.
  if (const auto* deleted = std::get_if<core::bus::TenantDeleted>(&static_cast<const core::BusMsg::variant&>(msg));
      deleted != nullptr && state.profiles)
    state.profiles->forget_tenant_profiles(deleted->tenant);
  co_return;
}

// The checks are spawned on the executor this coroutine runs on and are not awaited, so it ends
// before they do.
boost::asio::awaitable<void> WsHub::recheck_reports(const ApiState& state, std::uint64_t tenant) {
  recheck_followed_reports(*this, state, tenant, co_await boost::asio::this_coro::executor);
}

boost::asio::awaitable<void> WsHub::recheck_datasets(const ApiState& state, std::uint64_t tenant) {
  recheck_followed_datasets(*this, state, tenant, co_await boost::asio::this_coro::executor);
}

bool is_authenticated(const SocketState& state) noexcept { return state.credential.has_value(); }

namespace {

// Takes maps and sets alike: a map's entry holds the key in `first`, a set's entry is the key
// itself. It scans all keys, as the containers are not searched by workspace.
bool has_key_in_workspace(const auto& keys, std::uint64_t workspace) {
  return std::ranges::any_of(keys, [&](const auto& entry) {
    if constexpr (requires { entry.first.first; })
      return entry.first.first == workspace;
    else
      return entry.first == workspace;
  });
}

}  // namespace

// The credential is required because the re-check has nothing to decide with otherwise.
bool follows_report_in_workspace(const SocketState& state, std::uint64_t workspace) noexcept {
  return state.credential && has_key_in_workspace(state.followed_reports, workspace);
}

// Does not ask for a credential; `recheck_dataset_access` ends at once for a socket without one.
bool follows_dataset_directly_in_workspace(const SocketState& state, std::uint64_t workspace) noexcept {
  return has_key_in_workspace(state.direct_datasets, workspace);
}

// Looks at `followed_datasets` rather than `direct_datasets`, so datasets followed only through a
// report count as well.
bool follows_anything_in_workspace(const SocketState& state, std::uint64_t workspace) noexcept {
  return has_key_in_workspace(state.followed_reports, workspace) || has_key_in_workspace(state.followed_datasets, workspace);
}

}  // namespace tabrix::api::ws
