// The storage clean-up of one dataset on the shared file store. The folder is $TABRIX_BENCH_DIR,
// else the system's temporary folder.
//
// 20 old generations of 500 chunk files each (10,000 files), each named by a superseded manifest
// of its own two days old, beside a current version of a newer generation: one iteration is one
// clean-up that removes all of it (the files are laid down again, untimed, before each). Measured
// against deleting the same files and manifests directly, one unlink each, which is the floor any
// clean-up on this store pays. And a clean-up that finds nothing to remove in a current
// generation of 10,000 files its manifest names: the cost of looking alone.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_library.hpp"
#include "platform/clock.hpp"
#include "run_awaitable.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/maintenance/dataset_cleanup.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"

namespace {

using namespace tabrix;
using namespace std::chrono_literals;
using tabrix::bench::run_until_answered;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;
constexpr std::uint32_t kOldGenerations = 20;
constexpr int kFilesPerGeneration = 500;
constexpr std::uint32_t kCurrentGeneration = kOldGenerations + 1;

std::filesystem::path dataset_folder(const BenchLibrary& library) {
  return library.folder.path / "u3" / "datasets" / "7";
}

void write_aged(const std::filesystem::path& file, const std::string& bytes, std::chrono::nanoseconds age) {
  std::ofstream(file, std::ios::binary) << bytes;
  const auto at = qvr::platform::real_clock()->wall_now() - age;
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const timespec times[2] = {{seconds.count(), (since - seconds).count()}, {seconds.count(), (since - seconds).count()}};
  (void)::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// Generation `generation` with its files and the manifest of version `version` naming them all,
// everything `age` old.
void lay_down_generation(const BenchLibrary& library, std::uint64_t version, std::uint32_t generation,
                         std::chrono::nanoseconds age) {
  const std::filesystem::path folder = dataset_folder(library);
  std::filesystem::create_directories(folder / fmt::format("gen{}", generation) / "chunks");
  std::filesystem::create_directories(folder / "manifests");
  core::DatasetManifest manifest = core::new_manifest(generation, fmt::format("c{}", version),
                                                      engine::utc_now(*library.engine));
  manifest.version = version;
  manifest.created_at = core::UtcDateTime::from_sys_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(library.engine->clock().wall_now() - age));
  for (int i = 0; i < kFilesPerGeneration; ++i) {
    const std::string path = engine::chunk_file_path(generation, fmt::format("{:06}", i));
    write_aged(folder / path, "chunk bytes", age);
    manifest.chunks.push_back({path, 0, 1, 11, 1, 1});
  }
  write_aged(folder / "manifests" / fmt::format("{:020}.json", version), store::encode_json(manifest), age);
}

// The current version of the newest generation with the chunk files it names, and its pins.
void lay_down_current(const BenchLibrary& library) {
  lay_down_generation(library, kOldGenerations + 1, kCurrentGeneration, 48h);
  core::Pins pins;
  pins.current = kOldGenerations + 1;
  pins.next_version = kOldGenerations + 2;
  pins.next_generation = kCurrentGeneration + 1;
  write_aged(dataset_folder(library) / "pins.json", store::encode_json(pins), 48h);
}

void lay_down_old_generations(const BenchLibrary& library) {
  for (std::uint32_t g = 1; g <= kOldGenerations; ++g) lay_down_generation(library, g, g, 48h);
}

void BM_CleanUpOfOldGenerations(benchmark::State& state) {
  BenchLibrary library("tabrix-cleanup-bench-");
  lay_down_current(library);
  for (auto _ : state) {
    state.PauseTiming();
    lay_down_old_generations(library);
    state.ResumeTiming();
    auto cleaned = run_until_answered(library.io, engine::clean_up_dataset(*library.engine, kTenant, kDataset, {}));
    if (!cleaned || cleaned->removed_generations != kOldGenerations || cleaned->removed_versions != kOldGenerations) {
      state.SkipWithError(cleaned ? "the clean-up left old generations" : cleaned.error().to_string().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kOldGenerations * kFilesPerGeneration);
}

void BM_RemoveTheSameFilesDirectly(benchmark::State& state) {
  BenchLibrary library("tabrix-cleanup-bench-");
  lay_down_current(library);
  const std::filesystem::path folder = dataset_folder(library);
  for (auto _ : state) {
    state.PauseTiming();
    lay_down_old_generations(library);
    state.ResumeTiming();
    for (std::uint32_t g = 1; g <= kOldGenerations; ++g) {
      for (const auto& entry : std::filesystem::directory_iterator(folder / fmt::format("gen{}", g) / "chunks"))
        std::filesystem::remove(entry.path());
      std::filesystem::remove(folder / "manifests" / fmt::format("{:020}.json", g));
    }
  }
  state.SetItemsProcessed(state.iterations() * kOldGenerations * kFilesPerGeneration);
}

void BM_CleanUpWithNothingToRemove(benchmark::State& state) {
  BenchLibrary library("tabrix-cleanup-bench-");
  const std::filesystem::path folder = dataset_folder(library);
  std::filesystem::create_directories(folder / fmt::format("gen{}", kCurrentGeneration) / "chunks");
  core::DatasetManifest manifest = core::new_manifest(kCurrentGeneration, "current", engine::utc_now(*library.engine));
  manifest.version = 1;
  for (int i = 0; i < static_cast<int>(kOldGenerations) * kFilesPerGeneration; ++i) {
    const std::string path = engine::chunk_file_path(kCurrentGeneration, fmt::format("{:06}", i));
    write_aged(folder / path, "chunk bytes", 48h);
    manifest.chunks.push_back({path, 0, 1, 11, 1, 1});
  }
  std::filesystem::create_directories(folder / "manifests");
  write_aged(folder / "manifests" / fmt::format("{:020}.json", 1), store::encode_json(manifest), 48h);
  core::Pins pins;
  pins.current = 1;
  pins.next_generation = kCurrentGeneration + 1;
  write_aged(folder / "pins.json", store::encode_json(pins), 48h);
  for (auto _ : state) {
    auto cleaned = run_until_answered(library.io, engine::clean_up_dataset(*library.engine, kTenant, kDataset, {}));
    if (!cleaned || cleaned->removed_files != 0) {
      state.SkipWithError(cleaned ? "the clean-up removed named files" : cleaned.error().to_string().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kOldGenerations * kFilesPerGeneration);
}

BENCHMARK(BM_CleanUpOfOldGenerations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemoveTheSameFilesDirectly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CleanUpWithNothingToRemove)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
