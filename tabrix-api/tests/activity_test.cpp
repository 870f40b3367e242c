// The background task that records opens: it touches nothing for no opens, records them without
// anyone waiting, and only logs a warning when recording fails.
#include "activity.hpp"

#include <gtest/gtest.h>

#include "tabrix-testing/dataset_fixtures.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-core/workspace/activity.hpp"
#include "tabrix-engine/catalog/activity.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api {
namespace {

using Values = std::vector<std::variant<std::uint64_t, std::string>>;

using core::test::jan2_at;

// The fixture's racing store lets a rival overwrite tenant 3's activity document after a read, so
// a test picks success or failure by setting how many reads are raced.
class RecordOpensTaskTest : public ::testing::Test, protected engine::test::StoreFixture {
 protected:
  RecordOpensTaskTest() {
    racing->watched = "u3/activity.json";
    // Each rival overwrites the whole document with one dataset whose id is the running count (1,
    // then 2), so no two rivals store the same content and a write based on the earlier read meets
    // a changed document.
    racing->after_read = [this](store::ObjectStore& inner) {
      ++rivals;
      core::Activity rival;
      rival.datasets.emplace(static_cast<std::uint64_t>(rivals), jan2_at(1));
      ASSERT_TRUE(inner.put(store::ObjectPath::parse("u3/activity.json").value(), store::encode_json(rival),
                            store::PutMode::overwrite()));
    };
  }
  /// Starts the task and runs the context until it has ended.
  void record(core::LatestTimes reports, core::LatestTimes datasets) {
    record_opens_in_background(io.get_executor(), shared, 3, std::move(reports), std::move(datasets));
    // A context that has run out of work stays stopped, and run() would then return at once
    // without starting the task; restart() clears that state.
    io.restart();
    io.run();
  }
  std::optional<std::string> stored() { return bytes("u3/activity.json"); }

  // The fixture holds one reference. A use count of 1 after record() therefore shows that the
  // ended task kept none.
  std::shared_ptr<engine::Engine> shared =
      std::make_shared<engine::Engine>(store, engine::CacheSettings{}, qvr::platform::real_clock());
  int rivals = 0;
};

TEST_F(RecordOpensTaskTest, NoOpensTouchNothing) {
  core::trace::test::CaptureEvents capture;
  racing->races = 1;  // a read would show as a rival's write
  record({}, {});
  EXPECT_EQ(rivals, 0);
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(shared.use_count(), 1);
}

TEST_F(RecordOpensTaskTest, RecordsTheOpensAndLetsGoOfTheEngine) {
  core::trace::test::CaptureEvents capture;
  record({{8, jan2_at(10)}}, {{4, jan2_at(11)}});
  EXPECT_EQ(stored(), R"({"reports":{"8":"2026-01-02T10:00:00Z"},"datasets":{"4":"2026-01-02T11:00:00Z"}})");
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(shared.use_count(), 1);
}

// Racing as many reads as the engine has attempts leaves no attempt that can win. record() still
// returns normally, so the captured warning is the one sign of the failure.
TEST_F(RecordOpensTaskTest, AFailureIsOnlyLoggedAsAWarning) {
  core::trace::test::CaptureEvents capture;
  racing->races = engine::kActivityAttempts;
  record({{8, jan2_at(10)}}, {});
  // One rival per attempt: every attempt read the document afresh, and none followed the last.
  EXPECT_EQ(rivals, engine::kActivityAttempts);
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::trace::Level::Warn);
  EXPECT_EQ(events[0].target, "tabrix_api::activity");
  EXPECT_EQ(events[0].message, "recording opens failed");
  // The parentheses round the braced list are needed, because the macro would otherwise split its
  // arguments at the comma inside the braces.
  EXPECT_EQ(events[0].fields, (std::vector<std::string>{"tenant", "error"}));
  EXPECT_EQ(events[0].values, (Values{3u, "concurrent update: activity of tenant 3"}));
  EXPECT_EQ(shared.use_count(), 1);
}

// Runs the same failure through the log's text output, pinning the level word, the target and the
// order of the name=value fields in the finished line.
TEST_F(RecordOpensTaskTest, AFailureReachesTheLogAtLevelWarn) {
  core::trace::test::CaptureLog log(core::trace::Level::Warn);
  racing->races = engine::kActivityAttempts;
  record({{8, jan2_at(10)}}, {});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning|tabrix_api::activity|recording opens failed tenant=3 "
                                                  "error=concurrent update: activity of tenant 3|log_events.cpp"});
}

}  // namespace
}  // namespace tabrix::api
