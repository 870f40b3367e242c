#pragma once
// The two guards every request meets before authentication. The front-door guard refuses requests
// that did not come through the site's front door (when the settings name one); the browser-write
// guard keeps pages of other origins from writing: every write and every WebSocket upgrade must
// come from an allowed origin or from no browser at all, and a write from a browser must also
// carry "x-requested-with: qzd", which a page can only send after a CORS preflight admits it.
//
// Pure over the settings and the request head; any number of requests at once.

#include <expected>
#include <optional>
#include <string>

#include "tabrix-api/error.hpp"
#include "tabrix-api/http/message.hpp"
#include "tabrix-api/state/server_settings.hpp"

namespace tabrix::api {

/// The allowed-origin rule, over the request's first "origin":
/// - none: accepted when `allowed_origins` is absent, else refused "requests from a browser origin
///   need an Origin header";
/// - one: every trailing "/" is removed and a value with a byte other than tab or visible ASCII
///   counts as empty; accepted only when `allowed_origins` holds an entry equal to it byte for
///   byte, else refused "origin '<the value>' is not allowed".
[[nodiscard]] std::expected<void, std::string> check_origin(const ServerSettings& settings,
                                                            const http::Fields& fields);

/// Nothing (pass on) without `front_door_id`, or when the first "x-azure-fdid", all tab or visible
/// ASCII and trimmed of spaces and tabs, equals it exactly; otherwise 403 "forbidden" "requests
/// must come through the site's front door". The application's `check_front_door` layer.
[[nodiscard]] std::optional<ApiError> require_front_door(const ServerSettings& settings, const http::Request& request);

/// The application's `check_browser_write` layer. A WebSocket upgrade ("upgrade" of "websocket"
/// in any case) and any method but GET, HEAD and OPTIONS (a write) must pass `check_origin`, else
/// 403 "origin" with its text; a write that carries "origin" must also have "qzd" exactly as its
/// first "x-requested-with", else 403 "origin" "browser writes must send x-requested-with: qzd".
/// Nothing means pass on.
[[nodiscard]] std::optional<ApiError> require_browser_write_headers(const ServerSettings& settings,
                                                                    const http::Request& request);

}  // namespace tabrix::api
