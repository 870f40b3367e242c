#pragma once
// The dataset the import tests fill, rows that vary the way keys go wrong, and the outside check of
// what an import stored against the rows it was given.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "platform/blocking_pool.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-store/document_store.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/sales_schema.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::engine::import_test {

using namespace tabrix::engine::test;
using core::json::Object;
using core::json::Value;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;

// "Sales" (Region text, Amount number, Day date; date-times kept with their zone) with a filter on
// each of Region and Amount and one on Region with Day.
inline core::DatasetSchema sales_schema() {
  core::DatasetSchema schema = core::test::sales_schema(kDataset);
  schema.rows.date_time_mode = core::DateTimeMode::Zoned;
  return schema;
}

// Writes the sales dataset into `store`: version 11 of generation 2 current (no rows), the next
// version 12 and the next generation 3.
inline void put_sales_dataset(asio::io_context& io, const store::DocumentStore& store,
                              const core::DatasetSchema& schema) {
  auto put = [&io](auto awaitable) { ASSERT_TRUE(run_on(io, std::move(awaitable))); };
  core::DatasetManifest current = EngineFixture::manifest(11, 2);
  current.next_record_id = 1;
  core::Pins pins = EngineFixture::pins(11, 12);
  pins.next_generation = 3;
  put(store::put_json(store, dataset_schema_path(kTenant, kDataset), schema));
  put(store::put_json(store, dataset_manifest_path(kTenant, kDataset, 11), current));
  put(store::put_json(store, dataset_pins_path(kTenant, kDataset), pins));
}

inline Object sale(std::string region, double amount, std::string day) {
  return Object{{"Region", Value(region)}, {"Amount", Value(amount)}, {"Day", Value(day)}};
}

inline std::string compact(const Object& row) {
  std::string out;
  core::json::write_compact(out, Value(row));
  return out;
}

// Rows whose keys repeat and vary the way keys go wrong: case, white space at the ends, missing and
// null values, hidden members, numbers of every print form, dates with and without a zone.
inline std::vector<Object> varied_rows(std::size_t count) {
  const std::vector<std::string> regions = {"North", "north", " South ", "Zürich", "East\u00a0", "", "A\x1f" "B"};
  const std::vector<double> amounts = {0.0, -0.0, 1.5, 3.0, 1e21, 1e-7, 123456789.125, -42.0};
  const std::vector<std::string> days = {"2024-03-05", "2024-03-05T10:00:00", "2024-03-05T10:00:00+02:00",
                                         "2024-03-05T08:00:00Z", "2024-12-31T23:59:59.5", "2024-12-31T23:59"};
  std::mt19937_64 random(20260318);
  std::vector<Object> rows;
  rows.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Object row;
    const auto pick = random();
    if (pick % 11 != 0) row.insert("Region", Value(regions[pick % regions.size()]));
    if (pick % 13 == 0) row.insert("Amount", Value(nullptr));
    else if (pick % 5 != 0) row.insert("Amount", Value(amounts[(pick >> 8) % amounts.size()]));
    else row.insert("Amount", Value(static_cast<std::int64_t>((pick >> 16) % 1000)));
    if (pick % 7 != 0) row.insert("Day", Value(days[(pick >> 24) % days.size()]));
    if (pick % 17 == 0) row.insert("__rowId", Value(static_cast<std::int64_t>(i)));
    rows.push_back(std::move(row));
  }
  return rows;
}

/// The whole import of `rows` under `id` on `io`, as a request runs it: the recorded result when the
/// id is done already; a refused row gives the import up.
inline std::expected<core::ImportResult, EngineError> run_whole_import(asio::io_context& io, Engine& engine,
                                                                       const std::string& id,
                                                                       const std::vector<Object>& rows) {
  auto begun = run_on(io, import_into_dataset(engine, kTenant, kDataset, id, 0));
  if (!begun) return std::unexpected(std::move(begun.error()));
  if (auto* done = std::get_if<AlreadyImported>(&*begun)) return done->result;
  PendingImport pending = std::move(std::get<PendingImport>(*begun));
  for (const Object& row : rows) {
    auto added = run_on(io, write_import_chunks(engine, pending, row, std::nullopt));
    if (!added) {
      run_on(io, abort_import(engine, std::move(pending)));
      return std::unexpected(std::move(added.error()));
    }
  }
  return run_on(io, publish_import(engine, std::move(pending)));
}

/// An engine of its own over `inner` (a stack of store decorators), with its runtime and a manual
/// clock, that runs whole imports.
struct Importer {
  explicit Importer(std::shared_ptr<store::ObjectStore> inner, std::uint64_t seed = 1)
      : store(store::DocumentStore::routed(std::make_shared<store::TenantRouter>(std::move(inner)), pool)),
        engine(store, EngineSettings{}, clock, qvr::platform::seeded_random(seed)) {}

  template <class T>
  T run(asio::awaitable<T> a) {
    return run_on(io, std::move(a));
  }

  /// The whole import, as a request runs it: the recorded result when the id is done already.
  std::expected<core::ImportResult, EngineError> import(const std::string& id, const std::vector<Object>& rows) {
    return run_whole_import(io, engine, id, rows);
  }

  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  std::shared_ptr<qvr::platform::ManualClock> clock =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds(1'709'647'629)});
  store::DocumentStore store;
  Engine engine;
};

/// What the outside checker says of the dataset in the library `root`: "ok\n" or its problems;
/// nothing when python3 or zstd is missing. With an `option` ("--rows" or "--records"), `lines` are
/// written to a file in `scratch` and given with it.
inline std::optional<std::string> check_dataset_files(const std::filesystem::path& root,
                                                      const std::filesystem::path& scratch, std::string_view option,
                                                      const std::vector<std::string>& lines) {
  if (!core::test::has_program("python3") || !core::test::has_program("zstd")) return std::nullopt;
  std::string argument;
  if (!option.empty()) {
    const std::string path = (scratch / "expected.jsonl").string();
    std::ofstream out(path, std::ios::binary);
    for (const std::string& line : lines) out << line << '\n';
    argument = fmt::format(" {} '{}'", option, path);
  }
  const std::string command = fmt::format("python3 '{}/store_check.py' '{}' {} {}{} 2>&1; true", TABRIX_TEST_DATA,
                                          root.string(), kTenant, kDataset, argument);
  return core::test::run_program(command).value_or("could not run the checker");
}

/// What the outside checker says of the dataset in the library `root`, checked against `rows` when
/// given (written to `scratch` for it): "ok\n" or its problems; nothing when python3 or zstd is
/// missing.
inline std::optional<std::string> check_imported_dataset(const std::filesystem::path& root,
                                                         const std::filesystem::path& scratch,
                                                         const std::vector<Object>* rows) {
  std::vector<std::string> lines;
  if (rows != nullptr)
    for (const Object& row : *rows) lines.push_back(compact(row));
  return check_dataset_files(root, scratch, rows != nullptr ? "--rows" : "", lines);
}

}  // namespace tabrix::engine::import_test
