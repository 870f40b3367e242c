#pragma once
// A channel a running command streams messages on to the web view that called it. Sends never
// fail and never block on the page: they go through the window system's delivery to that view,
// which keeps their order and drops what a view that is gone cannot take, so a command runs to
// its end whatever became of its window.
//
// Copies send on the same channel. Safe from any thread; messages sent from one thread arrive in
// the order sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvr::shell {

class AppHandle;
struct IpcCall;

class IpcChannel {
 public:
  IpcChannel(std::shared_ptr<AppHandle> handle, std::string webview, std::uint64_t id)
      : handle_(std::move(handle)), webview_(std::move(webview)), id_(id) {}

  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
  [[nodiscard]] const std::string& webview() const noexcept { return webview_; }
  /// Hands the JSON text `message` on; always true, since a message the page cannot take is
  /// dropped rather than refused.
  bool send(std::string message) const;

 private:
  std::shared_ptr<AppHandle> handle_;
  std::string webview_;
  std::uint64_t id_ = 0;
};

/// The channel that argument `key` of `call` names ("qvr-channel:{n}"), bound to the calling web
/// view; none when the argument is missing or no channel handle.
[[nodiscard]] std::optional<IpcChannel> bind_channel(std::shared_ptr<AppHandle> handle, const IpcCall& call,
                                                     std::string_view key);

}  // namespace qvr::shell
