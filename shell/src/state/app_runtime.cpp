/*
 * Fills the program's AppRuntime, leaving open_source empty so that sessions open through
 * connect_source.
 */
#include "state/app_runtime.hpp"

#include <utility>

namespace qvr::shell {

std::shared_ptr<AppRuntime> program_runtime(boost::asio::any_io_executor executor,
                                            std::shared_ptr<platform::BlockingPool> pool) {
  auto runtime = std::make_shared<AppRuntime>();
  runtime->executor = std::move(executor);
  // Must come before the next line, which moves pool away.
  runtime->connect = qvr::connect::program_connect_options(pool);
  runtime->pool = std::move(pool);
  return runtime;
}

}  // namespace qvr::shell
