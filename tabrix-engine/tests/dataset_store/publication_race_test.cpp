// Publication against writers that stall or die: a writer paused at any step (its lease expired
// meanwhile, but by its own clock it still holds it) resumes after another writer published and
// fails without touching anything published; a writer killed at any store write leaves a library
// that the next writer publishes on and that an outside checker (Python and the zstd program)
// finds whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/lease.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/store_test_support.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using store::HookPoint;

constexpr std::uint64_t kRaceTenant = 1;
constexpr std::uint64_t kRaceDataset = 7;
// The manual clocks start together at `kStart`, so a lease taken there ends 30 s later, and a
// writer whose clock was advanced by 31 s finds it expired.
constexpr std::chrono::seconds kLeaseTime{30};
const std::chrono::system_clock::time_point kStart{std::chrono::seconds(1'709'647'629)};

// One participant: its own store stack on the shared folder (with hook points), runtime, clock and
// engine, as a separate process or machine has.
struct Writer {
  /// On a manual clock standing at `kStart`, or on `real` clocks when given.
  explicit Writer(const std::filesystem::path& root, std::uint64_t seed, std::shared_ptr<const qvr::platform::Clock> real = {})
      : clock(real ? std::move(real) : manual),
        faults(std::make_shared<store::FaultInjectingStore>(store::SharedFileStore::open(root).value())),
        store(store::DocumentStore::routed(std::make_shared<store::TenantRouter>(faults), pool)),
        engine(store, EngineSettings{}, clock, qvr::platform::seeded_random(seed)) {}

  // Drives the coroutine on this writer's own `io` and returns its result. The calling thread
  // waits here for as long as a hook holds the writer up, which is why a writer that is to be
  // paused needs a thread or a process of its own.
  template <class T>
  T run(asio::awaitable<T> a) {
    return store::test::run_on(io, std::move(a));
  }
  // With the default wait of 0 s, a lease that somebody else still holds is an error at once. A
  // test that has to sit out another writer's lease passes a longer wait.
  std::expected<store::Lease, store::LeaseError> take_lease(std::chrono::nanoseconds lease_time = kLeaseTime,
                                                            std::chrono::nanoseconds wait = 0s) {
    return run(store::acquire_lease(store, dataset_lease_path(kRaceTenant, kRaceDataset), lease_time, wait,
                                    store::LeaseOptions{clock}));
  }

  // Members are built in this order, whatever order the constructor lists them in, and later ones
  // use earlier ones: `clock` may take `manual`, `store` takes `faults` and `pool`, and `engine`
  // takes `store` and `clock`. Moving one above what it uses would read an object that is not
  // built yet.
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  // Built even when a real clock is given, but then `clock` points elsewhere and advancing this
  // one has no effect on the writer.
  std::shared_ptr<qvr::platform::ManualClock> manual = std::make_shared<qvr::platform::ManualClock>(kStart);
  std::shared_ptr<const qvr::platform::Clock> clock;
  std::shared_ptr<store::FaultInjectingStore> faults;
  store::DocumentStore store;
  Engine engine;
};

// Both version numbers are fixed at 1 and field 1 holds the text, so rows of two writers differ in
// id and text alone.
core::Record race_row(std::uint64_t id, const std::string& text) {
  core::Record r;
  r.record_id = id;
  r.version = 1;
  r.fields[1] = core::CellValue(text);
  r.field_versions[1] = 1;
  return r;
}

// A writer as every real one goes: reserve, a chunk under a name of its own, the filter's index
// rebuilt at the next index generation, the manifest, the publication. Gives the version published.
asio::awaitable<std::expected<std::uint64_t, EngineError>> publish_rows(Engine& engine, const store::Lease& lease,
                                                                        std::string name, std::uint64_t first_id) {
  // The pins come with the store version they were read at. The reservation is a compare-and-swap
  // against it, so a publication that lands between this read and the reservation is noticed.
  auto base = co_await read_dataset_pins(engine, kRaceTenant, kRaceDataset);
  if (!base) co_return std::unexpected(std::move(base.error()));
  // Read before the reservation, because `base` is moved into that call and its `current` is gone
  // afterwards.
  auto current = co_await read_manifest(engine, kRaceTenant, kRaceDataset, base->value.current);
  if (!current) co_return std::unexpected(std::move(current.error()));
  auto reserved = co_await reserve_version(engine, kRaceTenant, kRaceDataset, lease, std::move(*base), NewGeneration::No);
  if (!reserved) co_return std::unexpected(std::move(reserved.error()));

  // `name` serves as row text, chunk file name, index key and commit id. Two writers in one
  // library therefore need different names, or they would collide on the chunk file.
  const std::vector<core::Record> rows = {race_row(first_id, name), race_row(first_id + 1, name)};
  const core::EncodedFrame chunk = core::encode_chunk(rows).value();
  const std::string chunk_path = fmt::format("gen1/chunks/{}.bin", name);
  auto put = co_await engine.store().create_object(dataset_subpath(kRaceTenant, kRaceDataset, chunk_path), chunk.bytes);
  if (!put) {
    // The reserved number is already taken, so a writer that gives up closes its version with a
    // tombstone. The outcome of closing is dropped because the store error is what the caller must
    // see, and the next reservation closes what is still open.
    auto closed = co_await abandon_reservation(engine, *reserved);
    (void)closed;
    co_return std::unexpected(EngineError::from_store(std::move(put.error())));
  }

  core::IndexState index;
  index.filter_id = 1;
  index.field_id = 1;
  // One above the highest index generation of the current manifest, or 1 when it lists no index.
  // On the empty version 1 this gives 1; on a version whose index has generation 1 it gives 2.
  std::uint32_t index_generation = 1;
  for (const core::IndexRef& ref : current->indexes) index_generation = std::max(index_generation, ref.index_generation + 1);
  for (const core::Record& r : rows) index.postings[name].ids.insert(r.record_id);
  // Generation 1, filter 1 and the index generation wanted, which together make the path, such as
  // gen1/index/1/1/postings.bin.
  std::vector<IndexToWrite> indexes = {{1, 1, index_generation, std::move(index)}};
  auto files = co_await write_index_files(engine, kRaceTenant, kRaceDataset, std::move(indexes));
  if (!files) {
    auto closed = co_await abandon_reservation(engine, *reserved);
    (void)closed;
    co_return std::unexpected(std::move(files.error()));
  }

  // Starting from the current manifest keeps the chunks published before; this writer's chunk is
  // added behind them.
  core::DatasetManifest next = std::move(*current);
  next.version = reserved->version;
  next.commit_id = name;
  next.created_at = utc_now(engine);
  next.chunks.push_back({chunk_path, chunk.checksum, rows.size(), chunk.bytes.size(), first_id, first_id + 1});
  // The path and index generation come from the written file, not from what was asked for: when a
  // stalled writer already took that name, the file gets a higher generation.
  const WrittenIndexFile& file = files->front();
  next.indexes = {core::IndexRef{1, 1, {}, file.index_generation, file.path, file.checksum, file.bytes, 0}};
  next.record_count += rows.size();
  // With `first_id` 3 and two rows, ids 3 and 4 are used and the next free id is 5, where the
  // crash test below lets its second writer start.
  next.next_record_id = first_id + rows.size();
  // No abandoning on failure here, unlike the steps above: a publication that fails closes the
  // reserved version itself.
  auto published = co_await publish_manifest(engine, *reserved, next, lease, std::nullopt);
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return reserved->version;
}

class PublicationRaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without both programs there is no outside check, so the tests are skipped, not failed.
    if (!core::test::has_program("python3") || !core::test::has_program("zstd"))
      GTEST_SKIP() << "python3 and zstd check the library";
  }

  // Version 1 (no rows) current, next version 2; a catalog that lists the dataset.
  static void make_dataset(const std::filesystem::path& root) {
    Writer setup(root, 1);
    core::DatasetManifest first = core::new_manifest(1, "first", utc_now(setup.engine));
    ASSERT_TRUE(setup.run(store::create_json(setup.store, dataset_manifest_path(kRaceTenant, kRaceDataset, 1), first)));
    ASSERT_TRUE(setup.run(store::create_json(setup.store, dataset_pins_path(kRaceTenant, kRaceDataset), core::first_pins(first))));
    // The catalog must list the dataset, or a publication would have no summary to note the size
    // in and would make one write fewer than `kPublicationWrites`.
    core::Catalog catalog;
    core::DatasetSummary summary;
    summary.dataset_id = kRaceDataset;
    summary.name = "Sales";
    catalog.datasets.emplace(kRaceDataset, summary);
    ASSERT_TRUE(setup.run(store::create_json(setup.store, catalog_path(kRaceTenant), catalog)));
  }

  // What the outside checker says of the dataset: "ok", or its problems.
  static std::string store_check(const std::filesystem::path& root) {
    // Standard error is folded into the output and the exit status is added as a last line, so one
    // string shows both. A whole library gives "ok", a line break and "exit 0".
    const std::string command = fmt::format("python3 '{}/store_check.py' '{}' {} {} 2>&1; echo \"exit $?\"",
                                            TABRIX_TEST_DATA, root.string(), kRaceTenant, kRaceDataset);
    return core::test::run_program(command).value_or("could not run the checker");
  }

  // Reads through a new store stack each time, so the answer comes from the shared folder and not
  // from a tested writer's caches. A missing manifest gives nullopt; a failed read throws from
  // `value()` and so cannot pass for a missing one.
  static std::optional<core::DatasetManifest> manifest_at(const std::filesystem::path& root, std::uint64_t version) {
    Writer reader(root, 1);
    auto got = reader.run(store::get_json<core::DatasetManifest>(reader.store,
                                                                 dataset_manifest_path(kRaceTenant, kRaceDataset, version)));
    if (!got.value()) return std::nullopt;
    return got.value()->document;
  }

  // A writer that comes once the last holder's lease has expired by the wall clock, and publishes
  // two rows.
  static std::expected<std::uint64_t, EngineError> publish_after_expiry(const std::filesystem::path& root,
                                                                        std::uint64_t seed, std::string name,
                                                                        std::uint64_t first_id) {
    Writer w(root, seed);
    // Moves this writer's clock alone to 31 s after `kStart`. A lease taken at `kStart` for 30 s
    // has expired by it, while the writer that holds it still sees its own clock at the start.
    w.manual->advance(kLeaseTime + 1s);
    auto lease = w.take_lease();
    if (!lease) return std::unexpected(EngineError::busy(dataset_lease_path(kRaceTenant, kRaceDataset)));
    auto published = w.run(publish_rows(w.engine, *lease, std::move(name), first_id));
    // The result is kept first and the lease released on success and failure alike.
    w.run(store::release_lease(std::move(*lease)));
    return published;
  }

  // The bytes of every document and file a published version consists of, by path.
  static std::map<std::string, std::string> published_files(const std::filesystem::path& root) {
    // Tenant 1 and dataset 7 as folder names. The files are read straight from disk, so the
    // comparison is of raw bytes and not of decoded documents.
    const std::filesystem::path folder = root / "u1" / "datasets" / "7";
    std::map<std::string, std::string> out;
    auto read = [&](const std::string& relative) { out[relative] = store::test::read_file(folder / relative); };
    read("pins.json");
    Writer reader(root, 1);
    const core::Pins pins =
        reader.run(store::get_json<core::Pins>(reader.store, dataset_pins_path(kRaceTenant, kRaceDataset))).value()->document;
    // Version numbers are padded to 20 digits in file names: version 3 is
    // manifests/00000000000000000003.json.
    const std::string manifest = fmt::format("manifests/{:020}.json", pins.current);
    read(manifest);
    const auto m = manifest_at(root, pins.current).value();
    // Chunk and index paths in a manifest are relative to the dataset's folder. Files that the
    // current manifest does not name, such as a failed writer's chunk, are left out, so they may
    // appear without changing the result.
    for (const auto& chunk : m.chunks) read(chunk.path);
    for (const auto& index : m.indexes) read(index.path);
    return out;
  }

  core::test::TempFolder folder;
};

// The checker is the oracle of the tests below, so it must see each kind of damage.
TEST_F(PublicationRaceTest, TheCheckerFindsADamagedLibrary) {
  make_dataset(folder.path());
  {
    Writer w(folder.path(), 7);
    auto lease = w.take_lease();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(w.run(publish_rows(w.engine, *lease, "a", 3)));
    w.run(store::release_lease(std::move(*lease)));
  }
  // The undamaged library has to pass first; otherwise the complaints below could not be put down
  // to the damage.
  ASSERT_EQ(store_check(folder.path()), "ok\nexit 0\n");
  const std::filesystem::path dataset = std::filesystem::path("u1") / "datasets" / "7";
  struct Case {
    const char* label;
    std::function<void(const std::filesystem::path&)> damage;
    const char* problem;
  };
  const std::vector<Case> cases = {
      {"a flipped byte",
       [](const std::filesystem::path& d) {
         // Flipping the lowest bit of the last byte keeps the length, so the checksum is what has
         // to reveal it.
         std::string bytes = store::test::read_file(d / "gen1/index/1/1/postings.bin");
         bytes.back() = static_cast<char>(bytes.back() ^ 1);
         store::test::write_file(d / "gen1/index/1/1/postings.bin", bytes);
       },
       "gen1/index/1/1/postings.bin: crc "},
      {"a short chunk",
       [](const std::filesystem::path& d) {
         // One byte less than the manifest records, so the size gives it away.
         const std::string bytes = store::test::read_file(d / "gen1/chunks/a.bin");
         store::test::write_file(d / "gen1/chunks/a.bin", bytes.substr(0, bytes.size() - 1));
       },
       "gen1/chunks/a.bin has "},
      {"a missing chunk", [](const std::filesystem::path& d) { std::filesystem::remove(d / "gen1/chunks/a.bin"); },
       "gen1/chunks/a.bin is missing"},
      {"an unclosed version",
       [](const std::filesystem::path& d) {
         // The next version 4 claims that 2 is current and 3 was given out. Version 3 is then made
         // a copy of version 2, whose commit id "a" marks it as a live manifest where a tombstone
         // is due.
         store::test::write_file(d / "pins.json", R"({"current":2,"nextVersion":4,"nextGeneration":2})");
         std::filesystem::copy_file(d / "manifests/00000000000000000002.json", d / "manifests/00000000000000000003.json");
       },
       "version 3 between current and nextVersion is no tombstone"},
      {"a tombstone as current",
       [](const std::filesystem::path& d) {
         const std::filesystem::path m = d / "manifests/00000000000000000002.json";
         std::string text = store::test::read_file(m);
         // 14 is the length of "commitId":"a" with its quotes and colon. The "void-" prefix of the
         // new commit id is what makes the manifest a tombstone.
         text.replace(text.find("\"commitId\":\"a\""), 14, "\"commitId\":\"void-1\"");
         store::test::write_file(m, text);
       },
       "current manifest 2 is a tombstone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case damages a fresh copy, so one case's problem cannot show up in the next.
    core::test::TempFolder copy;
    std::filesystem::copy(folder.path(), copy.path(), std::filesystem::copy_options::recursive);
    c.damage(copy.path() / dataset);
    const std::string said = store_check(copy.path());
    EXPECT_NE(said.find(c.problem), std::string::npos) << said;
    EXPECT_TRUE(said.ends_with("exit 1\n")) << said;
  }
}

// Where writer A stops, and how it fails when its clock says its lease is still valid.
struct StaleCase {
  const char* label;
  HookPoint pause;
  const char* error;
};

// The four pauses differ in what A has written by then. Paused before its manifest, A finds B's
// tombstone in version 2's place; paused after it, A fails on the pins. The last number of a hook
// is how many matching writes pass first: the reservation is A's first write of the pins, so 1
// there picks the publication. `action` is Block for a thread and Stop for a process.
std::vector<StaleCase> stale_cases(HookPoint::Action action) {
  return {
      {"after reserving", {"pause", "*/pins.json", HookPoint::When::After, action, 0},
       "concurrent update: version 2 of dataset 7 was closed by a later writer"},
      {"after its files", {"pause", "*/postings.bin", HookPoint::When::After, action, 0},
       "concurrent update: version 2 of dataset 7 was closed by a later writer"},
      {"after its manifest", {"pause", "*/manifests/*", HookPoint::When::After, action, 0},
       "concurrent update: dataset 7 was published by another writer"},
      {"before publishing", {"pause", "*/pins.json", HookPoint::When::Before, action, 1},
       "concurrent update: dataset 7 was published by another writer"},
  };
}

TEST_F(PublicationRaceTest, AWriterPausedAtAnyStepFailsAndLeavesWhatAnotherPublishedAsItWas) {
  for (const StaleCase& c : stale_cases(HookPoint::Action::Block)) {
    SCOPED_TRACE(c.label);
    core::test::TempFolder library;
    make_dataset(library.path());

    // A takes the lease, reserves version 2 and stalls; its own clock never moves, so to A its
    // lease stays valid: only the protocol can stop it.
    Writer a(library.path(), 2);
    a.faults->add_hook(c.pause);
    // Stays empty when A gets no lease, which the check after the join tells apart from a failed
    // publication.
    std::optional<std::expected<std::uint64_t, EngineError>> a_result;
    std::thread a_thread([&] {
      auto lease = a.take_lease();
      if (!lease) return;
      a_result = a.run(publish_rows(a.engine, *lease, "a", 3));
    });
    // A failing ASSERT returns from the test at once, and destroying a thread that is still
    // joinable ends the whole process. The guard is therefore set up before the first check that
    // can return.
    test::ReleaseHookOnExit release_a{*a.faults, "pause", a_thread};
    ASSERT_TRUE(a.faults->wait_for_hook("pause", 20s));

    // B comes when A's lease has expired by the wall clock, and publishes version 3.
    auto b_published = publish_after_expiry(library.path(), 3, "b", 3);
    ASSERT_TRUE(b_published) << b_published.error().to_string();
    EXPECT_EQ(*b_published, 3u);
    const auto published = published_files(library.path());

    a.faults->release_hook("pause");
    // The join comes before reading `a_result`, which the other thread writes without a lock.
    a_thread.join();
    ASSERT_TRUE(a_result);
    ASSERT_FALSE(*a_result);
    EXPECT_EQ(a_result->error().kind, EngineError::Kind::ConcurrentUpdate);
    EXPECT_EQ(a_result->error().to_string(), c.error);

    // Compares the pins, the manifest and the files it names byte for byte, so a rewrite with
    // other bytes would show as well.
    EXPECT_EQ(published_files(library.path()), published);
    EXPECT_TRUE(core::is_tombstone(manifest_at(library.path(), 2).value()));
    EXPECT_EQ(store_check(library.path()), "ok\nexit 0\n");
  }
}

// As above with real clocks and 2-second leases, A frozen whole by SIGSTOP: when it is continued its
// lease renewal and its own validity check may stop it first, or the protocol does.
TEST_F(PublicationRaceTest, AWriterFrozenAtAnyStepFailsAndLeavesWhatAnotherPublishedAsItWas) {
  constexpr auto kShortLease = 2s;
  for (const StaleCase& c : stale_cases(HookPoint::Action::Stop)) {
    SCOPED_TRACE(c.label);
    core::test::TempFolder library;
    make_dataset(library.path());

    // The child builds its Writer after the fork, because a fork copies the calling thread alone
    // and a pool made earlier would have no threads in the child. It leaves through `_exit`, as
    // returning would run the parent's cleanup, including that of `library`. Status 0 is the
    // expected concurrent update, 1 a publication, 2 another error and 3 no lease.
    const pid_t child = ::fork();
    if (child == 0) {
      Writer a(library.path(), 2, qvr::platform::real_clock());
      auto lease = a.take_lease(kShortLease);
      if (!lease) ::_exit(3);
      a.faults->add_hook(c.pause);
      auto published = a.run(publish_rows(a.engine, *lease, "a", 3));
      if (published) ::_exit(1);
      ::_exit(published.error().kind == EngineError::Kind::ConcurrentUpdate ? 0 : 2);
    }
    // Never leave the child behind, stopped or not.
    struct KillChild {
      pid_t pid;
      ~KillChild() {
        // A pid of -1 means that the child was already reaped or the fork failed. Passed to `kill`
        // it would signal every process this user may signal, hence the check.
        if (pid > 0) {
          ::kill(pid, SIGKILL);
          ::waitpid(pid, nullptr, 0);
        }
      }
    } kill_child{child};
    int status = 0;
    // WUNTRACED makes the wait return when the child is stopped, not just when it ends.
    ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << "A ended before its pause with " << status;

    // B waits until A's lease expires, then publishes version 3.
    Writer b(library.path(), 3, qvr::platform::real_clock());
    auto b_lease = b.take_lease(kShortLease, 20s);
    ASSERT_TRUE(b_lease);
    auto b_published = b.run(publish_rows(b.engine, *b_lease, "b", 3));
    ASSERT_TRUE(b_published) << b_published.error().to_string();
    EXPECT_EQ(*b_published, 3u);
    // Taken while A is still frozen, so a change A makes after SIGCONT shows up in the comparison.
    const auto published = published_files(library.path());
    b.run(store::release_lease(std::move(*b_lease)));

    ::kill(child, SIGCONT);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child is reaped and its pid may be reused, so the guard must no longer signal it.
    kill_child.pid = -1;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "A did not fail with a concurrent update";

    EXPECT_EQ(published_files(library.path()), published);
    EXPECT_TRUE(core::is_tombstone(manifest_at(library.path(), 2).value()));
    EXPECT_EQ(store_check(library.path()), "ok\nexit 0\n");
  }
}

// The writes of one publication, in order: the reservation, the chunk, the index file, the
// manifest, the publication and the catalog's size note.
constexpr std::uint64_t kPublicationWrites = 6;
// Positions count from 0: reservation 0, chunk 1, index file 2, manifest 3, publication 4, size
// note 5.
constexpr std::uint64_t kReservationWrite = 0;
constexpr std::uint64_t kPublishWrite = 4;

TEST_F(PublicationRaceTest, AWriterKilledAtAnyWriteLeavesALibraryTheNextWriterPublishesOn) {
  {
    core::test::TempFolder dry;
    make_dataset(dry.path());
    Writer w(dry.path(), 4);
    auto lease = w.take_lease();
    ASSERT_TRUE(lease);
    // Counted from after the lease was taken, so the lease's own write is left out. This dry run
    // ties the constants to the code: a publication that gains or loses a write fails here, before
    // the crash points below would miss a step.
    const std::uint64_t before = w.faults->writes_seen();
    ASSERT_TRUE(w.run(publish_rows(w.engine, *lease, "a", 3)));
    ASSERT_EQ(w.faults->writes_seen() - before, kPublicationWrites);
  }

  struct Crash {
    std::uint64_t write;
    HookPoint::When when;
  };
  std::vector<Crash> crashes;
  // Dying before write k is the same as dying after write k - 1, so six "before" points and one
  // "after" the last write cover each gap.
  for (std::uint64_t k = 0; k < kPublicationWrites; ++k) crashes.push_back({k, HookPoint::When::Before});
  crashes.push_back({kPublicationWrites - 1, HookPoint::When::After});

  for (const Crash& crash : crashes) {
    SCOPED_TRACE(fmt::format("{} write {}", crash.when == HookPoint::When::Before ? "before" : "after", crash.write));
    core::test::TempFolder library;
    make_dataset(library.path());

    const pid_t child = ::fork();
    if (child == 0) {
      Writer doomed(library.path(), 5);
      auto lease = doomed.take_lease();
      if (!lease) ::_exit(2);
      // Added once the lease is held, so that `crash.write` counts the publication's writes alone.
      doomed.faults->add_hook({"crash", "*", crash.when, HookPoint::Action::Exit, crash.write});
      auto published = doomed.run(publish_rows(doomed.engine, *lease, "a", 3));
      ::_exit(published ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // The status of the hook's exit. 0, 2 or 3 would mean that the child ran on to its own `_exit`
    // and the crash never happened.
    ASSERT_EQ(WEXITSTATUS(status), 137);

    // Which writes landed decides what B must find. Dying before write 4 leaves version 2 reserved
    // but not published; dying before write 5 leaves it published without its size note; dying
    // before write 0 leaves nothing.
    const bool reserved = crash.when == HookPoint::When::After || crash.write > kReservationWrite;
    const bool published = crash.when == HookPoint::When::After ? crash.write >= kPublishWrite
                                                                : crash.write > kPublishWrite;
    auto version = publish_after_expiry(library.path(), 6, "b", 5);
    ASSERT_TRUE(version) << version.error().to_string();
    // Version 2 is still free when the reservation did not land; otherwise B gets 3, whether or
    // not version 2 was published.
    EXPECT_EQ(*version, reserved ? 3u : 2u);
    EXPECT_EQ(store_check(library.path()), "ok\nexit 0\n");
    if (reserved) {
      const auto dead = manifest_at(library.path(), 2);
      ASSERT_TRUE(dead);
      // An unpublished version 2 was closed by B's reservation, whereas a published one must stay
      // a live manifest.
      EXPECT_EQ(core::is_tombstone(*dead), !published);
      if (published) {
        // B built on the dead writer's version: its two rows and B's two make 4.
        EXPECT_EQ(manifest_at(library.path(), 3)->record_count, 4u);
      }
    }
  }
}

}  // namespace
}  // namespace tabrix::engine
