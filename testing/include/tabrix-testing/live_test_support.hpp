#pragma once
// What the tests of read-through datasets start from: a live runner standing in for the query
// side's, schemas of read-through datasets, and stored versions that hold live results.
//
// The runner: the "query" of a live dataset reads the datasets its query definition lists as
// sources, each through the scope the run was given, and gives one row of its own followed by
// their rows. Chains of live datasets that read one another are built from schemas alone, and
// each run is recorded with the scope it ran in. Between two reads a run lets the executor run
// other work first, so concurrent requests interleave inside their runs. Safe to share between
// tasks and threads.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/live/live_runner.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::engine::test {

class SourceReadingRunner final : public LiveRunner {
 public:
  /// One run as it started.
  struct Run {
    std::uint64_t dataset = 0;
    std::uint32_t depth = 0;
    std::shared_ptr<const core::Principal> reader;
    std::optional<std::uint64_t> share_key;
    std::optional<ReadVersionPin> read_version_pin;
  };

  /// The runner of `engine`, which holds it: kept weakly, so the two never keep each other alive.
  explicit SourceReadingRunner(std::weak_ptr<Engine> engine) : engine_(std::move(engine)) {}

  /// Field 1 of the run's own row.
  static std::string own_row_text(std::uint64_t dataset) { return "ran " + std::to_string(dataset); }

  boost::asio::awaitable<std::expected<std::shared_ptr<const LiveRows>, EngineError>> run(
      ReadScope scope, std::uint64_t tenant, std::uint64_t dataset,
      std::shared_ptr<const core::DatasetSchema> schema) override {
    auto engine = engine_.lock();
    if (!engine) co_return std::unexpected(EngineError::invalid("the engine is gone"));
    {
      std::lock_guard lock(mutex_);
      runs_.push_back({dataset, scope.live_depth, scope.reader ? scope.reader->get() : nullptr, scope.share_key,
                       scope.read_version_pin});
    }
    struct InFlight {
      SourceReadingRunner& runner;
      explicit InFlight(SourceReadingRunner& r) : runner(r) {
        std::lock_guard lock(runner.mutex_);
        runner.most_in_flight_ = std::max(runner.most_in_flight_, ++runner.in_flight_);
      }
      ~InFlight() {
        std::lock_guard lock(runner.mutex_);
        --runner.in_flight_;
      }
    } in_flight(*this);
    std::vector<core::Record> rows;
    core::Record own;
    own.fields.insert_or_assign(1, core::CellValue(own_row_text(dataset)));
    rows.push_back(std::move(own));
    const std::vector<std::uint64_t> sources =
        schema->query_definition ? schema->query_definition->sources : std::vector<std::uint64_t>{};
    for (const std::uint64_t source : sources) {
      co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
      auto view = co_await open_dataset_view(scope, std::nullopt, engine, tenant, source);
      if (!view) co_return std::unexpected(std::move(view.error()));
      RecordBatchStep keep = [&rows](std::vector<core::Record> batch) -> std::expected<void, EngineError> {
        for (auto& record : batch) rows.push_back(std::move(record));
        return {};
      };
      auto walked = co_await for_each_record_batch(**view, false, std::move(keep));
      if (!walked) co_return std::unexpected(std::move(walked.error()));
    }
    co_return build_live_rows(std::move(rows), ++runs_made_, utc_now(*engine));
  }

  [[nodiscard]] std::vector<Run> runs() const {
    std::lock_guard lock(mutex_);
    return runs_;
  }
  /// The most runs that were under way at one time.
  [[nodiscard]] std::size_t most_in_flight() const {
    std::lock_guard lock(mutex_);
    return most_in_flight_;
  }

 private:
  std::weak_ptr<Engine> engine_;
  std::atomic<std::uint64_t> runs_made_{0};
  mutable std::mutex mutex_;
  std::vector<Run> runs_;
  std::size_t in_flight_ = 0;
  std::size_t most_in_flight_ = 0;
};

/// Dataset `dataset` named "Sales", bound with `mode` to `source`, with a query definition reading
/// `query_sources` when given.
inline core::DatasetSchema bound_schema(std::uint64_t dataset, core::BindingMode mode,
                                        std::optional<core::BindingSource> source,
                                        std::optional<std::vector<std::uint64_t>> query_sources = std::nullopt) {
  core::DatasetSchema s;
  s.dataset_id = dataset;
  s.name = "Sales";
  s.binding.mode = mode;
  s.binding.source = std::move(source);
  if (query_sources) {
    core::QueryDefinition query;
    query.sources = std::move(*query_sources);
    s.query_definition = std::move(query);
  }
  return s;
}

/// The origin of the live result of run `run_id` as these tests store it.
inline core::ManifestOrigin live_result_origin(std::uint64_t run_id) {
  return core::manifest_origin::LiveResult{run_id, "q", "v"};
}

/// Manifests of versions 1 to 3 of (tenant, dataset): 1 holds stored rows, 2 and 3 the live results
/// of runs 20 and 30.
inline void put_live_result_versions(EngineFixture& f, std::uint64_t tenant, std::uint64_t dataset) {
  for (std::uint64_t version : {1u, 2u, 3u}) {
    auto m = EngineFixture::manifest(version, 1);
    if (version > 1) m.origin = live_result_origin(version * 10);
    f.put_manifest(tenant, dataset, m);
  }
}

}  // namespace tabrix::engine::test
