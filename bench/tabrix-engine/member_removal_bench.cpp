// Taking one person out of a workspace of 1,000 datasets, 300 of whose row-access rules name the
// person (the others name other people), with grants on 50 reports and 5 folders and places in 3
// groups. Each iteration builds the workspace again (not timed) and times one `remove_member`.
// "writes" counts the store's writes of that removal: the 300 row-access documents and the catalog
// (three catalog saves: report grants, folder grants, groups), nothing else.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "bench_folder.hpp"
#include "platform/clock.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/access/member_removal.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/forwarding_store.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"

namespace {

using namespace tabrix;
using tabrix::bench::run_until_answered;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kLeaving = 21;
constexpr std::uint64_t kDatasets = 1'000;
// Only whole hundreds work here: the constructor's test turns this into 300 * 10 / 1,000 = 3 in
// integer arithmetic, so ids ending in 0, 1 or 2 name the person, which makes exactly 300 of the
// ids 1 to 1,000.
constexpr std::uint64_t kNaming = 300;

// Counts the writes that reach the files.
class WriteCountingStore final : public store::ForwardingStore {
 public:
  explicit WriteCountingStore(std::shared_ptr<store::ObjectStore> inner)
      : store::ForwardingStore("WriteCountingStore", std::move(inner)) {}
  std::expected<store::PutResult, store::ObjectStoreError> put(const store::ObjectPath& path, std::string_view bytes,
                                                                const store::PutMode& mode) override {
    // Counted before forwarding, so a put that then fails is counted too. Relaxed order is enough
    // because the number guards no other data.
    writes.fetch_add(1, std::memory_order_relaxed);
    return store::ForwardingStore::put(path, bytes, mode);
  }
  std::atomic<std::uint64_t> writes{0};
};

// Members are built in the order they are declared and each needs earlier ones: the counting store
// opens the folder, the document store wraps the counting store and the pool, and the engine takes
// the document store. Destruction runs in reverse, so the folder goes last. Reordering them would
// use members before they exist.
struct Workspace {
  BenchFolder folder{"member-removal"};
  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(qvr::platform::program_blocking_threads());
  std::shared_ptr<WriteCountingStore> counting =
      std::make_shared<WriteCountingStore>(store::SharedFileStore::open(folder.path).value());
  store::DocumentStore store = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(counting), pool);
  std::shared_ptr<engine::Engine> engine =
      std::make_shared<engine::Engine>(store, engine::EngineSettings{}, qvr::platform::real_clock());

  Workspace() {
    core::Catalog catalog;
    const core::Grant grant{core::AccessLevel::View, 1, std::nullopt, std::nullopt};
    for (std::uint64_t id = 1; id <= 200; ++id) {
      core::ReportSummary report;
      report.report_id = id;
      report.name = "Report " + std::to_string(id);
      // Reports 1 to 50 grant the leaving person and 51 to 200 grant person 30, so every report
      // has exactly one grant.
      report.grants.insert_or_assign(id <= 50 ? kLeaving : 30, grant);
      catalog.reports.insert_or_assign(id, report);
    }
    for (std::uint64_t id = 1; id <= 20; ++id) {
      core::FolderSummary f;
      f.folder_id = id;
      f.name = "Folder " + std::to_string(id);
      if (id <= 5) f.grants.insert_or_assign(kLeaving, grant);
      catalog.folders.insert_or_assign(id, f);
    }
    for (std::uint64_t id = 1; id <= 10; ++id) {
      core::GroupSummary g;
      g.group_id = id;
      g.name = "Group " + std::to_string(id);
      // Person 30 is in all ten groups, so taking the leaving person out of the first three leaves
      // none of them empty.
      g.members = id <= 3 ? std::set<std::uint64_t>{kLeaving, 30} : std::set<std::uint64_t>{30};
      catalog.groups.insert_or_assign(id, g);
    }
    for (std::uint64_t id = 1; id <= kDatasets; ++id) {
      core::DatasetSummary d;
      d.dataset_id = id;
      d.name = "Dataset " + std::to_string(id);
      catalog.datasets.insert_or_assign(id, d);
      core::RowAccessDoc doc;
      doc.enabled = true;
      doc.field_names = {"Region"};
      // Three datasets in every ten name the person.
      doc.users[id % 10 < kNaming * 10 / kDatasets ? kLeaving : 30] = {{"Region", {"North"}}};
      // A second user in every document means that one remains when the leaving person's entry
      // goes.
      doc.users[31] = {{"Region", {"South"}}};
      put(engine::dataset_row_access_path(kTenant, id), doc);
    }
    put(engine::catalog_path(kTenant), catalog);
  }
  template <class T>
  void put(const std::string& path, const T& doc) {
    // Throwing from here leaves the constructor, so a half-written workspace is never timed.
    if (!run_until_answered(io, store::put_json(store, path, doc))) throw std::runtime_error("cannot write " + path);
  }
};

void BM_RemoveMember(benchmark::State& state) {
  std::uint64_t writes = 0;
  std::uint64_t handled = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh workspace is needed each time, since a removal uses up the grants, memberships and
    // rules it finds.
    auto workspace = std::make_unique<Workspace>();
    // The constructor's own writes, 1,000 row-access documents and the catalog, went through the
    // same counter and must not show in the result.
    workspace->counting->writes = 0;
    state.ResumeTiming();
    auto removed = run_until_answered(workspace->io, engine::remove_member(*workspace->engine, kTenant, kLeaving, 1,
                                                                           [](core::BusMsg) {}));
    state.PauseTiming();
    if (!removed) {
      state.SkipWithError(removed.error().to_string().c_str());
      break;
    }
    // Assigned, not added up, so the counters report the last successful iteration.
    writes = workspace->counting->writes;
    handled = removed->removed_row_access;
    // Torn down here, while the timer is stopped, instead of at the end of the scope, where it
    // would be timed.
    workspace.reset();
    state.ResumeTiming();
  }
  state.counters["writes"] = static_cast<double>(writes);
  state.counters["row_access_docs"] = static_cast<double>(handled);
}
// The count is fixed because the library would otherwise choose it from the timed part alone,
// repeating the much longer untimed set-up many times.
BENCHMARK(BM_RemoveMember)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
