/*
 * Wraps another window-system handle: each call is passed to the inner one except posting a task,
 * which goes to the host's own UI thread. Calls that act also write a JSON line on standard
 * output, while calls that only ask write nothing. Events and channel messages go out a second
 * time, as the same line, on the event streams. What the caller gets back is the inner handle's
 * result, unchanged.
 */
#include "host_app_handle.hpp"

#include <utility>

#include "shell/state/shell_context.hpp"

namespace qvr::shell::testhost {

HostAppHandle::HostAppHandle(std::shared_ptr<AppHandle> inner, LineWriter& out, EventStreams& streams,
                             std::function<void(std::function<void()>)> post, std::function<void()> exit)
    : inner_(std::move(inner)), out_(out), streams_(streams), post_(std::move(post)), exit_(std::move(exit)) {}

// The inner call is an argument here, so it has finished before the line is written, and the line
// goes out whether it succeeded or failed. `show_window("main")` writes
// {"action":"show_window","label":"main"}.
WindowResult HostAppHandle::told(std::string_view action, std::string_view label, WindowResult result) {
  out_.write(action_line(action, "label", label));
  return result;
}

std::vector<std::string> HostAppHandle::window_labels() const { return inner_->window_labels(); }

const WindowConfig* HostAppHandle::window_definition(std::string_view label) const {
  return inner_->window_definition(label);
}

// Unlike the calls through `told`, the line is written before the inner handle acts.
WindowResult HostAppHandle::make_window(const WindowConfig& definition) {
  // The address goes with the label: a page in a headless browser opens it as the new window.
  out_.write(action_line("make_window", "label", definition.label, "url", definition.url));
  return inner_->make_window(definition);
}
WindowResult HostAppHandle::show_window(std::string_view label) {
  return told("show_window", label, inner_->show_window(label));
}
WindowResult HostAppHandle::hide_window(std::string_view label) {
  return told("hide_window", label, inner_->hide_window(label));
}
WindowResult HostAppHandle::unminimize_window(std::string_view label) {
  return told("unminimize_window", label, inner_->unminimize_window(label));
}
WindowResult HostAppHandle::focus_window(std::string_view label) {
  return told("focus_window", label, inner_->focus_window(label));
}
std::optional<bool> HostAppHandle::window_visible(std::string_view label) const {
  return inner_->window_visible(label);
}
WindowResult HostAppHandle::print_window(std::string_view label) {
  return told("print_window", label, inner_->print_window(label));
}

bool HostAppHandle::emit_event(std::string_view name, std::string payload) {
  // Built first, because `payload` is moved away in the last statement.
  const std::string line = event_line(name, payload);
  out_.write(line);
  streams_.to_every_window(line);
  return inner_->emit_event(name, std::move(payload));
}

void HostAppHandle::send_channel_message(std::string_view webview, std::uint64_t channel, std::string message) {
  const std::string line = channel_line(webview, channel, message);
  out_.write(line);
  // Only the streams of the named web view get this line, where an event goes to every window.
  streams_.to_window(webview, line);
  inner_->send_channel_message(webview, channel, std::move(message));
}

WindowResult HostAppHandle::build_tray(TrayDefinition definition, TrayHandlers handlers) {
  // A copy, because `definition` is moved into the inner call while `told` still needs the id for
  // its line.
  const std::string id = definition.id;
  return told("build_tray", id, inner_->build_tray(std::move(definition), std::move(handlers)));
}

bool HostAppHandle::has_tray(std::string_view id) const { return inner_->has_tray(id); }

bool HostAppHandle::tray_host_present() const { return inner_->tray_host_present(); }

void HostAppHandle::set_tray_tooltip(std::string text) {
  out_.write(action_line("set_tray_tooltip", "text", text));
  inner_->set_tray_tooltip(std::move(text));
}

WindowResult HostAppHandle::open_url(std::string url) {
  out_.write(action_line("open_url", "url", url));
  return inner_->open_url(std::move(url));
}

void HostAppHandle::show_message_dialog(std::string title, std::string message) {
  // Only the message is in the line; the title reaches the inner handle alone.
  out_.write(action_line("show_message_dialog", "message", message));
  inner_->show_message_dialog(std::move(title), std::move(message));
}

void HostAppHandle::request_exit(int code) {
  out_.write(action_line("request_exit", "code", std::to_string(code)));
  inner_->request_exit(code);
  // Last, so that the line is written and the inner handle told before the host begins to end.
  exit_();
}

void HostAppHandle::post_to_ui(std::function<void()> task) { post_(std::move(task)); }

}  // namespace qvr::shell::testhost
