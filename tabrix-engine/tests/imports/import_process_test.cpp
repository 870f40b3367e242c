// Imports against importers that die or stall: one killed at any write of its begin, chunks or
// publication leaves a dataset that the same import, run again, fills exactly once; one paused
// after it began (its lease expired meanwhile, though by its own clock it still holds it) fails
// when it resumes and leaves what another importer published as it was. Python and the zstd
// program check the stored files against the rows.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "imports/import_fixture.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/child_process.hpp"

namespace tabrix::engine::import_test {
namespace {

using namespace std::chrono_literals;
using store::HookPoint;

// An importer of its own on the shared folder, as a separate process has: hook points in front.
struct FolderImporter {
  FolderImporter(const std::filesystem::path& root, std::uint64_t seed)
      : faults(std::make_shared<store::FaultInjectingStore>(store::SharedFileStore::open(root).value())),
        importer(faults, seed) {}
  std::shared_ptr<store::FaultInjectingStore> faults;
  Importer importer;
};

void make_dataset(const std::filesystem::path& root) {
  FolderImporter setup(root, 1);
  put_sales_dataset(setup.importer.io, setup.importer.store, sales_schema());
}

std::filesystem::path dataset_folder(const std::filesystem::path& root) {
  return root / fmt::format("u{}", kTenant) / "datasets" / std::to_string(kDataset);
}

std::optional<core::DatasetManifest> manifest_at(const std::filesystem::path& root, std::uint64_t version) {
  const std::filesystem::path path = dataset_folder(root) / fmt::format("manifests/{:020}.json", version);
  if (!std::filesystem::exists(path)) return std::nullopt;
  return store::decode_json<core::DatasetManifest>(path.string(), store::test::read_file(path)).value();
}

core::Pins pins_of(const std::filesystem::path& root) {
  const std::filesystem::path path = dataset_folder(root) / "pins.json";
  return store::decode_json<core::Pins>(path.string(), store::test::read_file(path)).value();
}

// The versions that were published or may still be (everything but tombstones) and carry `id`.
std::vector<std::uint64_t> versions_of_import(const std::filesystem::path& root, const std::string& id) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t v = 1; v < pins_of(root).next_version; ++v) {
    auto m = manifest_at(root, v);
    if (m && !core::is_tombstone(*m) && m->import_id == id) out.push_back(v);
  }
  return out;
}

// The bytes of every document and file the current version consists of, and of the import record.
std::map<std::string, std::string> published_files(const std::filesystem::path& root, const std::string& id) {
  const std::filesystem::path folder = dataset_folder(root);
  std::map<std::string, std::string> out;
  auto read = [&](const std::string& relative) { out[relative] = store::test::read_file(folder / relative); };
  read("pins.json");
  read(fmt::format("imports/{}.json", id));
  const std::uint64_t current = pins_of(root).current;
  read(fmt::format("manifests/{:020}.json", current));
  const core::DatasetManifest m = manifest_at(root, current).value();
  for (const auto& chunk : m.chunks) read(chunk.path);
  for (const auto& index : m.indexes) read(index.path);
  return out;
}

class ImportProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::test::has_program("python3") || !core::test::has_program("zstd"))
      GTEST_SKIP() << "python3 and zstd check the stored files";
  }
  TempFolder scratch;
};

TEST_F(ImportProcessTest, AnImporterKilledAtAnyWriteLeavesADatasetThatTheSameImportFillsOnce) {
  // Two chunks: one written while rows arrive, the last at publication.
  const std::vector<Object> rows = varied_rows(kImportChunkRecords + 100);
  std::uint64_t writes = 0;
  {
    TempFolder dry;
    make_dataset(dry.path());
    FolderImporter w(dry.path(), 4);
    const std::uint64_t before = w.faults->writes_seen();
    ASSERT_TRUE(w.importer.import("nightly", rows));
    writes = w.faults->writes_seen() - before;
  }
  ASSERT_GE(writes, 10u);
  for (std::uint64_t k = 0; k < writes; ++k) {
    SCOPED_TRACE(fmt::format("killed before write {} of {}", k + 1, writes));
    TempFolder library;
    make_dataset(library.path());
    core::test::ChildProcess child([&] {
      FolderImporter a(library.path(), 2);
      a.faults->add_hook(HookPoint{"kill", "*", HookPoint::When::Before, HookPoint::Action::Exit, k});
      return a.importer.import("nightly", rows) ? 0 : 1;
    });
    ASSERT_EQ(child.wait(), 137);

    // The same import again, once the dead importer's lease has run out.
    FolderImporter again(library.path(), 3);
    again.importer.clock->advance(again.importer.engine.settings().lease_ttl + 1s);
    auto result = again.importer.import("nightly", rows);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->first_record_id, 1u);
    EXPECT_EQ(result->record_count, rows.size());
    EXPECT_EQ(pins_of(library.path()).current, result->manifest_version);
    EXPECT_EQ(versions_of_import(library.path(), "nightly"), std::vector<std::uint64_t>{result->manifest_version});
    EXPECT_EQ(check_imported_dataset(library.path(), scratch.path(), &rows), "ok\n");
  }
}

// A begins (reserving version 12 and generation 3) and stalls before its first chunk; B, with the
// same import id, comes once A's lease has expired by the wall clock and publishes.
TEST_F(ImportProcessTest, AnImporterPausedAfterBeginFailsOnResumeAndLeavesWhatAnotherPublishedAsItWas) {
  const std::vector<Object> a_rows = varied_rows(kImportChunkRecords + 10);
  const std::vector<Object> b_rows = {sale("West", 4, "2024-03-05"), sale("East", 5, "2024-03-06")};
  TempFolder library;
  make_dataset(library.path());

  FolderImporter a(library.path(), 2);
  a.faults->add_hook(HookPoint{"pause", "*/chunks/*", HookPoint::When::Before, HookPoint::Action::Block, 0});
  std::optional<std::expected<core::ImportResult, EngineError>> a_result;
  std::thread a_thread([&] { a_result = a.importer.import("same-id", a_rows); });
  ReleaseHookOnExit release_a{*a.faults, "pause", a_thread};
  ASSERT_TRUE(a.faults->wait_for_hook("pause", 20s));

  FolderImporter b(library.path(), 3);
  b.importer.clock->advance(b.importer.engine.settings().lease_ttl + 1s);
  auto b_result = b.importer.import("same-id", b_rows);
  ASSERT_TRUE(b_result) << b_result.error().to_string();
  EXPECT_EQ(*b_result, (core::ImportResult{kDataset, "same-id", 4, 13, 1, 2}));
  const auto published = published_files(library.path(), "same-id");

  a.faults->release_hook("pause");
  a_thread.join();
  ASSERT_TRUE(a_result);
  ASSERT_FALSE(*a_result);
  EXPECT_EQ(a_result->error().kind, EngineError::Kind::ConcurrentUpdate) << a_result->error().to_string();

  EXPECT_EQ(published_files(library.path(), "same-id"), published);
  EXPECT_TRUE(core::is_tombstone(manifest_at(library.path(), 12).value()));
  EXPECT_EQ(check_imported_dataset(library.path(), scratch.path(), &b_rows), "ok\n");
  // The id now answers with B's result, whoever asks.
  EXPECT_EQ(a.importer.import("same-id", a_rows), *b_result);
}

}  // namespace
}  // namespace tabrix::engine::import_test
