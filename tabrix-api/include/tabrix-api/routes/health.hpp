#pragma once
// GET "/health": the probe that a client (the desktop's updater, a load balancer) asks whether the
// API is up, and which desktop version it requires at least.

#include "tabrix-api/http/message.hpp"
#include "tabrix-api/state/server_settings.hpp"

namespace tabrix::api {

/// 200 "ok" as "text/plain; charset=utf-8", with `x-min-desktop-version` set to
/// `min_desktop_version` unchanged when it is present and a valid header value (an empty text
/// gives an empty header); a text with a control character only drops the header.
[[nodiscard]] http::Response health(const ServerSettings& settings);

}  // namespace tabrix::api
