// Recording opens: the merge into the activity document, writes only on change, and the
// optimistic loop with its attempt limit.
#include "tabrix-engine/catalog/activity.hpp"

#include <gtest/gtest.h>

#include "tabrix-testing/dataset_fixtures.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

using core::test::jan2_at;

// A rival's document: report 1000 + n opened at 05:00.
std::string rival_document(int n) {
  // Ids start at 1001, clear of the small ids the tests record, so a stored document shows whose
  // entries it holds.
  core::Activity rival;
  rival.reports.emplace(1000 + static_cast<std::uint64_t>(n), jan2_at(5));
  return store::encode_json(rival);
}

// Each race that `racing` runs writes the next rival's document between our read and our write.
class RecordOpensTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  RecordOpensTest() {
    racing->watched = "u3/activity.json";
    // The counter rises before each write, so successive rivals store 1001, 1002 and so on. Each
    // one overwrites the whole document, which also removes the entry of the rival before it.
    racing->after_read = [this](store::ObjectStore& inner) {
      ASSERT_TRUE(inner.put(path(), rival_document(++rivals), store::PutMode::overwrite()));
    };
    faults->set_write_budget(kBudget);
  }
  static store::ObjectPath path() { return store::ObjectPath::parse("u3/activity.json").value(); }
  /// Our writes since the budget was last set, the rivals' not counted.
  int puts() const { return static_cast<int>(kBudget - faults->writes_left().value()) - rivals; }
  // Both values go back together because puts() subtracts the rivals from the budget spent;
  // resetting only one would skew the count.
  void restart_count() {
    faults->set_write_budget(kBudget);
    rivals = 0;
  }
  std::expected<void, EngineError> record(const core::LatestTimes& reports, const core::LatestTimes& datasets) {
    return run(record_opens(*engine, 3, reports, datasets));
  }
  std::optional<std::string> stored() { return bytes("u3/activity.json"); }
  // Seeding spends a write as well, so the count restarts afterwards and puts() begins at zero for
  // the call under test.
  void put(const std::string& text) {
    ASSERT_TRUE(faults->put(path(), text, store::PutMode::overwrite()));
    restart_count();
  }

  // Far more than a test spends (ten attempts and ten rivals at most), so this budget serves to
  // count writes, not to make them fail.
  static constexpr std::uint64_t kBudget = 1000;
  int rivals = 0;
};

TEST_F(RecordOpensTest, LoadGivesTheStoredOpensOrEmptyWithoutCreatingTheDocument) {
  auto absent = run(load_activity(*engine, 3));
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, core::Activity{});
  EXPECT_FALSE(stored());
  ASSERT_TRUE(record({{8, jan2_at(10)}}, {{4, jan2_at(11)}}));
  core::Activity expected;
  expected.reports.emplace(8, jan2_at(10));
  expected.datasets.emplace(4, jan2_at(11));
  EXPECT_EQ(run(load_activity(*engine, 3)).value(), expected);
  // Well-formed JSON, but the time is a number: a value of the wrong type is reported as corrupt
  // just like broken syntax.
  put("{\"reports\":{\"8\":1}}");
  auto damaged = run(load_activity(*engine, 3));
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().to_string().starts_with("store: corrupt json at u3/activity.json: "))
      << damaged.error().to_string();
}

TEST_F(RecordOpensTest, AbsentDocumentIsCreatedOnceWithExactlyTheOpens) {
  ASSERT_TRUE(record({{8, jan2_at(10)}, {2, jan2_at(9, 500'000'000)}}, {{4, jan2_at(11)}}));
  EXPECT_EQ(stored(),
            R"({"reports":{"2":"2026-01-02T09:00:00.500Z","8":"2026-01-02T10:00:00Z"},)"
            R"("datasets":{"4":"2026-01-02T11:00:00Z"}})");
  EXPECT_EQ(puts(), 1);
  EXPECT_EQ(activity_path(3), "u3/activity.json");
}

TEST_F(RecordOpensTest, NothingNewWritesNothing) {
  // With no opens, an absent document stays absent; not even one with two empty maps is created.
  ASSERT_TRUE(record({}, {}));
  EXPECT_EQ(stored(), std::nullopt);
  EXPECT_EQ(puts(), 0);
}

TEST_F(RecordOpensTest, WritesOnlyWhenAnEntryIsAddedOrMovedLater) {
  const std::string before =
      R"({"reports":{"1":"2026-01-02T10:00:00Z","2":"2026-01-02T10:00:00Z"},"datasets":{"5":"2026-01-02T10:00:00Z"}})";
  struct Case {
    const char* what;
    core::LatestTimes reports;
    core::LatestTimes datasets;
    std::optional<std::string> after;  // nothing: not written
  };
  // Each case starts from `before`, where all three entries stand at 10:00. In the last one, 0, 7
  // and 6 are added and report 2 moves to 11:00, while dataset 5 keeps 10:00 because 03:00 is
  // earlier; all of it costs one write.
  const Case cases[] = {
      {"earlier and equal times", {{1, jan2_at(9)}, {2, jan2_at(10)}}, {{5, jan2_at(10)}}, std::nullopt},
      {"a report opened later, by a nanosecond",
       {{1, jan2_at(10, 1)}},
       {},
       R"({"reports":{"1":"2026-01-02T10:00:00.000000001Z","2":"2026-01-02T10:00:00Z"},)"
       R"("datasets":{"5":"2026-01-02T10:00:00Z"}})"},
      {"only the dataset map changes",
       {{1, jan2_at(9)}},
       {{5, jan2_at(12)}},
       R"({"reports":{"1":"2026-01-02T10:00:00Z","2":"2026-01-02T10:00:00Z"},"datasets":{"5":"2026-01-02T12:00:00Z"}})"},
      {"several items in one write",
       {{0, jan2_at(1)}, {2, jan2_at(11)}, {7, jan2_at(1)}},
       {{5, jan2_at(3)}, {6, jan2_at(4)}},
       R"({"reports":{"0":"2026-01-02T01:00:00Z","1":"2026-01-02T10:00:00Z","2":"2026-01-02T11:00:00Z",)"
       R"("7":"2026-01-02T01:00:00Z"},"datasets":{"5":"2026-01-02T10:00:00Z","6":"2026-01-02T04:00:00Z"}})"},
  };
  for (const Case& c : cases) {
    put(before);
    ASSERT_TRUE(record(c.reports, c.datasets)) << c.what;
    EXPECT_EQ(stored(), c.after.value_or(before)) << c.what;
    EXPECT_EQ(puts(), c.after ? 1 : 0) << c.what;
  }
}

TEST_F(RecordOpensTest, LostRacesAreRetriedAgainstTheDocumentReadAgain) {
  for (bool absent : {true, false}) {
    // Seeding also sets `rivals` back to 0, so this round ends with rival 1003 like the first.
    // Report 1 is gone from the result because the rivals overwrite it.
    if (!absent) put(R"({"reports":{"1":"2026-01-02T01:00:00Z"}})");
    racing->races = 3;
    ASSERT_TRUE(record({{8, jan2_at(10)}}, {}));
    // The last rival's entry survives beside ours: the merge ran on the fresh document.
    EXPECT_EQ(stored(), R"({"reports":{"8":"2026-01-02T10:00:00Z","1003":"2026-01-02T05:00:00Z"},"datasets":{}})");
    // Three refused writes and the one that succeeded: a lost attempt spends budget too.
    EXPECT_EQ(puts(), 4);
  }
}

TEST_F(RecordOpensTest, TenLostRacesAreAConcurrentUpdate) {
  for (int losses : {9, 10}) {
    restart_count();
    // The two rounds record different ids, 17 and 18. The first round leaves 17 stored, so
    // recording it again at the same time would find nothing new, write nothing and lose no race.
    racing->races = losses;
    auto result = record({{8 + static_cast<std::uint64_t>(losses), jan2_at(10)}}, {});
    if (losses == 9) {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, EngineError::Kind::ConcurrentUpdate);
      EXPECT_EQ(result.error().to_string(), "concurrent update: activity of tenant 3");
      // The tenth rival's document stands alone, with nothing of ours merged in.
      EXPECT_EQ(stored(), rival_document(10));
    }
    // Ten in both rounds: nine losses and a win, or ten losses with no eleventh attempt.
    EXPECT_EQ(puts(), std::min(losses + 1, kActivityAttempts));
    EXPECT_EQ(rivals, losses);
  }
}

TEST_F(RecordOpensTest, StoreFailuresEndTheCallAtOnce) {
  put(R"({"reports":null})");
  auto corrupt = record({{8, jan2_at(10)}}, {});
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, EngineError::Kind::Store);
  // Column 15 is the last letter of `null`, where the value has been read and found not to be a
  // map.
  EXPECT_EQ(corrupt.error().to_string(),
            "store: corrupt json at u3/activity.json: invalid type: null, expected a map at line 1 column 15");
  EXPECT_EQ(puts(), 0);

  put("{}");
  // Set directly, as restart_count() would refill the budget. puts() means nothing from here on,
  // since it measures from kBudget, so the checks below use the writes left and the stored bytes.
  faults->set_write_budget(0);
  rivals = 0;
  auto failed = record({{8, jan2_at(10)}}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, EngineError::Kind::Store);
  EXPECT_EQ(failed.error().to_string(), "store: injected fault on write to u3/activity.json");
  EXPECT_EQ(faults->writes_left(), 0u);
  EXPECT_EQ(stored(), "{}");
}

}  // namespace
}  // namespace tabrix::engine
