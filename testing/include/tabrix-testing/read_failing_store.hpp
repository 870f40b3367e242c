#pragma once
// An object store whose reads fail while the test says so, for the paths where a read failure
// must leave what was loaded before in force.

#include <atomic>
#include <memory>
#include <utility>

#include "tabrix-store/forwarding_store.hpp"

namespace tabrix::store::test {

/// Forwards everything to `inner`; every read fails while `fail_reads` is set.
class ReadFailingStore final : public ForwardingStore {
 public:
  explicit ReadFailingStore(std::shared_ptr<ObjectStore> inner)
      : ForwardingStore("ReadFailingStore", std::move(inner)) {}
  using ForwardingStore::get;
  std::expected<GetResult, ObjectStoreError> get(const ObjectPath& path, const GetOptions& options) override {
    if (fail_reads) return std::unexpected(ObjectStoreError::generic("ReadFailingStore", "read refused"));
    return ForwardingStore::get(path, options);
  }
  std::atomic<bool> fail_reads = false;
};

}  // namespace tabrix::store::test
