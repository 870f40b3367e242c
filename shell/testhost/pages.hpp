#pragma once
// The test host's HTTP side, on a loopback port of its own:
// - POST "/ipc/{cmd}[?window={label}]": one IPC call. The body is the JSON arguments, or with
//   "content-type: application/octet-stream" the file's bytes, whose other arguments ride in the
//   request's headers. Answers: 200 with the JSON text ("application/json") or the bytes
//   ("application/octet-stream"); 400 with the `CmdError` object or the argument error (a JSON
//   string); 404 with "Command {cmd} not found" as a JSON string. A body past its bound (JSON 16
//   MiB, bytes 1 GiB) is refused 400 with "command {cmd}: the request is larger than {n} bytes",
//   and JSON that does not parse 400 with "command {cmd}: the arguments are not JSON: {why}",
//   both JSON strings; no call is made then.
// - GET "/ipc/events?window={label}": the window's event stream (event_streams.hpp).
// - GET or HEAD of any other path: the embedded front end by the shell's request rule, each page
//   with its policy header; a path that names no file 404.
// The window is "main" unless the query names one.
//
// Its callers are checked before anything runs, since the commands act as the person at this
// computer (they write files, hand out the launch key); rules 2 and 3 are the local API's own:
// 1. every request must name the pages' host, "127.0.0.1" or "localhost" (the latter in any case;
//    with any port or none), else 403 "host '{value}' is not allowed": a page of another name that
//    was made to resolve to this machine is refused whatever it asks;
// 2. a call must pass the local API's browser-write rule with its allowed origins (an "origin"
//    among them and "x-requested-with: qzd"), else 403 with that rule's sentence;
// 3. a call and an event stream must present the launch key as their bearer token, as the local
//    API reads it, else 401 "the launch key is missing or wrong".
// Refusals are JSON strings, as the window system's are; a refused call runs nothing.

#include <memory>

#include "tabrix-api/http/handler.hpp"
#include "tabrix-api/state/desktop_state.hpp"
#include "tabrix-api/state/server_settings.hpp"

namespace qvr::shell::testhost {

class Host;

/// What the local API checks its callers against: its settings (the allowed origins) and its
/// desktop state (the launch key). Both live as long as the local API's state.
struct LocalApiCallers {
  std::shared_ptr<const tabrix::api::ServerSettings> settings;
  std::shared_ptr<const tabrix::api::DesktopState> desktop;
};

/// The handler over `host`, which it does not keep alive: once the host is gone it answers 503.
[[nodiscard]] std::shared_ptr<const tabrix::api::http::Handler> make_pages_handler(std::weak_ptr<Host> host,
                                                                                 LocalApiCallers callers);

}  // namespace qvr::shell::testhost
