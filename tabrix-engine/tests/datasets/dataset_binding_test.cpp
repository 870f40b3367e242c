// Setting a dataset's binding: which follow-ups each transition between kept and read-through, with
// the same or another source, brings about (schema, reload start, catalog, jobs, the empty import
// that drops kept rows, the pins of live results), that an unchanged binding writes nothing, and
// the refusals that stop the call before anything is written.
#include "tabrix-engine/datasets/dataset_binding.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/source/binding_summary.hpp"
#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/binding_samples.hpp"
#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::engine {
namespace dataset_binding_test {
namespace {

namespace asio = boost::asio;
using core::BindingHome;
using core::BindingMode;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 7;

using test::gateway_source;

struct Binding {
  BindingMode mode = BindingMode::Kept;
  std::optional<core::BindingSource> source = std::nullopt;
  bool reload = false;

  core::DatasetBinding make() const {
    core::DatasetBinding b;
    b.mode = mode;
    b.home = BindingHome::Web;
    b.workspace_id = kTenant;
    b.dataset_id = kDataset;
    b.source = source;
    if (reload) b.reload = test::window_rule("Day");
    return b;
  }
};

asio::awaitable<void> note_jobs(std::vector<std::uint64_t>* calls, std::uint64_t dataset) {
  calls->push_back(dataset);
  co_return;
}

class DatasetBindingTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  DatasetBindingTest() {
    CacheSettings settings;
    settings.document_cache_ttl = std::chrono::seconds(1);
    engine = std::make_shared<Engine>(store, EngineSettings(settings, BindingHome::Web), clock);
  }

  /// Dataset 7 bound by `old`, its current version holding `rows` rows, its pins keeping a latest
  /// version and a share, and its catalog entry showing the old binding.
  void put_dataset(const core::DatasetBinding& old, std::uint64_t rows, bool query_dataset = false) {
    core::DatasetSchema s = test::sales_by_day(kDataset, old);
    if (query_dataset) {
      core::QueryDefinition d;
      d.replay = core::ReplayBinding{4, std::nullopt, "r", {}};
      s.query_definition = d;
    }
    ASSERT_TRUE(run(store::put_json(store, dataset_schema_path(kTenant, kDataset), s)));
    core::DatasetManifest m = core::new_manifest(1, "first", utc_now(*engine));
    m.record_count = rows;
    m.next_record_id = rows + 1;
    put_manifest(kTenant, kDataset, m);
    core::Pins p = core::first_pins(m);
    p.latest = 1;
    p.shares = {{9, 1}};
    put_pins(kTenant, kDataset, p);
    core::Catalog c;
    core::DatasetSummary entry;
    entry.dataset_id = kDataset;
    entry.name = "Sales";
    entry.binding = core::summarize_binding(old);
    c.datasets.insert_or_assign(kDataset, entry);
    ASSERT_TRUE(run(store::put_json(store, catalog_path(kTenant), c)));
  }

  std::expected<core::DatasetSchema, EngineError> set(const core::DatasetBinding& b) {
    DatasetJobsSync jobs = [this](Engine&, std::uint64_t, std::uint64_t dataset) {
      return note_jobs(&jobs_calls, dataset);
    };
    return run(set_dataset_binding(*engine, kTenant, kDataset, b, jobs));
  }

  core::Pins pins() { return run(store::get_json<core::Pins>(store, dataset_pins_path(kTenant, kDataset))).value()->document; }
  core::DatasetSchema stored_schema() {
    return run(store::get_json<core::DatasetSchema>(store, dataset_schema_path(kTenant, kDataset))).value()->document;
  }
  std::optional<core::RefreshState> refresh() {
    auto got = run(store::get_json<core::RefreshState>(store, dataset_refresh_path(kTenant, kDataset))).value();
    if (!got) return std::nullopt;
    return got->document;
  }
  core::DatasetSummary catalog_entry() {
    auto c = run(store::get_json<core::Catalog>(store, catalog_path(kTenant))).value()->document;
    return c.datasets.find(kDataset)->second;
  }

  std::vector<std::uint64_t> jobs_calls;
};

// The pins that live results hold go when the source they came from is no longer read through;
// kept rows go (by an empty import) when the dataset stops keeping them.
TEST_F(DatasetBindingTest, TransitionsBringAboutTheirFollowUps) {
  struct Case {
    const char* name;
    Binding from;
    Binding to;
    std::uint64_t rows;
    bool query_dataset;
    bool imports;       ///< a new current version published by a "live-" import
    bool clears_pins;   ///< `latest` and the share dropped
    bool reload_start;  ///< `reloadSinceAt` present afterwards
    std::size_t jobs;   ///< calls of the jobs hook
  };
  const core::BindingSource a = gateway_source(5);
  const core::BindingSource a_public = gateway_source(5, true);  // the same source: its public flag aside
  const core::BindingSource b = gateway_source(6);
  const core::BindingSource replay = core::ReplaySource{4};
  const Case cases[] = {
      {"kept: a source added", {BindingMode::Kept}, {BindingMode::Kept, a}, 5, false, false, false, false, 0},
      {"kept -> readThrough with rows", {BindingMode::Kept, a}, {BindingMode::ReadThrough, a}, 5, false, true, false,
       false, 0},
      {"kept -> readThrough without rows", {BindingMode::Kept, a}, {BindingMode::ReadThrough, a}, 0, false, false,
       false, false, 0},
      {"readThrough, same source", {BindingMode::ReadThrough, a}, {BindingMode::ReadThrough, a_public}, 5, false,
       false, false, false, 0},
      {"readThrough, other source", {BindingMode::ReadThrough, a}, {BindingMode::ReadThrough, b}, 5, false, false,
       true, false, 0},
      {"readThrough -> kept, same source", {BindingMode::ReadThrough, a}, {BindingMode::Kept, a}, 5, false, false,
       true, false, 0},
      {"kept -> kept, other source", {BindingMode::Kept, a}, {BindingMode::Kept, b}, 5, false, false, false, false,
       0},
      {"kept: reload rule gained", {BindingMode::Kept, a}, {BindingMode::Kept, a, true}, 5, false, false, false, true,
       0},
      {"kept: reload rule lost", {BindingMode::Kept, a, true}, {BindingMode::Kept, a}, 5, false, false, false, false,
       0},
      {"query dataset: kept -> readThrough", {BindingMode::Kept, replay}, {BindingMode::ReadThrough, replay}, 0, true,
       false, false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jobs_calls.clear();
    const core::DatasetBinding from = c.from.make();
    const core::DatasetBinding to = c.to.make();
    put_dataset(from, c.rows, c.query_dataset);
    if (c.from.reload) {
      // The reload start of the old rule, as a binding set earlier left it.
      core::RefreshState r;
      r.reload_since_at = core::OffsetDateTime::from_utc(utc_now(*engine), 0);
      ASSERT_TRUE(run(store::put_json(store, dataset_refresh_path(kTenant, kDataset), r)));
    } else {
      ASSERT_TRUE(run(store.delete_object(dataset_refresh_path(kTenant, kDataset))));
    }
    invalidate_dataset_caches(engine->caches(), kTenant, kDataset);

    auto result = set(to);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(result->binding, to);
    EXPECT_EQ(stored_schema(), *result);

    const core::Pins after = pins();
    EXPECT_EQ(after.current != 1, c.imports);
    if (c.imports) {
      auto m = run(current_manifest(*engine, kTenant, kDataset, std::nullopt));
      ASSERT_TRUE(m);
      EXPECT_EQ(m->record_count, 0u);
      ASSERT_TRUE(m->import_id);
      EXPECT_TRUE(m->import_id->starts_with("live-")) << *m->import_id;
      EXPECT_EQ(m->import_id->size(), 5u + 36u);
    }
    EXPECT_EQ(!after.latest && after.shares.empty(), c.clears_pins);

    const auto state = refresh();
    EXPECT_EQ(state && state->reload_since_at.has_value(), c.reload_start);
    const bool day_reload_filter =
        std::any_of(result->filters.begin(), result->filters.end(), [](const core::FilterDef& f) {
          return f.field_id == 2 &&
                 std::find(f.sources.begin(), f.sources.end(), core::FilterSource::Reload) != f.sources.end();
        });
    EXPECT_EQ(day_reload_filter, c.to.reload);

    EXPECT_EQ(catalog_entry().binding, core::summarize_binding(to));
    EXPECT_EQ(jobs_calls.size(), c.jobs);

    // The same binding again finds every document in step: nothing is written, nothing runs.
    const std::uint64_t writes = faults->writes_seen();
    jobs_calls.clear();
    auto again = set(to);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, *result);
    EXPECT_EQ(faults->writes_seen(), writes);
    EXPECT_TRUE(jobs_calls.empty());
  }
}

// A call that fails after the schema is stored leaves the rest to a repeat with the same binding,
// which finds no schema change: each follow-up must still see what is left to do.
TEST_F(DatasetBindingTest, ARepeatFinishesWhatAFailedCallLeft) {
  struct Case {
    const char* name;
    core::BindingSource to_source;
    std::uint64_t writes_before_failure;  ///< 1: the schema only; 2: the schema and the refresh state
  };
  const core::BindingSource a = gateway_source(5);
  // The public flag shows on the catalog, so the second case has a catalog entry to change.
  const Case cases[] = {{"the reload start failed", a, 1}, {"the catalog note failed", gateway_source(5, true), 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_dataset(Binding{BindingMode::Kept, a}.make(), 0);
    ASSERT_TRUE(run(store.delete_object(dataset_refresh_path(kTenant, kDataset))));
    invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
    const core::DatasetBinding to = Binding{BindingMode::Kept, c.to_source, true}.make();
    faults->set_write_budget(c.writes_before_failure);
    auto failed = set(to);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, EngineError::Kind::Store) << failed.error().to_string();
    faults->set_write_budget(std::nullopt);
    EXPECT_EQ(stored_schema().binding, to);

    auto again = set(to);
    ASSERT_TRUE(again) << again.error().to_string();
    const auto state = refresh();
    EXPECT_TRUE(state && state->reload_since_at);
    EXPECT_EQ(catalog_entry().binding, core::summarize_binding(to));
  }
}

TEST_F(DatasetBindingTest, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::uint64_t dataset;
    Binding to;
    bool store_dataset;
    std::string error;
  };
  const Case cases[] = {
      {"dataset 0", 0, {BindingMode::Kept}, true, "not found: dataset 0"},
      {"missing dataset", kDataset, {BindingMode::Kept}, false, "not found: dataset 7"},
      {"read through without source", kDataset, {BindingMode::ReadThrough}, true,
       "bindingProblem: readThroughWithoutSource"},
      {"gateway data source 0", kDataset, {BindingMode::Kept, gateway_source(0)}, true,
       "invalid: a data source id must not be 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.store_dataset)
      put_dataset(Binding{BindingMode::Kept}.make(), 0);
    else
      ASSERT_TRUE(run(store.delete_object(dataset_schema_path(kTenant, kDataset))));
    invalidate_dataset_caches(engine->caches(), kTenant, kDataset);
    const std::uint64_t writes = faults->writes_seen();
    core::DatasetBinding b = c.to.make();
    b.dataset_id = c.dataset;
    auto result = run(set_dataset_binding(*engine, kTenant, c.dataset, b));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(faults->writes_seen(), writes);
  }
}

}  // namespace
}  // namespace dataset_binding_test
}  // namespace tabrix::engine
