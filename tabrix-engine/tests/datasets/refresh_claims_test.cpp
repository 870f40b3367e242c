// Refresh claims on the stored refresh state: taking, finding another runner's claim, losing a
// race between read and write, and two runners on separate stores racing for one dataset.
#include "tabrix-engine/datasets/refresh_claims.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

// One fixed day, so that the stored claim texts can be compared literally. Hour and minute must
// form a valid time, or value() fails.
core::UtcDateTime claim_at(unsigned hour, unsigned minute = 0) {
  return core::UtcDateTime(core::NaiveDateTime::from_civil(2026, 3, 4, hour, minute).value());
}

// Claims decide at the engine clock's time.
void set_clock(qvr::platform::ManualClock& clock, core::UtcDateTime now) {
  clock.set_wall(std::chrono::time_point_cast<std::chrono::system_clock::duration>(now.to_sys_time().value()));
}

class RefreshClaimTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  // Moves the clock before it claims, so each call stands at the instant it is given. With take
  // false the runner asks whether the dataset is free and leaves no claim behind.
  std::expected<RefreshClaimOutcome, EngineError> claim(const std::string& runner, bool take, core::UtcDateTime now) {
    set_clock(*clock, now);
    return run(claim_dataset_refresh(*engine, 3, 9, runner, take));
  }
  // The raw stored text, so that a test also sees the order of the keys and which of them are left
  // out.
  std::optional<std::string> stored() { return bytes(dataset_refresh_path(3, 9)); }
};

TEST_F(RefreshClaimTest, TakenClaimHoldsOthersBackUntilItLapses) {
  EXPECT_EQ(dataset_refresh_path(3, 9), dataset_dir_path(3, 9) + "/refresh.json");

  // Asking without taking creates the absent state, so that its readers see the dataset set up,
  // and then writes nothing more.
  auto asked = claim("desk-a", false, claim_at(8));
  ASSERT_TRUE(asked) << asked.error().to_string();
  EXPECT_FALSE(asked->held);
  EXPECT_EQ(stored(), R"({"lastStatus":"never","lastRows":0})");
  // With no writes left in the budget, the second ask can succeed only by not writing. The limit
  // is lifted again before the claim below has to be stored.
  faults->set_write_budget(0);
  ASSERT_TRUE(claim("desk-a", false, claim_at(8)));
  faults->set_write_budget(std::nullopt);

  auto taken = claim("desk-a", true, claim_at(8));
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_FALSE(taken->held);
  // A claim runs for 70 minutes: taken at 08:00, it holds until 09:10.
  EXPECT_EQ(stored(), R"({"lastStatus":"never","lastRows":0,)"
                      R"("claim":{"claimedBy":"desk-a","claimedUntil":"2026-03-04T09:10:00Z"}})");

  // One minute before the claim lapses desk-b is still turned away. A refusal is a successful
  // outcome with held set, not an error.
  auto refused = claim("desk-b", true, claim_at(9, 9));
  ASSERT_TRUE(refused) << refused.error().to_string();
  ASSERT_TRUE(refused->held);
  EXPECT_EQ(core::refresh_claim_held_text(*refused->held),
            "desk-a is refreshing it now; try again when it has finished.");
  EXPECT_EQ(refused->state.claim->claimed_by, "desk-a");

  // The holder moves its own claim on; at the instant a claim lapses another runner takes it.
  ASSERT_FALSE(claim("desk-a", true, claim_at(9))->held);
  // Renewed at 09:00, desk-a's claim runs to 10:10. At 10:09 it still holds, at 10:10 it does not,
  // and desk-b's own claim then runs 70 minutes to 11:20.
  EXPECT_TRUE(claim("desk-b", true, claim_at(10, 9))->held);
  auto after = claim("desk-b", true, claim_at(10, 10));
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->held);
  EXPECT_EQ(after->state.claim, (core::RefreshClaim{"desk-b", claim_at(11, 20)}));
}

TEST_F(RefreshClaimTest, OtherStateIsKeptAndACorruptStateIsAnError) {
  // Puts the state straight into the store, so the claim meets keys it did not write. Taking it
  // must add the claim and carry the other three over unchanged.
  ASSERT_TRUE(faults->put(store::ObjectPath::parse(dataset_refresh_path(3, 9)).value(),
                          R"({"lastStatus":"ok","lastRows":12,"nextDueAt":"2026-03-05T00:00:00Z"})",
                          store::PutMode::overwrite()));
  ASSERT_TRUE(claim("desk-a", true, claim_at(8)));
  EXPECT_EQ(stored(), R"({"lastStatus":"ok","lastRows":12,"nextDueAt":"2026-03-05T00:00:00Z",)"
                      R"("claim":{"claimedBy":"desk-a","claimedUntil":"2026-03-04T09:10:00Z"}})");

  // A state that does not decode must stop the claim. Treating it as absent would overwrite it
  // with a fresh one and lose what it held.
  ASSERT_TRUE(faults->put(store::ObjectPath::parse(dataset_refresh_path(3, 9)).value(), R"({"lastStatus":"done"})",
                          store::PutMode::overwrite()));
  auto corrupt = claim("desk-a", true, claim_at(8));
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().kind, EngineError::Kind::Store);
}

TEST_F(RefreshClaimTest, LoserOfARaceFindsTheWinnersClaim) {
  // Another runner takes the claim between our read and our write.
  racing->watched = dataset_refresh_path(3, 9);
  // One interference is enough: the write based on the stale read must not go through, and the
  // next read finds desk-b's claim, which at 08:00 has 70 minutes left.
  racing->races = 1;
  racing->after_read = [](store::ObjectStore& inner) {
    core::RefreshState theirs;
    theirs.claim = core::RefreshClaim{"desk-b", claim_at(9, 10)};
    ASSERT_TRUE(inner.put(store::ObjectPath::parse(dataset_refresh_path(3, 9)).value(), store::encode_json(theirs),
                          store::PutMode::overwrite()));
  };
  auto lost = claim("desk-a", true, claim_at(8));
  ASSERT_TRUE(lost) << lost.error().to_string();
  ASSERT_TRUE(lost->held);
  EXPECT_EQ(lost->held->claimed_by, "desk-b");
  // The winner's state stands as desk-b wrote it; the loser has put nothing over it.
  EXPECT_EQ(stored(), R"({"lastStatus":"never","lastRows":0,)"
                      R"("claim":{"claimedBy":"desk-b","claimedUntil":"2026-03-04T09:10:00Z"}})");

  // Rivals that keep rewriting the state without claiming wear the eight attempts out.
  ASSERT_TRUE(faults->put(store::ObjectPath::parse(dataset_refresh_path(3, 9)).value(), "{}",
                          store::PutMode::overwrite()));
  // As many races as there are attempts, so each attempt loses one and none is left that could
  // succeed.
  racing->races = kRefreshStateUpdateAttempts;
  int n = 0;
  racing->after_read = [&n](store::ObjectStore& inner) {
    core::RefreshState theirs;
    // The rising count makes each rival write differ from the one before, and with no claim in it
    // the loop cannot end early by finding a holder.
    theirs.last_rows = static_cast<std::uint64_t>(++n);
    ASSERT_TRUE(inner.put(store::ObjectPath::parse(dataset_refresh_path(3, 9)).value(), store::encode_json(theirs),
                          store::PutMode::overwrite()));
  };
  auto worn = claim("desk-a", true, claim_at(8));
  // Nobody holds the dataset here, so the outcome is an error and not a held claim.
  ASSERT_FALSE(worn);
  EXPECT_EQ(worn.error().kind, EngineError::Kind::ConcurrentUpdate);
  EXPECT_EQ(worn.error().to_string(), "concurrent update: the refresh state of dataset 9 kept changing");
}

// Two runners, each with a store of its own over one shared folder, as two processes on two
// computers sharing a library: for each dataset exactly one of them gets the claim.
TEST(RefreshClaimRace, ExactlyOneOfTwoRunnersRefreshes) {
  test::TempFolder folder;
  constexpr std::uint64_t kDatasets = 25;
  // Both threads meet here before every dataset, so they go for the same claim at about the same
  // time instead of one running ahead.
  std::barrier start(2);
  // Each thread appends to its own slot alone, and the slots are read after both joins, so no lock
  // is needed.
  std::array<std::vector<std::optional<std::string>>, 2> found;
  // Context, pool, store, clock and engine are made anew for each runner. The folder is all the
  // two stores share, so the claim has to be settled through the files in it.
  auto runner = [&](int me) {
    boost::asio::io_context io;
    auto pool = std::make_shared<qvr::platform::BlockingPool>(1);
    auto shared = store::SharedFileStore::open(folder.path()).value();
    store::DocumentStore store = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(shared), pool);
    auto clock = std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{});
    // Both clocks stand still at 08:00, so no claim lapses during the race and lets the second
    // runner in as well.
    set_clock(*clock, claim_at(8));
    Engine engine(store, CacheSettings{}, clock);
    const std::string id = me == 0 ? "desk-a" : "desk-b";
    for (std::uint64_t dataset = 1; dataset <= kDatasets; ++dataset) {
      start.arrive_and_wait();
      auto outcome = test::run_on(io, claim_dataset_refresh(engine, 3, dataset, id, true));
      ASSERT_TRUE(outcome) << outcome.error().to_string();
      // An empty entry means this runner got the claim; otherwise the entry names the holder it
      // was told of.
      found[static_cast<std::size_t>(me)].push_back(outcome->held ? std::optional(outcome->held->claimed_by)
                                                                   : std::nullopt);
    }
  };
  std::thread a(runner, 0);
  std::thread b(runner, 1);
  a.join();
  b.join();
  ASSERT_EQ(found[0].size(), kDatasets);
  ASSERT_EQ(found[1].size(), kDatasets);
  for (std::size_t i = 0; i < kDatasets; ++i) {
    const bool a_refreshes = !found[0][i];
    const bool b_refreshes = !found[1][i];
    // Equal values would mean that both refresh or that neither does; either breaks the rule. The
    // loser must also have been told the winner's name.
    EXPECT_NE(a_refreshes, b_refreshes) << "dataset " << i + 1;
    if (a_refreshes) {
      EXPECT_EQ(found[1][i], "desk-a");
    } else {
      EXPECT_EQ(found[0][i], "desk-b");
    }
  }
}

TEST(RefreshClaimRace, ComputerIdNamesTheComputer) {
  const std::string id = new_computer_id();
  // Splits at the last slash, so a slash within the computer's name would do no harm. A name must
  // stand before it and exactly 12 characters after it.
  const auto slash = id.rfind('/');
  ASSERT_NE(slash, std::string::npos);
  EXPECT_GT(slash, 0u);
  EXPECT_EQ(id.size() - slash - 1, 12u);
  // A second call gives another id, so a runner has to keep the one it got to be known again as
  // the holder of its claim.
  EXPECT_NE(new_computer_id(), id);
}

}  // namespace
}  // namespace tabrix::engine
