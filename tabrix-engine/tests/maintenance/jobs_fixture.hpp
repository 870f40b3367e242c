#pragma once
// Tenant 3's jobs document as the job tests see it: read and written past the engine, changed by a
// rival writer from inside a store call, and the query datasets and source datasets whose jobs it
// holds; instants written as RFC 3339 texts, the engine's manual clock set to one of them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/dataset/query_definition.hpp"
#include "tabrix-core/source/schedule.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/maintenance/tenant_jobs.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::core {

/// Jobs show in failures as their stored JSON.
inline void PrintTo(const JobEntry& entry, std::ostream* out) { *out << store::encode_json(entry); }

}  // namespace tabrix::core

namespace tabrix::engine::test {

inline constexpr std::uint64_t kJobsTenant = 3;

/// The instant of an RFC 3339 text.
inline core::UtcDateTime at(std::string_view text) { return core::parse_rfc3339_utc(text).value(); }

/// A query dataset's schema: kept rows from `source` (an unfrozen QVQL definition unless given),
/// refreshed as `refresh` says, reading `sources`.
inline core::DatasetSchema query_dataset_schema(std::uint64_t dataset, core::QueryRefresh refresh,
                                                std::vector<std::uint64_t> sources = {},
                                                core::BindingSource source = core::QvqlSource{}) {
  core::DatasetSchema schema;
  schema.dataset_id = dataset;
  schema.name = "Query " + std::to_string(dataset);
  schema.fields = {{1, "Region", core::FieldType::Text}};
  schema.next_field_id = 2;
  schema.binding.source = std::move(source);
  core::QueryDefinition definition;
  definition.text = "SELECT Region FROM sales";
  definition.owner_user_id = 42;
  definition.refresh = std::move(refresh);
  definition.sources = std::move(sources);
  schema.query_definition = std::move(definition);
  return schema;
}

inline core::QueryRefresh on_change() { return {core::QueryRefreshMode::OnChange, std::nullopt, std::nullopt}; }

struct JobsFixture : EngineFixture {
  JobsFixture() { racing->watched = tenant_jobs_path(kJobsTenant); }

  void set_now(std::string_view text) {
    clock->set_wall(std::chrono::time_point_cast<std::chrono::system_clock::duration>(*at(text).to_sys_time()));
  }
  /// The stored jobs document; nothing when there is none.
  std::optional<core::JobsDocument> stored_jobs() {
    auto got = run(store::get_json<core::JobsDocument>(store, tenant_jobs_path(kJobsTenant))).value();
    if (!got) return std::nullopt;
    return got->document;
  }
  core::JobsDocument jobs() {
    auto got = stored_jobs();
    EXPECT_TRUE(got) << "no jobs document";
    return got.value_or(core::JobsDocument{});
  }
  void put_jobs(const core::JobsDocument& jobs) {
    ASSERT_TRUE(run(store::put_json(store, tenant_jobs_path(kJobsTenant), jobs)));
  }
  void put_refresh(std::uint64_t dataset, const core::RefreshState& state) {
    ASSERT_TRUE(run(store::put_json(store, dataset_refresh_path(kJobsTenant, dataset), state)));
  }
  /// A source dataset whose current version 1 is `manifest` (generation and `nextSeq` as given).
  void put_source(std::uint64_t dataset, std::uint32_t generation, std::uint64_t next_seq,
                  std::optional<core::UtcDateTime> last_import_at = std::nullopt) {
    core::DatasetManifest m = manifest(1, generation);
    m.next_seq = next_seq;
    m.last_import_at = last_import_at;
    put_manifest(kJobsTenant, dataset, m);
    put_pins(kJobsTenant, dataset, pins(1, 2));
  }

  /// Changes the stored jobs document directly on `inner`, as a writer slipping in between a read
  /// and a write does.
  void rival_jobs(store::ObjectStore& inner, const std::function<void(core::JobsDocument&)>& change) {
    const auto path = store::ObjectPath::parse(tenant_jobs_path(kJobsTenant)).value();
    core::JobsDocument jobs;
    if (auto got = inner.get(path, store::GetOptions{}))
      jobs = store::decode_json<core::JobsDocument>(path.as_str(), got->bytes).value();
    change(jobs);
    ASSERT_TRUE(inner.put(path, store::encode_json(jobs), store::PutMode::overwrite()));
  }
  /// Makes the next `races` reads of the jobs document each followed by a rival's write that adds
  /// the entry "rival-{n}", numbered on from the rivals before.
  void race_jobs(int races) {
    racing->races = races;
    racing->after_read = [this](store::ObjectStore& inner) {
      const std::string name = "rival-" + std::to_string(++rivals);
      rival_jobs(inner, [&](core::JobsDocument& jobs) { jobs[name] = core::JobEntry{}; });
    };
  }

  int rivals = 0;
};

}  // namespace tabrix::engine::test
