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

#include <memory>

#include "tabrix-api/http/handler.hpp"

namespace qvr::shell::testhost {

class Host;

/// The handler over `host`, which it does not keep alive: once the host is gone it answers 503.
[[nodiscard]] std::shared_ptr<const tabrix::api::http::Handler> make_pages_handler(std::weak_ptr<Host> host);

}  // namespace qvr::shell::testhost
