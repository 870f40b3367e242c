#pragma once
// Sockets without a network: each a real `SocketHandle` registered in a real hub on a manual
// clock, whose outbound queue the test reads in place of the socket's writer: as the items queued,
// as texts (a message as its JSON, a shared text as it is, a close as "close: reason"), or as the
// messages but the presence lists the hub relays.

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/unbounded.hpp"
#include "platform/waker.hpp"
#include "tabrix-api/ws/hub.hpp"

namespace tabrix::api::ws::test {

inline std::string item_text(const OutboundItem& item) {
  if (const auto* msg = std::get_if<ServerMsg>(&item)) return write_server_msg(*msg);
  if (const auto* text = std::get_if<SharedText>(&item)) return **text;
  return "close: " + std::get<CloseItem>(item).reason;
}

inline core::Principal member(std::uint64_t user, core::AccountRole role, std::uint64_t workspace) {
  core::Principal p;
  p.user_id = user;
  p.exp = 2'000'000'000;
  core::Membership m;
  m.tenant_id = workspace;
  m.role = role;
  p.memberships = {m};
  return p;
}

struct TestSocket {
  std::shared_ptr<SocketHandle> handle;
  std::unique_ptr<qvr::platform::UnboundedReceiver<OutboundItem>> queue;

  /// Everything queued since the last read, taken off the queue.
  std::vector<OutboundItem> items() {
    std::vector<OutboundItem> out;
    while (auto item = queue->try_recv()) out.push_back(std::move(*item));
    return out;
  }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const OutboundItem& item : items()) out.push_back(item_text(item));
    return out;
  }
  /// The messages queued since the last read, in order, but the presence lists the hub relays
  /// (their delivery is the hub's, tested with it).
  std::vector<ServerMsg> messages() {
    std::vector<ServerMsg> out;
    for (OutboundItem& item : items()) {
      auto* msg = std::get_if<ServerMsg>(&item);
      if (msg && !std::holds_alternative<server::Presence>(*msg)) out.push_back(std::move(*msg));
    }
    return out;
  }
  template <class F>
  decltype(auto) state(F&& f) {
    return handle->with_state(std::forward<F>(f));
  }
};

class SocketRig {
 public:
  /// A registered socket with `id`, authenticated with `credential` when given; what registering
  /// and authenticating queued (its `authenticated` message) already read.
  TestSocket& open(const std::string& id, std::optional<core::Principal> credential = std::nullopt) {
    auto [sender, receiver] = qvr::platform::make_unbounded<OutboundItem>(io.get_executor());
    auto handle = std::make_shared<SocketHandle>(id, std::move(sender), qvr::platform::make_waker(io.get_executor()),
                                                 clock);
    hub->register_socket(handle);
    TestSocket& socket = sockets[id];
    socket = TestSocket{handle, std::make_unique<qvr::platform::UnboundedReceiver<OutboundItem>>(std::move(receiver))};
    if (credential) handle->set_socket_credential(std::move(*credential));
    (void)socket.items();
    return socket;
  }

  /// `socket` follows the report, as a subscription records it.
  void follow_report(TestSocket& socket, std::uint64_t workspace, std::uint64_t report, std::string mode = "view") {
    socket.state([&](SocketState& s) { s.followed_reports[{workspace, report}] = FollowedReport{std::move(mode), 0}; });
    hub->follow_report(workspace, report, socket.handle->connection_id());
  }
  /// `socket` follows the dataset (directly unless `direct` is false), with `view` when given.
  void follow_dataset(TestSocket& socket, std::uint64_t workspace, std::uint64_t dataset,
                      std::optional<FollowedDataset> view, bool direct = true) {
    socket.state([&](SocketState& s) {
      s.followed_datasets.insert({workspace, dataset});
      if (direct) s.direct_datasets.insert({workspace, dataset});
      if (view) s.dataset_views[{workspace, dataset}] = std::move(*view);
    });
    hub->follow_dataset(workspace, dataset, socket.handle->connection_id());
  }

  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::ManualClock> clock = std::make_shared<qvr::platform::ManualClock>();
  std::shared_ptr<WsHub> hub = std::make_shared<WsHub>(clock);
  std::map<std::string, TestSocket> sockets;
};

}  // namespace tabrix::api::ws::test
