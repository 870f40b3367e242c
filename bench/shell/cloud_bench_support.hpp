#pragma once
// What the cloud proxy's benches share: the proxy in this process on a runtime of four threads,
// as `start_cloud_proxy` starts it in the program, with the fake cloud's CA trusted the way the
// program trusts any (OpenSSL's default verify paths, which SSL_CERT_FILE names).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "cloud/cloud_proxy.hpp"
#include "shell_bench_support.hpp"
#include "tabrix-api/http/server.hpp"
#include "tabrix-testing/fake_cloud.hpp"

namespace shell_bench {

/// The middle of `values` (the upper middle of an even count); `values` is not empty.
inline double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

/// The proxy of `options` (its executor and pool filled in here) serving on 127.0.0.1 for the
/// fake cloud `fake`; stopped and its threads joined when the value goes. A proxy that does not
/// start ends the run.
class BenchCloudProxy {
 public:
  BenchCloudProxy(std::string_view bench, const tabrix::core::test::FakeCloud& fake,
                  qvr::shell::cloud::CloudProxyOptions options) {
    ::setenv("SSL_CERT_FILE", fake.ca_bundle_path().c_str(), 1);
    for (int i = 0; i < 4; ++i) runners_.emplace_back([this] { io_.run(); });
    options.executor = io_.get_executor();
    options.pool = pool_;
    auto started = boost::asio::co_spawn(io_, qvr::shell::cloud::start_cloud_proxy(std::move(options)),
                                         boost::asio::use_future)
                       .get();
    if (!started) fail(bench, "the proxy did not start: " + started.error());
    proxy_ = std::move(*started);
  }
  ~BenchCloudProxy() {
    proxy_.server->stop();
    proxy_.state.reset();
    work_.reset();
    for (std::thread& runner : runners_) runner.join();
  }
  BenchCloudProxy(const BenchCloudProxy&) = delete;
  BenchCloudProxy& operator=(const BenchCloudProxy&) = delete;

  /// The proxy's port on 127.0.0.1.
  [[nodiscard]] std::uint16_t port() const noexcept { return proxy_.port; }

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{io_.get_executor()};
  std::vector<std::thread> runners_;
  std::shared_ptr<qvr::platform::BlockingPool> pool_ = std::make_shared<qvr::platform::BlockingPool>(2);
  qvr::shell::cloud::CloudProxy proxy_;
};

}  // namespace shell_bench
