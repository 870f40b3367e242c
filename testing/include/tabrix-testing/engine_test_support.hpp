#pragma once
// Helpers of the engine's tests: a routed document store over a shared file store in a temporary
// folder with a write budget and a racing writer in front, and running coroutines on an
// io_context to their end.

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

// The store's own test helpers: running coroutines to their end, temporary folders.
#include "tabrix-testing/async_test_support.hpp"
#include "platform/blocking_pool.hpp"
#include "tabrix-testing/store_test_support.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/forwarding_store.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace tabrix::engine::test {

namespace asio = boost::asio;
using store::test::run_on;
using store::test::TempFolder;

// Passes everything on, and after each read of `watched` runs `after_read` on the inner store
// (another writer slipping in between this process's read and write) while `races` lasts.
class RacingStore final : public store::ForwardingStore {
 public:
  explicit RacingStore(std::shared_ptr<store::ObjectStore> inner)
      : store::ForwardingStore("RacingStore", std::move(inner)) {}

  using store::ForwardingStore::get;
  std::expected<store::GetResult, store::ObjectStoreError> get(const store::ObjectPath& path,
                                                               const store::GetOptions& options) override {
    auto got = inner().get(path, options);
    if (races > 0 && path.as_str() == watched) {
      --races;
      after_read(inner());
    }
    return got;
  }
  // An append reads and writes back through this store, so that another writer can come between.
  std::expected<void, store::ObjectStoreError> append_lines(const store::ObjectPath& path,
                                                            std::string_view lines) override {
    return store::ObjectStore::append_lines(path, lines);
  }

  std::string watched;
  /// Reads of `watched` still to be followed by `after_read`; none at first.
  int races = 0;
  std::function<void(store::ObjectStore&)> after_read;
};

// Counts the reads of each path and, on demand, refuses the reads of one: what a cache saves the
// store is counted here, not inferred from the results. Safe across threads and processes' tests
// alike; `refused` is set by the test between runs.
class ReadCountingStore final : public store::ForwardingStore {
 public:
  explicit ReadCountingStore(std::shared_ptr<store::ObjectStore> inner)
      : store::ForwardingStore("ReadCountingStore", std::move(inner)) {}

  using store::ForwardingStore::get;
  std::expected<store::GetResult, store::ObjectStoreError> get(const store::ObjectPath& path,
                                                               const store::GetOptions& options) override {
    {
      std::lock_guard lock(mutex_);
      ++reads_[std::string(path.as_str())];
      ++total_;
    }
    if (refused && path.as_str() == *refused)
      return std::unexpected(store::ObjectStoreError::generic("ReadCountingStore", "read refused"));
    return inner().get(path, options);
  }

  /// The reads of `path` so far, refused ones included.
  [[nodiscard]] int reads(std::string_view path) const {
    std::lock_guard lock(mutex_);
    const auto found = reads_.find(std::string(path));
    return found == reads_.end() ? 0 : found->second;
  }

  /// The reads of every path so far.
  [[nodiscard]] int total_reads() const {
    std::lock_guard lock(mutex_);
    return total_;
  }

  /// Reads of this path fail with the Generic error "read refused".
  std::optional<std::string> refused;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, int> reads_;
  int total_ = 0;
};

/// A writer thread stopped at a `Block` hook point: on leaving scope the point is released and the
/// thread joined, so a failed check never leaves the writer blocked nor its thread unjoined.
struct ReleaseHookOnExit {
  store::FaultInjectingStore& faults;
  std::string_view hook;
  std::thread& thread;
  ~ReleaseHookOnExit() {
    faults.release_hook(hook);
    if (thread.joinable()) thread.join();
  }
};

/// The document store of one process of a test that runs several on one folder: the shared file
/// store in `root` with a blocking pool of its own. Nothing when the folder cannot be opened.
inline std::optional<store::DocumentStore> folder_document_store(const std::filesystem::path& root) {
  auto files = store::SharedFileStore::open(root);
  if (!files) return std::nullopt;
  return store::DocumentStore::routed(std::make_shared<store::TenantRouter>(std::move(*files)),
                                      std::make_shared<qvr::platform::BlockingPool>(1));
}

// The store under test: a shared file store in a temporary folder, a write budget (`faults`) in
// front of it, then a racing writer (`racing`, idle until a test gives it races) for tests of
// optimistic loops, and the tenant router at the top.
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
  std::shared_ptr<RacingStore> racing = std::make_shared<RacingStore>(faults);
  store::DocumentStore store = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(racing), pool);
};

}  // namespace tabrix::engine::test
