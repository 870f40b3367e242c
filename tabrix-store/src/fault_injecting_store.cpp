#include "tabrix-store/fault_injecting_store.hpp"

#include <fmt/format.h>

namespace tabrix::store {

FaultInjectingStore::FaultInjectingStore(std::shared_ptr<ObjectStore> inner)
    : ForwardingStore("FaultInjectingStore", std::move(inner)) {}

void FaultInjectingStore::set_write_budget(std::optional<std::uint64_t> writes) {
  budget_.store(writes ? static_cast<std::int64_t>(std::min<std::uint64_t>(*writes, INT64_MAX)) : -1);
}

std::optional<std::uint64_t> FaultInjectingStore::writes_left() const {
  std::int64_t b = budget_.load();
  if (b < 0) return std::nullopt;
  return static_cast<std::uint64_t>(b);
}

std::expected<void, ObjectStoreError> FaultInjectingStore::draw(const ObjectPath& path) {
  std::int64_t b = budget_.load();
  while (b != -1) {
    if (b == 0)
      return std::unexpected(
          ObjectStoreError::generic("FaultInjectingStore", fmt::format("injected fault on write to {}", path.as_str())));
    if (budget_.compare_exchange_weak(b, b - 1)) break;
  }
  return {};
}

std::expected<PutResult, ObjectStoreError> FaultInjectingStore::put(const ObjectPath& path, std::string_view bytes,
                                                                    const PutMode& mode) {
  if (auto drawn = draw(path); !drawn) return std::unexpected(std::move(drawn.error()));
  return inner().put(path, bytes, mode);
}

std::vector<DeleteResult> FaultInjectingStore::delete_stream(std::vector<DeleteResult> paths) {
  // Paths within the budget go to the inner store together; the rest fail in their places.
  std::vector<DeleteResult> allowed;
  std::vector<std::size_t> allowed_at;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!paths[i]) continue;
    if (auto drawn = draw(*paths[i]); !drawn) {
      paths[i] = std::unexpected(std::move(drawn.error()));
      continue;
    }
    allowed.push_back(std::move(paths[i]));
    allowed_at.push_back(i);
  }
  if (allowed.empty()) return paths;
  auto results = inner().delete_stream(std::move(allowed));
  for (std::size_t k = 0; k < allowed_at.size(); ++k) {
    paths[allowed_at[k]] = k < results.size() ? std::move(results[k])
                                              : DeleteResult(std::unexpected(ObjectStoreError::generic(
                                                    "FaultInjectingStore", "delete produced no result")));
  }
  return paths;
}

std::expected<void, ObjectStoreError> FaultInjectingStore::copy(const ObjectPath& from, const ObjectPath& to,
                                                                CopyMode mode) {
  if (auto drawn = draw(to); !drawn) return drawn;
  return inner().copy(from, to, mode);
}

}  // namespace tabrix::store
