// The access decision for a viewer who may open 5,000 reports (a personal grant at view on each,
// each report reading a dataset of its own), with warm caches: the catalog is in the access
// caches, so a call costs the scope (the person's grants and groups over the whole catalog), the
// listing of what the person reaches, and the scan of the reachable reports' dataset lists.
//
// Against that: the same viewer asking for one report, which needs the scope but no listing and
// no scan, and for a dataset that no report reads, which scans every report's list and refuses.
// Times are per call, on one thread; the memory document store serves the one catalog read.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>

#include "bench_api_state.hpp"
#include "platform/blocking_pool.hpp"
#include "platform/clock.hpp"
#include "run_awaitable.hpp"
#include "access/authorize.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace {

using namespace tabrix;
using tabrix::bench::run_until_answered;

constexpr std::uint64_t kWorkspace = 3;
constexpr std::uint64_t kViewer = 10;
constexpr std::uint64_t kReports = 5'000;
/// Report r reads dataset kFirstDataset + r.
constexpr std::uint64_t kFirstDataset = 100'000;

core::Catalog permitted_catalog() {
  core::Catalog catalog;
  for (std::uint64_t r = 1; r <= kReports; ++r) {
    core::ReportSummary report;
    report.report_id = r;
    report.name = "R" + std::to_string(r);
    report.dataset_ids = {kFirstDataset + r};
    report.dataset_count = 1;
    report.grants.insert_or_assign(kViewer, core::Grant{core::AccessLevel::View, 1, std::nullopt, std::nullopt});
    catalog.reports.insert_or_assign(r, std::move(report));
    core::DatasetSummary dataset;
    dataset.dataset_id = kFirstDataset + r;
    dataset.name = "D" + std::to_string(r);
    catalog.datasets.insert_or_assign(kFirstDataset + r, std::move(dataset));
  }
  return catalog;
}

struct Workspace {
  Workspace() {
    ok = run_until_answered(io, engine::test::store_catalog(*state.engine, kWorkspace, permitted_catalog()))
             .has_value();
    viewer.user_id = kViewer;
    core::Membership membership;
    membership.tenant_id = kWorkspace;
    membership.role = core::AccountRole::Viewer;
    viewer.memberships = {membership};
  }
  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(1);
  api::ApiState state = tabrix::bench::bench_api_state(api::ServerSettings{}, store::DocumentStore::memory(pool), pool, io);
  core::Principal viewer;
  bool ok = false;
};

Workspace& workspace() {
  static Workspace w;
  return w;
}

void decide(benchmark::State& state, api::AccessTarget target, bool passes) {
  Workspace& w = workspace();
  if (!w.ok) {
    state.SkipWithError("could not store the catalog");
    return;
  }
  const api::AccessRequest request{std::nullopt, std::move(target)};
  for (auto _ : state) {
    auto decided = run_until_answered(w.io, api::authorize_dataset_access(w.state, w.viewer, kWorkspace, request));
    if (decided.has_value() != passes) {
      state.SkipWithError(decided ? "the decision passed" : decided.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(decided);
  }
}

void BM_ViewerDatasetThroughOneOf5000Reports(benchmark::State& state) {
  decide(state, api::access_target::Dataset{kFirstDataset + kReports / 2, core::AccessLevel::View}, true);
}
void BM_ViewerDatasetNoReportReads(benchmark::State& state) {
  decide(state, api::access_target::Dataset{kFirstDataset + kReports + 1, core::AccessLevel::View}, false);
}
void BM_ViewerOneReport(benchmark::State& state) {
  decide(state, api::access_target::Report{kReports / 2, core::AccessLevel::View}, true);
}

BENCHMARK(BM_ViewerDatasetThroughOneOf5000Reports)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ViewerDatasetNoReportReads)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ViewerOneReport)->Unit(benchmark::kMicrosecond);

}  // namespace
