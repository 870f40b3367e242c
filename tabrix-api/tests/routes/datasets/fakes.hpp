#pragma once
// A stand-in for the services of the dataset routes: it records every question it is asked and
// answers as the test set it up, so that a route test can check who was asked what, in which
// order, and what a refusal at each step does; and the ground that route tests over a real engine
// stand on.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/random.hpp"
#include "tabrix-api/routes/datasets/route_services.hpp"
#include "engine_errors.hpp"
#include "tabrix-api/routes/datasets/import.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/maintenance/query_refresh_jobs.hpp"
#include "tabrix-engine/maintenance/tenant_jobs.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/storage_limit_cases.hpp"
#include "tabrix-testing/trace_capture.hpp"

#include <gtest/gtest.h>

namespace tabrix::api::testing {

class FakeDatasetRouteServices final : public DatasetRouteServices {
 public:
  struct AccessQuestion {
    std::uint64_t workspace = 0;
    DatasetAccessRequest request;
    friend bool operator==(const AccessQuestion&, const AccessQuestion&) = default;
  };

  /// Refusals by kind of access request; a kind not here is allowed.
  std::map<DatasetAccessKind, ApiError> refuse_access;
  /// Set: the request limit has no free place.
  bool limit_full = false;
  std::optional<ApiError> settings_error;
  std::optional<ApiError> write_actions_error;

  /// Set: the services keep jobs, and `dataset_jobs_sync` counts its runs in `jobs_syncs`.
  bool keep_jobs = false;
  /// Set with `keep_jobs`: each counted run goes on to the services' own jobs sync.
  bool engine_jobs = false;
  /// What `storage_limit_scope` answers; none, as the default services do.
  std::optional<engine::StorageLimitScope> storage;

  std::vector<AccessQuestion> access_questions;
  int jobs_syncs = 0;
  int permits_taken = 0;
  int permits_held = 0;
  /// Permits held while the settings answer was built (the route must still hold its own).
  int permits_held_at_settings = -1;
  int settings_calls = 0;
  /// The workspaces `storage_limit_scope` was asked about, in order.
  std::vector<std::uint64_t> storage_questions;

  boost::asio::awaitable<std::expected<void, ApiError>> authorize_dataset_access(
      const RequestCaller&, std::uint64_t workspace, DatasetAccessRequest request) override {
    access_questions.push_back({workspace, request});
    if (auto it = refuse_access.find(request.kind); it != refuse_access.end()) co_return std::unexpected(it->second);
    co_return std::expected<void, ApiError>{};
  }

  boost::asio::awaitable<std::expected<RequestPermit, ApiError>> take_tenant_request_permit(std::uint64_t) override {
    if (limit_full) co_return std::unexpected(tenant_request_limit_error());
    ++permits_taken;
    ++permits_held;
    co_return RequestPermit([this] { --permits_held; });
  }

  /// Answers {"dataset": id, "workspace": w, "name": the schema's name}.
  boost::asio::awaitable<std::expected<core::json::Value, ApiError>> dataset_settings_response(
      const RequestCaller&, const core::DatasetSchema& schema, std::uint64_t workspace,
      std::uint64_t dataset) override {
    ++settings_calls;
    permits_held_at_settings = permits_held;
    if (settings_error) co_return std::unexpected(*settings_error);
    co_return describe(schema, workspace, dataset);
  }

  boost::asio::awaitable<std::expected<WriteActionCheck, ApiError>> check_write_actions(
      const Credential&, const core::DatasetSchema& schema, std::uint64_t workspace, std::uint64_t dataset,
      bool) override {
    if (write_actions_error) co_return std::unexpected(*write_actions_error);
    co_return WriteActionCheck{describe(schema, workspace, dataset), {}};
  }

  engine::DatasetJobsSync dataset_jobs_sync() override {
    if (!keep_jobs) return {};
    return [this, own = DatasetRouteServices::dataset_jobs_sync()](
               engine::Engine& engine, std::uint64_t workspace, std::uint64_t dataset) -> boost::asio::awaitable<void> {
      ++jobs_syncs;
      if (engine_jobs) co_await own(engine, workspace, dataset);
    };
  }

  std::optional<engine::StorageLimitScope> storage_limit_scope(const RequestCaller&, std::uint64_t workspace) override {
    storage_questions.push_back(workspace);
    return storage;
  }

  static core::json::Value describe(const core::DatasetSchema& schema, std::uint64_t workspace,
                                    std::uint64_t dataset) {
    core::json::Object out;
    out.insert("dataset", dataset);
    out.insert("workspace", workspace);
    out.insert("name", schema.name);
    return out;
  }
};

/// A body handed over in the given chunks, then either its end or a break. Counts its reads and
/// notes how many request permits were held at each.
class ChunkedBody final : public ByteChunkSource {
 public:
  ChunkedBody(std::vector<std::string> chunks, std::optional<std::string> breaks_with = std::nullopt,
              const FakeDatasetRouteServices* services = nullptr)
      : chunks_(std::move(chunks)), breaks_with_(std::move(breaks_with)), services_(services) {}

  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override {
    ++reads;
    if (services_ != nullptr) permits_held_at_reads.push_back(services_->permits_held);
    if (next_ < chunks_.size()) co_return chunks_[next_++];
    if (breaks_with_) co_return std::unexpected(*breaks_with_);
    co_return std::nullopt;
  }

  int reads = 0;
  std::vector<int> permits_held_at_reads;

 private:
  std::vector<std::string> chunks_;
  std::optional<std::string> breaks_with_;
  const FakeDatasetRouteServices* services_;
  std::size_t next_ = 0;
};

/// `text` cut at the given offsets (ascending).
inline std::vector<std::string> cut(std::string_view text, std::vector<std::size_t> at) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t to : at) {
    out.emplace_back(text.substr(from, to - from));
    from = to;
  }
  out.emplace_back(text.substr(from));
  return out;
}

inline std::string answer_text(const std::expected<core::json::Value, ApiError>& answer) {
  return answer ? core::json::to_compact(*answer)
                : std::to_string(answer.error().status) + " " + answer.error().body_text();
}

/// The ground of a route test over a real engine: the engine serves web datasets on the fixture's
/// store with documents cached for a second, its clock stands at 2024-03-10 12:00 UTC, the services
/// record what they are asked, and user 41 is signed in to `workspace`.
class DatasetRouteTest : public ::testing::Test, protected engine::test::EngineFixture {
 protected:
  explicit DatasetRouteTest(std::uint64_t workspace) {
    using namespace std::chrono;
    clock->set_wall(sys_days{2024y / March / 10} + 12h);
    engine = std::make_shared<engine::Engine>(store, route_engine_settings(), clock);
    caller = {Person{41}, Credential{41, workspace, false}};
  }

  static engine::EngineSettings route_engine_settings() {
    engine::CacheSettings settings;
    settings.document_cache_ttl = std::chrono::seconds(1);
    return engine::EngineSettings(settings, core::BindingHome::Web);
  }

  /// A new engine as the constructor builds it, with empty caches, drawing from `seeded_random(seed)`:
  /// two engines of one seed that do the same work write the same bytes.
  void use_seeded_engine(std::uint64_t seed) {
    engine =
        std::make_shared<engine::Engine>(store, route_engine_settings(), clock, qvr::platform::seeded_random(seed));
  }

  /// Runs every storage-limit case (storage_limit_cases.hpp) through `publish`, a request that
  /// publishes one version of (`tenant`, `dataset`) and gives its answer as `answer_text` shows it.
  /// Every run starts from the same ground with the same randomness, so that the version stores the
  /// same bytes each time: the dataset's folder gone, a seeded engine, services that remember
  /// nothing, then `put_dataset` stores the dataset afresh. A first run without a limit learns the
  /// bytes. Each case then gets its catalog and its limit (the services' answer) and is checked
  /// for its refusal event, and for the 403 "storage" answer with the current version left as it
  /// was, or for a version that stores the learnt bytes again. `after_refusal` runs on a refused
  /// case's ground, the limit gone from the services.
  void check_storage_limit_cases(std::uint64_t tenant, std::uint64_t dataset, const std::function<void()>& put_dataset,
                                 const std::function<std::string()>& publish,
                                 const std::function<void()>& after_refusal) {
    auto fresh = [&] {
      ASSERT_TRUE(run(store.delete_prefix(engine::dataset_dir_path(tenant, dataset))));
      use_seeded_engine(43);
      services = {};
      put_dataset();
    };
    auto current = [&] {
      return run(store::get_json<core::Pins>(store, engine::dataset_pins_path(tenant, dataset))).value()->document.current;
    };
    auto current_stored_bytes = [&] {
      const auto path = engine::dataset_manifest_path(tenant, dataset, current());
      return core::manifest_stored_bytes(run(store::get_json<core::DatasetManifest>(store, path)).value()->document);
    };
    fresh();
    const std::string sized = publish();
    ASSERT_TRUE(sized.starts_with("{")) << sized;
    const std::uint64_t stored = current_stored_bytes();

    for (const engine::test::StorageLimitCase& c : engine::test::kStorageLimitCases) {
      SCOPED_TRACE(c.label);
      fresh();
      ASSERT_TRUE(run(store::put_json(store, engine::catalog_path(tenant),
                                      engine::test::storage_limit_catalog(dataset, c.total, stored))));
      services.storage = engine::test::storage_limit_scope(c, tenant);
      const std::uint64_t before = current();
      core::trace::test::CaptureEvents capture;
      const std::string answer = publish();
      EXPECT_EQ(engine::test::refusal_events(capture.events()),
                engine::test::expected_refusal_events(c, tenant, dataset, stored));
      if (!c.refused) {
        EXPECT_TRUE(answer.starts_with("{")) << answer;
        EXPECT_EQ(current(), before + 1);
        EXPECT_EQ(current_stored_bytes(), stored);
        continue;
      }
      EXPECT_EQ(answer, "403 " + storage_limit_error(true, c.total - stored, engine::test::kStorageLimit).body_text());
      EXPECT_EQ(current(), before);
      services.storage.reset();
      after_refusal();
    }
  }

  /// A jobs document of `workspace` that still holds a refresh job for `dataset`, as one left from
  /// when the dataset was a query dataset, beside the built-in "datasets" job; and services that
  /// keep jobs with the engine's own sync.
  void keep_jobs_with_a_stale_refresh_job(std::uint64_t workspace, std::uint64_t dataset) {
    const core::JobsDocument jobs = {{engine::query_refresh_job_name(dataset), core::JobEntry{}},
                                     {"datasets", core::JobEntry{}}};
    ASSERT_TRUE(run(store::put_json(store, engine::tenant_jobs_path(workspace), jobs)));
    services.keep_jobs = true;
    services.engine_jobs = true;
  }
  /// The names of the jobs `workspace`'s jobs document holds.
  std::vector<std::string> job_names(std::uint64_t workspace) {
    std::vector<std::string> names;
    auto got = run(store::get_json<core::JobsDocument>(store, engine::tenant_jobs_path(workspace)));
    if (got && *got)
      for (const auto& job : (*got)->document) names.push_back(job.first);
    return names;
  }

  FakeDatasetRouteServices services;
  RequestCaller caller;
};

}  // namespace tabrix::api::testing
