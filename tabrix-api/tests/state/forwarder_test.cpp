// Queuing bus messages for the engine event forwarder: handed over while it runs, dropped with one
// warning per message once it is gone.
#include "tabrix-api/state/forwarder.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api {
namespace {

TEST(QueueBusMessage, HandsTheMessageOverOrWarnsOncePerMessageWhenTheForwarderIsGone) {
  boost::asio::io_context io;
  auto [forwarder, receiver] = qvr::platform::make_unbounded<core::BusMsg>(io.get_executor());
  core::trace::test::CaptureEvents capture;
  queue_bus_message(forwarder, core::bus::Revoked{4});
  EXPECT_EQ(receiver.try_recv(), core::BusMsg(core::bus::Revoked{4}));
  EXPECT_TRUE(capture.events().empty());

  { auto stopped = std::move(receiver); }
  queue_bus_message(forwarder, core::bus::Revoked{5});
  queue_bus_message(forwarder, core::bus::RefreshAll{});
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, core::trace::Level::Warn);
    EXPECT_EQ(e.target, "tabrix_api::state");
    EXPECT_EQ(e.message, "the engine event forwarder is not running; a bus message was dropped");
    EXPECT_TRUE(e.fields.empty());
  }
}

}  // namespace
}  // namespace tabrix::api
