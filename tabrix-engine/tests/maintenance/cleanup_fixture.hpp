#pragma once
// A dataset with a past, ready to be cleaned up: tenant 3, dataset 7, current version 10 of
// generation 2 (created three days ago, naming the chunk "gen2/chunks/live.bin"), pins with
// `nextVersion` 20 and `nextGeneration` 5, in the engine fixture's store on its manual clock. Files
// and manifests are written with an age: their stored modification time (set with utimensat, which
// the file store lists) and a manifest's `createdAt` lie that long before the clock.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/maintenance/dataset_cleanup.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::engine {

/// Failures name the counters.
inline void PrintTo(const DatasetCleanup& c, std::ostream* out) {
  *out << fmt::format("{{versions {}, live results {}, generations {}, files {}, receipts {}, leftovers {}{}}}",
                      c.removed_versions, c.removed_live_results, c.removed_generations, c.removed_files,
                      c.removed_receipts, c.removed_leftovers, c.busy ? ", busy" : "");
}

}  // namespace tabrix::engine

namespace tabrix::engine::test {

using namespace std::chrono_literals;

/// Sets the modification time of `file` to `at`, to the nanosecond.
inline bool set_file_time(const std::filesystem::path& file, std::chrono::system_clock::time_point at) {
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch());
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const timespec times[2] = {{seconds.count(), (since - seconds).count()}, {seconds.count(), (since - seconds).count()}};
  return ::utimensat(AT_FDCWD, file.c_str(), times, 0) == 0;
}

struct CleanupFixture : EngineFixture {
  static constexpr std::uint64_t kTenant = 3;
  static constexpr std::uint64_t kDataset = 7;
  static constexpr std::uint64_t kCurrent = 10;
  static constexpr std::uint32_t kGeneration = 2;

  CleanupFixture() {
    core::Record row;
    row.record_id = 1;
    row.version = 1;
    const std::vector<core::Record> rows{row};
    const core::EncodedFrame chunk = core::encode_chunk(rows).value();
    put_file("gen2/chunks/live.bin", chunk.bytes, 72h);
    core::DatasetManifest m = manifest(kCurrent, kGeneration);
    m.chunks.push_back({"gen2/chunks/live.bin", chunk.checksum, 1, chunk.bytes.size(), 1, 1});
    m.record_count = 1;
    m.next_record_id = 2;
    put_aged_manifest(m, 72h);
    core::Pins p = pins(kCurrent, 20);
    p.next_generation = 5;
    put_pins(kTenant, kDataset, p);
  }

  [[nodiscard]] std::filesystem::path file_of(const std::string& relative) const {
    return folder.path() / "u3" / "datasets" / "7" / relative;
  }
  [[nodiscard]] bool present(const std::string& relative) const { return std::filesystem::exists(file_of(relative)); }
  [[nodiscard]] core::UtcDateTime ago(std::chrono::nanoseconds age) const {
    return core::UtcDateTime::from_sys_time(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->wall_now() - age));
  }

  /// Makes the file at `relative` (inside the dataset folder) `age` old by its modification time.
  void age_file(const std::string& relative, std::chrono::nanoseconds age) {
    ASSERT_TRUE(set_file_time(file_of(relative), clock->wall_now() - age)) << relative;
  }
  void put_file(const std::string& relative, const std::string& bytes, std::chrono::nanoseconds age) {
    ASSERT_TRUE(run(store.put_object(dataset_subpath(kTenant, kDataset, relative), bytes)));
    age_file(relative, age);
  }
  /// Stores `m` created and written `age` ago.
  void put_aged_manifest(core::DatasetManifest m, std::chrono::nanoseconds age) {
    m.created_at = ago(age);
    put_manifest(kTenant, kDataset, m);
    age_file(fmt::format("manifests/{:020}.json", m.version), age);
  }
  [[nodiscard]] bool manifest_present(std::uint64_t version) const {
    return present(fmt::format("manifests/{:020}.json", version));
  }
  void put_dataset_pins(const core::Pins& p) { put_pins(kTenant, kDataset, p); }
  core::Pins stored_pins() {
    return run(store::get_json<core::Pins>(store, dataset_pins_path(kTenant, kDataset))).value().value().document;
  }

  /// What the outside checker says of the dataset: "ok" or its problems; nothing when python3 or
  /// zstd is missing.
  std::optional<std::string> store_check() {
    if (!core::test::has_program("python3") || !core::test::has_program("zstd")) return std::nullopt;
    return core::test::run_program(fmt::format("python3 '{}/store_check.py' '{}' {} {} 2>&1", TABRIX_TEST_DATA,
                                               folder.path().string(), kTenant, kDataset))
        .value_or("could not run the checker");
  }

  std::expected<DatasetCleanup, EngineError> try_clean(const SavedVersionIds& saved = {}) {
    return run(clean_up_dataset(*engine, kTenant, kDataset, saved));
  }
  DatasetCleanup clean(const SavedVersionIds& saved = {}) {
    auto cleaned = try_clean(saved);
    EXPECT_TRUE(cleaned) << cleaned.error().to_string();
    return cleaned.value_or(DatasetCleanup{});
  }
};

}  // namespace tabrix::engine::test
