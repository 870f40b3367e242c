/*
 * Builds the health answer, whose status and text stay the same whatever the settings or caches
 * hold; these only add headers, and null `caches` leaves the cache header out.
 */
#include "routes/health.hpp"

#include <fmt/format.h>

namespace tabrix::api {

http::Response health(const ServerSettings& settings, const engine::EngineCaches* caches) {
  http::Response out = http::text_response(200, http::kPlainText, "ok");
  if (settings.min_desktop_version && http::is_header_value(*settings.min_desktop_version))
    out.fields.add("x-min-desktop-version", *settings.min_desktop_version);
  if (caches) {
    const CacheWeight weight = cache_weight(*caches);
    out.fields.add("x-cache-bytes", fmt::format("{}/{}", weight.used, weight.budget));
  }
  return out;
}

}  // namespace tabrix::api
