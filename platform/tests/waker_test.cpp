// The waker under cancellation: a wait that lost a race must not cost a later signal.
#include "platform/waker.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <optional>

namespace qvr::platform {
namespace {

// A task checks its condition, finds nothing, and waits: a signal sent between the check and the
// wait is the one it must not miss, also after an earlier wait of its was cancelled (the loser of
// `a || b`).
TEST(Waker, ASignalSentAfterACancelledWaitAndBeforeTheNextWakesTheNextWait) {
  asio::io_context io;
  const auto waker = make_waker(io.get_executor());
  for (int round = 0; round < 3; ++round) {
    asio::cancellation_signal cancel;
    std::optional<bool> cancelled;
    asio::co_spawn(io, wait_for_signal(waker),
                   asio::bind_cancellation_slot(cancel.slot(), [&](const std::exception_ptr&, bool woke) {
                     cancelled = woke;
                   }));
    io.restart();
    io.poll();
    ASSERT_FALSE(cancelled) << "nothing signalled yet";
    cancel.emit(asio::cancellation_type::terminal);
    io.restart();
    io.poll();
    ASSERT_EQ(cancelled, false) << round;

    signal(*waker);
    std::optional<bool> next;
    asio::co_spawn(io, wait_for_signal(waker), [&](const std::exception_ptr&, bool woke) { next = woke; });
    io.restart();
    io.poll();
    EXPECT_EQ(next, true) << round;
  }
}

}  // namespace
}  // namespace qvr::platform
