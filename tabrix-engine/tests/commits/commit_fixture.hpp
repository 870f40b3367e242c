#pragma once
// A dataset ready to take commits: tenant 3, dataset 7 ("Sales": Region text, Amount number),
// current version 11 of generation 2 with no rows, `nextSeq` 7 and `nextVersion` 12, written
// into the engine fixture's store; with operation builders and readers of what a commit stored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-core/storage/operation.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::engine::test {

struct CommitFixture : EngineFixture {
  static constexpr std::uint64_t kTenant = 3;
  static constexpr std::uint64_t kDataset = 7;

  explicit CommitFixture(EngineSettings settings = {}) {
    engine = std::make_shared<Engine>(store, settings, clock);
    schema.dataset_id = kDataset;
    schema.name = "Sales";
    schema.fields = {{1, "Region", core::FieldType::Text}, {2, "Amount", core::FieldType::Number}};
    schema.next_field_id = 3;
    put_schema(kTenant, schema);
    core::DatasetManifest m = manifest(11, 2);
    m.next_seq = 7;
    m.next_record_id = 1;
    put_manifest(kTenant, kDataset, m);
    put_pins(kTenant, kDataset, pins(11, 12));
  }

  static core::Operation insert(std::string id, std::string region, std::int64_t amount = 1) {
    core::Operation op;
    op.operation_id = std::move(id);
    op.dataset_id = kDataset;
    op.fields = core::json::Object{{"Region", core::json::Value(region)}, {"Amount", core::json::Value(amount)}};
    return op;
  }
  static core::Operation update(std::string id, std::uint64_t record, std::string region, std::uint64_t from = 0) {
    core::Operation op;
    op.operation_id = std::move(id);
    op.dataset_id = kDataset;
    op.record_id = record;
    op.edited_from_version = from;
    op.fields = core::json::Object{{"Region", core::json::Value(region)}};
    return op;
  }
  static core::Operation remove(std::string id, std::uint64_t record) {
    core::Operation op;
    op.operation_id = std::move(id);
    op.dataset_id = kDataset;
    op.record_id = record;
    op.delete_record = true;
    return op;
  }

  core::Pins stored_pins() { return run(load_dataset_pins(*engine, kTenant, kDataset)).value(); }
  std::optional<core::DatasetManifest> stored_manifest(std::uint64_t version) {
    auto got = run(store::get_json<core::DatasetManifest>(store, dataset_manifest_path(kTenant, kDataset, version)));
    if (!got.value()) return std::nullopt;
    return got.value()->document;
  }
  /// The stored bytes at `relative` inside the dataset folder.
  std::optional<std::string> dataset_bytes(const std::string& relative) {
    return bytes(dataset_subpath(kTenant, kDataset, relative));
  }
  /// Every object path stored under the dataset folder, relative to it.
  std::vector<std::string> dataset_files() {
    const std::string dir = dataset_dir_path(kTenant, kDataset);
    auto listed = run(store.list_objects(dir)).value();
    std::vector<std::string> out;
    for (const auto& entry : listed) out.push_back(entry.path.substr(dir.size() + 1));
    std::sort(out.begin(), out.end());
    return out;
  }

  /// What the outside checker says of the dataset's stored files: "ok" or its problems; nothing
  /// when python3 or zstd is missing.
  std::optional<std::string> store_check() {
    if (!core::test::has_program("python3") || !core::test::has_program("zstd")) return std::nullopt;
    const std::string command = fmt::format("python3 '{}/store_check.py' '{}' {} {} 2>&1", TABRIX_TEST_DATA,
                                            folder.path().string(), kTenant, kDataset);
    return core::test::run_program(command).value_or("could not run the checker");
  }

  /// The outside checker passes the dataset (checked only where python3 and zstd are installed).
  void expect_store_check_ok() {
    if (auto said = store_check()) {
      EXPECT_EQ(*said, "ok\n");
    }
  }

  core::DatasetSchema schema;
};

}  // namespace tabrix::engine::test
