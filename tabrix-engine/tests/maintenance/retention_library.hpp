#pragma once
// A library folder of snapshot datasets for the maintenance job tests: the shared file store with
// hook points on its writes, every read counted (and one path's reads taking time, on demand), an
// engine on a manual clock that tries a held lease once and whose chunk caches are off (so a store
// read of a chunk is a read of its rows), and writers of catalogs and of datasets whose rows carry
// given snapshot dates; and picking the events of one message out of those a test captured.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/chunk.hpp"
#include "tabrix-core/storage/codec.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/maintenance/dataset_maintenance.hpp"
#include "maintenance/dataset_sweep.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/forwarding_store.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-store/tenant_router.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::engine {

// What a failing comparison of reports and sweeps shows.
inline void PrintTo(const MaintenanceReport& r, std::ostream* out) {
  *out << "{datasets " << r.datasets << ", compacted " << r.compacted << ", cleaned " << r.cleaned << ", busy "
       << r.busy << ", purged " << r.purged_datasets << ", size repairs " << r.stored_bytes_repairs << ", keys "
       << r.keys << ", rows " << r.rows << ", history bytes " << r.history_bytes << "}";
}
inline void PrintTo(const DatasetSweepRun& sweep, std::ostream* out) {
  *out << (sweep.finished ? "finished" : "stopped");
  if (sweep.cursor) *out << " at " << *sweep.cursor;
}

}  // namespace tabrix::engine

namespace tabrix::engine::test {

/// The events among `events` whose message is `message`, in order.
inline std::vector<core::trace::test::CapturedEvent> events_named(
    const std::vector<core::trace::test::CapturedEvent>& events, std::string_view message) {
  std::vector<core::trace::test::CapturedEvent> found;
  for (const auto& e : events)
    if (e.message == message) found.push_back(e);
  return found;
}

/// Reads through to `inner`; a read of `slow_path` takes `delay` of the manual clock.
class SlowReadStore final : public store::ForwardingStore {
 public:
  SlowReadStore(std::shared_ptr<store::ObjectStore> inner, std::shared_ptr<qvr::platform::ManualClock> clock)
      : store::ForwardingStore("SlowReadStore", std::move(inner)), clock_(std::move(clock)) {}

  using store::ForwardingStore::get;
  std::expected<store::GetResult, store::ObjectStoreError> get(const store::ObjectPath& path,
                                                               const store::GetOptions& options) override {
    if (path.as_str() == slow_path) clock_->advance(delay);
    return inner().get(path, options);
  }

  std::string slow_path;
  std::chrono::nanoseconds delay{0};

 private:
  std::shared_ptr<qvr::platform::ManualClock> clock_;
};

struct RetentionLibrary {
  RetentionLibrary() {
    CacheSettings caches;
    caches.chunk_cache_bytes = 0;
    caches.delta_file_cache_bytes = 0;
    EngineSettings settings(caches);
    // Lease retries pause on the runtime's timer while the manual clock stands: one attempt only.
    settings.lease_wait = std::chrono::seconds(0);
    engine = std::make_shared<Engine>(store, settings, clock);
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    return run_on(io, std::move(a));
  }

  /// Noon UTC of the given day on both clocks' wall reading.
  void set_day(int year, unsigned month, unsigned day) {
    const auto date = core::NaiveDateTime::from_civil(year, month, day, 12).value();
    clock->set_wall(std::chrono::system_clock::time_point{std::chrono::seconds(core::UtcDateTime(date).unix_seconds())});
  }

  /// A live summary of each dataset in the tenant's catalog, with `stored_bytes`.
  void put_catalog(std::uint64_t tenant, const std::vector<core::DatasetSummary>& summaries) {
    core::Catalog catalog;
    for (const core::DatasetSummary& summary : summaries) catalog.datasets.insert_or_assign(summary.dataset_id, summary);
    ASSERT_TRUE(run(store::put_json(store, catalog_path(tenant), catalog)));
  }
  static core::DatasetSummary summary(std::uint64_t dataset, bool deleted = false) {
    core::DatasetSummary s;
    s.dataset_id = dataset;
    s.name = "Stock " + std::to_string(dataset);
    s.deleted = deleted;
    return s;
  }

  /// "Stock": Taken (date, field 1) and Item (text, field 2), a snapshot dataset on `snapshot_field`
  /// with `rule`; version 1 of generation 1 holds `per_key` rows of each of `keys` in one chunk.
  void put_snapshot_dataset(std::uint64_t tenant, std::uint64_t dataset, const std::vector<std::string>& keys,
                            std::optional<core::SnapshotRetention> rule, std::uint64_t per_key = 2,
                            const std::string& snapshot_field = "Taken") {
    core::DatasetSchema s;
    s.dataset_id = dataset;
    s.name = "Stock";
    s.fields = {{1, "Taken", core::FieldType::Date}, {2, "Item", core::FieldType::Text}};
    s.next_field_id = 3;
    s.rows.snapshot = core::SnapshotSettings{snapshot_field, false, false, std::move(rule)};
    ASSERT_TRUE(run(store::put_json(store, dataset_schema_path(tenant, dataset), s)));

    std::vector<core::Record> records;
    for (const std::string& key : keys) {
      for (std::uint64_t n = 0; n < per_key; ++n) {
        core::Record r;
        r.record_id = records.size() + 1;
        r.version = 1;
        r.fields.insert_or_assign(1, core::CellValue(key));
        r.fields.insert_or_assign(2, core::CellValue("item " + std::to_string(r.record_id)));
        r.field_versions.insert_or_assign(1, 1);
        r.field_versions.insert_or_assign(2, 1);
        records.push_back(std::move(r));
      }
    }
    core::DatasetManifest m = core::new_manifest(1, "first", core::UtcDateTime{});
    if (!records.empty()) {
      auto frame = core::encode_chunk(records).value();
      m.chunks = {core::ChunkRef{"gen1/chunks/a.bin", frame.checksum, records.size(), frame.bytes.size(),
                                 records.front().record_id, records.back().record_id}};
      ASSERT_TRUE(run(store.put_object(chunk_path(tenant, dataset), std::move(frame.bytes))));
    }
    m.record_count = records.size();
    m.next_record_id = records.size() + 1;
    ASSERT_TRUE(run(store::put_json(store, dataset_manifest_path(tenant, dataset, 1), m)));
    ASSERT_TRUE(run(store::put_json(store, dataset_pins_path(tenant, dataset), core::first_pins(m))));
  }
  static std::string chunk_path(std::uint64_t tenant, std::uint64_t dataset) {
    return dataset_subpath(tenant, dataset, "gen1/chunks/a.bin");
  }

  TempFolder folder;
  asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  std::shared_ptr<qvr::platform::ManualClock> clock =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds(1'718'452'800)});
  std::shared_ptr<store::FaultInjectingStore> faults =
      std::make_shared<store::FaultInjectingStore>(store::SharedFileStore::open(folder.path()).value());
  std::shared_ptr<ReadCountingStore> reads = std::make_shared<ReadCountingStore>(faults);
  std::shared_ptr<SlowReadStore> slow = std::make_shared<SlowReadStore>(reads, clock);
  store::DocumentStore store = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(slow), pool);
  std::shared_ptr<Engine> engine;
};

}  // namespace tabrix::engine::test
