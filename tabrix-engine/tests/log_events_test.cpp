// The engine's log events: each reaches a subscriber once with its level, target, message and
// fields in order; without one, the log facility's level decides what is written.
#include "log_events.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine {
namespace {

using core::trace::Level;
using EventValues = std::vector<std::variant<std::uint64_t, std::string>>;

// One row of the table: a call that logs an event, and what a subscriber should then see of it.
struct EventCase {
  // Held as a callable rather than run while the table is built, so that each test can install its
  // capture first and then emit.
  std::function<void()> emit;
  Level level;
  std::string target;
  std::string message;
  std::vector<std::string> fields;
  // Runs parallel to `fields`: the value at an index belongs to the name at the same index.
  // Numbers in the table carry the `u` suffix because a plain `3` is a signed int, which the
  // variant does not convert to its unsigned alternative.
  EventValues values;
};

// Both table-driven tests walk these rows, and the warnings test expects its lines in row order,
// so moving or adding a Warn row means changing that list too.
const std::vector<EventCase>& cases() {
  static const std::vector<EventCase> all = {
      {[] { log_events::publication_refused(3, 40, 900, 1200, 1000); }, Level::Info, "tabrix_engine::storage",
       "storage limit: publication refused", {"tenant", "dataset", "used", "would", "limit"},
       {3u, 40u, 900u, 1200u, 1000u}},
      {[] { log_events::noting_stored_bytes_failed(3, 40, "store: disk full"); }, Level::Warn,
       "tabrix_engine::storage", "noting a dataset's stored bytes failed", {"tenant", "dataset", "error"},
       {3u, 40u, "store: disk full"}},
      {[] { log_events::maintenance_budget_spent(3); }, Level::Debug, "tabrix_engine::maintenance",
       "maintenance budget spent; continuing next pass", {"tenant"}, {3u}},
      {[] { log_events::expired_saved_versions_deleted(3, 5); }, Level::Info, "tabrix_engine::maintenance",
       "expired saved versions deleted", {"tenant", "expired"}, {3u, 5u}},
      {[] { log_events::repaired_stored_bytes(3, 2); }, Level::Info, "tabrix_engine::maintenance",
       "repaired cached stored bytes", {"tenant", "datasets"}, {3u, 2u}},
      {[] { log_events::expired_live_results_removed(3, 40, 7); }, Level::Info, "tabrix_engine::maintenance",
       "expired live results removed", {"tenant", "dataset", "removed"}, {3u, 40u, 7u}},
      {[] { log_events::compacted(3, 40, "u3/datasets/40/manifest.json"); }, Level::Info,
       "tabrix_engine::maintenance", "compacted", {"tenant", "dataset", "manifest"},
       {3u, 40u, "u3/datasets/40/manifest.json"}},
      {[] { log_events::retention_removed_snapshot_dates(3, 4, 1000); }, Level::Info, "tabrix_engine::maintenance",
       "tenant retention removed snapshot dates", {"tenant", "keys", "rows"}, {3u, 4u, 1000u}},
      {[] { log_events::replacement_read_back_failed(3, 40, "not found: dataset 40"); }, Level::Warn,
       "tabrix_engine", "reading the version of a replacement back failed", {"tenant", "dataset", "error"},
       {3u, 40u, "not found: dataset 40"}},
      {[] { log_events::live_nesting_too_deep(3, 40); }, Level::Warn, "tabrix_engine::live",
       "live datasets nest too deep; this one reads as empty", {"tenant", "dataset"}, {3u, 40u}},
      {[] { log_events::gave_back_lease(3, 40, "u3/datasets/40/lease"); }, Level::Info, "tabrix_engine::datasets",
       "gave back a lease of the previous run", {"tenant", "dataset", "path"}, {3u, 40u, "u3/datasets/40/lease"}},
      {[] { log_events::giving_back_lease_failed("u3/datasets", "store: disk full"); }, Level::Warn,
       "tabrix_engine::datasets", "giving back a lease of the previous run failed; it will expire",
       {"path", "error"}, {"u3/datasets", "store: disk full"}},
  };
  return all;
}

TEST(EngineLogEvents, EachReachesTheSubscriberOnceAsDefined) {
  for (const EventCase& c : cases()) {
    // A new capture for each row, so the count below covers this one call and not the rows before
    // it.
    core::trace::test::CaptureEvents capture;
    c.emit();
    const auto events = capture.events();
    // Must stop the test rather than just record a failure, since the checks below index
    // `events[0]`.
    ASSERT_EQ(events.size(), 1u) << c.message;
    EXPECT_EQ(events[0].level, c.level) << c.message;
    EXPECT_EQ(events[0].target, c.target) << c.message;
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].fields, c.fields) << c.message;
    // Variants are equal only if they hold the same alternative, so a tenant logged as the text
    // "3" would not match the number 3.
    EXPECT_EQ(events[0].values, c.values) << c.message;
  }
}

// Emits every row under one capture: of the twelve events only the four at Warn leave a line, and
// the Info and Debug ones leave none.
TEST(EngineLogEvents, AtLogLevelWarnOnlyTheWarningsAreWritten) {
  core::trace::test::CaptureLog log(Level::Warn);
  for (const EventCase& c : cases()) c.emit();
  // Compares the whole list, so an extra line fails as well as a missing one. The parentheses
  // around the vector keep the macro from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "warning|tabrix_engine::storage|noting a dataset's stored bytes failed tenant=3 "
                             "dataset=40 error=store: disk full|log_events.cpp",
                             "warning|tabrix_engine|reading the version of a replacement back failed tenant=3 "
                             "dataset=40 error=not found: dataset 40|log_events.cpp",
                             "warning|tabrix_engine::live|live datasets nest too deep; this one reads as empty "
                             "tenant=3 dataset=40|log_events.cpp",
                             "warning|tabrix_engine::datasets|giving back a lease of the previous run failed; it "
                             "will expire path=u3/datasets error=store: disk full|log_events.cpp",
                         }));
}

TEST(EngineLogEvents, MaintenanceBudgetIsLoggedOnlyWhenDebugIsAdmitted) {
  for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn}) {
    core::trace::test::CaptureLog log(level);
    log_events::maintenance_budget_spent(9);
    // Relies on the more verbose levels comparing lower: Trace and Debug pass the test and expect
    // the one line, while Info and Warn expect an empty log.
    const std::vector<std::string> expected =
        level <= Level::Debug
            ? std::vector<std::string>{"debug|tabrix_engine::maintenance|maintenance budget spent; continuing "
                                       "next pass tenant=9|log_events.cpp"}
            : std::vector<std::string>{};
    // Names the level of the failing pass, which the compared lines alone would not show.
    EXPECT_EQ(log.lines(), expected) << core::trace::level_name(level);
  }
}

}  // namespace
}  // namespace tabrix::engine
