// One write-back audit entry appended to a month file that already holds 100,000 lines (about
// 36 MB), on the shared file store. The folder is $TABRIX_BENCH_DIR, else the system's temporary
// folder.
//
// - `append_writeback_audit` with the dataset's lease free (taken and given back: two more writes
//   of the lease document) and with the lease held elsewhere (tried once and passed over).
// - The floor: the same month file read and written back with the new line under its version by
//   the store directly.
// The month file grows by one line per iteration; "file_mb" is its size at the end.
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bench_library.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/json/lines.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/datasets/writeback_audit.hpp"
#include "tabrix-store/lease.hpp"

namespace {

using namespace tabrix;
using tabrix::bench::run_until_answered;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 11;
constexpr std::uint64_t kLines = 100'000;
constexpr const char* kMonth = "2025-03";

// An update of one row as a write-back run records it.
core::WritebackAuditEntry row_entry(std::uint64_t n) {
  core::WritebackAuditEntry e;
  e.run_id = 1 + n / 50;
  e.at = core::UtcDateTime(core::NaiveDateTime::from_civil(2025, 3, 1 + n % 28, 9, 30).value());
  e.invoker_user_id = 4;
  e.author_user_id = 2;
  e.action_id = "5f0c2b7e9a1d4c3b8e6f7a9d0c1b2e3f";
  e.action_name = "Set order status";
  e.operation = core::WriteOperation::Update;
  e.target = "table orders";
  e.row_index = static_cast<std::uint32_t>(n % 50);
  e.key = core::json::Object{{"OrderId", core::json::Value(static_cast<std::uint64_t>(100'000 + n))}};
  e.old = core::json::Object{{"Status", core::json::Value("open")}};
  e.new_ = core::json::Object{{"Status", core::json::Value("shipped")}};
  e.affected = 1;
  return e;
}

// A library whose dataset has a month file of `kLines` entries.
struct FullMonth : BenchLibrary {
  FullMonth() : BenchLibrary("tabrix-audit-bench-") {
    std::vector<core::WritebackAuditEntry> entries;
    entries.reserve(kLines);
    for (std::uint64_t n = 0; n < kLines; ++n) entries.push_back(row_entry(n));
    std::string file;
    core::json::append_json_lines(file, std::span<const core::WritebackAuditEntry>(entries));
    ready = run_until_answered(io, store.create_object(path, std::move(file))).has_value();
  }
  [[nodiscard]] double file_mb() {
    auto got = run_until_answered(io, store.get_object(path));
    return got && *got ? static_cast<double>((*got)->bytes.size()) / 1e6 : 0;
  }
  const std::string path = engine::writeback_audit_month_path(kTenant, kDataset, kMonth);
  bool ready = false;
};

// state.range(0): 1 with the lease held by another holder, 0 with it free.
void BM_AuditAppendOneEntry(benchmark::State& state) {
  FullMonth library;
  if (!library.ready) return state.SkipWithError("could not store the month file");
  std::optional<store::Lease> held;
  if (state.range(0) == 1) {
    auto taken = run_until_answered(library.io, engine::acquire_dataset_lease(*library.engine, kTenant, kDataset));
    if (!taken) return state.SkipWithError("could not take the lease");
    held = std::move(*taken);
  }
  std::uint64_t n = kLines;
  for (auto _ : state) {
    auto appended = run_until_answered(
        library.io, engine::append_writeback_audit(*library.engine, kTenant, kDataset, {row_entry(n++)}));
    if (!appended) return state.SkipWithError(appended.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["file_mb"] = library.file_mb();
  if (held) run_until_answered(library.io, [&]() -> boost::asio::awaitable<bool> {
    co_await store::release_lease(std::move(*held));
    co_return true;
  }());
}
BENCHMARK(BM_AuditAppendOneEntry)->ArgName("lease_held")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AuditMonthRewriteDirect(benchmark::State& state) {
  FullMonth library;
  if (!library.ready) return state.SkipWithError("could not store the month file");
  std::uint64_t n = kLines;
  for (auto _ : state) {
    auto read = run_until_answered(library.io, library.store.get_object(library.path));
    if (!read || !*read) return state.SkipWithError("could not read the month file");
    std::string bytes = std::move((*read)->bytes);
    const core::WritebackAuditEntry entry = row_entry(n++);
    core::json::append_json_lines(bytes, std::span(&entry, 1));
    auto written =
        run_until_answered(library.io, library.store.update_object(library.path, std::move(bytes), (*read)->version));
    if (!written) return state.SkipWithError("could not write the month file");
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["file_mb"] = library.file_mb();
}
BENCHMARK(BM_AuditMonthRewriteDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
