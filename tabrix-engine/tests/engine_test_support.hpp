#pragma once
// Helpers of the engine's tests: a routed document store over a shared file store in a temporary
// folder with a write budget in front, and running coroutines on an io_context to their end.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/blocking_pool.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace tabrix::engine::test {

namespace asio = boost::asio;

template <class T>
T run_on(asio::io_context& io, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.restart();
  while (!out && !failure) {
    if (io.run_one() == 0) throw std::logic_error("the coroutine never ended");
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tabrix-engine-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
