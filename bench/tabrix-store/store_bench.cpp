// The shared file store's puts and gets of 4 KiB objects, and update-if-version under contention,
// against the floor of what a durable replacement costs: write, fsync, rename, fsync of the folder
// done directly. The folder is $TABRIX_BENCH_DIR, else the system's temporary folder; a file
// system that ignores fsync (tmpfs) measures nothing useful.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_folder.hpp"
#include "tabrix-store/memory_store.hpp"
#include "tabrix-store/shared_file_store.hpp"

namespace {

using namespace tabrix::store;

const std::string kPayload(4096, 'x');

const std::filesystem::path& bench_root() {
  static const BenchFolder folder("tabrix-store-bench-");
  return folder.path;
}

std::shared_ptr<SharedFileStore> shared_store() {
  static auto store = SharedFileStore::open(bench_root() / "store").value();
  return store;
}

void BM_DurableReplaceDirect(benchmark::State& state) {
  auto folder = bench_root() / "direct";
  std::filesystem::create_directories(folder);
  auto target = folder / "object.json";
  auto temp = folder / "object.json.tmp";
  for (auto _ : state) {
    int fd = ::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0644);
    if (::write(fd, kPayload.data(), kPayload.size()) != static_cast<ssize_t>(kPayload.size())) std::abort();
    ::fsync(fd);
    ::close(fd);
    ::rename(temp.c_str(), target.c_str());
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DurableReplaceDirect)->UseRealTime();

void BM_Put4KiB(benchmark::State& state, PutMode (*mode)(std::uint64_t)) {
  auto store = shared_store();
  // New names across the repeated runs of one benchmark.
  static std::uint64_t next = 0;
  for (auto _ : state) {
    std::uint64_t i = next++;
    auto path = ObjectPath::from_text("u1/put/" + std::to_string(state.range(0) == 0 ? 0 : i) + ".json");
    auto put = store->put(path, kPayload, mode(i));
    if (!put) state.SkipWithError(put.error().to_string().c_str());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload.size()));
}
PutMode overwrite_mode(std::uint64_t) { return PutMode::overwrite(); }
PutMode create_mode(std::uint64_t) { return PutMode::create(); }
// Overwrites of one object (no lock), and creates of new objects (lock file, check, hard link).
BENCHMARK_CAPTURE(BM_Put4KiB, overwrite, overwrite_mode)->Arg(0)->UseRealTime();
BENCHMARK_CAPTURE(BM_Put4KiB, create, create_mode)->Arg(1)->UseRealTime();

void BM_Get4KiB(benchmark::State& state) {
  auto store = shared_store();
  auto path = ObjectPath::from_text("u1/get/object.json");
  if (!store->put(path, kPayload, PutMode::overwrite())) std::abort();
  for (auto _ : state) {
    auto got = store->get(path);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayload.size()));
}
BENCHMARK(BM_Get4KiB);

void BM_Get4KiBInMemory(benchmark::State& state) {
  InMemoryStore store;
  auto path = ObjectPath::from_text("u1/get/object.json");
  if (!store.put(path, kPayload, PutMode::overwrite())) std::abort();
  for (auto _ : state) {
    auto got = store.get(path);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Get4KiBInMemory);

// Every thread reads the one counter object and writes it back under its version, retrying on a
// conflict; items are the updates applied, "conflicts" the refused attempts per applied update.
void BM_ContendedUpdate(benchmark::State& state) {
  static std::atomic<std::uint64_t> conflicts{0};
  auto store = shared_store();
  auto path = ObjectPath::from_text("u1/contended/counter.json");
  if (state.thread_index() == 0) {
    conflicts = 0;
    (void)store->put(path, std::string(4096, '0'), PutMode::overwrite());
  }
  std::uint64_t applied = 0;
  std::string next(4096, 'y');
  for (auto _ : state) {
    while (true) {
      auto read = store->get(path);
      if (!read) {
        state.SkipWithError(read.error().to_string().c_str());
        break;
      }
      next[0] = static_cast<char>('a' + (applied + static_cast<std::uint64_t>(state.thread_index())) % 26);
      auto put = store->put(path, next, PutMode::update({read->meta.e_tag, std::nullopt}));
      if (put) break;
      if (put.error().kind != ObjectStoreError::Kind::Precondition) {
        state.SkipWithError(put.error().to_string().c_str());
        break;
      }
      ++conflicts;
    }
    ++applied;
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0)
    state.counters["conflicts"] = benchmark::Counter(static_cast<double>(conflicts.load()), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ContendedUpdate)->Threads(1)->Threads(2)->Threads(8)->UseRealTime();

}  // namespace
