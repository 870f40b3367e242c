#pragma once
// Helpers of the engine's tests: a routed document store over a shared file store in a temporary
// folder with a write budget in front (optionally with a racing writer), and running coroutines on
// an io_context to their end.

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

// The store's own test helpers: running coroutines to their end, temporary folders.
#include "tabrix-testing/async_test_support.hpp"
#include "platform/blocking_pool.hpp"
#include "tabrix-testing/store_test_support.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace tabrix::engine::test {

namespace asio = boost::asio;
using store::test::run_on;
using store::test::TempFolder;

struct StoreFixture {
  template <class T>
  T run(asio::awaitable<T> a) {
    return run_on(io, std::move(a));
  }
  /// The stored bytes at `path`, or nothing.
  std::optional<std::string> bytes(const std::string& path) {
    auto got = run(store.get_object(path)).value();
    if (!got) return std::nullopt;
    return got->bytes;
  }

  TempFolder folder;
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  std::shared_ptr<store::FaultInjectingStore> faults =
      std::make_shared<store::FaultInjectingStore>(store::SharedFileStore::open(folder.path()).value());
  store::DocumentStore store = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(faults), pool);
};

// Passes everything on, and after each read of `watched` runs `after_read` (another writer
// slipping in between this process's read and write) while `races` lasts.
class RacingStore final : public store::ObjectStore {
 public:
  explicit RacingStore(std::shared_ptr<store::ObjectStore> inner) : inner_(std::move(inner)) {}

  std::expected<store::PutResult, store::ObjectStoreError> put(const store::ObjectPath& path, std::string_view bytes,
                                                        const store::PutMode& mode) override {
    return inner_->put(path, bytes, mode);
  }
  using store::ObjectStore::get;
  std::expected<store::GetResult, store::ObjectStoreError> get(const store::ObjectPath& path,
                                                        const store::GetOptions& options) override {
    auto got = inner_->get(path, options);
    if (races > 0 && path.as_str() == watched) {
      --races;
      after_read(*inner_);
    }
    return got;
  }
  std::vector<store::DeleteResult> delete_stream(std::vector<store::DeleteResult> paths) override {
    return inner_->delete_stream(std::move(paths));
  }
  std::expected<std::vector<store::ObjectMeta>, store::ObjectStoreError> list(const store::ObjectPath& prefix) override {
    return inner_->list(prefix);
  }
  std::expected<store::ListResult, store::ObjectStoreError> list_with_delimiter(const store::ObjectPath& prefix) override {
    return inner_->list_with_delimiter(prefix);
  }
  std::expected<void, store::ObjectStoreError> copy(const store::ObjectPath& from, const store::ObjectPath& to,
                                             store::CopyMode mode) override {
    return inner_->copy(from, to, mode);
  }
  std::string display() const override { return "RacingStore"; }

  std::string watched;
  int races = 0;
  std::function<void(store::ObjectStore&)> after_read;

 private:
  std::shared_ptr<store::ObjectStore> inner_;
};

// StoreFixture's set-up with a RacingStore between the write budget and the router, for tests of
// optimistic loops that need another writer to slip in between a read and a write.
struct RacingStoreFixture {
  template <class T>
  T run(asio::awaitable<T> a) {
    return run_on(io, std::move(a));
  }
  /// The stored bytes at `path`, or nothing.
  std::optional<std::string> bytes(const std::string& path) {
    auto got = run(store.get_object(path)).value();
    if (!got) return std::nullopt;
    return got->bytes;
  }

  TempFolder folder;
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  std::shared_ptr<store::FaultInjectingStore> faults =
      std::make_shared<store::FaultInjectingStore>(store::SharedFileStore::open(folder.path()).value());
  std::shared_ptr<RacingStore> racing = std::make_shared<RacingStore>(faults);
  store::DocumentStore store = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(racing), pool);
};

}  // namespace tabrix::engine::test
