// The scheduled refresh pass over a library of 1,000 datasets that keep a copy of a database read
// on an hourly schedule, none of them due (each ran a minute ago), on the shared file store in a
// temporary folder, as the program's loop runs it every minute. Measured in the same run against
// the least such a pass must do: reading the catalog and the 1,000 schemas and refresh states
// fresh from the store. Five rounds each, taking turns; prints each round, the medians, the ratio
// floor / pass and the pass's median against its goal (under 1 s).

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "desktop/fake_library_host.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "platform/credential_store.hpp"
#include "qvr-desktop-core/refresh/refresh_runner.hpp"
#include "qvr-desktop-core/desktop/desktop_state.hpp"
#include "hourly_datasets.hpp"
#include "run_awaitable.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace {

namespace core = tabrix::core;
namespace engine = tabrix::engine;
using Clock = std::chrono::steady_clock;
using tabrix::bench::middle_value;
using tabrix::bench::run_until_answered;
using tabrix::bench::seconds_since;

constexpr std::uint64_t kLibrary = 7;
constexpr std::uint64_t kDatasets = 1000;
constexpr int kRounds = 5;
constexpr double kGoalSeconds = 1.0;

/// What a pass cannot do without: the catalog, then each schema and refresh state read fresh.
boost::asio::awaitable<std::size_t> read_floor(engine::Engine& e) {
  auto catalog = co_await engine::load_catalog(e, kLibrary);
  std::size_t read = 0;
  for (const auto& entry : catalog.value().datasets) {
    auto schema = co_await engine::load_dataset_schema(e, kLibrary, entry.first);
    auto state = co_await engine::read_refresh_doc(e, kLibrary, entry.first);
    read += schema && state ? 1 : 0;
  }
  co_return read;
}

}  // namespace

int main() {
  tabrix::core::test::TempFolder folder;
  boost::asio::io_context io;
  auto pool = std::make_shared<qvr::platform::BlockingPool>(4);
  auto clock = std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{} +
                                                            std::chrono::seconds(1'772'618'400));
  auto files = tabrix::store::SharedFileStore::open(folder.path() / "library").value();
  tabrix::store::DocumentStore store =
      tabrix::store::DocumentStore::routed(std::make_shared<tabrix::store::TenantRouter>(files), pool);
  auto e = std::make_shared<engine::Engine>(store, engine::EngineSettings{}, clock);

  const core::UtcDateTime now = engine::utc_now(*e);
  if (!tabrix::bench::write_hourly_tenant(io, *e, kLibrary, kDatasets)) {
    std::printf("scheduled_pass_bench: the catalog could not be written\n");
    return 1;
  }

  auto host = std::make_shared<qvr::desktop::testing::FakeLibraryHost>();
  host->engine_ = e;
  auto state = qvr::desktop::DesktopState::open({folder.path() / "data", "", host, clock});
  qvr::desktop::RefreshServices services;
  services.credentials = qvr::platform::make_memory_credential_store();
  qvr::desktop::RefreshTables tables;

  std::vector<double> passes, floors;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    std::string computer("HOME/aaaaaaaaaaaa");
    std::string zone("UTC");
    const qvr::desktop::RefreshPassContext context{*state, services, tables};
    const bool scheduled = run_until_answered(
        io, qvr::desktop::run_due_refreshes(context, kLibrary, std::move(computer), std::move(zone), now));
    passes.push_back(seconds_since(start));
    start = Clock::now();
    const std::size_t read = run_until_answered(io, read_floor(*e));
    floors.push_back(seconds_since(start));
    if (!scheduled || read != kDatasets) {
      std::printf("scheduled_pass_bench: the pass saw no scheduled dataset or the floor read %zu\n", read);
      return 1;
    }
    std::printf("round %d: pass %.3f s, floor %.3f s\n", round + 1, passes.back(), floors.back());
  }
  const double pass = middle_value(passes);
  const double floor = middle_value(floors);
  std::printf("pass over %llu datasets, none due: median %.3f s (goal under %.1f s: %s)\n",
              static_cast<unsigned long long>(kDatasets), pass, kGoalSeconds, pass < kGoalSeconds ? "met" : "missed");
  std::printf("floor (catalog, schemas, refresh states): median %.3f s; ratio floor / pass %.2f\n", floor,
              floor / pass);
  return 0;
}
