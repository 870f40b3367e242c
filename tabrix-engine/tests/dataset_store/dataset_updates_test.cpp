// Changing a dataset's schema, refresh state, reload start and share pins: the skip of unchanged
// documents, the caches, the jobs hook, rivals that win the race on every attempt up to the bound,
// the reload start's zone offset against Python's zoneinfo, and two processes editing one schema.
#include "tabrix-engine/dataset_store/dataset_updates.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/engine_fixture.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace tabrix::engine {
namespace dataset_updates_test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The path constants below and the error texts in the tests spell out tenant 3 and dataset 5 by
// hand, so changing either number means changing those literals too.
constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 5;
const std::string kSchemaPath = "u3/datasets/5/schema.json";
const std::string kRefreshPath = "u3/datasets/5/refresh.json";
const std::string kPinsPath = "u3/datasets/5/pins.json";

// A malformed literal makes value() throw, so a typing slip in a test's timestamp ends that test
// instead of giving it some other instant.
core::UtcDateTime at(std::string_view text) { return core::parse_rfc3339_utc(text).value(); }

core::QueryDefinition query_definition() {
  core::QueryDefinition q;
  q.text = "select 1";
  return q;
}

// The id counters stand one above the highest id in use: field 1 exists, so the next is 2, and
// with no filters yet the next filter id is 1. Tests that add fields or filters must move the
// counters along. The presence of query_definition is the difference between the query and the
// plain datasets in these tests.
core::DatasetSchema schema(bool query) {
  core::DatasetSchema s;
  s.dataset_id = kDataset;
  s.name = "Sales";
  s.fields = {{1, "region", core::FieldType::Text}};
  s.next_field_id = 2;
  s.next_filter_id = 1;
  if (query) s.query_definition = query_definition();
  return s;
}

// A zone of nullopt leaves the query without a time zone, which is a different input from an empty
// name. The reload rule is keyed on "region", the one field that schema() defines.
core::DatasetBinding query_binding(std::optional<std::string> zone, bool reload) {
  core::DatasetBinding b;
  core::QuerySource source;
  source.query.time_zone = std::move(zone);
  b.source = source;
  if (reload) b.reload = core::IncrementalRule{std::nullopt, core::ReloadKeys{{"region"}}, std::nullopt};
  return b;
}

// A free coroutine rather than a coroutine lambda: its parameters are copied into the coroutine
// frame, so it does not depend on the closure that started it still being alive. An asio awaitable
// starts suspended, so the id is recorded only when the hook's result is awaited, not when the
// hook is merely called.
asio::awaitable<void> note_jobs(std::vector<std::uint64_t>* calls, std::uint64_t dataset) {
  calls->push_back(dataset);
  co_return;
}

// Plays the other writer: reads the document from the store handed to the hook, changes it and
// overwrites it with no condition on what is there, so this write does not itself lose a race. The
// document must exist already, or value() throws. The return type is void because ASSERT_TRUE
// returns from the function it stands in, which ends this helper and not the calling test.
template <class T>
void rival_change(store::ObjectStore& inner, const std::string& path, const std::function<void(T&)>& change) {
  const auto p = store::ObjectPath::parse(path).value();
  T doc = store::decode_json<T>(path, inner.get(p, store::GetOptions{}).value().bytes).value();
  change(doc);
  ASSERT_TRUE(inner.put(p, store::encode_json(doc), store::PutMode::overwrite()));
}

// Fixture for the single-process tests. The write budget doubles as a write counter, and the hook
// that runs after a watched read serves both to let rivals in and to count reads, so a test can
// use it for one of the two at a time.
class DatasetUpdatesTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  // Without a budget there is nothing for writes() to subtract from. After three writes 99,997 are
  // left, and 100,000 - 99,997 gives 3.
  DatasetUpdatesTest() { faults->set_write_budget(kBudget); }

  // Goes through the counted store, so a seeding write uses up budget like any other. Tests
  // therefore take their writes_before after seeding. A failed assertion ends only this helper,
  // and the test runs on.
  template <class T>
  void put(const std::string& path, const T& doc) {
    ASSERT_TRUE(run(store::put_json(store, path, doc)));
  }
  // Only absence gives nullopt. A store error or a document that does not decode makes value()
  // throw, so neither can pass for a missing document.
  template <class T>
  std::optional<T> stored(const std::string& path) {
    auto got = run(store::get_json<T>(store, path)).value();
    if (!got) return std::nullopt;
    return got->document;
  }
  /// Writes since the test began, rival writes included.
  int writes() const { return static_cast<int>(kBudget - faults->writes_left().value()); }
  /// Counts the reads of `path` from now on.
  int* count_reads(const std::string& path) {
    // Takes over the hook that the race tests use, replacing whatever rival was set. The limit of
    // a million keeps the hook from running out during a test. The pointer is to the fixture's own
    // counter, so a second call resets the count seen through an earlier pointer.
    reads = 0;
    racing->watched = path;
    racing->races = 1'000'000;
    racing->after_read = [this](store::ObjectStore&) { ++reads; };
    return &reads;
  }
  // Each awaited call appends the dataset id to jobs_calls, so comparing the whole vector checks
  // the number of calls as well as the dataset. Tests with several cases clear it before each one.
  DatasetJobsSync jobs() {
    return [this](Engine&, std::uint64_t, std::uint64_t dataset) { return note_jobs(&jobs_calls, dataset); };
  }

  // Far above what a test here writes, so with this budget no write fails for lack of it. A test
  // that wants a failing write sets a smaller budget and must bring this one back before seeding
  // again.
  static constexpr std::uint64_t kBudget = 100'000;
  int reads = 0;
  std::vector<std::uint64_t> jobs_calls;
};

// --- Schema ---------------------------------------------------------------------------------

TEST_F(DatasetUpdatesTest, ASchemaEditIsWrittenCachedAndSyncsJobsOnlyForQueryDatasets) {
  // `jobs` is expected when the document was written and the dataset had a query definition before
  // or after the edit. Removing the definition still counts, since the schema before the edit had
  // one, and so does adding it.
  struct Case {
    const char* label;
    bool query_before;
    SchemaEdit edit;
    bool written;
    bool jobs;
  };
  auto rename = [](core::DatasetSchema& s) -> std::expected<void, EngineError> {
    s.name = "Revenue";
    return {};
  };
  const std::vector<Case> cases = {
      {"unchanged plain dataset", false, [](core::DatasetSchema&) -> std::expected<void, EngineError> { return {}; },
       false, false},
      {"unchanged query dataset", true, [](core::DatasetSchema&) -> std::expected<void, EngineError> { return {}; },
       false, false},
      {"plain dataset renamed", false, rename, true, false},
      {"query dataset renamed", true, rename, true, true},
      {"query definition removed", true,
       [](core::DatasetSchema& s) -> std::expected<void, EngineError> {
         s.query_definition.reset();
         return {};
       },
       true, true},
      {"query definition added", false,
       [](core::DatasetSchema& s) -> std::expected<void, EngineError> {
         s.query_definition = query_definition();
         return {};
       },
       true, true},
  };
  // The cases share one engine, and put writes to the store alone, so the cache still holds the
  // previous case's result when the next edit starts. A case passes only if the edit works on the
  // stored document and not on that cached one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const core::DatasetSchema before = schema(c.query_before);
    put(kSchemaPath, before);
    const auto bytes_before = bytes(kSchemaPath);
    const int writes_before = writes();
    jobs_calls.clear();
    auto updated = run(update_dataset_schema(*engine, kTenant, kDataset, c.edit, jobs()));
    ASSERT_TRUE(updated) << updated.error().to_string();
    // The expected document comes from running the same edit on a copy of the schema as it was, so
    // a new case needs no hand-written result.
    core::DatasetSchema expected = before;
    ASSERT_TRUE(c.edit(expected));
    EXPECT_EQ(*updated, expected);
    EXPECT_EQ(stored<core::DatasetSchema>(kSchemaPath), expected);
    EXPECT_EQ(writes() - writes_before, c.written ? 1 : 0);
    if (!c.written) {
      EXPECT_EQ(bytes(kSchemaPath), bytes_before);
    }
    // The cache is expected to hold the schema after a skipped write as well, not only after a
    // stored one.
    auto cached = ttl_cache_get_schema(*engine, kTenant, kDataset);
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, expected);
    EXPECT_EQ(jobs_calls, c.jobs ? std::vector<std::uint64_t>{kDataset} : std::vector<std::uint64_t>{});
  }
}

TEST_F(DatasetUpdatesTest, ASchemaThatCannotBeEditedIsLeftAsItWas) {
  // `stored` of nullopt means no document at all. A `budget` of 0 makes the very next write fail,
  // and nullopt keeps the normal budget.
  struct Case {
    const char* label;
    std::optional<core::DatasetSchema> stored;
    SchemaEdit edit;
    std::optional<std::uint64_t> budget;
    const char* error;
  };
  core::DatasetSchema deleted = schema(false);
  deleted.deleted = true;
  auto rename = [](core::DatasetSchema& s) -> std::expected<void, EngineError> {
    s.name = "Revenue";
    return {};
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, rename, std::nullopt, "not found: dataset 5"},
      {"deleted", deleted, rename, std::nullopt, "not found: dataset 5"},
      {"refused", schema(true),
       [](core::DatasetSchema& s) -> std::expected<void, EngineError> {
         // The edit changes the name before it refuses, so a half-made change leaking into the
         // store or the cache would show up as "half done".
         s.name = "half done";
         return std::unexpected(EngineError::invalid("no"));
       },
       std::nullopt, "invalid: no"},
      {"write fails", schema(true), rename, 0, "store: injected fault on write to u3/datasets/5/schema.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The budget is restored before the document is removed and seeded, since a case that ran with
    // budget 0 would leave the next one unable to store its starting schema.
    faults->set_write_budget(kBudget);
    (void)run(store.delete_object(kSchemaPath));
    if (c.stored) put(kSchemaPath, *c.stored);
    const auto bytes_before = bytes(kSchemaPath);
    // Only now does the case's own budget apply. Set before the seeding above, a budget of 0 would
    // make put fail and the edit would meet an absent dataset.
    faults->set_write_budget(c.budget ? c.budget : kBudget);
    jobs_calls.clear();
    auto updated = run(update_dataset_schema(*engine, kTenant, kDataset, c.edit, jobs()));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().to_string(), c.error);
    EXPECT_EQ(bytes(kSchemaPath), bytes_before);
    EXPECT_TRUE(jobs_calls.empty());
    // Nothing but what the store holds is cached: the edited schema never is.
    auto cached = ttl_cache_get_schema(*engine, kTenant, kDataset);
    if (cached) {
      // The right side is an optional: for the absent dataset it is nullopt, which equals no
      // schema, so any cache entry at all fails that case.
      EXPECT_EQ(*cached, c.stored);
    }
  }
}

TEST_F(DatasetUpdatesTest, DeletingADatasetDropsItFromTheCacheAndLaterEditsFindNothing) {
  put(kSchemaPath, schema(false));
  // Reads the dataset through the engine before the deletion, so a copy left in the cache by an
  // ordinary read would be caught by the check further down.
  ASSERT_TRUE(run(dataset_schema(*engine, kTenant, kDataset)));
  auto deleted = run(update_dataset_schema(*engine, kTenant, kDataset,
                                           [](core::DatasetSchema& s) -> std::expected<void, EngineError> {
                                             // Deleting is an ordinary edit that sets a flag. The
                                             // document stays in the store, which is why the next
                                             // check reads it back and looks at `deleted`.
                                             s.deleted = true;
                                             return {};
                                           }));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_TRUE(stored<core::DatasetSchema>(kSchemaPath).value().deleted);
  EXPECT_FALSE(ttl_cache_get_schema(*engine, kTenant, kDataset));
  // The second edit changes nothing, yet it must fail: a deleted dataset is reported as not found
  // even when there would be nothing to write.
  auto again = run(update_dataset_schema(*engine, kTenant, kDataset,
                                         [](core::DatasetSchema&) -> std::expected<void, EngineError> { return {}; }));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "not found: dataset 5");
}

TEST_F(DatasetUpdatesTest, SchemaEditsLosingTheRaceAreRetriedOnTheRivalsSchemaTwentyAttemptsInAll) {
  // The values stand on both sides of the bound. With 20 attempts, 19 losses leave the last
  // attempt to win, while 20 losses use up all of them.
  for (int losses : {0, 1, kSchemaUpdateAttempts - 1, kSchemaUpdateAttempts}) {
    SCOPED_TRACE(losses);
    put(kSchemaPath, schema(false));
    int rival_writes = 0;
    racing->watched = kSchemaPath;
    racing->races = losses;
    // Runs between the edit's read and its write, so the document the edit has read is out of date
    // by the time it is written. Each rival write adds another editor (101, 102, ...), so every
    // one changes the document and can be counted afterwards.
    racing->after_read = [&](store::ObjectStore& inner) {
      ++rival_writes;
      rival_change<core::DatasetSchema>(inner, kSchemaPath,
                                        [&](core::DatasetSchema& s) { s.query_editors.push_back(100 + rival_writes); });
    };
    int runs = 0;
    const int writes_before = writes();
    auto updated = run(update_dataset_schema(*engine, kTenant, kDataset,
                                             [&](core::DatasetSchema& s) -> std::expected<void, EngineError> {
                                               ++runs;
                                               s.name = "Revenue";
                                               return {};
                                             }));
    // One attempt per lost race and one that wins, capped at the bound. One loss gives 2 attempts;
    // at a bound of 20, 20 losses give min(21, 20) = 20.
    const int attempts = std::min(losses + 1, kSchemaUpdateAttempts);
    EXPECT_EQ(runs, attempts);
    // A write that loses its race is counted too. With one loss the counter moves by 3: the
    // rival's write, the lost attempt and the one that is stored.
    EXPECT_EQ(writes() - writes_before - rival_writes, attempts);
    const core::DatasetSchema final_schema = stored<core::DatasetSchema>(kSchemaPath).value();
    // Every rival edit must survive, which holds only if each retry reads the schema again instead
    // of writing the copy it read first.
    EXPECT_EQ(final_schema.query_editors.size(), static_cast<std::size_t>(losses));
    if (losses < kSchemaUpdateAttempts) {
      ASSERT_TRUE(updated) << updated.error().to_string();
      EXPECT_EQ(final_schema.name, "Revenue");
      EXPECT_EQ(*updated, final_schema);
    } else {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().to_string(), "concurrent update: schema of dataset 5");
      // After the last lost attempt the name is still the seeded one, so giving up leaves nothing
      // of the edit behind.
      EXPECT_EQ(final_schema.name, "Sales");
    }
  }
}

// --- Filter pruning -------------------------------------------------------------------------

core::FilterDef field_filter(std::uint32_t id, std::uint32_t field, std::vector<core::FilterSource> sources) {
  return core::FilterDef{id, field, core::FieldType::Text, true, {}, std::move(sources)};
}

/// Filters on "region" (report and link), "day" (report alone) and "day" again (link alone).
core::DatasetSchema filtered_schema(bool query) {
  using enum core::FilterSource;
  // Field 2 and filters 1 to 3 are added by hand, so both counters are moved to one above the
  // highest id in use: 3 for fields and 4 for filters.
  core::DatasetSchema s = schema(query);
  s.fields.push_back({2, "day", core::FieldType::Date});
  s.next_field_id = 3;
  s.filters = {field_filter(1, 1, {Report, Link}), field_filter(2, 2, {Report}), field_filter(3, 2, {Link})};
  s.next_filter_id = 4;
  return s;
}

using Wanted = std::vector<std::vector<std::string>>;

TEST_F(DatasetUpdatesTest, PruningSourceFiltersWritesOnlyWhenAFilterLosesTheSource) {
  using enum core::FilterSource;
  // `wanted` lists field names, one inner list per filter that is to keep the source. `lost` is
  // the expected answer of the call, and it also decides whether a write and a cache entry are
  // expected.
  struct Case {
    const char* label;
    bool query;
    Wanted wanted;
    core::FilterSource source;
    std::vector<core::FilterDef> after;  ///< empty: as before
    bool lost;
  };
  // With nothing wanted, filter 1 goes from Report and Link to Link alone, filter 2 had only
  // Report and is removed with it, and filter 3 never had Report and stays. With "day" wanted,
  // filter 2 keeps Report and only filter 1 loses it. In the last two cases no filter changes, so
  // the document must not be written.
  const std::vector<Case> cases = {
      {"nothing wanted", false, {}, Report, {field_filter(1, 1, {Link}), field_filter(3, 2, {Link})}, true},
      {"one filter still wanted", true, {{"day"}}, Report,
       {field_filter(1, 1, {Link}), field_filter(2, 2, {Report}), field_filter(3, 2, {Link})}, true},
      {"every filter still wanted", true, {{"region"}, {"day"}}, Report, {}, false},
      {"no filter has the source", true, {}, Manual, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const core::DatasetSchema before = filtered_schema(c.query);
    put(kSchemaPath, before);
    const auto bytes_before = bytes(kSchemaPath);
    const int writes_before = writes();
    jobs_calls.clear();
    auto pruned = run(prune_index_source(*engine, kTenant, kDataset, c.wanted, c.source, jobs()));
    ASSERT_TRUE(pruned) << pruned.error().to_string();
    EXPECT_EQ(*pruned, c.lost);
    core::DatasetSchema expected = before;
    if (c.lost) expected.filters = c.after;
    EXPECT_EQ(stored<core::DatasetSchema>(kSchemaPath), expected);
    EXPECT_EQ(writes() - writes_before, c.lost ? 1 : 0);
    // The cache is checked only after a write. When nothing was lost, the stored bytes must be the
    // very same.
    if (c.lost) {
      auto cached = ttl_cache_get_schema(*engine, kTenant, kDataset);
      ASSERT_TRUE(cached);
      EXPECT_EQ(*cached, expected);
    } else {
      EXPECT_EQ(bytes(kSchemaPath), bytes_before);
    }
    // Both conditions are needed: a plain dataset has its filters pruned without the hook, and a
    // query dataset that loses nothing does not call it either.
    EXPECT_EQ(jobs_calls, c.lost && c.query ? std::vector<std::uint64_t>{kDataset} : std::vector<std::uint64_t>{});
  }
}

TEST_F(DatasetUpdatesTest, PruningTheFiltersOfAMissingOrDeletedDatasetWritesNothing) {
  core::DatasetSchema deleted = filtered_schema(false);
  deleted.deleted = true;
  // Both kinds of missing dataset must give the same error: one without a document and one whose
  // document carries the deleted flag.
  const std::optional<core::DatasetSchema> held_schemas[] = {std::nullopt, deleted};
  for (const std::optional<core::DatasetSchema>& held : held_schemas) {
    SCOPED_TRACE(held ? "deleted" : "absent");
    (void)run(store.delete_object(kSchemaPath));
    if (held) put(kSchemaPath, *held);
    const auto bytes_before = bytes(kSchemaPath);
    // Taken after the seeding, which writes in one case and not in the other, so that the later
    // comparison is about the prune call alone.
    const int writes_before = writes();
    auto pruned = run(prune_index_source(*engine, kTenant, kDataset, Wanted{}, core::FilterSource::Report));
    ASSERT_FALSE(pruned);
    EXPECT_EQ(pruned.error().to_string(), "not found: dataset 5");
    EXPECT_EQ(bytes(kSchemaPath), bytes_before);
    EXPECT_EQ(writes(), writes_before);
  }
}

TEST_F(DatasetUpdatesTest, PruningAfterALostRaceLooksTheWantedNamesUpAgain) {
  // The rival renames "day" to "when" after the first read: "when" protected nothing then, and
  // protects its filter on the schema read again, so in the end no filter loses the source.
  put(kSchemaPath, filtered_schema(false));
  racing->watched = kSchemaPath;
  racing->races = 1;
  racing->after_read = [](store::ObjectStore& inner) {
    rival_change<core::DatasetSchema>(inner, kSchemaPath, [](core::DatasetSchema& s) { s.fields[1].name = "when"; });
  };
  const int writes_before = writes();
  auto pruned = run(
      prune_index_source(*engine, kTenant, kDataset, Wanted{{"region"}, {"when"}}, core::FilterSource::Report));
  ASSERT_TRUE(pruned) << pruned.error().to_string();
  EXPECT_FALSE(*pruned);
  core::DatasetSchema expected = filtered_schema(false);
  expected.fields[1].name = "when";
  EXPECT_EQ(stored<core::DatasetSchema>(kSchemaPath), expected);
  // The rival's write and the lost one of the first attempt.
  EXPECT_EQ(writes() - writes_before, 2);

  // A rival that wins every race.
  racing->races = kSchemaUpdateAttempts;
  racing->after_read = [](store::ObjectStore& inner) {
    rival_change<core::DatasetSchema>(inner, kSchemaPath, [](core::DatasetSchema& s) { s.query_editors.push_back(9); });
  };
  auto lost = run(prune_index_source(*engine, kTenant, kDataset, Wanted{}, core::FilterSource::Report));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().to_string(), "concurrent update: schema of dataset 5");
  // Only the filters are compared, because the rival's added editors make the rest of the schema
  // differ from `expected`.
  EXPECT_EQ(stored<core::DatasetSchema>(kSchemaPath).value().filters, expected.filters);
}

TEST_F(DatasetUpdatesTest, AddingASourceClaimsAFilterWithoutSourcesOnlyWhenAskedTo) {
  using enum core::FilterSource;
  // "region" has a filter with no source and a combination with "day"; "day" has none of its own.
  core::DatasetSchema before = schema(false);
  before.fields.push_back({2, "day", core::FieldType::Date});
  before.next_field_id = 3;
  // A combination of both fields that carries Report already. It must not count as the filter of
  // "day" alone, so "day" still gets a new one.
  core::FilterDef pair = field_filter(2, 1, {Report});
  pair.fields = {{1, core::FieldType::Text, true}, {2, core::FieldType::Date, false}};
  before.filters = {field_filter(1, 1, {}), pair};
  before.next_filter_id = 3;
  // The new filter takes the id that next_filter_id held, 3, which is why the counter is expected
  // to be 4 afterwards.
  const core::FilterDef day_filter{3, 2, core::FieldType::Date, false, {}, {Report}};
  // "Day" differs from the field only in case and "missing" matches no field. Neither gets a
  // filter, and neither makes the call fail.
  const std::vector<std::string> names = {"region", "day", "Day", "missing"};
  struct Case {
    const char* label;
    core::SourcelessFilter sourceless;
    std::vector<core::FilterDef> after;
  };
  // In both cases "region" gets no second filter. Keep leaves its sourceless filter as it is, and
  // Claim adds Report to that same filter, so the filter count is three either way.
  const Case cases[] = {
      {"kept", core::SourcelessFilter::Keep, {field_filter(1, 1, {}), pair, day_filter}},
      {"claimed", core::SourcelessFilter::Claim, {field_filter(1, 1, {Report}), pair, day_filter}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    put(kSchemaPath, before);
    auto added = run(add_index_source(*engine, kTenant, kDataset, names, Report, {}, c.sourceless));
    ASSERT_TRUE(added) << added.error().to_string();
    EXPECT_TRUE(*added);
    core::DatasetSchema expected = before;
    expected.filters = c.after;
    expected.next_filter_id = 4;
    EXPECT_EQ(stored<core::DatasetSchema>(kSchemaPath), expected);

    // Once every name has its filter, nothing is written.
    const auto bytes_after = bytes(kSchemaPath);
    const int writes_before = writes();
    // The same call again answers false even under Keep, where the filter on "region" still has no
    // source: being there is enough.
    auto again = run(add_index_source(*engine, kTenant, kDataset, names, Report, {}, c.sourceless));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_FALSE(*again);
    EXPECT_EQ(writes(), writes_before);
    EXPECT_EQ(bytes(kSchemaPath), bytes_after);
  }
}

// --- Refresh state --------------------------------------------------------------------------

TEST_F(DatasetUpdatesTest, ARefreshStateIsCreatedWhenAbsentAndWrittenOnlyWhenChanged) {
  core::RefreshState ran;
  ran.last_rows = 7;
  // Midnight UTC written at two hours east, so the stored text reads 02:00:00+02:00. The cases
  // below use the same instant at another offset to separate the instant from its spelling.
  ran.reload_since_at = core::OffsetDateTime::from_utc(at("2024-05-01T00:00:00Z"), 2 * 3600);
  struct Case {
    const char* label;
    std::optional<core::RefreshState> stored;
    RefreshStateEdit edit;
    bool written;
    const char* text;  // as stored after the call
  };
  // An absent document is written even when the edit leaves the default alone. With one present,
  // the same instant at offset 0 counts as no change, so the stored text keeps +02:00; one second
  // later counts as a change, and the new offset is stored with it.
  const std::vector<Case> cases = {
      {"absent, left default", std::nullopt, [](core::RefreshState&) {}, true, R"({"lastStatus":"never","lastRows":0})"},
      {"absent, edited", std::nullopt, [](core::RefreshState& s) { s.last_rows = 3; }, true,
       R"({"lastStatus":"never","lastRows":3})"},
      {"present, unchanged", ran, [](core::RefreshState&) {}, false,
       R"({"lastStatus":"never","lastRows":7,"reloadSinceAt":"2024-05-01T02:00:00+02:00"})"},
      {"present, same instant at another offset", ran,
       [](core::RefreshState& s) { s.reload_since_at = core::OffsetDateTime::from_utc(at("2024-05-01T00:00:00Z"), 0); },
       false, R"({"lastStatus":"never","lastRows":7,"reloadSinceAt":"2024-05-01T02:00:00+02:00"})"},
      {"present, another instant", ran,
       [](core::RefreshState& s) { s.reload_since_at = core::OffsetDateTime::from_utc(at("2024-05-01T00:00:01Z"), 0); },
       true, R"({"lastStatus":"never","lastRows":7,"reloadSinceAt":"2024-05-01T00:00:01Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    (void)run(store.delete_object(kRefreshPath));
    if (c.stored) put(kRefreshPath, *c.stored);
    const int writes_before = writes();
    auto updated = run(update_refresh_state(*engine, kTenant, kDataset, c.edit));
    ASSERT_TRUE(updated) << updated.error().to_string();
    EXPECT_EQ(writes() - writes_before, c.written ? 1 : 0);
    // Compares the exact text, so the key order and the leaving out of an unset reload start are
    // checked as well.
    EXPECT_EQ(bytes(kRefreshPath), c.text);
  }
}

TEST_F(DatasetUpdatesTest, ReadingTheRefreshStateGivesTheDefaultWhenAbsentAndWritesNothing) {
  core::RefreshState ran;
  ran.last_rows = 7;
  ran.reload_since_at = core::OffsetDateTime::from_utc(at("2024-05-01T00:00:00Z"), 2 * 3600);
  const int before = writes();
  // Comparing the whole result with a plain state is true only for a successful read, so an error
  // fails here too.
  EXPECT_EQ(run(read_refresh_doc(*engine, 3, 5)), core::RefreshState{});
  EXPECT_EQ(bytes(kRefreshPath), std::nullopt);
  put(kRefreshPath, ran);
  EXPECT_EQ(run(read_refresh_doc(*engine, 3, 5)), ran);
  // Valid JSON with a string where a number belongs. This must come back as a store error and not
  // as the default state, which is kept for an absent document.
  ASSERT_TRUE(run(store.put_object(kRefreshPath, R"({"lastRows":"seven"})")));
  auto damaged = run(read_refresh_doc(*engine, 3, 5));
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, EngineError::Kind::Store);
  // Only the start of the message is compared; what follows it is left open and printed on a
  // failure.
  EXPECT_TRUE(damaged.error().to_string().starts_with("store: corrupt json at " + kRefreshPath))
      << damaged.error().to_string();
  EXPECT_EQ(writes() - before, 2);  // the test's own two
}

TEST_F(DatasetUpdatesTest, RefreshStateEditsLosingTheRaceKeepTheRivalsFieldsEightAttemptsInAll) {
  struct Case {
    const char* label;
    bool absent_at_first;  // the rival's first write creates the document
    int losses;
  };
  const std::vector<Case> cases = {
      {"nobody else", false, 0},
      {"a rival creates it after our read", true, 1},
      {"a rival changes it once", false, 1},
      {"seven lost races", false, kRefreshStateUpdateAttempts - 1},
      {"eight lost races", false, kRefreshStateUpdateAttempts},
      {"eight lost races, the first a creation", true, kRefreshStateUpdateAttempts},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    (void)run(store.delete_object(kRefreshPath));
    if (!c.absent_at_first) put(kRefreshPath, core::RefreshState{});
    int rival_writes = 0;
    racing->watched = kRefreshPath;
    racing->races = c.losses;
    // Handles both starts. If the document is absent the rival creates it, so an attempt that
    // believed it was creating the document loses as well. From then on the rival changes what is
    // there.
    racing->after_read = [&](store::ObjectStore& inner) {
      ++rival_writes;
      const auto p = store::ObjectPath::parse(kRefreshPath).value();
      if (!inner.get(p, store::GetOptions{})) {
        core::RefreshState created;
        created.last_message = "rival 1";
        ASSERT_TRUE(inner.put(p, store::encode_json(created), store::PutMode::create()));
        // Without this return the rival would also overwrite the document it just created, making
        // two writes for one counted in rival_writes and upsetting the sum below.
        return;
      }
      rival_change<core::RefreshState>(inner, kRefreshPath, [&](core::RefreshState& s) {
        s.last_message = "rival " + std::to_string(rival_writes);
      });
    };
    int runs = 0;
    const int writes_before = writes();
    auto updated = run(update_refresh_state(*engine, kTenant, kDataset, [&](core::RefreshState& s) {
      ++runs;
      s.last_rows = 42;
    }));
    const int attempts = std::min(c.losses + 1, kRefreshStateUpdateAttempts);
    EXPECT_EQ(runs, attempts);
    EXPECT_EQ(writes() - writes_before - rival_writes, attempts);
    const core::RefreshState final_state = stored<core::RefreshState>(kRefreshPath).value();
    // The rival rewrites the message each time, so the last one stays: after 3 losses it is "rival
    // 3". The edit sets only last_rows, so the message also shows that the winning attempt started
    // from the rival's latest document.
    EXPECT_EQ(final_state.last_message, c.losses == 0 ? "" : "rival " + std::to_string(c.losses));
    if (c.losses < kRefreshStateUpdateAttempts) {
      ASSERT_TRUE(updated) << updated.error().to_string();
      EXPECT_EQ(final_state.last_rows, 42u);
      EXPECT_EQ(*updated, final_state);
    } else {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().to_string(), "concurrent update: the refresh state of dataset 5 kept changing");
      // 0 is the default the rival left in place, so none of the 42s from the lost attempts
      // reached the store.
      EXPECT_EQ(final_state.last_rows, 0u);
    }
  }
}

TEST_F(DatasetUpdatesTest, ARefreshStateChangeAnswersWithTheOutputOfTheAttemptThatWasStored) {
  struct Case {
    const char* label;
    bool present;
    int losses;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"absent, unchanged: created", false, 0, false},
      {"present, unchanged: kept", true, 0, false},
      {"two lost races", true, 2, true},
      {"seven lost races", true, kRefreshStateUpdateAttempts - 1, true},
      {"eight lost races", true, kRefreshStateUpdateAttempts, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    (void)run(store.delete_object(kRefreshPath));
    if (c.present) put(kRefreshPath, core::RefreshState{});
    racing->watched = kRefreshPath;
    racing->races = c.losses;
    // Appending a letter makes each rival write differ from the one before, so every race is
    // really lost.
    racing->after_read = [](store::ObjectStore& inner) {
      rival_change<core::RefreshState>(inner, kRefreshPath, [](core::RefreshState& s) { s.last_message += "r"; });
    };
    int runs = 0;
    const int writes_before = writes();
    // This edit returns a value, and the call then answers with that value instead of the state.
    // Numbering the runs shows which attempt the answer belongs to: after two losses it must be
    // "attempt 3", not the output of a run whose write was lost.
    auto answered = run(update_refresh_state(*engine, kTenant, kDataset, [&](core::RefreshState& s) {
      ++runs;
      if (c.changes) s.last_rows = 42;
      return std::string("attempt ") + std::to_string(runs);
    }));
    EXPECT_EQ(runs, std::min(c.losses + 1, kRefreshStateUpdateAttempts));
    if (c.losses < kRefreshStateUpdateAttempts) {
      ASSERT_TRUE(answered) << answered.error().to_string();
      EXPECT_EQ(*answered, "attempt " + std::to_string(c.losses + 1));
      // The rival writes once per lost race, so its share is taken off. Two losses with a change
      // leave 3 own writes. An unchanged document leaves 0 if it was present and 1 if it had to be
      // created.
      const int own_writes = writes() - writes_before - c.losses;
      EXPECT_EQ(own_writes, c.changes || !c.present ? c.losses + 1 : 0);
    } else {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error().to_string(), "concurrent update: the refresh state of dataset 5 kept changing");
    }
  }
}

TEST_F(DatasetUpdatesTest, ARefreshStateWriteSyncsJobsOnlyForAQueryDataset) {
  struct Case {
    const char* label;
    std::optional<core::DatasetSchema> schema;
    bool change;
    bool jobs;
  };
  const std::vector<Case> cases = {
      {"query dataset, written", schema(true), true, true},
      {"query dataset, nothing to write", schema(true), false, false},
      {"plain dataset, written", schema(false), true, false},
      {"no schema, written", std::nullopt, true, false},
  };
  // Seeded once and carried through all cases. A changing case adds 1 to last_rows, so its edit
  // always differs from what is stored, whatever the earlier cases left.
  put(kRefreshPath, core::RefreshState{});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Whether the dataset has a query is a matter of its schema, and a schema cached by an earlier
    // case could answer for this one. The cache entry is removed along with the stored document,
    // which the case without a schema depends on.
    engine->caches().schema_cache.remove({kTenant, kDataset});
    (void)run(store.delete_object(kSchemaPath));
    if (c.schema) put(kSchemaPath, *c.schema);
    jobs_calls.clear();
    auto updated = run(update_refresh_state(
        *engine, kTenant, kDataset, [&](core::RefreshState& s) { s.last_rows += c.change ? 1 : 0; }, jobs()));
    ASSERT_TRUE(updated) << updated.error().to_string();
    EXPECT_EQ(jobs_calls, c.jobs ? std::vector<std::uint64_t>{kDataset} : std::vector<std::uint64_t>{});
  }
}

// --- Reload start ---------------------------------------------------------------------------

TEST_F(DatasetUpdatesTest, TheReloadStartFollowsTheReloadRule) {
  core::RefreshState existing;
  existing.last_status = core::RefreshStatus::Ok;
  existing.last_rows = 9;
  existing.reload_since_at = core::OffsetDateTime::from_utc(at("2024-01-01T00:00:00Z"), 3600);
  core::RefreshState existing_without = existing;
  existing_without.reload_since_at.reset();
  // `had_reload` is the state before the change and `has_reload` the state in the schema passed
  // in. `read` tells whether the refresh document is looked at at all.
  struct Case {
    const char* label;
    std::optional<core::RefreshState> stored;
    bool had_reload;
    bool has_reload;
    bool read;
    bool written;
    std::optional<std::string> text;  // as stored after the call
  };
  const std::string kept_text =
      R"({"lastStatus":"ok","lastRows":9,"reloadSinceAt":"2024-01-01T01:00:00+01:00"})";
  // Only a difference between the two flags matters. Gaining a rule sets the start to the present
  // in the source's zone, and losing it clears the start while keeping status and row count. When
  // the flags agree the document is not even read. Losing a rule without a refresh state still
  // creates the default one, and with no start to clear the document is read but not written.
  const std::vector<Case> cases = {
      {"new dataset without a rule", std::nullopt, false, false, false, false, std::nullopt},
      {"new dataset with a rule", std::nullopt, false, true, true, true,
       R"({"lastStatus":"never","lastRows":0,"reloadSinceAt":"2026-07-01T20:00:00+08:00"})"},
      {"rule kept", existing, true, true, false, false, kept_text},
      {"still no rule", existing, false, false, false, false, kept_text},
      {"rule gained", existing, false, true, true, true,
       R"({"lastStatus":"ok","lastRows":9,"reloadSinceAt":"2026-07-01T20:00:00+08:00"})"},
      {"rule lost", existing, true, false, true, true, R"({"lastStatus":"ok","lastRows":9})"},
      {"rule lost, no refresh state", std::nullopt, true, false, true, true, R"({"lastStatus":"never","lastRows":0})"},
      {"rule lost, nothing to clear", existing_without, true, false, true, false, R"({"lastStatus":"ok","lastRows":9})"},
  };
  // The expected texts follow from this clock: 12:00 UTC is 20:00 at +08:00, the offset used for
  // Asia/Irkutsk.
  clock->set_wall(std::chrono::system_clock::time_point{} + std::chrono::seconds(1782907200));  // 2026-07-01T12:00Z
  put(kSchemaPath, schema(true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    (void)run(store.delete_object(kRefreshPath));
    if (c.stored) put(kRefreshPath, *c.stored);
    core::DatasetSchema s = schema(true);
    s.binding = query_binding("Asia/Irkutsk", c.has_reload);
    const int writes_before = writes();
    // Counting starts after the seeding and just before the call, and the count is checked before
    // the test looks at the document's bytes.
    int* counted = count_reads(kRefreshPath);
    jobs_calls.clear();
    auto synced = run(sync_reload_start(*engine, kTenant, kDataset, s, c.had_reload, jobs()));
    ASSERT_TRUE(synced) << synced.error().to_string();
    EXPECT_EQ(*counted > 0, c.read);
    EXPECT_EQ(writes() - writes_before, c.written ? 1 : 0);
    EXPECT_EQ(bytes(kRefreshPath), c.text);
    // The stored schema and the one passed in both have a query definition, so here the hook is
    // expected exactly when the refresh state was written.
    EXPECT_EQ(jobs_calls, c.written ? std::vector<std::uint64_t>{kDataset} : std::vector<std::uint64_t>{});
  }
}

TEST_F(DatasetUpdatesTest, TheReloadStartIsTakenOnceAndKeepsARivalsFields) {
  clock->set_wall(std::chrono::system_clock::time_point{} + std::chrono::seconds(1782907200));
  put(kRefreshPath, core::RefreshState{});
  racing->watched = kRefreshPath;
  racing->races = 2;
  racing->after_read = [this](store::ObjectStore& inner) {
    // Each lost race moves the clock an hour on, from 12:00 to 14:00 UTC. The stored start must
    // still be 12:00 UTC, written 14:00:00+02:00 for Berlin in summer. Reading the clock again on
    // each attempt would give 16:00:00+02:00 instead. The row count of 2 shows that both rival
    // writes were kept.
    clock->advance(1h);
    rival_change<core::RefreshState>(inner, kRefreshPath, [](core::RefreshState& s) { s.last_rows += 1; });
  };
  core::DatasetSchema s = schema(false);
  s.binding = query_binding("Europe/Berlin", true);
  ASSERT_TRUE(run(sync_reload_start(*engine, kTenant, kDataset, s, false)));
  EXPECT_EQ(bytes(kRefreshPath), R"({"lastStatus":"never","lastRows":2,"reloadSinceAt":"2026-07-01T14:00:00+02:00"})");
}

TEST(ReloadStartZone, NamesAreExactAndAnythingElseIsUtc) {
  struct Case {
    std::optional<std::string> zone;
    std::int32_t offset;  // at 2024-07-01T00:00:00Z
  };
  // The matching is strict: lower case, a trailing blank, an unknown place and "localtime" all
  // give 0, as do an empty name and no name. "GMT" gives 0 as a real zone and "PRC" is a valid
  // older name, so an alias is accepted. The July instant makes Berlin's offset two hours.
  const Case cases[] = {
      {"Asia/Irkutsk", 8 * 3600}, {"Europe/Berlin", 2 * 3600}, {"PRC", 8 * 3600}, {"GMT", 0},
      {"asia/irkutsk", 0},        {"Asia/Irkutsk ", 0},        {"Mars/Olympus", 0}, {"localtime", 0},
      {"", 0},                    {std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone.value_or("(none)"));
    EXPECT_EQ(source_zone_offset(query_binding(c.zone, true), at("2024-07-01T00:00:00Z")), c.offset);
  }
  // A binding whose source is another dataset has no query to take a zone from, so it gets UTC as
  // well.
  core::DatasetBinding dataset_sourced;
  dataset_sourced.source = core::DatasetSource{1, 2};
  EXPECT_EQ(source_zone_offset(dataset_sourced, at("2024-07-01T00:00:00Z")), 0);
}

TEST(ReloadStartZone, OffsetsAgreeWithPythonZoneinfo) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  const std::vector<std::string> zones = {"Europe/Berlin", "Asia/Irkutsk", "GMT",           "PRC",
                                          "Mars/Olympus",  "europe/berlin", "asia/irkutsk", "",
                                          "America/St_Johns", "Asia/Kathmandu"};
  // The pairs in March and October stand one second before and exactly at the European clock
  // changes of 2024, at 01:00 UTC: Berlin goes from 3600 to 7200 in March and back in October. The
  // older instants check past rules, such as the years in which Irkutsk was nine hours ahead.
  const std::vector<std::string> instants = {
      "2024-01-15T12:00:00Z", "2024-03-31T00:59:59Z", "2024-03-31T01:00:00Z", "2024-07-01T00:00:00Z",
      "2024-10-27T00:59:59Z", "2024-10-27T01:00:00Z", "2012-06-01T00:00:00Z", "1991-03-31T12:00:00Z",
      "2026-12-18T02:00:00Z"};
  std::vector<std::string> lines;
  std::vector<std::int32_t> ours;
  for (const auto& zone : zones) {
    for (const auto& instant : instants) {
      const core::UtcDateTime now = at(instant);
      // The zone follows the first blank and may be empty. The script splits at that first blank
      // and strips only the newline, so an empty name arrives as an empty name.
      lines.push_back(std::to_string(now.unix_seconds()) + " " + zone);
      ours.push_back(source_zone_offset(query_binding(zone, true), now));
    }
  }
  // A name that ZoneInfo rejects prints 0, matching the fall back to UTC on our side. One number
  // is printed for every input line, which keeps the two lists in step.
  const char* program = R"(import sys
from datetime import datetime, timezone
from zoneinfo import ZoneInfo
for line in open(sys.argv[1]):
    seconds, _, name = line.rstrip("\n").partition(" ")
    try:
        zone = ZoneInfo(name)
    except Exception:
        print(0)
        continue
    print(int(datetime.fromtimestamp(int(seconds), timezone.utc).astimezone(zone).utcoffset().total_seconds()))
)";
  auto out = core::test::python_output(program, lines);
  ASSERT_TRUE(out);
  std::istringstream theirs(*out);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // If the output ends early, the extraction leaves -1 untouched. No offset computed here is -1,
    // so a short answer fails instead of matching a real 0.
    std::int32_t expected = -1;
    theirs >> expected;
    EXPECT_EQ(ours[i], expected) << lines[i];
  }
}

// --- Share pins -----------------------------------------------------------------------------

TEST_F(DatasetUpdatesTest, ClearingSharePinsDropsLatestAndSharesOnly) {
  core::Pins plain = pins(4, 5);
  core::Pins latest_only = plain;
  latest_only.latest = 3;
  core::Pins shared = plain;
  shared.latest = 2;
  shared.shares = {{10, 2}, {11, 3}};
  // A saved entry pins versions as well, but it must come through the clearing unchanged. Only
  // `latest` and `shares` are reset in the expected pins.
  shared.saved = {{7, {1, 2}}};
  struct Case {
    const char* label;
    core::Pins stored;
    bool written;
  };
  const std::vector<Case> cases = {
      {"nothing to drop", plain, false},
      {"latest only", latest_only, true},
      {"shares and a saved version", shared, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The cases share one engine, so pins cached by the previous case are removed before the new
    // ones are stored.
    engine->caches().pins_cache.remove({kTenant, kDataset});
    put_pins(kTenant, kDataset, c.stored);
    const int writes_before = writes();
    ASSERT_TRUE(run(clear_share_pins(*engine, kTenant, kDataset)));
    core::Pins expected = c.stored;
    expected.latest.reset();
    expected.shares.clear();
    EXPECT_EQ(stored<core::Pins>(kPinsPath), expected);
    EXPECT_EQ(writes() - writes_before, c.written ? 1 : 0);
    // The cache is checked only where a write took place; for pins with nothing to drop the test
    // makes no claim about it.
    if (c.written) {
      EXPECT_EQ(*ttl_cache_get_pins(*engine, kTenant, kDataset), expected);
    }
  }
  // Nothing was stored for dataset 6. Missing pins are an error here, not an empty set with
  // nothing to clear.
  auto missing = run(clear_share_pins(*engine, kTenant, 6));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "not found: dataset 6");
}

TEST_F(DatasetUpdatesTest, ClearingSharePinsKeepsAVersionPublishedMeanwhileEightAttemptsInAll) {
  for (int losses : {1, kPinsUpdateAttempts - 1, kPinsUpdateAttempts}) {
    SCOPED_TRACE(losses);
    core::Pins start = pins(4, 5);
    start.shares = {{10, 2}};
    put_pins(kTenant, kDataset, start);
    racing->watched = kPinsPath;
    racing->races = losses;
    racing->after_read = [](store::ObjectStore& inner) {
      // The rival publishes a version: the current one becomes the old next_version, which then
      // moves up. Starting from a next version of 5, one loss gives current 5 and two give 6,
      // hence the 4 + losses below. A retry that wrote back its first copy would undo this.
      rival_change<core::Pins>(inner, kPinsPath, [](core::Pins& p) { p.current = p.next_version++; });
    };
    auto cleared = run(clear_share_pins(*engine, kTenant, kDataset));
    const core::Pins final_pins = stored<core::Pins>(kPinsPath).value();
    EXPECT_EQ(final_pins.current, 4u + static_cast<std::uint64_t>(losses));
    if (losses < kPinsUpdateAttempts) {
      ASSERT_TRUE(cleared) << cleared.error().to_string();
      EXPECT_TRUE(final_pins.shares.empty());
    } else {
      ASSERT_FALSE(cleared);
      EXPECT_EQ(cleared.error().to_string(), "concurrent update: the pins of dataset 5 kept changing");
      // The share is still there after the last lost attempt, so a failed clearing drops nothing.
      EXPECT_EQ(final_pins.shares.size(), 1u);
    }
  }
}

// --- Two processes on one folder ------------------------------------------------------------

// Adds `edits` query editors of its own (`first`, `first` + 1, ...) to the schema through its own
// engine, one edit each, and reports each outcome as one byte: 'S' success, 'C' the
// concurrent-update error, 'E' anything else.
int add_editors(const std::filesystem::path& root, std::uint64_t first, int edits, int out,
                core::test::StartGate& gate) {
  ::alarm(60);  // never outlive a parent that went away
  // Runs in the child process. The io_context and the engine are made here, after the fork, so the
  // two children share only the folder, the gate and the pipes they inherited.
  asio::io_context io;
  auto owned = test::folder_engine(root);
  // The non-zero returns become the child's exit status, which the parent checks: 2 is an engine
  // that did not open and 3 a report that could not be written.
  if (!owned) return 2;
  Engine& engine = *owned;
  // Waits only once the engine is ready, so the time spent opening it does not keep the two runs
  // of edits from overlapping.
  gate.wait_in_child();
  for (int i = 0; i < edits; ++i) {
    const std::uint64_t editor = first + static_cast<std::uint64_t>(i);
    SchemaEdit add = [editor](core::DatasetSchema& s) -> std::expected<void, EngineError> {
      s.query_editors.push_back(editor);
      return {};
    };
    auto done = test::run_on(io, update_dataset_schema(engine, kTenant, kDataset, add));
    char outcome = 'S';
    // Losing every attempt is a legitimate outcome when two processes compete, so it gets its own
    // letter and is told apart from a real failure by the exact error text.
    if (!done) outcome = done.error().to_string() == "concurrent update: schema of dataset 5" ? 'C' : 'E';
    if (::write(out, &outcome, 1) != 1) return 3;
  }
  return 0;
}

TEST(DatasetUpdatesProcesses, SchemaEditsFromTwoProcessesBothSurvive) {
  test::TempFolder folder;
  {
    // The block closes this store before the children are started, so they do not inherit an open
    // one.
    auto files = store::SharedFileStore::open(folder.path()).value();
    ASSERT_TRUE(files->put(store::ObjectPath::parse(kSchemaPath).value(), store::encode_json(schema(false)),
                           store::PutMode::create()));
  }
  constexpr int kEdits = 100;
  // The editor ids are 1000 to 1099 and 2000 to 2099. The ranges do not meet, so an id found in
  // the schema names both the process and the edit it came from.
  const std::array<std::uint64_t, 2> firsts = {1000, 2000};
  core::test::StartGate gate;
  std::array<std::array<int, 2>, 2> pipes{};
  // Both pipes are made before either child starts, so each child inherits all four ends and has
  // to close the three it does not use.
  for (auto& p : pipes) ASSERT_EQ(::pipe(p.data()), 0);
  std::vector<core::test::ChildProcess> children;
  for (std::size_t which = 0; which < 2; ++which) {
    children.emplace_back([&, which] {
      ::close(pipes[which][0]);
      ::close(pipes[1 - which][0]);
      ::close(pipes[1 - which][1]);
      return add_editors(folder.path(), firsts[which], kEdits, pipes[which][1], gate);
    });
  }
  // The parent closes its write ends after both children have started, since they need to inherit
  // them. Left open here, they would keep the read loop below from ever seeing the end of the
  // data.
  for (auto& p : pipes) ::close(p[1]);
  gate.open();
  std::array<std::string, 2> outcomes;
  // The pipes are read one after the other. That cannot stall the second child, because its 100
  // one-byte reports fit in the pipe's buffer. Waiting comes after the reading, once the child has
  // closed its end.
  for (std::size_t which = 0; which < 2; ++which) {
    char c = 0;
    while (::read(pipes[which][0], &c, 1) == 1) outcomes[which].push_back(c);
    ::close(pipes[which][0]);
    EXPECT_EQ(children[which].wait(), 0);
  }
  // The folder is opened afresh, so the check reads what the children left there and not a state
  // held by this process.
  auto files = store::SharedFileStore::open(folder.path()).value();
  const auto stored = store::decode_json<core::DatasetSchema>(
      kSchemaPath, files->get(store::ObjectPath::parse(kSchemaPath).value(), store::GetOptions{}).value().bytes);
  ASSERT_TRUE(stored);
  for (std::size_t which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    // This has to stop the test: the loop below uses the edit's number as an index into the
    // outcomes.
    ASSERT_EQ(outcomes[which].size(), static_cast<std::size_t>(kEdits));
    EXPECT_EQ(outcomes[which].find('E'), std::string::npos) << outcomes[which];
    // Every edit reported done is stored exactly once; none reported failed is.
    for (int i = 0; i < kEdits; ++i) {
      const std::uint64_t editor = firsts[which] + static_cast<std::uint64_t>(i);
      const auto n = std::count(stored->query_editors.begin(), stored->query_editors.end(), editor);
      // Counting, instead of just finding, catches an edit that was stored by one attempt and
      // appended again by the next. An edit that reported 'C' must appear 0 times.
      EXPECT_EQ(n, outcomes[which][static_cast<std::size_t>(i)] == 'S' ? 1 : 0) << editor;
    }
  }
}

}  // namespace
}  // namespace dataset_updates_test
}  // namespace tabrix::engine
