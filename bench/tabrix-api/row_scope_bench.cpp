// The row scope of a viewer over a 3-hop chain of connected datasets of 100,000 rows each, on the
// shared file store: customers (row access by region) -> orders -> order lines -> shipments, each
// a one-to-many on a key field. The viewer sees one region of 50, 2,000 customers stored next to
// each other, so every hop carries 2,000 keys to the next and the shipments' scope is a key set of
// 2,000 lines.
//
// Once with a filter index on every field, where each hop reads only the rows the index names
// (and checks them again), against the same datasets without indexes, where each hop reads and
// tests all 100,000 rows. The datasets are imported once per process, untimed. A cold pass runs on
// a new engine over the same store, so that it finds nothing of an earlier pass in the engine's
// chunk and index caches; a warm pass runs on the set-up's engine, as a server's later requests
// would. The files come from the operating system's page cache, warmed by the set-up. Times are
// wall-clock: decoding runs on the store's blocking pool while the scope waits.
//
// Counter: "keys", the shipments' key set, equal on both paths (a pass that differs fails).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bench_library.hpp"
#include "platform/clock.hpp"
#include "run_awaitable.hpp"
#include "access/row_scope.hpp"
#include "tabrix-testing/stored_datasets.hpp"

namespace {

using namespace tabrix;
using tabrix::bench::run_until_answered;

constexpr std::uint64_t kIndexed = 4;
constexpr std::uint64_t kScanned = 5;
constexpr std::uint64_t kRows = 100'000;
constexpr std::uint64_t kRegions = 50;
constexpr std::uint64_t kViewer = 1;
/// Shipments (1) <- order lines (2) <- orders (3) <- customers (4).
constexpr std::uint64_t kShipments = 1;

struct Hop {
  std::uint64_t dataset;
  const char* own_key;  ///< the field the next dataset down matches
  const char* up_key;   ///< the field matched with the dataset above; none for the top
};
constexpr Hop kHops[] = {
    {1, "shipment", "line"}, {2, "line", "order"}, {3, "order", "customer"}, {4, "customer", nullptr}};

std::vector<core::json::Object> rows_of(const Hop& hop) {
  std::vector<core::json::Object> rows;
  rows.reserve(kRows);
  const std::string prefix = hop.own_key;
  const std::string up_prefix = hop.up_key != nullptr ? hop.up_key : "";
  for (std::uint64_t i = 0; i < kRows; ++i) {
    core::json::Object row;
    row.insert(hop.own_key, core::json::Value(fmt::format("{}-{}", prefix, i)));
    if (hop.up_key != nullptr)
      row.insert(hop.up_key, core::json::Value(fmt::format("{}-{}", up_prefix, i)));
    else
      row.insert("region", core::json::Value(fmt::format("region-{}", i / (kRows / kRegions))));
    rows.push_back(std::move(row));
  }
  return rows;
}

core::Catalog chain_catalog() {
  core::Catalog catalog;
  for (std::uint64_t id = 1; id <= 3; ++id)
    catalog.connections.insert_or_assign(
        id, engine::test::connection_summary(id, id + 1, id, core::ConnectionKind::OneToMany,
                                             {{kHops[id].own_key, kHops[id - 1].up_key}}));
  return catalog;
}

struct StoredChain : BenchLibrary {
  StoredChain() : BenchLibrary("tabrix-row-scope-bench-") {
    core::RowAccessDoc rules;
    rules.enabled = true;
    rules.field_names = {"region"};
    rules.users[kViewer] = {{"region", {"region-7"}}};
    for (std::uint64_t tenant : {kIndexed, kScanned}) {
      for (const Hop& hop : kHops) {
        std::vector<std::string> fields = {hop.own_key, hop.up_key != nullptr ? hop.up_key : "region"};
        ok = ok && run_until_answered(io, engine::test::store_text_dataset(*engine, tenant, hop.dataset, fields,
                                                                           tenant == kIndexed, rows_of(hop)))
                       .has_value();
      }
      ok = ok && run_until_answered(io, engine::test::store_catalog(*engine, tenant, chain_catalog())).has_value();
      ok = ok && run_until_answered(io, engine::test::store_row_access(*engine, tenant, 4, rules)).has_value();
    }
  }
  bool ok = true;
};

StoredChain& stored() {
  static StoredChain chain;
  return chain;
}

/// `warm`: every pass on the set-up's engine, whose chunk and index caches keep what earlier passes
/// loaded, as a running server's would.
void scope_over_chain(benchmark::State& state, std::uint64_t tenant, bool warm) {
  StoredChain& chain = stored();
  if (!chain.ok) {
    state.SkipWithError("could not store the datasets");
    return;
  }
  core::Principal viewer;
  viewer.user_id = kViewer;
  core::Membership membership;
  membership.tenant_id = tenant;
  membership.role = core::AccountRole::Viewer;
  viewer.memberships = {membership};
  std::size_t keys = 0;
  for (auto _ : state) {
    auto pass_engine =
        warm ? chain.engine
             : std::make_shared<engine::Engine>(chain.store, engine::EngineSettings{}, qvr::platform::real_clock());
    api::EngineRowScopeReads reads(pass_engine, engine::ReadScope::for_request());
    const auto began = std::chrono::steady_clock::now();
    auto scope = run_until_answered(chain.io, api::dataset_row_scope(reads, nullptr, viewer, tenant, kShipments));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    const auto* set = scope ? std::get_if<core::KeySet>(&*scope) : nullptr;
    if (set == nullptr || set->keys.size() != kRows / kRegions) {
      state.SkipWithError("the shipments' scope is not the viewer's 2,000 lines");
      return;
    }
    keys = set->keys.size();
  }
  state.counters["keys"] = static_cast<double>(keys);
}

void BM_RowScopeChainIndexed(benchmark::State& state) { scope_over_chain(state, kIndexed, false); }
void BM_RowScopeChainFullScan(benchmark::State& state) { scope_over_chain(state, kScanned, false); }
void BM_RowScopeChainIndexedWarm(benchmark::State& state) { scope_over_chain(state, kIndexed, true); }
void BM_RowScopeChainFullScanWarm(benchmark::State& state) { scope_over_chain(state, kScanned, true); }

BENCHMARK(BM_RowScopeChainIndexed)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowScopeChainFullScan)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowScopeChainIndexedWarm)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowScopeChainFullScanWarm)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
