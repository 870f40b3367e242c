#include "tabrix-api/routes/health.hpp"

#include <fmt/format.h>

#include "tabrix-engine/engine.hpp"

namespace tabrix::api {

CacheWeight cache_weight(const engine::EngineCaches& caches) {
  const engine::CacheSettings& s = caches.settings;
  return {
      .used = caches.manifest_cache.used() + caches.delta_map_cache.used() + caches.key_map_cache.used() +
              caches.delta_file_cache.used() + caches.index_cache.used() + caches.chunk_cache.used() +
              caches.column_cache.used(),
      // The manifest, delta-map and key-map caches share one budget, a third each; the column
      // cache has a budget as large as the chunk cache's.
      .budget = s.shared_cache_bytes / 3 * 3 + s.delta_file_cache_bytes + s.index_cache_bytes + 2 * s.chunk_cache_bytes,
  };
}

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
