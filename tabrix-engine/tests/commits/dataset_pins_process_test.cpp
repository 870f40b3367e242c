// Two processes on one store folder: one publishes versions while the other reads through its
// pins cache. Each process has its own manual clock, so when the reader's cached pins go stale is
// decided by the test, and every read of the pins document is counted in the reader's store.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::engine {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kReaderTenant = 3;
constexpr std::uint64_t kReaderDataset = 7;

std::shared_ptr<qvr::platform::ManualClock> manual_clock() {
  return std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{} + 24h * 365 * 56);
}

store::DocumentStore folder_store(std::shared_ptr<store::ObjectStore> files) {
  return store::DocumentStore::routed(std::make_shared<store::TenantRouter>(std::move(files)),
                                      std::make_shared<qvr::platform::BlockingPool>(1));
}

// Publishes the version after the current one as a writer does: the next manifest created, then
// the pins moved by a conditional write against the pins it read.
boost::asio::awaitable<bool> publish_next_version(Engine& engine) {
  auto pins = co_await read_dataset_pins(engine, kReaderTenant, kReaderDataset);
  if (!pins) co_return false;
  auto base = co_await read_manifest(engine, kReaderTenant, kReaderDataset, pins->value.current);
  if (!base) co_return false;
  core::DatasetManifest next = *base;
  next.version = pins->value.next_version;
  next.commit_id = "c" + std::to_string(next.version);
  next.created_at = utc_now(engine);
  auto created = co_await store::create_json(engine.store(), dataset_manifest_path(kReaderTenant, kReaderDataset, next.version),
                                             next);
  if (!created) co_return false;
  core::Pins moved = pins->value;
  core::publish_version(moved, next);
  auto written = co_await store::update_json(engine.store(), dataset_pins_path(kReaderTenant, kReaderDataset), moved,
                                             pins->version);
  co_return written.has_value();
}

// The publishing process: one version per byte received, answering 'p' (published) or 'x'.
int publish_on_request(const std::filesystem::path& root, core::test::BytePipe& requests,
                       core::test::BytePipe& answers) {
  ::alarm(60);  // never outlive a parent that went away
  requests.close_writing();
  answers.close_reading();
  boost::asio::io_context io;
  auto clock = manual_clock();
  Engine engine(folder_store(store::SharedFileStore::open(root).value()), CacheSettings{}, clock);
  while (requests.receive()) {
    clock->advance(1s);
    const bool published = test::run_on(io, publish_next_version(engine));
    if (!answers.send(published ? 'p' : 'x')) return 2;
  }
  return 0;
}

TEST(DatasetPinsAcrossProcesses, ANewVersionShowsWhenTheCachedPinsGoStaleOrAreOvertaken) {
  test::TempFolder folder;
  core::test::BytePipe requests, answers;
  // Forked before this process starts any thread of its own.
  core::test::ChildProcess publisher([&] { return publish_on_request(folder.path(), requests, answers); });
  requests.close_reading();
  answers.close_writing();

  boost::asio::io_context io;
  auto counting = std::make_shared<test::ReadCountingStore>(store::SharedFileStore::open(folder.path()).value());
  const store::DocumentStore store = folder_store(counting);
  auto clock = manual_clock();
  Engine reader(store, CacheSettings{}, clock);  // pins cached for one second
  core::Pins first;
  first.current = 5;
  first.next_version = 6;
  first.next_generation = 2;
  core::DatasetManifest five;
  five.version = 5;
  five.generation = 1;
  five.commit_id = "c5";
  ASSERT_TRUE(test::run_on(io, store::put_json(store, dataset_manifest_path(kReaderTenant, kReaderDataset, 5), five)));
  ASSERT_TRUE(test::run_on(io, store::put_json(store, dataset_pins_path(kReaderTenant, kReaderDataset), first)));

  struct Step {
    std::string label;
    bool publish_elsewhere;
    std::chrono::nanoseconds advance;
    std::optional<std::uint64_t> wanted;
    std::string result;  ///< "v" and the version read, or the error's display
    int pins_reads;      ///< reads of the pins document the step costs
  };
  const std::vector<Step> steps = {
      {"first read", false, 0s, std::nullopt, "v5", 1},
      {"6 published elsewhere, the cached pins still fresh", true, 400ms, std::nullopt, "v5", 0},
      {"a nanosecond before the entry goes stale", false, 600ms - 1ns, std::nullopt, "v5", 0},
      {"the entry is stale", false, 1ns, std::nullopt, "v6", 1},
      {"7 published elsewhere", true, 0s, std::nullopt, "v6", 0},
      {"below the cached next version", false, 0s, 6, "v6", 0},
      {"at the cached next version", false, 0s, 7, "v7", 1},
      {"that fresh read refreshed the cache", false, 0s, std::nullopt, "v7", 0},
      {"past the cached next version, never published", false, 0s, 9,
       "gone: dataset 7 version 9 is no longer available", 1},
  };
  for (const Step& step : steps) {
    clock->advance(step.advance);
    if (step.publish_elsewhere) {
      ASSERT_TRUE(requests.send('g')) << step.label;
      ASSERT_EQ(answers.receive(), std::optional<char>('p')) << step.label;
    }
    const int before = counting->reads(dataset_pins_path(kReaderTenant, kReaderDataset));
    auto got = test::run_on(io, load_current_manifest(reader, kReaderTenant, kReaderDataset, step.wanted));
    EXPECT_EQ(got ? "v" + std::to_string((*got)->version) : got.error().to_string(), step.result) << step.label;
    EXPECT_EQ(counting->reads(dataset_pins_path(kReaderTenant, kReaderDataset)) - before, step.pins_reads) << step.label;
  }
  requests.close_writing();
  EXPECT_EQ(publisher.wait(), 0);
}

}  // namespace
}  // namespace tabrix::engine
