#pragma once
// A library of the benchmark's own on the shared file store, with the engine a server would run
// over it: durable writes go to a real folder (see bench_folder.hpp), blocking calls to a pool of
// as many threads as the program's.

#include <boost/asio/io_context.hpp>

#include <memory>
#include <string_view>
#include <utility>

#include "bench_folder.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace tabrix::bench {

/// `objects` as an engine's store: one store per tenant under it, blocking calls on `pool`.
inline tabrix::store::DocumentStore routed_file_store(std::shared_ptr<tabrix::store::ObjectStore> objects,
                                                      const std::shared_ptr<qvr::platform::BlockingPool>& pool) {
  return tabrix::store::DocumentStore::routed(std::make_shared<tabrix::store::TenantRouter>(std::move(objects)), pool);
}

}  // namespace tabrix::bench

struct BenchLibrary {
  BenchFolder folder;
  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  tabrix::store::DocumentStore store;
  std::shared_ptr<tabrix::engine::Engine> engine;

  explicit BenchLibrary(std::string_view prefix)
      : folder(prefix),
        store(tabrix::bench::routed_file_store(tabrix::store::SharedFileStore::open(folder.path).value(), pool)),
        engine(std::make_shared<tabrix::engine::Engine>(store, tabrix::engine::EngineSettings{},
                                                         qvr::platform::real_clock())) {}
  BenchLibrary(const BenchLibrary&) = delete;
  BenchLibrary& operator=(const BenchLibrary&) = delete;
};
