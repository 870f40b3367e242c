#pragma once
// GET "/health": the probe that a client (the desktop's updater, a load balancer) asks whether the
// API is up, and which desktop version it requires at least. Asked as "/health?caches", the
// program's probe also tells what the engine's caches hold, so that one watching the program's
// memory can set its resident size beside the part the caches account for, while it serves; the
// probe's ordinary answer stays as it is.

#include <string_view>

#include "tabrix-api/http/message.hpp"
#include "tabrix-api/state/server_settings.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

using engine::cache_weight;
using engine::CacheWeight;

/// The query of "/health" that asks for the caches' weight.
inline constexpr std::string_view kCacheWeightQuery = "caches";

/// 200 "ok" as "text/plain; charset=utf-8", with `x-min-desktop-version` set to
/// `min_desktop_version` unchanged when it is present and a valid header value (an empty text
/// gives an empty header); a text with a control character only drops the header. With `caches`,
/// also `x-cache-bytes` as "{used}/{budget}" of `cache_weight`.
[[nodiscard]] http::Response health(const ServerSettings& settings, const engine::EngineCaches* caches = nullptr);

}  // namespace tabrix::api
