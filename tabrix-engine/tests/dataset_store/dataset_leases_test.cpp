// The dataset leases a killed run left held: the next run gives back the ones holding that run's
// tag, in every tenant, and no other holder's.
#include "tabrix-engine/dataset_store/dataset_leases.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tabrix-core/storage/lease_doc.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine {
namespace {

class DatasetLeasesTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  /// An engine over the same store and clock whose leases carry `run_tag`.
  std::shared_ptr<Engine> run_engine(std::string run_tag) {
    EngineSettings settings;
    settings.run_tag = std::move(run_tag);
    return std::make_shared<Engine>(store, settings, clock);
  }
  /// Takes the lease of each (tenant, dataset) on `by` and drops it unreleased, as a killed run does.
  void leave_held(Engine& by, std::vector<std::pair<std::uint64_t, std::uint64_t>> datasets) {
    for (const auto& [tenant, dataset] : datasets) {
      auto lease = run(try_acquire_dataset_lease(by, tenant, dataset));
      ASSERT_TRUE(lease) << lease.error().to_string();
      EXPECT_TRUE(lease->holder().starts_with(by.settings().run_tag)) << lease->holder();
    }
  }
  std::vector<std::string> release_of(const std::string& run_tag) {
    auto released = run(release_leases_of_run(*engine, run_tag));
    std::sort(released.begin(), released.end());
    return released;
  }
  core::LeaseDoc stored(std::uint64_t tenant, std::uint64_t dataset) {
    return run(store::get_json<core::LeaseDoc>(store, dataset_lease_path(tenant, dataset))).value().value().document;
  }
};

TEST_F(DatasetLeasesTest, TheLeasesOfTheEndedRunAreGivenBackAtOnceAndEveryOtherStays) {
  const std::string tag_a = store::new_run_tag(), tag_b = store::new_run_tag();
  auto a = run_engine(tag_a), b = run_engine(tag_b), untagged = run_engine("");
  leave_held(*a, {{3, 7}, {3, 0}, {9'000'000'000'000, 2}});
  leave_held(*b, {{3, 8}});
  leave_held(*untagged, {{4, 1}});
  {
    // Released by run A itself before it was killed: expired already, nothing to give back.
    auto given_back = run(try_acquire_dataset_lease(*a, 4, 2)).value();
    run(store::release_lease(std::move(given_back)));
  }
  const core::LeaseDoc released_by_a = stored(4, 2), held_by_b = stored(3, 8), held_untagged = stored(4, 1);
  core::trace::test::CaptureEvents capture;

  EXPECT_EQ(release_of(""), std::vector<std::string>{}) << "no tag: an older run";
  EXPECT_EQ(release_of("garbage"), std::vector<std::string>{});
  EXPECT_EQ(release_of(tag_a), (std::vector<std::string>{"u3/datasets/7/lease", "u3/datasets/permissions/lease",
                                                         "u9000000000000/datasets/2/lease"}));
  EXPECT_EQ(stored(3, 8), held_by_b);
  EXPECT_EQ(stored(4, 1), held_untagged);
  EXPECT_EQ(stored(4, 2), released_by_a);

  std::vector<core::trace::test::CapturedEvent> given;
  for (auto& e : capture.events())
    if (e.target == "tabrix_engine::datasets") given.push_back(std::move(e));
  ASSERT_EQ(given.size(), 3u);
  EXPECT_EQ(given[0].level, core::trace::Level::Info);
  EXPECT_EQ(given[0].message, "gave back a lease of the previous run");
  EXPECT_EQ(given[0].fields, (std::vector<std::string>{"tenant", "dataset", "path"}));

  // The lease time is 30 s and the clock has not moved: only the release frees them.
  for (const auto& [tenant, dataset] : {std::pair<std::uint64_t, std::uint64_t>{3, 7}, {3, 0}, {9'000'000'000'000, 2}})
    EXPECT_TRUE(run(try_acquire_dataset_lease(*engine, tenant, dataset))) << tenant << "/" << dataset;
  for (const auto& [tenant, dataset] : {std::pair<std::uint64_t, std::uint64_t>{3, 8}, {4, 1}}) {
    auto busy = run(try_acquire_dataset_lease(*engine, tenant, dataset));
    ASSERT_FALSE(busy) << tenant << "/" << dataset;
    EXPECT_EQ(busy.error().to_string(), "busy: " + dataset_lease_path(tenant, dataset));
  }
}

}  // namespace
}  // namespace tabrix::engine
