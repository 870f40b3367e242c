#pragma once
// A store that ignores the ASCII case of path segments, as file shares of some operating systems
// do: "gen1/receipts/A1.json" and "gen1/receipts/a1.json" name one object. Every path is lowered
// before it reaches the inner store, so listings give lower-cased paths back. Use it to show where
// names that differ only in case collide.

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-core/text/text.hpp"
#include "tabrix-store/forwarding_store.hpp"

namespace tabrix::store::test {

class CaseFoldingStore final : public ForwardingStore {
 public:
  explicit CaseFoldingStore(std::shared_ptr<ObjectStore> inner) : ForwardingStore("CaseFoldingStore", std::move(inner)) {}

  static ObjectPath fold(const ObjectPath& path) {
    std::string text(path.as_str());
    std::ranges::transform(text, text.begin(), core::ascii_lower);
    return ObjectPath::from_text(text);
  }

  std::expected<PutResult, ObjectStoreError> put(const ObjectPath& path, std::string_view bytes,
                                                 const PutMode& mode) override {
    return inner().put(fold(path), bytes, mode);
  }
  using ObjectStore::get;
  std::expected<GetResult, ObjectStoreError> get(const ObjectPath& path, const GetOptions& options) override {
    return inner().get(fold(path), options);
  }
  std::vector<DeleteResult> delete_stream(std::vector<DeleteResult> paths) override {
    for (DeleteResult& path : paths)
      if (path) path = fold(*path);
    return inner().delete_stream(std::move(paths));
  }
  std::expected<std::vector<ObjectMeta>, ObjectStoreError> list(const ObjectPath& prefix) override {
    return inner().list(fold(prefix));
  }
  std::expected<std::vector<ObjectMeta>, ObjectStoreError> list_with_offset(const ObjectPath& prefix,
                                                                            const ObjectPath& offset) override {
    return inner().list_with_offset(fold(prefix), fold(offset));
  }
  std::expected<ListResult, ObjectStoreError> list_with_delimiter(const ObjectPath& prefix) override {
    return inner().list_with_delimiter(fold(prefix));
  }
  std::expected<void, ObjectStoreError> copy(const ObjectPath& from, const ObjectPath& to, CopyMode mode) override {
    return inner().copy(fold(from), fold(to), mode);
  }
  std::expected<void, ObjectStoreError> append_lines(const ObjectPath& path, std::string_view lines) override {
    return inner().append_lines(fold(path), lines);
  }
};

}  // namespace tabrix::store::test
