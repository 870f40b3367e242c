/*
 * Stands in for the window system in memory, so that a test can drive shell code and read back
 * what it asked for. Calls that make, change or print windows, build the tray or send something
 * out are recorded in one log, then update the kept state or answer with an error the test has
 * set. Setters such as add_window and refuse_tray change that state without a log entry. One mutex
 * guards windows, tray, log and errors, and a condition variable wakes wait_for_entries as the log
 * grows. Tray handlers run with the mutex released.
 */
#include "shell/testing/fake_app_handle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace qvr::shell::testing {

FakeAppHandle::FakeAppHandle(std::vector<WindowConfig> definitions) : definitions_(std::move(definitions)) {}

// The caller must hold mutex_ and drop the pointer before releasing it, because add_window and
// close_window can move or erase the elements of windows_.
FakeWindow* FakeAppHandle::find_locked(std::string_view label) {
  auto found = std::ranges::find(windows_, label, &FakeWindow::label);
  return found == windows_.end() ? nullptr : &*found;
}

// The caller holds mutex_, so a thread woken here can count the entries only after the caller has
// released it.
void FakeAppHandle::record_locked(std::string action, std::string target, std::string detail) {
  log_.push_back({std::move(action), std::move(target), std::move(detail)});
  logged_.notify_all();
}

std::vector<std::string> FakeAppHandle::window_labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const FakeWindow& window : windows_) labels.push_back(window.label);
  return labels;
}

// Takes no lock because the constructor fills definitions_ and no method in this file changes it,
// which also keeps the returned pointer valid for the life of the object.
const WindowConfig* FakeAppHandle::window_definition(std::string_view label) const {
  auto found = std::ranges::find(definitions_, label, &WindowConfig::label);
  return found == definitions_.end() ? nullptr : &*found;
}

// The attempt is put in the log and in made_ before it can be refused, so made_windows also lists
// windows that were never opened. An error set by refuse_make wins over the check for a duplicate
// label.
WindowResult FakeAppHandle::make_window(const WindowConfig& definition) {
  std::lock_guard lock(mutex_);
  record_locked("make", definition.label, fmt::format("{}x{}", definition.size.width, definition.size.height));
  made_.push_back(definition);
  if (make_error_) return std::unexpected(*make_error_);
  if (find_locked(definition.label) != nullptr) {
    return std::unexpected(fmt::format("a window labelled {} is open already", definition.label));
  }
  windows_.push_back(FakeWindow{definition.label, definition.visible, false, false});
  return {};
}

// The action is logged even when the label is unknown. An unknown label is reported before a print
// error set by the test, and a print that succeeds changes no window.
WindowResult FakeAppHandle::window_step(std::string_view action, std::string_view label) {
  std::lock_guard lock(mutex_);
  record_locked(std::string(action), std::string(label), "");
  FakeWindow* window = find_locked(label);
  if (window == nullptr) return std::unexpected(fmt::format("no window labelled {}", label));
  if (action == "show") window->visible = true;
  if (action == "hide") window->visible = false;
  if (action == "unminimize") window->minimized = false;
  if (action == "focus") {
    // Focus is taken from the other windows first, so that the found window alone holds it
    // afterwards.
    for (FakeWindow& other : windows_) other.focused = false;
    window->focused = true;
  }
  if (action == "print" && print_error_) return std::unexpected(*print_error_);
  return {};
}

WindowResult FakeAppHandle::show_window(std::string_view label) { return window_step("show", label); }
WindowResult FakeAppHandle::hide_window(std::string_view label) { return window_step("hide", label); }
WindowResult FakeAppHandle::unminimize_window(std::string_view label) { return window_step("unminimize", label); }
WindowResult FakeAppHandle::focus_window(std::string_view label) { return window_step("focus", label); }
WindowResult FakeAppHandle::print_window(std::string_view label) { return window_step("print", label); }

// An empty answer means that no window has the label, which differs from false for a window that
// is open but hidden.
std::optional<bool> FakeAppHandle::window_visible(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = std::ranges::find(windows_, label, &FakeWindow::label);
  if (found == windows_.end()) return std::nullopt;
  return found->visible;
}

bool FakeAppHandle::emit_event(std::string_view name, std::string payload) {
  std::lock_guard lock(mutex_);
  record_locked("event", std::string(name), std::move(payload));
  return true;
}

void FakeAppHandle::send_channel_message(std::string_view webview, std::uint64_t channel, std::string message) {
  std::lock_guard lock(mutex_);
  // The target joins both parts: web view main and channel 7 are logged as main:7.
  record_locked("channel", fmt::format("{}:{}", webview, channel), std::move(message));
}

// A refused call is logged but leaves the tray and its handlers as they were. The error set by
// refuse_tray is checked first, then whether a tray exists, since a second one is not accepted.
WindowResult FakeAppHandle::build_tray(TrayDefinition definition, TrayHandlers handlers) {
  std::lock_guard lock(mutex_);
  record_locked("tray", definition.id, definition.tooltip);
  if (tray_error_) return std::unexpected(*tray_error_);
  if (tray_) return std::unexpected(std::string("the tray icon is built already"));
  tray_ = std::move(definition);
  tray_handlers_ = std::move(handlers);
  return {};
}

bool FakeAppHandle::has_tray(std::string_view id) const {
  std::lock_guard lock(mutex_);
  return tray_ && tray_->id == id;
}

bool FakeAppHandle::tray_host_present() const {
  std::lock_guard lock(mutex_);
  return tray_host_;
}

void FakeAppHandle::refuse_tray(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  tray_error_ = std::move(error);
}

void FakeAppHandle::set_tray_host(bool present) {
  std::lock_guard lock(mutex_);
  tray_host_ = present;
}

std::optional<TrayDefinition> FakeAppHandle::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

// True means that a tray exists, not that a handler ran: a tray built without on_menu also gives
// true.
bool FakeAppHandle::choose_tray_item(std::string_view id) {
  std::function<void(std::string_view)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return false;
    handler = tray_handlers_.on_menu;
  }
  // Outside the lock: the handler calls back into the fake.
  if (handler) handler(id);
  return true;
}

bool FakeAppHandle::point_at_tray(const TrayPointerEvent& event) {
  std::function<void(const TrayPointerEvent&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return false;
    handler = tray_handlers_.on_icon;
  }
  // Called after the lock is released, as in choose_tray_item, so that the handler can use the
  // fake's locking methods.
  if (handler) handler(event);
  return true;
}

// Changes the log alone: tray() goes on returning the tooltip the tray was built with.
void FakeAppHandle::set_tray_tooltip(std::string text) {
  std::lock_guard lock(mutex_);
  record_locked("tooltip", "", std::move(text));
}

WindowResult FakeAppHandle::open_url(std::string url) {
  std::lock_guard lock(mutex_);
  record_locked("open_url", "", std::move(url));
  if (open_url_error_) return std::unexpected(*open_url_error_);
  return {};
}

void FakeAppHandle::show_message_dialog(std::string title, std::string message) {
  std::lock_guard lock(mutex_);
  record_locked("dialog", std::move(title), std::move(message));
}

void FakeAppHandle::request_exit(int code) {
  std::lock_guard lock(mutex_);
  record_locked("exit", "", std::to_string(code));
}

// Runs the task at once on the calling thread, before returning, so the caller must not hold
// mutex_ if the task uses the fake.
void FakeAppHandle::post_to_ui(std::function<void()> task) { task(); }

// Neither logs nor checks for a label in use, unlike make_window.
void FakeAppHandle::add_window(FakeWindow window) {
  std::lock_guard lock(mutex_);
  windows_.push_back(std::move(window));
}

// Unlogged, and without effect when no window has the label.
void FakeAppHandle::close_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  std::erase_if(windows_, [&](const FakeWindow& window) { return window.label == label; });
}

std::optional<FakeWindow> FakeAppHandle::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = std::ranges::find(windows_, label, &FakeWindow::label);
  if (found == windows_.end()) return std::nullopt;
  return *found;
}

void FakeAppHandle::refuse_make(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  make_error_ = std::move(error);
}

void FakeAppHandle::fail_print(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  print_error_ = std::move(error);
}

void FakeAppHandle::fail_open_url(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  open_url_error_ = std::move(error);
}

std::vector<FakeAction> FakeAppHandle::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<WindowConfig> FakeAppHandle::made_windows() const {
  std::lock_guard lock(mutex_);
  return made_;
}

std::vector<FakeAction> FakeAppHandle::log_of(std::string_view action) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeAction> kept;
  for (const FakeAction& entry : log_)
    if (entry.action == action) kept.push_back(entry);
  return kept;
}

// Counts entries already in the log as well as new ones, so it returns at once if enough are
// there. False means that the limit passed with fewer than count. Call clear_log first to wait for
// new entries alone.
bool FakeAppHandle::wait_for_entries(std::string_view action, std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return logged_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::ranges::count(log_, action, &FakeAction::action)) >= count;
  });
}

// Leaves made_ alone, so made_windows still lists earlier attempts.
void FakeAppHandle::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

}  // namespace qvr::shell::testing
