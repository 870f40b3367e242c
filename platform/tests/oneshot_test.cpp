/*
 * Checks what a one-shot pair's send returns and what its receive gives after a send, a second
 * send or the loss of either end. The tests send or drop the sender before receive_on starts the
 * receive, so a value has to wait in the pair until it is asked for.
 */
#include "platform/oneshot.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <thread>

namespace qvr::platform {
namespace {

std::optional<std::string> receive_on(asio::io_context& io, OneShotReceiver<std::string>& receiver) {
  // The outer optional tells whether the receive completed, the inner one whether it brought a
  // value.
  std::optional<std::optional<std::string>> got;
  asio::co_spawn(io, receiver.receive(), [&](std::exception_ptr e, std::optional<std::string> v) {
    if (e) std::rethrow_exception(e);
    got.emplace(std::move(v));
  });
  io.run();
  // run() leaves the context stopped, and the test uses it again for its next pair.
  io.restart();
  EXPECT_TRUE(got.has_value()) << "the receive never completed";
  return got ? *got : std::nullopt;
}

TEST(OneShot, DeliversTheValueOrReadsADroppedSenderAsClosed) {
  asio::io_context io;
  {
    auto [sender, receiver] = make_oneshot<std::string>(io.get_executor());
    std::thread other([s = std::move(sender)]() mutable { EXPECT_TRUE(s.send("receipt")); });
    // Joined before the receive starts, so the value was sent from a thread that has already
    // ended.
    other.join();
    EXPECT_EQ(receive_on(io, receiver), "receipt");
  }
  {
    auto [sender, receiver] = make_oneshot<std::string>(io.get_executor());
    { auto dropped = std::move(sender); }
    EXPECT_EQ(receive_on(io, receiver), std::nullopt);
  }
  {
    auto [sender, receiver] = make_oneshot<std::string>(io.get_executor());
    EXPECT_TRUE(sender.send("first"));
    EXPECT_FALSE(sender.send("second")) << "a spent sender sent again";
    EXPECT_EQ(receive_on(io, receiver), "first");
  }
}

TEST(OneShot, ASendToAReceiverThatIsGoneIsDropped) {
  asio::io_context io;
  auto [sender, receiver] = make_oneshot<std::string>(io.get_executor());
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send("late"));
}

}  // namespace
}  // namespace qvr::platform
