#pragma once
// Helpers of the engine's tests: a routed document store over a shared file store in a temporary
// folder with a write budget in front, and running coroutines on an io_context to their end.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

// The store's own test helpers: running coroutines to their end, temporary folders.
#include "async_test_support.hpp"
#include "platform/blocking_pool.hpp"
#include "store_test_support.hpp"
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

}  // namespace tabrix::engine::test
