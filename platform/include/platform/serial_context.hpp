#pragma once
// A context of its own with one thread, for work whose steps follow each other closely: on a
// context of many threads each step that is posted may wake another thread, and for a stream of
// small steps (a WebSocket relay's messages) those hand-offs cost more than the steps.
//
// The thread runs until the object goes. It may go on its own thread (the last holder of its
// owner being work that runs there): then the thread is let go and ends, and the context with
// it, once the step that dropped it returns; work still queued is dropped unrun.

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <thread>

namespace qvr::platform {

class SerialContext {
 public:
  SerialContext();
  ~SerialContext();
  SerialContext(const SerialContext&) = delete;
  SerialContext& operator=(const SerialContext&) = delete;

  [[nodiscard]] boost::asio::any_io_executor executor() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace qvr::platform
