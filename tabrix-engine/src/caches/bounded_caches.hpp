#pragma once
// The engine's byte-budgeted caches, listed once for what works over all of them.

#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {

/// Calls `visit` with each bounded cache of `caches` (const or not).
template <class Caches, class Visit>
void for_each_bounded_cache(Caches& caches, Visit visit) {
  visit(caches.manifest_cache);
  visit(caches.delta_map_cache);
  visit(caches.key_map_cache);
  visit(caches.delta_file_cache);
  visit(caches.index_cache);
  visit(caches.index_file_cache);
  visit(caches.index_unsettled_cache);
  visit(caches.chunk_cache);
  visit(caches.column_cache);
  visit(caches.kept_record_cache);
}

}  // namespace tabrix::engine
