#pragma once
// A request served while another holds the dataset's lease, with the wait for it run out on the
// test clock rather than waited for.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "routes/route_world.hpp"

namespace tabrix::api::test {

/// The answer to `request` once it has asked for the dataset's lease that another holds: the
/// engine's clock moves past the lease wait after the request's first read of the lease, so the
/// wait runs out while the holder's lease still stands.
inline http::Response served_past_the_lease_wait(RouteWorld& world, const std::string& lease, http::Request request,
                                                 std::string body = {}) {
  boost::asio::io_context io;
  http::MemoryBody memory(std::move(body));
  std::optional<http::Response> answer;
  boost::asio::co_spawn(io, world.app->serve(request, memory), [&](std::exception_ptr failure, http::Response r) {
    EXPECT_FALSE(failure);
    answer = std::move(r);
  });
  const int asked = world.counting->reads(lease);
  bool moved = false;
  while (!answer) {
    io.run_one_for(std::chrono::milliseconds(5));
    if (!moved && world.counting->reads(lease) > asked) {
      world.engine_clock->advance(std::chrono::seconds(11));
      moved = true;
    }
  }
  EXPECT_TRUE(moved) << "the request never asked for the lease";
  return std::move(*answer);
}

}  // namespace tabrix::api::test
