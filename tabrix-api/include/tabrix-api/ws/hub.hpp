#pragma once
// The WebSocket hub of one process: which sockets are open, what each follows, who is present on
// which report and who holds which report's edit lock. Socket sessions register and remove
// themselves; socket commands record subscriptions, presence and locks; the bus relay and the
// access re-checks read it to find recipients; the sweep prunes stale presence and reads the lock
// mirror. Every message for a socket passes through its handle's send operations, which also hold
// messages back while the socket renews its token.
//
// The sockets map and the follower sets hold this process's sockets only; presence and the lock
// mirror are fed by bus messages and so cover every process. A follower set may name a socket that
// no longer follows the item, or no longer exists: recipients are always confirmed against the
// socket's own state, so a stale entry never causes a delivery.
//
// Locking: map shards under reader-writer locks, a socket's state under its own mutex. A
// sockets-map shard (read) is taken before a socket's state, never the reverse; no map lock is
// taken while a socket's state is locked. Queue pushes of `send_message`/`send_text` happen under
// the socket's state lock, so two senders never overtake each other on one socket.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "platform/unbounded.hpp"
#include "platform/waker.hpp"
#include "tabrix-api/state/socket_hub.hpp"
#include "tabrix-api/ws/server_msg.hpp"
#include "tabrix-core/dataset/row_filter.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api::ws {

/// An already serialized message shared by many sockets; never copied per socket.
using SharedText = std::shared_ptr<const std::string>;

/// Ask the session loop to close the socket with `reason` and `status`.
struct CloseItem {
  std::string reason;
  std::uint16_t status = kCloseStatus;
  friend bool operator==(const CloseItem&, const CloseItem&) = default;
};

/// What a socket's writer takes off its queue.
struct OutboundItem : std::variant<ServerMsg, SharedText, CloseItem> {
  using variant::variant;
};

/// (workspace id, report or dataset id).
using ItemKey = std::pair<std::uint64_t, std::uint64_t>;

/// A report a socket follows, as its subscription named it.
struct FollowedReport {
  std::string mode;
  std::uint32_t page_index = 0;
  friend bool operator==(const FollowedReport&, const FollowedReport&) = default;
};

/// The rows a socket's reader may see of one followed dataset.
struct FollowedDataset {
  core::RowFilter rule = core::NoRows{};
  bool row_access_exempt = false;  ///< the reader is not subject to row access
  /// The dataset's fields as the view was built: how a changed record's members are read when
  /// `rule` is a condition. Without them such a rule admits no changed record (each arrives as a
  /// deletion stub), so a view built without its fields never shows a row it should not.
  std::shared_ptr<const std::vector<core::FieldDef>> fields;
};

/// Back to the no-rows rule, no longer exempt: what a view falls to when the role or the row
/// access it was built for changed, until the socket follows the dataset again.
void reset_dataset_view(FollowedDataset& view) noexcept;

/// One socket's presence on a report: the bus's own record, stored as it arrives.
using PresenceEntry = core::PresenceEntry;

/// The holder of a report's edit lock as the bus last told this process.
struct LockMirrorEntry {
  core::UserRef holder;
  std::optional<std::chrono::system_clock::time_point> expires_at;
};

/// What the hub knows of one socket, under the handle's mutex.
struct SocketState {
  /// Absent until the socket authenticates; afterwards only ever replaced.
  std::optional<core::Principal> credential;
  qvr::platform::Clock::time_point refresh_deadline{};
  /// Present (possibly empty) while a token refresh is pending.
  std::optional<std::vector<OutboundItem>> held_messages;
  std::map<ItemKey, FollowedReport> followed_reports;
  /// Every dataset followed, through a report or directly: dataset events go only to these.
  std::set<ItemKey> followed_datasets;
  /// Datasets followed directly: the dataset access re-check covers only these.
  std::set<ItemKey> direct_datasets;
  std::map<ItemKey, FollowedDataset> dataset_views;
  std::set<ItemKey> held_locks;
  /// When the credential or the refresh hold first changed since the session loop last read the
  /// state: the loop's ticks from then on must read the new state.
  std::optional<qvr::platform::Clock::time_point> deadlines_changed_at;
};

/// One socket, shared by its session loop and every task that sends to it.
class SocketHandle {
 public:
  SocketHandle(std::string connection_id, qvr::platform::UnboundedSender<OutboundItem> outbound,
               std::shared_ptr<qvr::platform::Waker> closing, std::shared_ptr<const qvr::platform::Clock> clock);

  [[nodiscard]] const std::string& connection_id() const noexcept { return connection_id_; }
  /// Signalled by `close_socket`: the session loop closes the socket.
  [[nodiscard]] const std::shared_ptr<qvr::platform::Waker>& closing() const noexcept { return closing_; }
  /// Signalled whenever the credential or the refresh hold changes (on `closing`'s executor; null
  /// without `closing`): the session loop waits for the next deadline of the state it last read,
  /// and must read it again.
  [[nodiscard]] const std::shared_ptr<qvr::platform::Waker>& deadlines_changed() const noexcept {
    return deadlines_changed_;
  }

  /// Queues one message, or holds it while a token refresh is pending (`tokenRefresh` and `error`
  /// are never held). Dropped when the writer has gone.
  void send_message(ServerMsg message);
  /// The same for a shared text, which is always held while holding.
  void send_text(SharedText text);
  /// Starts holding (deadline now + 30 s; a second call keeps the first deadline and the held
  /// list) and queues `tokenRefresh` directly.
  void begin_token_refresh();
  /// Stops holding and queues what was held, in order.
  void flush_held_messages();
  /// Installs `credential`; a changed role in a followed dataset's workspace resets that view and,
  /// after the held messages, sends `rowAccessChanged` for it; then `authenticated`.
  void set_socket_credential(core::Principal credential);
  [[nodiscard]] std::optional<std::uint64_t> socket_user_id() const;
  [[nodiscard]] std::optional<core::Principal> socket_credential() const;
  /// Queues a close with `reason` and `status` directly (behind what is queued, never held) and
  /// signals `closing`.
  void close_socket(std::string reason, std::uint16_t status = kCloseStatus);

  /// Runs `f` on the state under the handle's mutex; `f` must not send, wait or take a map lock.
  template <class F>
  decltype(auto) with_state(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(state_);
  }
  template <class F>
  decltype(auto) with_state(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(std::as_const(state_));
  }

 private:
  void push(OutboundItem item) const;
  /// Under the mutex: marks when the deadlines changed (the first change since the loop read it).
  void mark_deadlines_changed();
  void signal_deadlines_changed() const noexcept;

  std::string connection_id_;
  qvr::platform::UnboundedSender<OutboundItem> outbound_;
  std::shared_ptr<qvr::platform::Waker> closing_;
  std::shared_ptr<qvr::platform::Waker> deadlines_changed_;
  std::shared_ptr<const qvr::platform::Clock> clock_;
  mutable std::mutex mutex_;
  SocketState state_;
};

/// How long a token refresh may hold messages.
inline constexpr std::chrono::seconds kTokenRefreshHold{30};
/// Presence this old (whole seconds elapsed above 59) is pruned.
inline constexpr std::chrono::seconds kPresenceStale{60};

/// The socket registry of one process. Its `SocketHub` side is what the bus relays call.
class WsHub : public SocketHub {
 public:
  explicit WsHub(std::shared_ptr<const qvr::platform::Clock> clock);
  ~WsHub() override;

  /// Inserts `socket` under its connection id, replacing an earlier handle of that id.
  void register_socket(std::shared_ptr<SocketHandle> socket);
  void unregister_socket(const std::string& connection_id);
  [[nodiscard]] std::shared_ptr<SocketHandle> find_socket(const std::string& connection_id) const;

  void follow_report(std::uint64_t workspace, std::uint64_t report, const std::string& connection_id);
  void follow_dataset(std::uint64_t workspace, std::uint64_t dataset, const std::string& connection_id);
  /// The live sockets that still follow the item (stale ids are removed, an emptied set dropped).
  [[nodiscard]] std::vector<std::shared_ptr<SocketHandle>> report_followers(std::uint64_t workspace,
                                                                            std::uint64_t report);
  [[nodiscard]] std::vector<std::shared_ptr<SocketHandle>> dataset_followers(std::uint64_t workspace,
                                                                             std::uint64_t dataset);
  /// Every registered socket that passes `filter`, each shard walked under its read lock.
  [[nodiscard]] std::vector<std::shared_ptr<SocketHandle>> sockets_where(
      const std::function<bool(const SocketState&)>& filter) const;

  /// Records (or, without an entry, removes) a socket's presence on a report, seen at now. True
  /// when the report's list changed: an entry removed, a new one, or one whose fields differ; a
  /// repeat only refreshes its last-seen time.
  bool set_presence(std::uint64_t workspace, std::uint64_t report, const std::string& connection_id,
                    std::optional<PresenceEntry> entry);
  /// The report's presence, sorted by user id, then mode (bytes), then page index.
  [[nodiscard]] std::vector<PresenceItem> presence_list(std::uint64_t workspace, std::uint64_t report) const;
  /// Sends `presence` with the current list to the report's followers.
  void broadcast_presence(std::uint64_t workspace, std::uint64_t report);
  /// Removes presence `kPresenceStale` or older and broadcasts each report that lost some.
  void prune_presence();

  /// The lock mirror: set (with a holder) or cleared (without).
  void set_lock_mirror(std::uint64_t workspace, std::uint64_t report, std::optional<LockMirrorEntry> entry);
  [[nodiscard]] std::optional<LockMirrorEntry> lock_mirror(std::uint64_t workspace, std::uint64_t report) const;
  [[nodiscard]] std::vector<std::pair<ItemKey, LockMirrorEntry>> lock_mirror_entries() const;
  /// The reports whose mirrored lock has an expiry at or before `now`, ascending.
  [[nodiscard]] std::vector<ItemKey> expired_locks(std::chrono::system_clock::time_point now) const;
  /// Moves the mirrored expiry of a report's lock (another process renewed it); nothing when the
  /// mirror holds no lock of the report.
  void update_lock_expiry(std::uint64_t workspace, std::uint64_t report,
                          std::chrono::system_clock::time_point expires_at);
  /// Drops the presence and lock mirror of a deleted workspace.
  void forget_workspace(std::uint64_t workspace);

  /// `resync` serialized once, sent to every authenticated socket.
  void resync_all_sockets();

  [[nodiscard]] const std::shared_ptr<const qvr::platform::Clock>& clock() const noexcept { return clock_; }

  /// Called by a shutdown before it closes Redis: a socket ending from then on publishes no
  /// presence end (the other processes prune it), and one whose publish was under way closes the
  /// Redis client again after it.
  void stop_presence_publishing() noexcept { presence_publishing_stopped_.store(true); }
  [[nodiscard]] bool presence_publishing_stopped() const noexcept { return presence_publishing_stopped_.load(); }

  // SocketHub: the relay (ws/relay.hpp) and the access re-checks (ws/rechecks.hpp) over `state`.
  void resync_all() override;
  boost::asio::awaitable<void> dispatch(const ApiState& state, const core::BusMsg& msg) override;
  boost::asio::awaitable<void> recheck_reports(const ApiState& state, std::uint64_t tenant) override;
  boost::asio::awaitable<void> recheck_datasets(const ApiState& state, std::uint64_t tenant) override;

 private:
  struct Maps;
  std::shared_ptr<const qvr::platform::Clock> clock_;
  std::unique_ptr<Maps> maps_;
  std::atomic<bool> presence_publishing_stopped_{false};
};

/// Socket filters for walks over all sockets.
[[nodiscard]] bool is_authenticated(const SocketState& state) noexcept;
[[nodiscard]] bool follows_report_in_workspace(const SocketState& state, std::uint64_t workspace) noexcept;
[[nodiscard]] bool follows_dataset_directly_in_workspace(const SocketState& state, std::uint64_t workspace) noexcept;
[[nodiscard]] bool follows_anything_in_workspace(const SocketState& state, std::uint64_t workspace) noexcept;

// A credential's role in a workspace, where a followed dataset's view is bound to it, is
// `role_in_workspace` (access/authorize.hpp): the one role rule.

}  // namespace tabrix::api::ws
