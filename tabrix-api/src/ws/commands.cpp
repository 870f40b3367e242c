/*
 * Carries out one client message against the hub and the socket's own record of what it follows.
 * The entry point settles the credential, turns embeds away from lock tags and passes the message
 * to the handler for its tag. Handlers that start a follow do everything that can be refused
 * first, then register with the hub, then update the socket's state inside `with_state`, so a
 * refusal leaves no half-made follow. Reports and directly followed datasets each keep dataset
 * views alive, and the two unsubscribe handlers must respect both reasons.
 */
#include "ws/commands.hpp"

#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "access/authorize.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "ws/edit_locks.hpp"
#include "ws/heartbeat.hpp"
#include "ws/socket_checks.hpp"

namespace tabrix::api::ws {

namespace asio = boost::asio;

namespace {

// Why a socket without a holding credential is refused, telling its client how to recover.
std::string lapsed_credential_text(const SocketHandle& socket) {
  // Called when no credential holds any more; what the socket still keeps tells the cases apart.
  // Nothing kept means it has yet to authenticate, and otherwise the way to refresh depends on
  // whether it is an embed.
  const std::optional<core::Principal> stale = socket.socket_credential();
  if (!stale) return R"(authenticate first (send { "auth": "<token>" }))";
  if (stale->embed) return R"(the embed token needs refreshing: send { "auth": "<embed token>" })";
  return "the session needs refreshing: POST /v1/session with this socket's connectionId";
}

// The report of a lock command: the one payload type those tags share.
const ReportRef& lock_target(const ClientMsg& msg) {
  // The visit goes by payload type, since the four lock tags sit at different indexes of the
  // variant. The cast to the base is there because `ClientMsg` derives from the variant.
  const ReportRef* target = std::visit(
      [](const auto& payload) -> const ReportRef* {
        if constexpr (std::is_same_v<std::decay_t<decltype(payload)>, ReportRef>) {
          return &payload;
        } else {
          return nullptr;
        }
      },
      static_cast<const ClientMsg::variant&>(msg));
  // The pointer is null for any other payload type, so a caller must pass only messages that carry
  // a `ReportRef`. The dispatcher calls this for the four lock tags alone.
  return *target;
}

// Whether the socket still follows a report of `workspace`, whose bound datasets then stay.
bool follows_any_report_of(const SocketState& s, std::uint64_t workspace) {
  // The map's key is a workspace and report pair, so `entry.first.first` is the workspace.
  return std::ranges::any_of(s.followed_reports, [&](const auto& entry) { return entry.first.first == workspace; });
}

// This list decides what an embed is refused. A new lock tag has to be added here as well as to
// the dispatching switch.
bool is_lock_command(ClientTag tag) noexcept {
  return tag == ClientTag::LockRequest || tag == ClientTag::LockRelease || tag == ClientTag::EditRequest ||
         tag == ClientTag::LockBreak;
}

// The command's context: the API state, the hub and the socket, with the credential that held when
// the command began.
struct CommandContext {
  // All four members borrow from the frame of `handle_client_command`, which awaits each handler
  // to its end. A handler must not be detached to run on its own with this context.
  const ApiState& state;
  WsHub& hub;
  SocketHandle& socket;
  const core::Principal& credential;
};

asio::awaitable<void> subscribe_command(const CommandContext& c, const Subscribe& msg) {
  const std::uint64_t workspace = message_workspace(msg.owner_id, c.credential);
  const std::uint64_t report = msg.report_id;
  if (auto allowed = co_await authorize_socket_report(c.state, c.credential, workspace, report,
                                                      core::AccessLevel::View);
      !allowed) {
    send_refusal(c.socket, std::move(allowed.error()));
    co_return;
  }
  auto current = co_await engine::load_current_report(c.state.engine->store(), workspace, report);
  if (!current) {
    send_refusal(c.socket, current.error().to_string());
    co_return;
  }
  const std::vector<std::uint64_t>& bound = current->manifest.dataset_ids;
  // Every requested dataset is checked before any view is built. If the report binds 3 and 5, a
  // request for 3 and 9 is refused because of 9, and 3 is not followed either.
  for (const std::uint64_t dataset : msg.dataset_ids) {
    if (std::ranges::find(bound, dataset) == bound.end()) {
      send_refusal(c.socket, fmt::format("dataset {} is not bound by report {}", dataset, report));
      co_return;
    }
  }
  // Views are gathered here because building one suspends and can fail, while the state update
  // below runs in one step without waiting. A failure on the last dataset thus discards the
  // earlier views and changes nothing.
  std::vector<FollowedDataset> views;
  views.reserve(msg.dataset_ids.size());
  for (const std::uint64_t dataset : msg.dataset_ids) {
    auto view = co_await build_followed_dataset(c.state, c.credential, workspace, dataset);
    if (!view) {
      send_refusal(c.socket, std::move(view.error()));
      co_return;
    }
    views.push_back(std::move(*view));
  }
  c.hub.follow_report(workspace, report, c.socket.connection_id());
  for (const std::uint64_t dataset : msg.dataset_ids) c.hub.follow_dataset(workspace, dataset, c.socket.connection_id());
  const FollowedReport shown{msg.mode, msg.page_index};
  c.socket.with_state([&](SocketState& s) {
    s.followed_reports[ItemKey{workspace, report}] = shown;
    // `views[i]` belongs to `dataset_ids[i]`, as both loops keep the message's order. For a
    // repeated id the set stays as it is and the later view replaces the earlier one.
    // `direct_datasets` is not touched, which marks these datasets as followed through a report.
    for (std::size_t i = 0; i < views.size(); ++i) {
      const ItemKey key{workspace, msg.dataset_ids[i]};
      s.followed_datasets.insert(key);
      s.dataset_views[key] = std::move(views[i]);
    }
  });
  // A filled entry announces a presence; `unsubscribe_command` passes an empty one to end it.
  std::optional<FollowedReport> entry = shown;
  co_await publish_presence(c.state, c.socket, c.credential, workspace, report, std::move(entry));
  // The new follower is told who holds the edit lock now, or that nobody does, instead of waiting
  // for the next change.
  const std::optional<core::LockDoc> holder = co_await current_lock_or_none(c.state, workspace, report);
  send_lock_holder(c.socket, workspace, report, holder);
}

// Once no report of the workspace is followed, none of its datasets is followed through one: every
// dataset of the workspace not followed directly goes, not only those the report binds now. A report
// that no longer loads, or that dropped a dataset since the subscription, would otherwise leave its
// datasets followed with nothing vouching for them, out of reach of every access re-check.
asio::awaitable<void> unsubscribe_command(const CommandContext& c, const ReportRef& msg) {
  const std::uint64_t workspace = message_workspace(msg.owner_id, c.credential);
  const std::uint64_t report = msg.report_id;
  c.socket.with_state([&](SocketState& s) {
    // The erase must come before the test below, or the report being left would itself count as
    // still followed and its datasets would stay.
    s.followed_reports.erase(ItemKey{workspace, report});
    // This leaves only the lambda; the end of the presence is published in either case.
    if (follows_any_report_of(s, workspace)) return;
    const auto through_report = [&](const ItemKey& key) {
      return key.first == workspace && !s.direct_datasets.contains(key);
    };
    // Both containers are pruned by the same test so that they keep the same keys. With dataset 3
    // followed directly and 4 through the report, 4 goes from both and 3 stays.
    std::erase_if(s.followed_datasets, through_report);
    std::erase_if(s.dataset_views, [&](const auto& entry) { return through_report(entry.first); });
  });
  std::optional<FollowedReport> ended;
  co_await publish_presence(c.state, c.socket, c.credential, workspace, report, std::move(ended));
}

asio::awaitable<void> subscribe_dataset_command(const CommandContext& c, const DatasetRef& msg) {
  const std::uint64_t dataset = msg.dataset_id;
  // Tested before the access check, so id 0 costs no lookup.
  if (dataset == 0) {
    send_refusal(c.socket, fmt::format("dataset {} cannot be followed", dataset));
    co_return;
  }
  const std::uint64_t workspace = message_workspace(msg.owner_id, c.credential);
  const AccessRequest request{.all_rows_of = std::nullopt,
                              .target = access_target::Dataset{dataset, core::AccessLevel::View}};
  if (auto allowed = co_await authorize_dataset_access(c.state, c.credential, workspace, request); !allowed) {
    send_refusal(c.socket, std::move(allowed.error().message));
    co_return;
  }
  auto view = co_await build_followed_dataset(c.state, c.credential, workspace, dataset);
  if (!view) {
    send_refusal(c.socket, std::move(view.error()));
    co_return;
  }
  c.hub.follow_dataset(workspace, dataset, c.socket.connection_id());
  c.socket.with_state([&](SocketState& s) {
    const ItemKey key{workspace, dataset};
    // The direct mark is what lets the dataset outlive the last followed report of its workspace.
    // If a report already brought it in, the insert below changes nothing and the view is replaced
    // by the fresh one.
    s.direct_datasets.insert(key);
    s.followed_datasets.insert(key);
    s.dataset_views[key] = std::move(*view);
  });
}

// A plain function, since it only changes the socket's state and has nothing to await. A dataset
// that isn't followed is no error: the erases find nothing.
void unsubscribe_dataset_command(const CommandContext& c, const DatasetRef& msg) {
  const ItemKey key{message_workspace(msg.owner_id, c.credential), msg.dataset_id};
  c.socket.with_state([&](SocketState& s) {
    s.direct_datasets.erase(key);
    // A followed report of the workspace may bind the dataset, and its follow stays with it.
    if (follows_any_report_of(s, key.first)) return;
    // Reached only when no report of the workspace is followed. Otherwise the dataset stays
    // without its direct mark, and `unsubscribe_command` removes it together with the last report.
    s.followed_datasets.erase(key);
    s.dataset_views.erase(key);
  });
}

asio::awaitable<void> presence_command(const CommandContext& c, const PresenceUpdate& msg) {
  const std::uint64_t workspace = message_workspace(msg.owner_id, c.credential);
  const FollowedReport shown{msg.mode, msg.page_index};
  // The lookup and the change share one `with_state` call, so the report can't be unfollowed
  // between them. The answer comes out as a bool, and the refusal is sent after the call.
  const bool followed = c.socket.with_state([&](SocketState& s) {
    const auto found = s.followed_reports.find(ItemKey{workspace, msg.report_id});
    if (found == s.followed_reports.end()) return false;
    found->second = shown;
    return true;
  });
  if (!followed) {
    send_refusal(c.socket, "subscribe to the report first");
    co_return;
  }
  std::optional<FollowedReport> entry = shown;
  co_await publish_presence(c.state, c.socket, c.credential, workspace, msg.report_id, std::move(entry));
}

asio::awaitable<void> lock_command_of(const CommandContext& c, ClientTag tag, const ReportRef& msg) {
  const std::uint64_t workspace = message_workspace(msg.owner_id, c.credential);
  switch (tag) {
    case ClientTag::LockRequest:
      co_await take_socket_lock(c.state, c.socket, c.credential, workspace, msg.report_id, LockTake::Request);
      break;
    case ClientTag::LockBreak:
      co_await take_socket_lock(c.state, c.socket, c.credential, workspace, msg.report_id, LockTake::Break);
      break;
    case ClientTag::LockRelease:
      co_await release_socket_lock(c.state, c.socket, c.credential, workspace, msg.report_id);
      break;
    // Stands for `EditRequest`, the one lock tag without a case of its own. A new lock tag would
    // land here too unless it gets its own case.
    default:
      co_await request_socket_edit(c.state, c.socket, c.credential, workspace, msg.report_id);
      break;
  }
}

}  // namespace

// The arguments are taken by value so that this coroutine's frame owns the message and shares
// ownership of hub and socket across every suspension; the handlers only borrow them.
asio::awaitable<void> handle_client_command(ApiState state, std::shared_ptr<WsHub> hub,
                                            std::shared_ptr<SocketHandle> socket, ClientMsg msg) {
  const ClientTag tag = msg.tag();
  // `auth` belongs to the socket's authentication, which the session loop calls itself.
  if (tag == ClientTag::Auth) co_return;
  // Read once and used for the whole command, so every step of a handler acts for the same person
  // even if the socket's credential changes while it waits. Heartbeats need a holding credential
  // too.
  const std::optional<core::Principal> credential = current_socket_credential(state, *socket);
  if (!credential) {
    send_refusal(*socket, lapsed_credential_text(*socket));
    co_return;
  }
  if (credential->embed && is_lock_command(tag)) {
    send_refusal(*socket, "an embedded report can only follow its report");
    co_return;
  }
  const CommandContext c{state, *hub, *socket, *credential};
  switch (tag) {
    case ClientTag::Subscribe:
      co_await subscribe_command(c, msg.get<ClientTag::Subscribe>());
      break;
    case ClientTag::Unsubscribe:
      co_await unsubscribe_command(c, msg.get<ClientTag::Unsubscribe>());
      break;
    case ClientTag::SubscribeDataset:
      co_await subscribe_dataset_command(c, msg.get<ClientTag::SubscribeDataset>());
      break;
    case ClientTag::UnsubscribeDataset:
      unsubscribe_dataset_command(c, msg.get<ClientTag::UnsubscribeDataset>());
      break;
    case ClientTag::Presence:
      co_await presence_command(c, msg.get<ClientTag::Presence>());
      break;
    case ClientTag::LockRequest:
    case ClientTag::LockRelease:
    case ClientTag::EditRequest:
    case ClientTag::LockBreak:
      co_await lock_command_of(c, tag, lock_target(msg));
      break;
    case ClientTag::Heartbeat:
      co_await socket_heartbeat(state, *socket, *credential);
      break;
    // Already answered above. Naming it keeps the switch complete without a default, so a compiler
    // can warn about a tag added later.
    case ClientTag::Auth:
      break;
  }
}

}  // namespace tabrix::api::ws
