#include "tabrix-api/state/row_count_cache.hpp"

#include <utility>

#include "tabrix-core/dataset/row_filter_hash.hpp"

namespace tabrix::api {

RowCountCache::RowCountCache(ScopeHash scope_hash)
    : counts_(
          [hash = scope_hash ? std::move(scope_hash) : ScopeHash(&core::row_filter_hash)](const RowCountKey& key) {
            return core::StableHash().add(key.workspace).add(key.dataset).add(key.version).add(hash(key.scope)).value();
          },
          kMaxRowCounts) {}

}  // namespace tabrix::api
