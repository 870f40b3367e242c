#pragma once
// A library folder with one snapshot dataset, an engine of its own over it (hook points in front
// of the store, as a separate process has), and whole appends run as a request runs them. Python
// reads back what was published and counts the live rows per snapshot date.

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/blocking_pool.hpp"
#include "platform/random.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/imports/append_flow.hpp"
#include "tabrix-engine/imports/append_uploads.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/sales_schema.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::engine::append_test {

using namespace tabrix::engine::test;
using core::json::Object;
using core::json::Value;

constexpr std::uint64_t kTenant = 4;
constexpr std::uint64_t kDataset = 9;

// "Stock": Region text, Amount number, Day date (the snapshot column), with a case-folding filter
// on Region, one on Amount, one on Region with Day and the snapshot column's own.
inline core::DatasetSchema stock_schema() {
  core::DatasetSchema schema = core::test::sales_schema(kDataset);
  schema.name = "Stock";
  schema.filters.push_back({4, 3, core::FieldType::Date, false, {}, {core::FilterSource::SnapshotField}});
  schema.next_filter_id = 5;
  schema.rows.snapshot = core::SnapshotSettings{"Day", false, false, {}};
  return schema;
}

inline Object stock(std::string region, double amount, std::optional<std::string> day) {
  Object row{{"Region", Value(std::move(region))}, {"Amount", Value(amount)}};
  if (day) row.insert("Day", Value(std::move(*day)));
  return row;
}

// `count` rows of date `day` (none: no Day member), the regions and amounts varying.
inline std::vector<Object> rows_of(std::size_t count, std::optional<std::string> day, std::size_t salt = 0) {
  const std::vector<std::string> regions = {"North", "north", "South", "East", "West"};
  std::vector<Object> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    rows.push_back(stock(regions[(i + salt) % regions.size()], static_cast<double>((i * 7 + salt) % 50), day));
  return rows;
}

inline std::vector<Object> operator+(std::vector<Object> a, const std::vector<Object>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

/// An engine of its own over the library folder `root`.
struct Library : LibraryProcess {
  explicit Library(const std::filesystem::path& root, std::uint64_t seed = 1)
      : LibraryProcess(root, EngineSettings{}, qvr::platform::seeded_random(seed)) {}

  /// Stores `schema` with an empty first version, then imports `rows` as its rows.
  void make_dataset(const core::DatasetSchema& schema, const std::vector<Object>& rows) {
    const core::DatasetManifest first = core::new_manifest(1, "first", utc_now(*engine));
    ASSERT_TRUE(run(store::put_json(store, dataset_schema_path(kTenant, kDataset), schema)));
    ASSERT_TRUE(run(store::put_json(store, dataset_manifest_path(kTenant, kDataset, 1), first)));
    ASSERT_TRUE(run(store::put_json(store, dataset_pins_path(kTenant, kDataset), core::first_pins(first))));
    auto begun = run(import_into_dataset(*engine, kTenant, kDataset, "seed", 0));
    ASSERT_TRUE(begun) << begun.error().to_string();
    PendingImport pending = std::move(std::get<PendingImport>(*begun));
    for (const Object& row : rows) ASSERT_TRUE(run(write_import_chunks(*engine, pending, row, std::nullopt)));
    ASSERT_TRUE(run(publish_import(*engine, std::move(pending))));
  }

  /// The whole append, as a request runs it: begin; the rows unless the upload is stored; finish.
  std::expected<core::AppendResult, EngineError> append(const std::string& id, const AppendOptions& options,
                                                        const std::vector<Object>& rows) {
    auto begun = run(begin_append(*engine, kTenant, kDataset, id, 7));
    if (!begun) return std::unexpected(std::move(begun.error()));
    if (auto* done = std::get_if<AlreadyAppended>(&*begun)) return done->result;
    AppendSession& session = std::get<AppendSession>(*begun);
    if (!session.rows_stored)
      for (const Object& row : rows)
        if (auto pushed = run(push_append_row(*engine, session, row)); !pushed) {
          run(close_append_session(session));
          return std::unexpected(std::move(pushed.error()));
        }
    auto finished = run(finish_append(engine, session, options));
    run(close_append_session(session));
    return finished;
  }

  core::Pins pins() { return run(read_dataset_pins(*engine, kTenant, kDataset)).value().value; }
  core::DatasetManifest manifest(std::uint64_t version) {
    return run(store::get_json<core::DatasetManifest>(store, dataset_manifest_path(kTenant, kDataset, version)))
        .value()
        .value()
        .document;
  }
  core::DatasetManifest current() { return manifest(pins().current); }
};

/// What Python reads of the current version of the dataset in `root`: the live rows per date key of
/// field 3 ("dates {...}" then "ok"), or the problems it found; nothing when python3 or zstd is
/// missing.
inline std::optional<std::string> python_date_counts(const std::filesystem::path& root) {
  if (!core::test::has_program("python3") || !core::test::has_program("zstd")) return std::nullopt;
  const std::string command = fmt::format("python3 '{}/store_check.py' '{}' {} {} --dates 3 2>&1; true",
                                          TABRIX_TEST_DATA, root.string(), kTenant, kDataset);
  return core::test::run_program(command).value_or("could not run the checker");
}

/// Expects Python's count of the live rows per date (`dates`, its JSON) and nothing amiss; passes
/// when python3 or zstd is missing.
inline void expect_python_dates(const std::filesystem::path& root, const std::string& dates) {
  if (auto checked = python_date_counts(root)) {
    EXPECT_EQ(*checked, "dates " + dates + "\nok\n");
  }
}

}  // namespace tabrix::engine::append_test
