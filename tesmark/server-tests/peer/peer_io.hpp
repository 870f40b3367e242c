#pragma once
// Driving a client's coroutines against the scripted peer from a test's thread.

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

namespace tds_peer_io {

/// Runs `io` until `done` holds; false when it does not within 30 s, so that a client waiting for
/// bytes that never come fails the test instead of hanging it.
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(200));
  }
  return true;
}

}  // namespace tds_peer_io
