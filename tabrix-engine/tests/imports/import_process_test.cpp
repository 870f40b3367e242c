// Imports against importers that die or stall: one killed at any write of its begin, chunks or
// publication leaves a dataset that the same import, run again, fills exactly once, also when a
// rival import publishes before the rerun; one paused after it began (its lease expired meanwhile,
// though by its own clock it still holds it) fails when it resumes and leaves what another
// importer published as it was; two importers killed at random, each rerunning its import ids,
// publish every id once. Python and the zstd program check the stored files against the rows, and
// Python the published versions of each id against the results the importers were given.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <list>
#include <map>
#include <optional>
#include <random>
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
#include "tabrix-testing/outside_program.hpp"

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

// The writes an import of `rows` under `id` makes into a fresh dataset, counted on a dry run.
std::uint64_t writes_of_import(const std::string& id, const std::vector<Object>& rows) {
  TempFolder dry;
  make_dataset(dry.path());
  FolderImporter w(dry.path(), 4);
  const std::uint64_t before = w.faults->writes_seen();
  EXPECT_TRUE(w.importer.import(id, rows));
  return w.faults->writes_seen() - before;
}

// An importer that comes after a dead one, once the dead one's lease has run out.
struct LaterImporter : FolderImporter {
  LaterImporter(const std::filesystem::path& root, std::uint64_t seed) : FolderImporter(root, seed) {
    importer.clock->advance(importer.engine.settings().lease_ttl + 1s);
  }
};

// One acknowledgement as import_ids_check.py reads it.
std::string ack_line(const core::ImportResult& r) {
  return fmt::format("{}\t{}\t{}\t{}\n", r.import_id, r.generation, r.manifest_version, r.record_count);
}

// What Python says of the import ids published in each library, against the results given in the
// acknowledgement files ("*.tsv") at its top: "ok\n" or its problems. One run for them all.
std::string check_import_ids(const std::vector<std::filesystem::path>& libraries) {
  std::string folders;
  for (const auto& path : libraries) folders += fmt::format(" '{}'", path.string());
  const std::string command =
      fmt::format("python3 '{}/import_ids_check.py' {} {}{} 2>&1; true", TABRIX_TEST_DATA, kTenant, kDataset, folders);
  return core::test::run_program(command).value_or("could not run the checker");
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
  const std::uint64_t writes = writes_of_import("nightly", rows);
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
    LaterImporter again(library.path(), 3);
    auto result = again.importer.import("nightly", rows);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->first_record_id, 1u);
    EXPECT_EQ(result->record_count, rows.size());
    EXPECT_EQ(pins_of(library.path()).current, result->manifest_version);
    EXPECT_EQ(versions_of_import(library.path(), "nightly"), std::vector<std::uint64_t>{result->manifest_version});
    EXPECT_EQ(check_imported_dataset(library.path(), scratch.path(), &rows), "ok\n");
  }
}

// A dies before or after each of its writes in turn; then B imports another id, and only then does
// A's import run again. A killed once its pins moved has published: its rerun must answer with that
// publication although the current manifest is B's now, and never publish the rows a second time.
TEST_F(ImportProcessTest, AnImportKilledAroundAnyWriteIsPublishedOnceWhateverARivalPublishedBeforeItsRerun) {
  const std::vector<Object> a_rows = varied_rows(5);
  const std::vector<Object> b_rows = {sale("West", 4, "2024-03-05"), sale("East", 5, "2024-03-06")};
  const std::uint64_t writes = writes_of_import("a", a_rows);
  ASSERT_GE(writes, 8u);
  int answered_from_record = 0;
  int imported_again = 0;
  // Kept for one run of the id checker over them all.
  std::list<TempFolder> libraries;
  std::vector<std::filesystem::path> checked;
  // Before each write, and after the last.
  for (std::uint64_t k = 0; k <= writes; ++k) {
    const bool after_last = k == writes;
    const std::string kill = after_last ? "killed-after-the-last-write" : fmt::format("killed-before-write-{}", k + 1);
    SCOPED_TRACE(fmt::format("{} of {}", kill, writes));
    const TempFolder& library = libraries.emplace_back();
    make_dataset(library.path());
    core::test::ChildProcess child([&] {
      FolderImporter a(library.path(), 2);
      a.faults->add_hook(HookPoint{"kill", "*", after_last ? HookPoint::When::After : HookPoint::When::Before,
                                   HookPoint::Action::Exit, after_last ? writes - 1 : k});
      return a.importer.import("a", a_rows) ? 0 : 1;
    });
    ASSERT_EQ(child.wait(), 137);

    LaterImporter rival(library.path(), 3);
    auto b = rival.importer.import("b", b_rows);
    ASSERT_TRUE(b) << b.error().to_string();
    LaterImporter again(library.path(), 5);
    auto a = again.importer.import("a", a_rows);
    ASSERT_TRUE(a) << a.error().to_string();
    EXPECT_EQ(a->record_count, a_rows.size());
    if (a->manifest_version < b->manifest_version) {
      // Published before it died, as version 12 of generation 3.
      EXPECT_EQ(*a, (core::ImportResult{kDataset, "a", 3, 12, 1, a_rows.size()}));
      ++answered_from_record;
    } else {
      ++imported_again;
    }
    // Asked once more, each id answers with what it was told.
    EXPECT_EQ(again.importer.import("a", a_rows), *a);
    EXPECT_EQ(again.importer.import("b", b_rows), *b);

    std::ofstream(library.path() / (kill + ".tsv")) << ack_line(*a) << ack_line(*b);
    checked.push_back(library.path());
    const bool a_current = a->manifest_version > b->manifest_version;
    EXPECT_EQ(check_imported_dataset(library.path(), scratch.path(), a_current ? &a_rows : &b_rows), "ok\n");
  }
  EXPECT_EQ(check_import_ids(checked), "ok\n");
  EXPECT_GE(answered_from_record, 2);
  EXPECT_GE(imported_again, 2);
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

  LaterImporter b(library.path(), 3);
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

// The random phase: two importers on one dataset, on the real clock with short leases, each killed
// at random and started again, going on from its last acknowledged import id and so rerunning the
// one it was killed in.
constexpr int kRacingImports = 12;  // per importer
constexpr int kRacingLives = 4;     // killed lives per importer before the one that finishes

EngineSettings short_leases() {
  EngineSettings settings;
  settings.lease_ttl = std::chrono::milliseconds(250);
  settings.lease_wait = std::chrono::seconds(10);
  return settings;
}

// An importing process's engine: on the real clock, so that a dead importer's lease runs out.
struct RacingImporter {
  explicit RacingImporter(const std::filesystem::path& root)
      : engine(folder_document_store(root).value(), short_leases(), qvr::platform::real_clock(),
               qvr::platform::seeded_random(static_cast<std::uint64_t>(::getpid()))) {}
  asio::io_context io;
  Engine engine;
};

// The imports acknowledged in `acks` so far. A kill inside a write may leave a partial last line,
// which is cut off so that the next line starts clean.
int acknowledged(const std::filesystem::path& acks) {
  std::ifstream in(acks);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t kept = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  if (kept != text.size()) std::filesystem::resize_file(acks, kept);
  return static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(kept), '\n'));
}

// The child's body. Exit status: 0 every import acknowledged, 2 a result for another id, 3 the
// acknowledgement file failed, 4 an import kept failing. The importer's number down `progress` per
// acknowledged import lets the parent choose after which to strike.
int import_until_killed(const std::filesystem::path& root, const std::filesystem::path& acks, int importer,
                        core::test::BytePipe& progress) {
  progress.close_reading();
  int next = acknowledged(acks);
  const int fd = ::open(acks.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) return 3;
  RacingImporter r(root);
  int failures_in_a_row = 0;
  while (next < kRacingImports) {
    const std::string id = fmt::format("p{}-{}", importer, next);
    // A failed import (the rival holding the lease, a lost race) published nothing this process
    // knows of; a client sends it again under the same id.
    auto result = run_whole_import(r.io, r.engine, id, varied_rows(1 + next % 4));
    if (!result) {
      if (++failures_in_a_row == 50) return 4;
      continue;
    }
    failures_in_a_row = 0;
    if (result->import_id != id) return 2;
    const std::string line = ack_line(*result);
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::fsync(fd) != 0) return 3;
    ++next;
    (void)progress.send(static_cast<char>('0' + importer));
  }
  ::close(fd);
  return 0;
}

TEST_F(ImportProcessTest, TwoImportersKilledAtRandomPublishEachImportIdOnce) {
  TempFolder library;
  make_dataset(library.path());
  const std::vector<std::filesystem::path> acks = {library.path() / "p0.tsv", library.path() / "p1.tsv"};
  std::mt19937_64 random(20260407);
  int kills = 0;
  for (int life = 0; life <= kRacingLives; ++life) {
    core::test::BytePipe progress;
    std::vector<core::test::ChildProcess> children;
    for (int i = 0; i < 2; ++i)
      children.emplace_back([&, i] { return import_until_killed(library.path(), acks[i], i, progress); });
    progress.close_writing();
    if (life < kRacingLives) {
      // Each after a few of its imports in this life, somewhere inside the next one or between two,
      // while the other goes on.
      int acked[2] = {0, 0};
      const int strike_after[2] = {static_cast<int>(random() % 3), static_cast<int>(random() % 3)};
      bool struck[2] = {false, false};
      auto strike_when_due = [&](int i) {
        if (struck[i] || acked[i] < strike_after[i]) return;
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 15'000));
        ::kill(children[i].pid(), SIGKILL);
        struck[i] = true;
      };
      strike_when_due(0);
      strike_when_due(1);
      while (!(struck[0] && struck[1])) {
        const auto from = progress.receive();
        if (!from) break;  // both ended before they were due
        const int i = *from - '0';
        ++acked[i];
        strike_when_due(i);
      }
    }
    for (int i = 0; i < 2; ++i) {
      const int status = children[i].wait();
      if (status == -SIGKILL) {
        ++kills;
        continue;
      }
      ASSERT_EQ(status, 0) << "importer " << i << " in life " << life
                           << " (2: a result for another id; 3: the ack file; 4: an import kept failing)";
    }
  }
  EXPECT_GE(kills, 4);
  EXPECT_EQ(acknowledged(acks[0]), kRacingImports);
  EXPECT_EQ(acknowledged(acks[1]), kRacingImports);
  EXPECT_EQ(check_import_ids({library.path()}), "ok\n");
  EXPECT_EQ(check_imported_dataset(library.path(), scratch.path(), nullptr), "ok\n");
}

}  // namespace
}  // namespace tabrix::engine::import_test
