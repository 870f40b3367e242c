#pragma once
// An engine over a routed store in a temporary folder, with a manual clock, and writers of the
// dataset and report documents its reads start from; the engine of one process of a test that
// runs several on one library folder.

#include <chrono>
#include <memory>
#include <string>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-core/storage/pins.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/reports/reports.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine::test {

struct EngineFixture : StoreFixture {
  explicit EngineFixture(std::chrono::nanoseconds document_ttl = std::chrono::seconds(1)) {
    CacheSettings settings;
    settings.document_cache_ttl = document_ttl;
    engine = std::make_shared<Engine>(store, settings, clock);
  }

  void put_pins(std::uint64_t tenant, std::uint64_t dataset, const core::Pins& pins) {
    ASSERT_TRUE(run(store::put_json(store, dataset_pins_path(tenant, dataset), pins)));
  }
  void put_manifest(std::uint64_t tenant, std::uint64_t dataset, const core::DatasetManifest& manifest) {
    ASSERT_TRUE(run(store::put_json(store, dataset_manifest_path(tenant, dataset, manifest.version), manifest)));
  }
  /// Stores `schema` as the schema of its dataset.
  void put_schema(std::uint64_t tenant, const core::DatasetSchema& schema) {
    ASSERT_TRUE(run(store::put_json(store, dataset_schema_path(tenant, schema.dataset_id), schema)));
  }
  static core::DatasetManifest manifest(std::uint64_t version, std::uint32_t generation) {
    core::DatasetManifest m;
    m.version = version;
    m.generation = generation;
    m.commit_id = "c" + std::to_string(version);
    return m;
  }
  static core::Pins pins(std::uint64_t current, std::uint64_t next_version) {
    core::Pins p;
    p.current = current;
    p.next_version = next_version;
    return p;
  }
  /// Stores a report whose current version is `manifest.version`.
  void put_report(std::uint64_t tenant, const ReportManifest& manifest, const core::json::Value& definition) {
    ASSERT_TRUE(run(commit_report_version(store, manifest, definition, tenant, manifest.report_id, std::nullopt)));
  }

  std::shared_ptr<qvr::platform::ManualClock> clock = std::make_shared<qvr::platform::ManualClock>(
      std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 56));
  std::shared_ptr<Engine> engine;
};

/// One process of a test that runs several on one library folder, as a separate process has it:
/// its own runtime and blocking pool, the shared file store in `root` behind hook points (`faults`)
/// and a racing writer (`racing`, idle until given races), and an engine on a manual clock that
/// starts at the same instant in every such process, so that their leases line up. Build it only
/// after forking the children, or inside one (child_process.hpp).
struct LibraryProcess {
  explicit LibraryProcess(const std::filesystem::path& library, const EngineSettings& settings = {},
                          std::shared_ptr<qvr::platform::Random> random = qvr::platform::entropy_random())
      : root(library),
        faults(std::make_shared<store::FaultInjectingStore>(store::SharedFileStore::open(library).value())),
        racing(std::make_shared<RacingStore>(faults)),
        store(store::DocumentStore::routed(std::make_shared<store::TenantRouter>(racing), pool)),
        engine(std::make_shared<Engine>(store, settings, clock, std::move(random))) {}

  template <class T>
  T run(asio::awaitable<T> a) {
    return run_on(io, std::move(a));
  }

  std::filesystem::path root;
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  std::shared_ptr<qvr::platform::ManualClock> clock =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds(1'709'647'629)});
  std::shared_ptr<store::FaultInjectingStore> faults;
  std::shared_ptr<RacingStore> racing;
  store::DocumentStore store;
  std::shared_ptr<Engine> engine;
};

/// The engine of one process of a test that runs several on one folder: over
/// `folder_document_store(root)`, with the default settings and a manual clock standing at the
/// epoch. Nothing when the folder cannot be opened.
inline std::unique_ptr<Engine> folder_engine(const std::filesystem::path& root) {
  auto documents = folder_document_store(root);
  if (!documents) return nullptr;
  return std::make_unique<Engine>(std::move(*documents), EngineSettings{},
                                  std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{}));
}

/// The body of one child process of a multi-process test: an alarm, so that the child never
/// outlives a parent that went away; the wait at `gate`; then `body(io, engine)` on an io_context
/// and a `folder_engine` over `root` of its own, whose answer is the exit status. 2 when the folder
/// cannot be opened.
template <class Body>
int engine_child(const std::filesystem::path& root, core::test::StartGate& gate, Body body) {
  ::alarm(60);
  gate.wait_in_child();
  asio::io_context io;
  auto engine = folder_engine(root);
  if (!engine) return 2;
  return body(io, *engine);
}

/// Creates dataset `dataset` of `tenant` as a process of a multi-process test does before its
/// children start: "Sales" with one text field "Region", an empty first version and its pins.
inline void create_sales_dataset(asio::io_context& io, const store::DocumentStore& store, std::uint64_t tenant,
                                 std::uint64_t dataset, const core::UtcDateTime& now) {
  core::DatasetSchema schema;
  schema.dataset_id = dataset;
  schema.name = "Sales";
  schema.fields = {{1, "Region", core::FieldType::Text}};
  schema.next_field_id = 2;
  const core::DatasetManifest first = core::new_manifest(1, "first", now);
  auto put = [&io](auto awaitable) { ASSERT_TRUE(store::test::run_on(io, std::move(awaitable))); };
  put(store::create_json(store, dataset_schema_path(tenant, dataset), schema));
  put(store::create_json(store, dataset_manifest_path(tenant, dataset, 1), first));
  put(store::create_json(store, dataset_pins_path(tenant, dataset), core::first_pins(first)));
}

}  // namespace tabrix::engine::test
