// The storage clean-up against writers in other processes on one library folder: a writer frozen
// with files it has not yet named, two clean-ups and a committer at once, and the leftovers of
// writers killed inside the store's own writes. Outside checkers (Python and the zstd program)
// read the library afterwards.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "maintenance/cleanup_fixture.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/lease_doc.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/commits/commit_queue.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/maintenance/dataset_cleanup.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/lease.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::test::ChildProcess;
using store::HookPoint;

constexpr std::uint64_t kCleanupTenant = 3;
constexpr std::uint64_t kCleanupDataset = 7;

// One process's own store stack (with hook points), runtime and engine on the shared folder, on
// the machine's clocks.
struct CleanupParticipant {
  explicit CleanupParticipant(const std::filesystem::path& root, EngineSettings settings = {},
                              store::SharedFileStoreOptions options = {})
      : faults(std::make_shared<store::FaultInjectingStore>(store::SharedFileStore::open(root, options).value())),
        store(store::DocumentStore::routed(std::make_shared<store::TenantRouter>(faults), pool)),
        engine(std::make_shared<Engine>(store, settings, qvr::platform::real_clock())) {}

  template <class T>
  T run(asio::awaitable<T> a) {
    return store::test::run_on(io, std::move(a));
  }
  std::expected<DatasetCleanup, EngineError> clean() {
    return run(clean_up_dataset(*engine, kCleanupTenant, kCleanupDataset, SavedVersionIds{}));
  }

  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  std::shared_ptr<store::FaultInjectingStore> faults;
  store::DocumentStore store;
  std::shared_ptr<Engine> engine;
};

std::filesystem::path dataset_folder(const std::filesystem::path& root) { return root / "u3" / "datasets" / "7"; }

// Makes a file of the library `age` old by the machine's clock.
void age_file(const std::filesystem::path& file, std::chrono::nanoseconds age) {
  ASSERT_TRUE(test::set_file_time(file, std::chrono::system_clock::now() - age)) << file;
}

// "Sales" at version 1 of generation 1, made before any child starts.
void make_dataset(const std::filesystem::path& root) {
  CleanupParticipant setup(root);
  test::create_sales_dataset(setup.io, setup.store, kCleanupTenant, kCleanupDataset, utc_now(*setup.engine));
}

std::string checkers(const std::filesystem::path& root, const std::string& lineage_acks = {}) {
  std::string command;
  if (!lineage_acks.empty())
    command = fmt::format("python3 '{}/commit_lineage_check.py' '{}' {} {} '{}' 2>&1; ", TABRIX_TEST_DATA,
                          root.string(), kCleanupTenant, kCleanupDataset, lineage_acks);
  command += fmt::format("python3 '{}/store_check.py' '{}' {} {} 2>&1; true", TABRIX_TEST_DATA, root.string(),
                         kCleanupTenant, kCleanupDataset);
  return core::test::run_program(command).value_or("could not run the checkers");
}

bool have_checkers() { return core::test::has_program("python3") && core::test::has_program("zstd"); }

// What a writer that imports into a new generation has done before it publishes: the dataset's
// lease, a reserved version with a new generation, and three chunks stored there; then it freezes
// (SIGSTOP) and, once continued, publishes. Exit 0: published; 1: refused for its lost lease;
// anything else: something else went wrong.
int slow_writer(const std::filesystem::path& root, std::chrono::nanoseconds lease_time) {
  EngineSettings settings;
  settings.lease_ttl = lease_time;
  CleanupParticipant a(root, settings);
  auto lease = a.run(acquire_dataset_lease(*a.engine, kCleanupTenant, kCleanupDataset));
  if (!lease) return 10;
  auto base = a.run(read_dataset_pins(*a.engine, kCleanupTenant, kCleanupDataset));
  if (!base) return 11;
  auto reserved =
      a.run(reserve_version(*a.engine, kCleanupTenant, kCleanupDataset, *lease, std::move(*base), NewGeneration::Yes));
  if (!reserved || !reserved->generation) return 12;
  core::DatasetManifest next = core::new_manifest(*reserved->generation, "slow", utc_now(*a.engine));
  next.version = reserved->version;
  for (std::uint64_t c = 0; c < 3; ++c) {
    core::Record row;
    row.record_id = c + 1;
    row.version = 1;
    row.fields[1] = core::CellValue(fmt::format("row {}", c));
    row.field_versions[1] = 1;
    const std::vector<core::Record> rows{row};
    const core::EncodedFrame chunk = core::encode_chunk(rows).value();
    const std::string path = chunk_file_path(*reserved->generation, fmt::format("c{}", c));
    if (!a.run(a.store.create_object(dataset_subpath(kCleanupTenant, kCleanupDataset, path), chunk.bytes))) return 13;
    next.chunks.push_back({path, chunk.checksum, 1, chunk.bytes.size(), c + 1, c + 1});
  }
  next.record_count = 3;
  next.next_record_id = 4;
  ::raise(SIGSTOP);
  auto published = a.run(publish_manifest(*a.engine, *reserved, next, *lease, std::nullopt));
  a.run(store::release_lease(std::move(*lease)));
  if (published) return 0;
  return published.error().to_string() == "concurrent update: lost the lease on dataset 7" ? 1 : 2;
}

// A writer holds the lease over chunks it stored more than the grace ago and has not yet named:
// the clean-up passes the dataset over, and the writer publishes a whole version (fix). Once the
// writer's lease has expired while it was frozen, the clean-up takes the lease and removes the
// folder, and the writer, continued, finds its lease lost and publishes nothing.
TEST(CleanupProcesses, AFrozenWritersUnnamedFilesStayWhileItsLeaseHolds) {
  if (!have_checkers()) GTEST_SKIP() << "python3 and zstd check the library";
  for (const bool expired : {false, true}) {
    SCOPED_TRACE(expired ? "lease expired" : "lease held");
    core::test::TempFolder library;
    make_dataset(library.path());
    const auto lease_time = expired ? std::chrono::nanoseconds(1s) : std::chrono::nanoseconds(30s);
    ChildProcess writer([&] { return slow_writer(library.path(), lease_time); });
    int status = 0;
    ASSERT_EQ(::waitpid(writer.pid(), &status, WUNTRACED), writer.pid());
    ASSERT_TRUE(WIFSTOPPED(status)) << "the writer ended before it froze: " << status;
    const std::filesystem::path chunks = dataset_folder(library.path()) / "gen2" / "chunks";
    for (const char* name : {"c0.bin", "c1.bin", "c2.bin"}) age_file(chunks / name, 61min);
    if (expired) {
      // Past the lease's expiry by the wall clock, and so past its validity by the writer's own.
      const auto doc = store::decode_json<core::LeaseDoc>(
          "lease", store::test::read_file(dataset_folder(library.path()) / "lease"));
      ASSERT_TRUE(doc);
      const auto expiry = doc->expires_at.to_sys_time().value();
      std::this_thread::sleep_until(std::chrono::time_point_cast<std::chrono::system_clock::duration>(expiry) + 10ms);
    }
    {
      CleanupParticipant cleaner(library.path());
      auto cleaned = cleaner.clean();
      ASSERT_TRUE(cleaned) << cleaned.error().to_string();
      EXPECT_EQ(cleaned->busy, !expired);
      EXPECT_EQ(cleaned->removed_generations, expired ? 1u : 0u);
    }
    EXPECT_EQ(std::filesystem::exists(chunks / "c0.bin"), !expired);

    ASSERT_EQ(::kill(writer.pid(), SIGCONT), 0);
    EXPECT_EQ(writer.wait(), expired ? 1 : 0) << "0: published, 1: refused for its lost lease";
    EXPECT_EQ(checkers(library.path()), "ok\n");
    CleanupParticipant reader(library.path());
    auto pins = reader.run(load_dataset_pins(*reader.engine, kCleanupTenant, kCleanupDataset));
    ASSERT_TRUE(pins);
    EXPECT_EQ(pins->current, expired ? 1u : 2u);
  }
}

// One committer's client: operations in small batches, each acknowledged one logged as the
// lineage checker reads it; `on_ack` runs after each acknowledged commit.
asio::awaitable<int> commit_client(std::shared_ptr<Engine> engine, int number, std::ofstream& out,
                                   std::function<void()> on_ack) {
  std::mt19937_64 random(static_cast<std::uint64_t>(number));
  int next = 0;
  int failed = 0;
  while (next < 40) {
    std::vector<core::Operation> ops;
    const int n = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < n; ++i) {
      core::Operation op;
      op.operation_id = fmt::format("c{}-op-{}", number, next++);
      op.dataset_id = kCleanupDataset;
      op.fields = core::json::Object{{"Region", core::json::Value(op.operation_id)}};
      ops.push_back(std::move(op));
    }
    auto answer =
        co_await commit_dataset(engine, kCleanupTenant, kCleanupDataset, std::move(ops), std::nullopt, 1, false);
    if (!answer) {
      ++failed;
      continue;
    }
    for (const core::Receipt& r : *answer)
      if (r.status == core::ReceiptStatus::Applied)
        out << fmt::format("{}\t{}\t{}\t{}\n", r.operation_id, r.record_id.value_or(0), r.manifest_version.value_or(0),
                           r.commit_id.value_or(""));
    on_ack();
  }
  co_return failed;
}

// The committer: three clients at once. Tells `started` once the first commit was acknowledged.
// Exit 0 unless more than a few requests failed (busy beyond the lease wait).
int cleanup_commit_from_process(const std::filesystem::path& root, const std::filesystem::path& acks,
                                core::test::BytePipe& started) {
  CleanupParticipant p(root);
  std::ofstream out(acks);
  bool told = false;
  auto tell = [&] {
    if (told) return;
    told = true;
    (void)started.send('c');
    started.close_writing();
  };
  int failed = 0;
  for (int c = 0; c < 3; ++c)
    asio::co_spawn(p.io, commit_client(p.engine, c, out, tell), [&failed](std::exception_ptr e, int n) {
      failed += e ? 100 : n;
    });
  p.io.run();
  return failed > 4 ? 3 : 0;
}

// Two clean-ups of one dataset at once while a third process commits to it: the first clean-up
// is frozen while it holds the lease, the second then passes the dataset over, the first finishes
// its work; no acknowledged operation is lost and the library reads whole.
TEST(CleanupProcesses, TwoCleanUpsAndACommitterAtOnce) {
  if (!have_checkers()) GTEST_SKIP() << "python3 and zstd check the library";
  core::test::TempFolder library;
  make_dataset(library.path());
  const std::filesystem::path folder = dataset_folder(library.path());
  const std::vector<std::string> garbage = {"gen0/chunks/old.bin", "gen1/chunks/orphan.bin",
                                            "gen1/receipts/stale-op.json", "appends/gone/000000.bin"};
  for (const std::string& file : garbage) {
    std::filesystem::create_directories((folder / file).parent_path());
    std::ofstream(folder / file) << "old";
    age_file(folder / file, 48h);
  }
  const std::filesystem::path acks = library.path() / "acks.tsv";

  core::test::BytePipe committing;
  core::test::StartGate first_gate;
  core::test::BytePipe second_go;
  // Each child keeps only the pipe ends it uses, so that a child that ends closes what it held.
  ChildProcess committer([&] {
    committing.close_reading();
    first_gate.open();
    second_go.close_writing();
    return cleanup_commit_from_process(library.path(), acks, committing);
  });
  // Frozen at its first deletion under the lease; retries while the committer holds the lease.
  ChildProcess first([&] {
    committing.close_reading();
    committing.close_writing();
    second_go.close_writing();
    first_gate.wait_in_child();
    CleanupParticipant p(library.path());
    p.faults->add_hook({"freeze", "*gen0/*", HookPoint::When::Before, HookPoint::Action::Stop, 0});
    for (int attempt = 0; attempt < 2000; ++attempt) {
      auto cleaned = p.clean();
      if (!cleaned) return 2;
      if (cleaned->busy) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      const DatasetCleanup expected{.removed_generations = 1, .removed_files = 2, .removed_receipts = 1};
      return *cleaned == expected ? 0 : 3;
    }
    return 4;
  });
  ChildProcess second([&] {
    committing.close_reading();
    committing.close_writing();
    first_gate.open();
    second_go.close_writing();
    if (!second_go.receive()) return 5;
    CleanupParticipant p(library.path());
    auto cleaned = p.clean();
    if (!cleaned) return 2;
    return cleaned->busy ? 0 : 1;
  });
  committing.close_writing();
  second_go.close_reading();
  ASSERT_TRUE(committing.receive()) << "the committer acknowledged nothing";
  first_gate.open();
  int status = 0;
  ASSERT_EQ(::waitpid(first.pid(), &status, WUNTRACED), first.pid());
  ASSERT_TRUE(WIFSTOPPED(status)) << "the first clean-up ended before its first deletion: " << status;
  ASSERT_TRUE(second_go.send('g'));
  EXPECT_EQ(second.wait(), 0) << "1: the second clean-up did not find the dataset busy";
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  EXPECT_EQ(first.wait(), 0) << "2: failed, 3: other counts, 4: always busy";
  EXPECT_EQ(committer.wait(), 0) << "most commits failed";

  for (const std::string& file : garbage) EXPECT_FALSE(std::filesystem::exists(folder / file)) << file;
  EXPECT_EQ(checkers(library.path(), acks.string()), "ok\nok\n");
}

// Every file of the store's own (temporaries, staged and broken locks, lock files) under `folder`.
std::vector<std::filesystem::path> store_files(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && store::is_internal_file_name(entry.path().filename().string()))
      out.push_back(entry.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Writers killed inside the store's own writes leave temporaries and lock files that no listing
// shows and that only a later write into the same folder would sweep: a clean-up leaves none older
// than the grace and no lock of a stopped writer, wherever in the dataset's folder they are.
TEST(CleanupProcesses, LeftoversOfKilledWritersGo) {
  core::test::TempFolder library;
  make_dataset(library.path());
  struct Kill {
    std::string path;
    bool create;       // a create-only put, which takes the object's write lock
    bool in_lock;      // killed once the lock file is in place, else once the temporary is written
  };
  const std::vector<Kill> kills = {
      {"gen1/chunks/k.bin", false, false},
      {"appends/up/000000.bin", false, false},
      {"pins.json", false, false},
      {"manifests/00000000000000000009.json", true, true},
      {"gen1/receipts/op-k.json", true, true},
  };
  for (const Kill& kill : kills) {
    ChildProcess child([&] {
      store::SharedFileStoreOptions options;
      auto die = [](const std::filesystem::path&) { ::_exit(137); };
      if (kill.in_lock) {
        options.hooks.after_lock_created = die;
      } else {
        options.hooks.after_temp_write = die;
      }
      auto files = store::SharedFileStore::open(library.path(), options);
      if (!files) return 1;
      const auto path = store::ObjectPath::from_text(dataset_subpath(kCleanupTenant, kCleanupDataset, kill.path));
      (void)(*files)->put(path, "killed", kill.create ? store::PutMode::create() : store::PutMode::overwrite());
      return 2;
    });
    ASSERT_EQ(child.wait(), 137) << kill.path;
  }
  const std::filesystem::path folder = dataset_folder(library.path());
  const auto left = store_files(folder);
  ASSERT_GE(left.size(), kills.size());
  for (const auto& file : left) age_file(file, 2h);
  // A live writer's temporary, written a moment ago, is not the clean-up's to take.
  const std::filesystem::path young = folder / "gen1" / "chunks" / "y.bin.qvrtmp-0123456789abcdef0123456789abcdef";
  std::ofstream(young) << "young";

  CleanupParticipant cleaner(library.path());
  auto cleaned = cleaner.clean();
  ASSERT_TRUE(cleaned) << cleaned.error().to_string();
  EXPECT_EQ(store_files(folder), std::vector<std::filesystem::path>{young});
  EXPECT_GE(cleaned->removed_leftovers, left.size() - 1) << "the dataset folder's own may go with the lease write";
}

}  // namespace
}  // namespace tabrix::engine
