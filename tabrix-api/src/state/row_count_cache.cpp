/*
 * Hashes the whole key, with the scope's part left to a replaceable function.
 */
#include "state/row_count_cache.hpp"

#include <utility>

#include "tabrix-core/dataset/row_filter_hash.hpp"

namespace tabrix::api {

std::size_t RowCountCache::KeyHash::operator()(const RowCountKey& key) const {
  return core::StableHash().add(key.workspace).add(key.dataset).add(key.version).add(scope(key.scope)).value();
}

// Calling an empty `std::function` throws, so the default is filled in here.
RowCountCache::RowCountCache(ScopeHash scope_hash)
    : counts_(KeyHash{scope_hash ? std::move(scope_hash) : ScopeHash(&core::row_filter_hash)}) {}

}  // namespace tabrix::api
