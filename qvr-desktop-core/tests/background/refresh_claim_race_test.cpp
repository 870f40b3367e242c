// Two running copies on two computers share one library folder and run their scheduled pass at the
// same instant, fifty times over: each time exactly one of them claims the due dataset and records
// its run, and the run log gains exactly one entry.
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "desktop/fake_library_host.hpp"
#include "platform/credential_store.hpp"
#include "platform/random.hpp"
#include "qvr-desktop-core/refresh/refresh_runner.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/live/runs.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::desktop {
namespace refresh_claim_race_testing {

namespace core = tabrix::core;
namespace engine = tabrix::engine;
using tabrix::core::test::BytePipe;
using tabrix::core::test::ChildProcess;

constexpr std::uint64_t kLibrary = 7;
constexpr std::uint64_t kDataset = 1;
constexpr int kRounds = 50;

/// A dataset due every hour whose connection is not in the library: a claim records a failed run
/// without reading anything, which is all the race needs.
core::DatasetSchema race_schema() {
  core::DatasetSchema schema;
  schema.dataset_id = kDataset;
  schema.name = "Sales";
  schema.fields = {{1, "Region", core::FieldType::Text}};
  schema.next_field_id = 2;
  core::QuerySource source;
  source.connection = core::LocalConnection{"gone", std::nullopt};
  source.query.object = core::ObjectRef{"public.sales", core::ObjectKind::Table};
  schema.binding.dataset_id = kDataset;
  schema.binding.source = core::BindingSource(std::move(source));
  schema.binding.refresh_schedule = core::refresh::Interval{60};
  return schema;
}

/// One running copy: its own engine over the library folder (a clock at the same instant as the
/// other's), desktop state and tables. On each byte from `go` it runs a pass and answers 'C' when
/// it claimed the dataset, 'S' when it passed it over; then both clocks move on an hour.
int race_child(const std::filesystem::path& library, const std::filesystem::path& data, const std::string& computer,
               BytePipe& go, BytePipe& report) {
  ::alarm(120);
  go.close_writing();
  report.close_reading();
  engine::test::LibraryProcess process(library);
  auto host = std::make_shared<testing::FakeLibraryHost>();
  host->engine_ = process.engine;
  auto state = DesktopState::open({data, "", host, process.clock});
  RefreshServices services;
  services.credentials = platform::make_memory_credential_store();
  RefreshTables tables;
  for (int round = 0; round < kRounds; ++round) {
    if (!go.receive()) return 3;
    const core::UtcDateTime now = engine::utc_now(*process.engine);
    std::string zone("UTC");
    const RefreshPassContext context{*state, services, tables};
    (void)process.run(run_due_refreshes(context, kLibrary, computer, std::move(zone), now));
    const bool claimed = tables.last_claim({kLibrary, kDataset}) == now;
    if (!report.send(claimed ? 'C' : 'S')) return 4;
    process.clock->advance(std::chrono::hours(1));
  }
  return 0;
}

TEST(RefreshClaimRace, TwoComputersPassingAtOneInstantRefreshADatasetOnceEachTime) {
  tabrix::core::test::TempFolder root;
  const std::filesystem::path library = root.path() / "library";
  std::filesystem::create_directories(library);
  std::array<BytePipe, 2> go;
  std::array<BytePipe, 2> report;
  const std::array<std::string, 2> computers{"OFFICE-PC/0123456789ab", "HOME-PC/ba9876543210"};
  std::vector<ChildProcess> children;
  for (std::size_t which = 0; which < 2; ++which) {
    children.emplace_back([&, which] {
      return race_child(library, root.path() / ("data" + std::to_string(which)), computers[which], go[which],
                        report[which]);
    });
  }
  for (std::size_t which = 0; which < 2; ++which) {
    go[which].close_reading();
    report[which].close_writing();
  }

  // The parent's own threads start only now that both children run.
  engine::test::LibraryProcess parent(library);
  ASSERT_TRUE(parent.run(tabrix::store::put_json(parent.store, engine::dataset_schema_path(kLibrary, kDataset),
                                                 race_schema())));
  ASSERT_TRUE(parent.run(engine::update_catalog(*parent.engine, kLibrary, [](core::Catalog& catalog)
                                                    -> std::expected<void, engine::EngineError> {
    core::DatasetSummary summary;
    summary.dataset_id = kDataset;
    summary.name = "Sales";
    catalog.datasets.insert_or_assign(kDataset, std::move(summary));
    return {};
  })));
  engine::RunFilter all;
  all.top = 500;
  int claims_of_first = 0;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(go[0].send('g'));
    ASSERT_TRUE(go[1].send('g'));
    const auto first = report[0].receive();
    const auto second = report[1].receive();
    ASSERT_TRUE(first && second) << "round " << round;
    EXPECT_NE(*first == 'C', *second == 'C') << "round " << round << ": exactly one claims";
    claims_of_first += *first == 'C' ? 1 : 0;
    const auto runs = parent.run(engine::list_runs(*parent.engine, kLibrary, all));
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), static_cast<std::size_t>(round + 1)) << "round " << round;
    EXPECT_EQ((*runs)[0].message, "the connection it is read through is no longer in the library");
  }
  for (ChildProcess& child : children) EXPECT_EQ(child.wait(), 0);
  std::cout << "the first computer claimed " << claims_of_first << " of " << kRounds << " rounds\n";
}

}  // namespace refresh_claim_race_testing
}  // namespace qvr::desktop
