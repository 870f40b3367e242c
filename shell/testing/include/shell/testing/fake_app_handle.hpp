#pragma once
// A window system without windows, for tests: it keeps a set of windows by label with their
// shown and minimised marks, and records every call made to it, in order, in one log a test reads
// back. Failures can be ordered up front (a make that is refused, a print or an opened URL that
// fails).
//
// Log entries, each {action, target, detail}:
//   make {label} "{width}x{height}" · show/hide/unminimize/focus/print {label} "" (also for a
//   label that is not open: the call was made) · event {name} {payload} · channel
//   "{webview}:{channel}" {message} · tooltip "" {text} · open_url "" {url} · dialog {title}
//   {message} · exit "" {code} · tray {id} {tooltip} (also for a build that is refused).
// `post_to_ui` runs its task at once, on the calling thread. A tray whose build succeeded keeps its
// definition and handlers, and a test fires menu and icon events at it as its user would; no
// tray host is present until a test says so.
// Each make also keeps the whole definition it was given (`made_windows`), refused ones included.
//
// Safe from any thread; the log is in the order the calls took its lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/app_handle.hpp"
#include "shell/state/shell_context.hpp"

namespace qvr::shell::testing {

struct FakeAction {
  std::string action;
  std::string target;
  std::string detail;
  friend bool operator==(const FakeAction&, const FakeAction&) = default;
};

/// One open window of the fake.
struct FakeWindow {
  std::string label;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
};

class FakeAppHandle final : public AppHandle {
 public:
  /// A fake whose configuration holds `definitions` (what `window_definition` finds).
  explicit FakeAppHandle(std::vector<WindowConfig> definitions = {});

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

  /// Opens a window without a log entry, as a test's starting point.
  void add_window(FakeWindow window);
  /// Closes a window without a log entry, as its user would.
  void close_window(std::string_view label);
  /// The window of `label` as it is now.
  [[nodiscard]] std::optional<FakeWindow> window(std::string_view label) const;
  /// Makes refuse with `error` from now on (none: succeed again).
  void refuse_make(std::optional<std::string> error);
  /// Prints fail with `error` from now on (none: succeed again).
  void fail_print(std::optional<std::string> error);
  /// URLs fail to open with `error` from now on, the call still logged (none: succeed again).
  void fail_open_url(std::optional<std::string> error);

  /// Tray builds refused with `error` from now on (none: succeed again).
  void refuse_tray(std::optional<std::string> error);
  /// Whether a tray host is present from now on.
  void set_tray_host(bool present);
  /// The tray built, or none.
  [[nodiscard]] std::optional<TrayDefinition> tray() const;
  /// Chooses menu item `id` of the built tray, on the calling thread; false without a tray.
  bool choose_tray_item(std::string_view id);
  /// Delivers `event` to the built tray's icon handler, on the calling thread; false without one.
  bool point_at_tray(const TrayPointerEvent& event);

  /// A copy of the log.
  [[nodiscard]] std::vector<FakeAction> log() const;
  /// The definition of every make asked for, in order.
  [[nodiscard]] std::vector<WindowConfig> made_windows() const;
  /// The entries of one action, in order.
  [[nodiscard]] std::vector<FakeAction> log_of(std::string_view action) const;
  void clear_log();
  /// Waits until the log holds `count` entries of `action` (a task on another thread records
  /// them); false when `limit` passed first, which only a fault lets happen.
  bool wait_for_entries(std::string_view action, std::size_t count, std::chrono::milliseconds limit);

 private:
  FakeWindow* find_locked(std::string_view label);
  void record_locked(std::string action, std::string target, std::string detail);
  WindowResult window_step(std::string_view action, std::string_view label);

  std::vector<WindowConfig> definitions_;
  mutable std::mutex mutex_;
  std::condition_variable logged_;
  std::vector<FakeWindow> windows_;
  std::vector<FakeAction> log_;
  std::vector<WindowConfig> made_;
  std::optional<std::string> make_error_;
  std::optional<std::string> print_error_;
  std::optional<std::string> open_url_error_;
  std::optional<std::string> tray_error_;
  std::optional<TrayDefinition> tray_;
  TrayHandlers tray_handlers_;
  bool tray_host_ = false;
};

}  // namespace qvr::shell::testing
