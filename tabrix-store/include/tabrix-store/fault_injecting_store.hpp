#pragma once
// A decorator over any object store that fails writes once a budget is spent: the crash and
// failure tests of every layer above the store use it to stop a multi-document step at each write
// in turn. Points inside a file store's put are reached through `WriteHooks` (shared_file_store.hpp).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "tabrix-store/forwarding_store.hpp"

namespace tabrix::store {

class FaultInjectingStore final : public ForwardingStore {
 public:
  /// Passes everything to `inner`; no budget until one is set.
  explicit FaultInjectingStore(std::shared_ptr<ObjectStore> inner);

  /// Lets `writes` more writes through (puts, each path of a delete, copies; a rename is a copy and
  /// a delete), then fails every later one with the Generic error of "FaultInjectingStore"
  /// "injected fault on write to {path}" without touching `inner`. Nothing: no limit.
  void set_write_budget(std::optional<std::uint64_t> writes);
  /// The writes still allowed; nothing when there is no limit.
  [[nodiscard]] std::optional<std::uint64_t> writes_left() const;

  // Writes draw from the budget; everything else passes through unchanged.
  std::expected<PutResult, ObjectStoreError> put(const ObjectPath& path, std::string_view bytes,
                                                 const PutMode& mode) override;
  std::vector<DeleteResult> delete_stream(std::vector<DeleteResult> paths) override;
  std::expected<void, ObjectStoreError> copy(const ObjectPath& from, const ObjectPath& to,
                                             CopyMode mode) override;
  // display(): "FaultInjectingStore({inner's display form})"

 private:
  /// Draws one write from the budget, or gives the injected fault for `path`.
  [[nodiscard]] std::expected<void, ObjectStoreError> draw(const ObjectPath& path);

  /// -1: no limit.
  std::atomic<std::int64_t> budget_{-1};
};

}  // namespace tabrix::store
