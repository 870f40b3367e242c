#pragma once
// The test host's window system: the fake one of shell-testing, which keeps the windows and
// records every call, with each call also told, as it happens, on standard output (and the
// deliveries to the web views on their event streams), and the UI thread a real one of the
// host's.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "event_streams.hpp"
#include "host_lines.hpp"
#include "shell/app_handle.hpp"

namespace qvr::shell::testhost {

class HostAppHandle final : public AppHandle {
 public:
  /// Over `inner`, telling `out` and `streams`; `post` runs a task on the host's UI thread and
  /// `exit` ends the host. All must outlive the handle.
  HostAppHandle(std::shared_ptr<AppHandle> inner, LineWriter& out, EventStreams& streams,
                std::function<void(std::function<void()>)> post, std::function<void()> exit);

  [[nodiscard]] std::vector<std::string> window_labels() const override;
  [[nodiscard]] const WindowConfig* window_definition(std::string_view label) const override;
  WindowResult make_window(const WindowConfig& definition) override;
  WindowResult show_window(std::string_view label) override;
  WindowResult hide_window(std::string_view label) override;
  WindowResult unminimize_window(std::string_view label) override;
  WindowResult focus_window(std::string_view label) override;
  [[nodiscard]] std::optional<bool> window_visible(std::string_view label) const override;
  WindowResult print_window(std::string_view label) override;
  bool emit_event(std::string_view name, std::string payload) override;
  void send_channel_message(std::string_view webview, std::uint64_t channel, std::string message) override;
  WindowResult build_tray(TrayDefinition definition, TrayHandlers handlers) override;
  [[nodiscard]] bool has_tray(std::string_view id) const override;
  [[nodiscard]] bool tray_host_present() const override;
  void set_tray_tooltip(std::string text) override;
  WindowResult open_url(std::string url) override;
  void show_message_dialog(std::string title, std::string message) override;
  void request_exit(int code) override;
  void post_to_ui(std::function<void()> task) override;

 private:
  WindowResult told(std::string_view action, std::string_view label, WindowResult result);

  std::shared_ptr<AppHandle> inner_;
  LineWriter& out_;
  EventStreams& streams_;
  std::function<void(std::function<void()>)> post_;
  std::function<void()> exit_;
};

}  // namespace qvr::shell::testhost
