// The API's log events: each reaches a subscriber once as defined, and both are warnings that the
// log facility writes at level WARN.
#include "tabrix-api/log_events.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api {
namespace {

using core::trace::Level;

// Each row serves both tests: the first compares target and message with the captured event, the
// second compares line with the written log.
struct EventCase {
  std::function<void()> emit;
  std::string target;
  std::string message;
  // The whole log line as the capture gives it: level, target, message with its field as
  // name=value, and source file, parted by bars.
  std::string line;
};

const EventCase kCases[] = {
    {[] { log_events::machine_trust_blob_read_failed("store: corrupt json"); }, "tabrix_api::auth",
     "trust blob read for a machine credential failed",
     "warning|tabrix_api::auth|trust blob read for a machine credential failed error=store: corrupt "
     "json|log_events.cpp"},
    {[] { log_events::session_trust_blob_read_failed("store: corrupt json"); }, "tabrix_api::routes::session",
     "trust blob read on session exchange failed",
     "warning|tabrix_api::routes::session|trust blob read on session exchange failed error=store: corrupt "
     "json|log_events.cpp"},
    {[] { log_events::support_copy_trust_blob_read_failed("store: corrupt json"); },
     "tabrix_api::routes::support_copies", "trust blob read for a support copy grant failed",
     "warning|tabrix_api::routes::support_copies|trust blob read for a support copy grant failed error=store: "
     "corrupt json|log_events.cpp"},
};

TEST(ApiLogEvents, EachReachesTheSubscriberOnceAsDefined) {
  for (const EventCase& c : kCases) {
    // A fresh capture for each case, so the count of one below covers this event alone.
    core::trace::test::CaptureEvents capture;
    c.emit();
    const auto events = capture.events();
    // An assertion that stops the test, because reading events[0] from an empty list would be
    // undefined.
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].level, Level::Warn);
    EXPECT_EQ(events[0].target, c.target);
    EXPECT_EQ(events[0].message, c.message);
    // Comparing the whole list also fails on an extra field.
    EXPECT_EQ(events[0].fields, std::vector<std::string>{"error"});
    EXPECT_EQ(events[0].values, (std::vector<std::variant<std::uint64_t, std::string>>{"store: corrupt json"}));
  }
}

TEST(ApiLogEvents, WrittenAtLogLevelWarnAndDroppedAboveIt) {
  // At Error nothing is added to expected, so the log must stay empty.
  for (Level level : {Level::Warn, Level::Error}) {
    core::trace::test::CaptureLog log(level);
    std::vector<std::string> expected;
    for (const EventCase& c : kCases) {
      c.emit();
      if (level == Level::Warn) expected.push_back(c.line);
    }
    // One capture takes every case, so the lines must also come in table order.
    EXPECT_EQ(log.lines(), expected);
  }
}

}  // namespace
}  // namespace tabrix::api
