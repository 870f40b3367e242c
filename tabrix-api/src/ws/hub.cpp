// A first, plainly locked registry: one mutex per map. The sharded form replaces it.
#include "tabrix-api/ws/hub.hpp"

#include <algorithm>
#include <shared_mutex>
#include <unordered_map>

namespace tabrix::api::ws {

SocketHandle::SocketHandle(std::string connection_id, qvr::platform::UnboundedSender<OutboundItem> outbound,
                           std::shared_ptr<qvr::platform::Waker> closing,
                           std::shared_ptr<const qvr::platform::Clock> clock)
    : connection_id_(std::move(connection_id)),
      outbound_(std::move(outbound)),
      closing_(std::move(closing)),
      clock_(std::move(clock)) {}

void SocketHandle::push(OutboundItem item) const { (void)outbound_.send(std::move(item)); }

namespace {
bool never_held(const ServerMsg& m) {
  return std::holds_alternative<server::TokenRefresh>(m) || std::holds_alternative<server::Error>(m);
}
}  // namespace

void SocketHandle::send_message(ServerMsg message) {
  std::lock_guard lock(mutex_);
  if (state_.held_messages && !never_held(message)) {
    state_.held_messages->push_back(std::move(message));
    return;
  }
  push(std::move(message));
}

void SocketHandle::send_text(SharedText text) {
  std::lock_guard lock(mutex_);
  if (state_.held_messages) {
    state_.held_messages->push_back(std::move(text));
    return;
  }
  push(std::move(text));
}

void SocketHandle::begin_token_refresh() {
  {
    std::lock_guard lock(mutex_);
    if (!state_.held_messages) {
      state_.refresh_deadline = clock_->now() + kTokenRefreshHold;
      state_.held_messages.emplace();
    }
  }
  push(ServerMsg{server::TokenRefresh{}});
}

void SocketHandle::flush_held_messages() {
  std::optional<std::vector<OutboundItem>> held;
  {
    std::lock_guard lock(mutex_);
    held.swap(state_.held_messages);
  }
  if (held)
    for (OutboundItem& item : *held) push(std::move(item));
}

void SocketHandle::set_socket_credential(core::Principal credential) {
  server::Authenticated authenticated{credential.user_id, credential.exp, connection_id_};
  {
    std::lock_guard lock(mutex_);
    state_.credential = std::move(credential);
  }
  flush_held_messages();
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

void SocketHandle::close_socket(std::string reason) {
  push(CloseItem{std::move(reason)});
  qvr::platform::signal(*closing_);
}

struct WsHub::Maps {
  mutable std::shared_mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<SocketHandle>> sockets;
};

WsHub::WsHub(std::shared_ptr<const qvr::platform::Clock> clock)
    : clock_(std::move(clock)), maps_(std::make_unique<Maps>()) {}
WsHub::~WsHub() = default;

void WsHub::register_socket(std::shared_ptr<SocketHandle> socket) {
  std::unique_lock lock(maps_->mutex);
  maps_->sockets[socket->connection_id()] = std::move(socket);
}

void WsHub::unregister_socket(const std::string& connection_id) {
  std::unique_lock lock(maps_->mutex);
  maps_->sockets.erase(connection_id);
}

std::shared_ptr<SocketHandle> WsHub::find_socket(const std::string& connection_id) const {
  std::shared_lock lock(maps_->mutex);
  const auto found = maps_->sockets.find(connection_id);
  return found == maps_->sockets.end() ? nullptr : found->second;
}

void WsHub::follow_report(std::uint64_t, std::uint64_t, const std::string&) {}
void WsHub::follow_dataset(std::uint64_t, std::uint64_t, const std::string&) {}
std::vector<std::shared_ptr<SocketHandle>> WsHub::report_followers(std::uint64_t, std::uint64_t) { return {}; }
std::vector<std::shared_ptr<SocketHandle>> WsHub::dataset_followers(std::uint64_t, std::uint64_t) { return {}; }

std::vector<std::shared_ptr<SocketHandle>> WsHub::sockets_where(
    const std::function<bool(const SocketState&)>& filter) const {
  std::vector<std::shared_ptr<SocketHandle>> out;
  std::shared_lock lock(maps_->mutex);
  for (const auto& [id, socket] : maps_->sockets)
    if (socket->with_state([&](const SocketState& s) { return filter(s); })) out.push_back(socket);
  return out;
}

void WsHub::set_presence(std::uint64_t, std::uint64_t, const std::string&, std::optional<PresenceEntry>) {}
std::vector<PresenceItem> WsHub::presence_list(std::uint64_t, std::uint64_t) const { return {}; }
void WsHub::broadcast_presence(std::uint64_t, std::uint64_t) {}
void WsHub::prune_presence() {}
void WsHub::set_lock_mirror(std::uint64_t, std::uint64_t, std::optional<LockMirrorEntry>) {}
std::optional<LockMirrorEntry> WsHub::lock_mirror(std::uint64_t, std::uint64_t) const { return std::nullopt; }
std::vector<std::pair<ItemKey, LockMirrorEntry>> WsHub::lock_mirror_entries() const { return {}; }
void WsHub::forget_workspace(std::uint64_t) {}

void WsHub::resync_all_sockets() {
  const auto text = std::make_shared<const std::string>(write_server_msg(ServerMsg{server::Resync{}}));
  for (const auto& socket : sockets_where(is_authenticated)) socket->send_text(text);
}

void WsHub::resync_all() { resync_all_sockets(); }
boost::asio::awaitable<void> WsHub::dispatch(const core::BusMsg&) { co_return; }
boost::asio::awaitable<void> WsHub::recheck_reports(std::uint64_t) { co_return; }
boost::asio::awaitable<void> WsHub::recheck_datasets(std::uint64_t) { co_return; }

bool is_authenticated(const SocketState& state) noexcept { return state.credential.has_value(); }

bool follows_report_in_workspace(const SocketState& state, std::uint64_t workspace) noexcept {
  return state.credential && std::ranges::any_of(state.followed_reports,
                                                 [&](const auto& entry) { return entry.first.first == workspace; });
}

bool follows_dataset_directly_in_workspace(const SocketState& state, std::uint64_t workspace) noexcept {
  return std::ranges::any_of(state.direct_datasets, [&](const ItemKey& key) { return key.first == workspace; });
}

bool follows_anything_in_workspace(const SocketState& state, std::uint64_t workspace) noexcept {
  return std::ranges::any_of(state.followed_reports, [&](const auto& entry) { return entry.first.first == workspace; }) ||
         std::ranges::any_of(state.followed_datasets, [&](const ItemKey& key) { return key.first == workspace; });
}

}  // namespace tabrix::api::ws
