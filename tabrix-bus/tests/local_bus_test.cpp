// The local bus: delivery in order without serializing, loss before anyone listens, lag reports,
// and the resync notice.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tabrix-bus/bus.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::bus {
namespace {

using core::trace::test::CaptureEvents;
using qvr::platform::Lagged;
using qvr::platform::RecvError;
using store::test::run_on;

// Wraps the rows in an engine message for tenant 3. The shared pointer is moved along rather than
// the rows being copied, which lets a test check the identity of the object that arrives.
core::BusMsg records_changed(std::uint64_t dataset, std::shared_ptr<const core::RowObjects> rows) {
  return core::bus::Engine{core::events::RecordsChanged{3, dataset, 1, 2, std::move(rows)}};
}

TEST(LocalBus, MessagesArriveInOrderAsTheyWereSentNeverSerialized) {
  asio::io_context io;
  Bus bus = new_local_bus();
  EXPECT_FALSE(bus.redis());
  auto receiver = bus.subscribe(io.get_executor());
  auto rows = std::make_shared<const core::RowObjects>(1);
  const std::vector<core::BusMsg> sent{records_changed(1, rows), core::bus::Revoked{9}, core::bus::RefreshAll{}};
  // run_on drives each publish before the next one starts, so the expected order is the order of
  // the vector.
  for (const core::BusMsg& msg : sent) run_on(io, publish_bus_message(bus, msg));
  std::vector<core::BusMsg> received;
  while (auto got = receiver.try_recv()) {
    // An empty result ends the loop, while a result holding an error, such as a lag report, fails
    // the test here.
    ASSERT_TRUE(*got);
    received.push_back(std::move(**got));
  }
  EXPECT_EQ(received, sent);
  // The counter goes up only on the path through Redis, so zero shows that publish_bus_message
  // returned before writing any payload.
  EXPECT_EQ(bus.shared()->serialized.load(), 0u);
  // The rows arrive as the very object sent: no round trip through JSON.
  const auto& engine = std::get<core::bus::Engine>(received[0]);
  // Compares addresses, because equality of messages goes by content and would also hold for rows
  // that had been copied.
  EXPECT_EQ(std::get<core::events::RecordsChanged>(engine.event).records.get(), rows.get());
}

TEST(LocalBus, EveryCurrentReceiverGetsTheMessageAndNothingIsLogged) {
  asio::io_context io;
  Bus bus = new_local_bus();
  auto first = bus.subscribe(io.get_executor());
  auto second = bus.subscribe(io.get_executor());
  CaptureEvents capture;
  run_on(io, publish_bus_message(bus, core::bus::Revoked{4}));
  for (auto* receiver : {&first, &second}) {
    auto got = receiver->try_recv();
    // The first half checks that something arrived, the second that it is a message and not an
    // error.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, core::BusMsg(core::bus::Revoked{4}));
    // A second read must find nothing, which shows that each receiver got the message once.
    EXPECT_FALSE(receiver->try_recv());
  }
  EXPECT_FALSE(bus.redis_failed());
  EXPECT_TRUE(capture.events().empty());
}

TEST(LocalBus, AMessageBeforeAnySubscriberIsLostAndALaggingOneIsTold) {
  asio::io_context io;
  Bus bus = new_local_bus();
  run_on(io, publish_bus_message(bus, core::bus::Revoked{1}));
  auto late = bus.subscribe(io.get_executor());
  EXPECT_FALSE(late.try_recv()) << "the message sent before it subscribed";

  auto keeping_up = bus.subscribe(io.get_executor());
  // One message more than the channel holds: users 0 to kLocalChannelCapacity. `keeping_up` reads
  // after each publish, while `late` reads nothing and so loses its place when user 0 is pushed
  // out.
  for (std::uint64_t user = 0; user < kLocalChannelCapacity + 1; ++user) {
    run_on(io, publish_bus_message(bus, core::bus::Revoked{user}));
    ASSERT_TRUE(keeping_up.try_recv());
  }
  auto first = late.try_recv();
  ASSERT_TRUE(first);
  // The outer optional is set but holds an error: the receiver learns of the loss before it gets
  // any further message.
  ASSERT_FALSE(*first);
  ASSERT_TRUE(std::holds_alternative<Lagged>(first->error()));
  EXPECT_GE(std::get<Lagged>(first->error()).missed, 1u);
  auto next = late.try_recv();
  ASSERT_TRUE(next && *next);
  // This is the loop's second message, left as the oldest once user 0 was pushed out. It only
  // looks like the Revoked{1} sent before `late` subscribed, which was never meant for that
  // receiver.
  EXPECT_EQ(**next, core::BusMsg(core::bus::Revoked{1})) << "then the oldest message still held";
}

TEST(BusResync, EachCallLogsItsReasonAndSendsOneSignalOrNoneWithoutReceivers) {
  asio::io_context io;
  Bus bus = new_local_bus();
  CaptureEvents capture;
  // With no receiver the signal is lost, but the reason is still logged, since logging does not
  // depend on anyone listening. That is why two events are expected below but only one signal.
  bus_resync_reload_sockets(*bus.shared(), "nobody listens");
  auto receiver = bus.subscribe_resync(io.get_executor());
  bus_resync_reload_sockets(*bus.shared(), "redis is reachable again after a failed publish");
  EXPECT_TRUE(receiver.try_recv());
  EXPECT_FALSE(receiver.try_recv());
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.level, core::trace::Level::Info);
    EXPECT_EQ(e.target, "tabrix_bus");
    EXPECT_EQ(e.message, "bus resync: telling this process's sockets to reload");
    EXPECT_EQ(e.fields, std::vector<std::string>{"why"});
  }
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments. The values also show that the events are in the order of the calls.
  EXPECT_EQ(events[0].values[0], (std::variant<std::uint64_t, std::string>("nobody listens")));
  EXPECT_EQ(events[1].values[0],
            (std::variant<std::uint64_t, std::string>("redis is reachable again after a failed publish")));
}

}  // namespace
}  // namespace tabrix::bus
