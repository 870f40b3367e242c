#pragma once
// The rules of the window's "ipc" scheme that need no window: which command a request names, and
// whether its page is one of the program's own.
//
// A page calls `fetch("ipc://localhost/" + encodeURIComponent(name), {method: "POST", headers,
// body})`. The call is local only when the calling view shows a page of `qvr://localhost` and the
// request's "origin" is "qvr://localhost"; any other call is remote, with the view's URL, and the
// command permissions grant remote pages nothing. Answers: 200 with the JSON text or the bytes
// ("application/octet-stream"), 400 with a failure, 403 "Command {id} not allowed by ACL", 404
// "Command {name} not found" (JSON strings), each with "access-control-allow-origin" naming the
// page's origin.
//
// Pure; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

#include "shell/config/command_permissions.hpp"

namespace qvr::shell::gtk {

/// The origin of the program's own pages, as WebKit sends it.
inline constexpr std::string_view kPageOrigin = "qvr://localhost";

/// The command a request's path names: the path after its one leading "/", percent-decoded; none
/// when it is empty, does not decode, or holds a "/" or a NUL.
[[nodiscard]] std::optional<std::string> ipc_command_name(std::string_view path);

/// Whether `uri` is a page of the program's own front end ("qvr://localhost/…").
[[nodiscard]] bool is_own_page(std::string_view uri) noexcept;

/// Where a call comes from: local for an own page with the "origin" `origin_header`
/// "qvr://localhost", else remote with the view's URL.
[[nodiscard]] CallOrigin ipc_call_origin(std::string_view view_uri, std::optional<std::string_view> origin_header);

}  // namespace qvr::shell::gtk
