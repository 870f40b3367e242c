/*
 * Runs an io_context on one thread of its own, which co-owns the shared state so that it outlives
 * a detach.
 */
#include "platform/serial_context.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>

namespace qvr::platform {

struct SerialContext::Shared {
  boost::asio::io_context io{1};
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
};

SerialContext::SerialContext()
    : shared_(std::make_shared<Shared>()), thread_([shared = shared_] { shared->io.run(); }) {}

SerialContext::~SerialContext() {
  shared_->work.reset();
  shared_->io.stop();
  // Destroyed from one of its own handlers, the context cannot join the thread it is running on.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

boost::asio::any_io_executor SerialContext::executor() const { return shared_->io.get_executor(); }

}  // namespace qvr::platform
