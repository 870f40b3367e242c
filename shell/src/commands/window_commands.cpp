// Opening the Workbench, document and sign-in windows. Every window shows the same front end, the
// route after "#" choosing what; each label is of a form the windows' command permissions grant.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "commands/command_bodies.hpp"
#include "ipc/arg_read.hpp"
#include "platform/random.hpp"
#include "shell/app_handle.hpp"
#include "shell/state/shell_context.hpp"
#include "tabrix-core/text/byte_encoding.hpp"

namespace qvr::shell::detail {

namespace {

namespace asio = boost::asio;
using qvr::connect::CmdError;

constexpr std::string_view kWindowCode = "window";
constexpr std::string_view kAskRefused = "The query couldn't be handed to the Workbench.";
constexpr std::string_view kSigninWindow = "signin";
constexpr WindowSize kSecondarySize{1440, 900};
constexpr WindowSize kSecondaryMinimum{1024, 640};

BodyResult window_failure(std::string message) {
  return std::unexpected(CmdError{std::string(kWindowCode), std::move(message), {}, {}, {}});
}

// A fresh id per window, so that any number of them may be open at once and a closed one's label
// never comes back.
std::string fresh_window_label(std::string_view family) {
  return std::string(family) + platform::secure_uuid_hex(*platform::secure_token_source());
}

WindowConfig secondary_window(std::string label, std::string url, std::string_view title, WindowSize size,
                              WindowSize minimum) {
  WindowConfig definition;
  definition.label = std::move(label);
  definition.url = std::move(url);
  definition.title = std::string(title);
  definition.size = size;
  definition.min_size = minimum;
  // A file dropped on the window reaches the page as its own drag-and-drop event.
  definition.drag_drop_enabled = false;
  return definition;
}

// The window made, answered by its label, or the window system's text.
BodyResult made_with_label(AppHandle& handle, const WindowConfig& definition) {
  if (auto made = handle.make_window(definition); !made) return window_failure(std::move(made.error()));
  return IpcAnswer{IpcAnswerKind::Success, json_string_text(definition.label)};
}

// The ask id goes into the URL unencoded, so nothing but what needs no encoding passes.
bool is_ask_id(std::string_view ask) {
  return !ask.empty() && ask.size() <= 32 &&
         std::ranges::all_of(ask, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

asio::awaitable<BodyResult> window_open_workbench(std::shared_ptr<const App> app, IpcCall& call) {
  QVR_SHELL_ASYNC_ARG(std::string, ask, "ask");
  QVR_SHELL_ASYNC_ARG(std::int64_t, workspace, "workspaceId");
  QVR_SHELL_ASYNC_ARG(bool, library, "library");
  if (!is_ask_id(ask) || workspace < 1) co_return window_failure(std::string(kAskRefused));
  std::string url = fmt::format("index.html#/account/workbench?fromAsk={}&owner={}", ask, workspace);
  if (library) url += "&side=local";
  co_return made_with_label(*app->handle, secondary_window(fresh_window_label("workbench-"), std::move(url),
                                                           "Query Workbench — Quorvia", kSecondarySize,
                                                           kSecondaryMinimum));
}

asio::awaitable<BodyResult> window_open_document(std::shared_ptr<const App> app, IpcCall& call) {
  auto path = read_optional_arg<std::string>(call.name, call.payload, "path");
  if (!path) co_return text_failure(path.error());
  std::string url = "index.html#/desktop/document";
  if (*path) url += "?path=" + tabrix::core::percent_encode(**path);
  co_return made_with_label(*app->handle, secondary_window(fresh_window_label("doc-"), std::move(url), "Quorvia",
                                                           kSecondarySize, kSecondaryMinimum));
}

asio::awaitable<BodyResult> window_open_signin(std::shared_ptr<const App> app, IpcCall&) {
  AppHandle& handle = *app->handle;
  const auto labels = handle.window_labels();
  if (std::ranges::find(labels, kSigninWindow) != labels.end()) {
    // Brought forward as it is, its route kept; each step is worth trying whatever became of the
    // one before.
    (void)handle.unminimize_window(kSigninWindow);
    (void)handle.show_window(kSigninWindow);
    (void)handle.focus_window(kSigninWindow);
    co_return null_answer();
  }
  WindowConfig definition = secondary_window(std::string(kSigninWindow), "index.html#/login?popup=1",
                                             "Sign in — Quorvia", {480, 760}, {400, 560});
  definition.center = true;
  if (auto made = handle.make_window(definition); !made) co_return window_failure(std::move(made.error()));
  co_return null_answer();
}

BodyResult window_print(const App& app, IpcCall& call) {
  auto printed = app.handle->print_window(call.window);
  if (!printed) return std::unexpected(CmdError{"print", std::move(printed.error()), {}, {}, {}});
  return null_answer();
}

}  // namespace qvr::shell::detail
