#pragma once
// The API benchmarks' stored data and server: a library of the benchmark's own on the shared file
// store (see bench_library.hpp), the pool and io context its API state runs on, that state, and
// the launch-keyed server that serves it to the person at this computer, as the desktop does.
// A benchmark that counts the store's reads hands in the wrapper it counts them with; one that
// writes through one state and reads through another makes the second with `new_state`. Also the
// benchmarks' failure exit and their wall-clock turns.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdio>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "bench_api_state.hpp"
#include "bench_folder.hpp"
#include "bench_library.hpp"
#include "launch_key_server.hpp"
#include "platform/blocking_pool.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/workspace/principal.hpp"
#include "tabrix-store/object_store.hpp"
#include "tabrix-store/shared_file_store.hpp"

namespace tabrix::bench {

/// A benchmark's end when a step failed: `why` on standard error, exit status 1.
inline int fail(const std::string& why) {
  std::fprintf(stderr, "%s\n", why.c_str());
  return 1;
}

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct ApiBenchLibrary {
  /// What the state's store is over, given the folder's file store; none: the file store itself.
  using Wrap = std::function<std::shared_ptr<store::ObjectStore>(std::shared_ptr<store::ObjectStore>)>;

  BenchFolder folder;
  std::shared_ptr<qvr::platform::BlockingPool> pool;
  std::shared_ptr<store::ObjectStore> objects;
  boost::asio::io_context io;
  api::ApiState state;

  /// A new folder named after `prefix`, a pool of `threads` and the state over its store under
  /// `settings`. Stops the benchmark when the folder's store does not open.
  explicit ApiBenchLibrary(std::string_view prefix, api::ServerSettings settings = api::default_server_settings(),
                           std::size_t threads = qvr::platform::program_blocking_threads(), const Wrap& wrap = {})
      : folder(prefix),
        pool(std::make_shared<qvr::platform::BlockingPool>(threads)),
        objects(wrapped(store::SharedFileStore::open(folder.path).value(), wrap)),
        state(new_state(std::move(settings))) {}
  ~ApiBenchLibrary() { api::clear_live_runner(state); }
  ApiBenchLibrary(const ApiBenchLibrary&) = delete;
  ApiBenchLibrary& operator=(const ApiBenchLibrary&) = delete;

  /// Another state over the same store, with caches of its own.
  [[nodiscard]] api::ApiState new_state(api::ServerSettings settings = api::default_server_settings()) {
    return bench_api_state(std::move(settings), routed_file_store(objects, pool), pool, io);
  }

  /// `state` served on a free loopback port with a fresh launch key that acts as `person`.
  [[nodiscard]] std::expected<std::unique_ptr<LaunchKeyServer>, std::string> serve(core::Principal person) {
    return LaunchKeyServer::start(state, std::move(person));
  }

 private:
  static std::shared_ptr<store::ObjectStore> wrapped(std::shared_ptr<store::ObjectStore> files, const Wrap& wrap) {
    return wrap ? wrap(std::move(files)) : std::move(files);
  }
};

}  // namespace tabrix::bench
