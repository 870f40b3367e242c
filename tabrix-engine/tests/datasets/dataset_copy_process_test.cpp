// A copy of a large dataset while another process commits to it: the copy holds exactly the rows
// of the version it records, never a mix of that version and later ones. Python reads both from
// the library folder with nothing of ours and compares them record for record.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "datasets/copy_fixture.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/datasets/dataset_copy.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine {
namespace dataset_copy_process_test {
namespace {

using namespace std::chrono_literals;
using store::HookPoint;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kSource = 7;
constexpr std::uint64_t kRows = 100'000;
constexpr int kCommits = 10;
constexpr int kOperationsPerCommit = 50;

// Commit `k` of the other process: updates spread over the whole id range, one delete and one
// insert, so that any page read after it would show it.
std::vector<core::Operation> commit_operations(int k) {
  std::vector<core::Operation> ops;
  for (int j = 0; j < kOperationsPerCommit; ++j) {
    core::Operation op;
    op.operation_id = fmt::format("c{}-{}", k, j);
    op.dataset_id = kSource;
    if (j < kOperationsPerCommit - 1) op.record_id = 1 + (static_cast<std::uint64_t>(k) * 7919 + j * 2039) % kRows;
    if (j == kOperationsPerCommit - 2) op.delete_record = true;
    else op.fields = core::json::Object{{"Region", core::json::Value(fmt::format("p{}-{}", k, j))}};
    ops.push_back(std::move(op));
  }
  return ops;
}

// The other process: waits for the go, commits once and says so, then commits the rest.
int commit_from_process(const std::filesystem::path& root, core::test::BytePipe& go, core::test::BytePipe& first) {
  ::alarm(120);
  go.close_writing();
  first.close_reading();
  if (!go.receive()) return 3;
  // Its own runtime, store and engine, on a clock that stands where the other process's does, so
  // that the leases both take line up.
  test::LibraryProcess p(root);
  for (int k = 0; k < kCommits; ++k) {
    auto receipts = p.run(commit_dataset(p.engine, kTenant, kSource, commit_operations(k), std::nullopt, 1, false));
    if (!receipts) return 4;
    for (const core::Receipt& r : *receipts)
      if (r.status != core::ReceiptStatus::Applied) return 5;
    if (k == 0 && !first.send('1')) return 6;
  }
  return 0;
}

std::uint64_t current_version(const std::filesystem::path& root) {
  const auto path = root / fmt::format("u{}/datasets/{}/pins.json", kTenant, kSource);
  return store::decode_json<core::Pins>(path.string(), store::test::read_file(path)).value().current;
}

TEST(DatasetCopyProcesses, ACopyHoldsTheVersionItRecordsWhileAnotherProcessCommits) {
  if (!core::test::has_program("python3") || !core::test::has_program("zstd"))
    GTEST_SKIP() << "python3 and zstd read the library";
  store::test::TempFolder library;
  core::test::BytePipe go;
  core::test::BytePipe first;
  core::test::ChildProcess committer([&] { return commit_from_process(library.path(), go, first); });
  go.close_reading();
  first.close_writing();

  test::LibraryProcess p(library.path());
  auto put = [&](auto awaitable) { ASSERT_TRUE(p.run(std::move(awaitable))); };
  // One index, so that the copy writes postings too, and no more: every row costs.
  core::DatasetSchema schema = test::copy_sales_schema(kSource);
  schema.filters.resize(1);
  ASSERT_TRUE(p.run(update_catalog(*p.engine, kTenant, [&](core::Catalog& c) -> std::expected<void, EngineError> {
    core::DatasetSummary entry;
    entry.dataset_id = kSource;
    entry.name = schema.name;
    c.datasets.insert_or_assign(kSource, entry);
    c.next_dataset_id = kSource + 1;
    return {};
  })));
  const core::DatasetManifest empty = core::new_manifest(0, "first", utc_now(*p.engine));
  put(store::create_json(p.store, dataset_schema_path(kTenant, kSource), schema));
  put(store::create_json(p.store, dataset_manifest_path(kTenant, kSource, 1), empty));
  put(store::create_json(p.store, dataset_pins_path(kTenant, kSource), core::first_pins(empty)));
  {
    auto begun = p.run(import_into_dataset(*p.engine, kTenant, kSource, "fill", 0));
    ASSERT_TRUE(begun) << begun.error().to_string();
    PendingImport pending = std::move(std::get<PendingImport>(*begun));
    for (const test::Object& row : test::copy_sales_rows(kRows))
      ASSERT_TRUE(p.run(write_import_chunks(*p.engine, pending, row, std::nullopt)));
    ASSERT_TRUE(p.run(publish_import(*p.engine, std::move(pending))));
  }

  // The copy stops at its third chunk, some pages into the source; there the other process
  // commits once, and goes on committing while the copy reads the rest.
  const std::uint64_t copy_id = kSource + 1;
  p.faults->add_hook(HookPoint{"third chunk", dataset_subpath(kTenant, copy_id, "gen1/chunks/*"),
                               HookPoint::When::Before, HookPoint::Action::Block, 2});
  core::trace::test::CaptureEvents events;
  std::optional<std::expected<core::DatasetSchema, EngineError>> copied;
  std::thread copier([&] { copied = p.run(copy_dataset(p.engine, kTenant, kSource, "Copy", 21)); });
  test::ReleaseHookOnExit release{*p.faults, "third chunk", copier};
  ASSERT_TRUE(p.faults->wait_for_hook("third chunk", 60s));
  ASSERT_TRUE(go.send('1'));
  ASSERT_TRUE(first.receive()) << "the other process did not commit";
  // Past the cached pins' lifetime this process reads the newer versions too, as a reader of the
  // source now would.
  p.clock->advance(p.engine->settings().caches.document_cache_ttl + 1s);
  p.faults->release_hook("third chunk");
  copier.join();
  EXPECT_EQ(committer.wait(), 0) << "3: no start; 4, 5: a commit failed; 6: no word back";

  ASSERT_TRUE(copied && *copied) << (copied ? copied->error().to_string() : "no answer");
  ASSERT_EQ((*copied)->dataset_id, copy_id);
  std::optional<std::uint64_t> version;
  for (const auto& e : events.events())
    if (e.message == "dataset copied") version = std::get<std::uint64_t>(e.values.at(4));
  ASSERT_TRUE(version) << "the copy did not record its version";
  const std::uint64_t now = current_version(library.path());
  EXPECT_EQ(now, *version + kCommits) << "every commit landed after the copied version";

  const std::string command = fmt::format("python3 '{}/copy_check.py' '{}' {} {} {} {} 2>&1; true", TABRIX_TEST_DATA,
                                         library.path().string(), kTenant, kSource, copy_id, *version);
  EXPECT_EQ(core::test::run_program(command).value_or("could not run the checker"), "ok\n");
}

}  // namespace
}  // namespace dataset_copy_process_test
}  // namespace tabrix::engine
