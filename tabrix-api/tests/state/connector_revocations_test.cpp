// The server state's start of the connector revocations: a store failure at start is logged and
// retried at once by the refresh's first tick, with no time passing on the clock.
#include "state/connector_revocations.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>

#include "platform/blocking_pool.hpp"
#include "tabrix-store/forwarding_store.hpp"
#include "tabrix-store/memory_store.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api {
namespace {

// Fails the first `failures` reads, then passes everything on.
class FailingFirstReads final : public store::ForwardingStore {
 public:
  // With failures at 1 the first read sees 1 and is refused, the second sees 0 and passes, and
  // later ones see negative numbers and pass too.
  FailingFirstReads(std::shared_ptr<store::ObjectStore> inner, int failures)
      : ForwardingStore("FailingFirstReads", std::move(inner)), failures_(failures) {}
  using ForwardingStore::get;
  std::expected<store::GetResult, store::ObjectStoreError> get(const store::ObjectPath& path,
                                                              const store::GetOptions& options) override {
    // Counted before the refusal, so a refused read is in the count as well.
    ++reads;
    if (failures_-- > 0) return std::unexpected(store::ObjectStoreError::generic("FailingFirstReads", "read refused"));
    return ForwardingStore::get(path, options);
  }
  std::atomic<int> reads = 0;

 private:
  std::atomic<int> failures_;
};

TEST(StartConnectorRevocations, AFailedFirstReadIsLoggedAndRetriedAtTheImmediateFirstTick) {
  boost::asio::io_context io;
  auto pool = std::make_shared<qvr::platform::BlockingPool>(1);
  auto objects = std::make_shared<FailingFirstReads>(std::make_shared<store::InMemoryStore>(), 1);
  const auto documents = store::DocumentStore::memory_over(objects, pool);
  // Writing goes through the same wrapper but uses up no refusal, so the single failure is still
  // there for the read at start.
  ASSERT_TRUE(store::test::run_on(io, documents.put_object(std::string(core::kConnectorRevocationFileName),
                                                           R"({"runs":[8]})")));
  auto clock = std::make_shared<qvr::platform::ManualClock>();
  const auto start = clock->now();
  std::stop_source stop;
  core::trace::test::CaptureEvents capture;

  auto revocations = std::make_shared<auth::ConnectorRevocationStore>(documents);
  // The start completes although its read was refused: the failure shows up as a log event and not
  // as an error to the caller.
  store::test::run_on(io, start_connector_revocations(io.get_executor(), revocations,
                                                      auth::kConnectorRevocationRefreshInterval, clock,
                                                      stop.get_token()));
  const auto events = capture.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].level, core::trace::Level::Error);
  EXPECT_EQ(events[0].target, "tabrix_api::state");
  EXPECT_EQ(events[0].message, "initial connector revocation file read failed");
  ASSERT_EQ(events[0].fields, std::vector<std::string>{"error"});
  // The store's own message has to reach the log's error field, or the cause of the failure would
  // be lost.
  EXPECT_NE(std::get<std::string>(events[0].values[0]).find("read refused"), std::string::npos);

  // The context stopped when run_on finished, and it runs nothing more until restarted. The loop
  // then takes one handler at a time until the refresh sleeps on the manual clock, which means its
  // first tick is over. Ten real seconds without a handler give 0 and fail the test instead of
  // hanging it.
  io.restart();
  while (clock->waiting() == 0) ASSERT_GT(io.run_one_for(std::chrono::seconds(10)), 0u);
  // One refused read at the start and one good read at the tick.
  EXPECT_EQ(objects->reads.load(), 2);
  EXPECT_EQ(revocations->state().revoked_runs, std::set<std::uint64_t>{8});
  EXPECT_EQ(clock->now(), start) << "the retry came without waiting for a period";
  // Still the one event from the start: the successful retry logs nothing further.
  EXPECT_EQ(capture.events().size(), 1u);
  stop.request_stop();
  io.restart();
  // poll() runs what is ready and does not block, so the sleeper must be woken by the stop itself,
  // as the clock has not moved.
  io.poll();
  EXPECT_EQ(clock->waiting(), 0u) << "the refresh stopped";
}

}  // namespace
}  // namespace tabrix::api
