// Creating a dataset and changing an existing one through the same call: the refusals and what
// each leaves stored, a new dataset's documents, caches and notices, the kinds of dataset (input,
// reloading query source, query), the id drawn past a lagging counter, renames, moves and field
// merges, and two processes creating and widening datasets on one store folder.
#include "tabrix-engine/datasets/dataset_create.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "catalog_fixture.hpp"
#include "tabrix-core/source/binding_summary.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/dataset_store/dataset_checks.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

namespace tabrix::engine {
namespace dataset_create_test {
namespace {

namespace asio = boost::asio;
using core::FieldType;
using core::FilterSource;
using namespace std::chrono_literals;

constexpr std::uint64_t kTenant = 3;
// The user behind every request here, expected back as created_by in the new dataset's entry.
constexpr std::uint64_t kUser = 11;

// An absent folder and an empty one differ: for an existing dataset, nullopt leaves it where it is
// and "" moves it to the top level.
core::DatasetInput request(std::string name, std::vector<core::FieldInput> fields = {},
                           std::optional<std::string> folder = std::nullopt) {
  core::DatasetInput in;
  in.name = std::move(name);
  in.fields = std::move(fields);
  in.folder = std::move(folder);
  return in;
}

// Does not check that the keys name given fields, so the refusal cases can build a bad request
// with it. "Ledger" comes back as the second part of the stored InputKeys.
core::DatasetInput input_request(std::string name, std::vector<core::FieldInput> fields,
                                 std::vector<std::string> keys) {
  core::DatasetInput in = request(std::move(name), std::move(fields));
  in.input = true;
  in.key_fields = std::move(keys);
  in.source_dataset_name = "Ledger";
  return in;
}

// Leaves the workspace and dataset ids unset, as the creation fills them in. Without a rule the
// binding keeps its default reload, which makes no filters and no refresh state. The time zone
// decides the offset of the reload start checked further down.
core::DatasetBinding local_query_binding(std::optional<core::ReloadRule> rule) {
  core::DatasetBinding b;
  core::QuerySource q;
  q.connection = core::LocalConnection{"warehouse", std::nullopt};
  q.query.time_zone = "Europe/Berlin";
  b.source = q;
  if (rule) b.reload = std::move(*rule);
  return b;
}

// Turns success and refusal into one string, so a table of cases can hold either as its expected
// value.
std::string outcome(const std::expected<core::DatasetSchema, EngineError>& result) {
  return result ? "ok" : result.error().to_string();
}

// The id is noted when the coroutine runs, not when it is called, so a creation that made the job
// but did not await it would leave no mark. The arguments are kept in the coroutine's own frame;
// the vector behind the pointer must outlive it.
asio::awaitable<void> note_jobs(std::vector<std::uint64_t>* calls, std::uint64_t dataset) {
  calls->push_back(dataset);
  co_return;
}

// Drives create_dataset through the fixture's engine and reads the results back from the store, so
// that the tests compare what was stored and not just what was returned.
class DatasetCreateTest : public ::testing::Test, protected test::CatalogFixture {
 protected:
  // Dataset 0 asks for a new dataset; another id changes the one that has it. The jobs callback
  // only records the id, in job_calls.
  std::expected<core::DatasetSchema, EngineError> create(std::uint64_t dataset, core::DatasetInput in) {
    DatasetJobsSync jobs = [this](Engine&, std::uint64_t, std::uint64_t id) { return note_jobs(&job_calls, id); };
    return run(create_dataset(*engine, kTenant, dataset, kUser, std::move(in), std::move(jobs)));
  }
  // Nothing stored gives nullopt, while a failed read throws from value() and so cannot pass for a
  // missing document.
  template <class T>
  std::optional<T> stored(const std::string& path) {
    auto got = run(store::get_json<T>(store, path)).value();
    if (!got) return std::nullopt;
    return got->document;
  }
  // Throws when no schema is stored, so it suits only datasets that must exist at that point.
  core::DatasetSchema schema_of(std::uint64_t dataset) {
    return stored<core::DatasetSchema>(dataset_schema_path(kTenant, dataset)).value();
  }

  // Grows with every call of the jobs callback in a test; a loop over cases has to clear it
  // between them.
  std::vector<std::uint64_t> job_calls;
};

// --- Refusals ------------------------------------------------------------------------------------

TEST_F(DatasetCreateTest, RefusalsLeaveWhatTheyFoundOrOnlyTheNewCatalogEntryDeletedAndItsNameFree) {
  // "East.Sales" (1), "Orders" (2) and the input dataset "Keys" (3).
  ASSERT_EQ(outcome(create(0, request("Sales", {{"region", FieldType::Text}, {"amount", FieldType::Number}}, "East"))),
            "ok");
  // The three datasets take ids 1 to 3, so the next one drawn is 4. The message expected for the
  // foreign binding, "not 3/4", relies on that.
  ASSERT_EQ(outcome(create(0, request("Orders"))), "ok");
  ASSERT_EQ(outcome(create(0, input_request("Keys", {{"id", FieldType::Text}}, {"id"}))), "ok");
  // Only the dataset id is set, yet the refusal speaks of workspace 3: unset ids are filled in
  // before the check, and the 77 that was given stays and collides with the new id.
  core::DatasetBinding other_dataset;
  other_dataset.dataset_id = 77;
  core::DatasetBinding web_home;
  web_home.home = core::BindingHome::Web;
  core::DatasetInput keyed_wrong = input_request("K", {{"ID", FieldType::Text}}, {"id"});
  core::DatasetInput keyless = input_request("K", {{"id", FieldType::Text}}, {});
  keyless.name = "   ";  // the keys are looked at before the name
  core::DatasetInput with_other_binding = request("Bound");
  with_other_binding.binding = other_dataset;
  core::DatasetInput with_web_binding = request("Web");
  with_web_binding.binding = web_home;

  struct Case {
    const char* what;
    std::uint64_t dataset;
    core::DatasetInput in;
    std::string expected;
    bool entry_added;  // the refusal came after the new id was drawn, as a killed creation stops
  };
  // Several cases sit right at a border. The folder has 65 characters against a limit of 64. The
  // doubled field 'a' clashes within its own request, since the second is merged into a schema
  // that already holds the first as Text. Clash messages show the request's spelling, trimmed: '
  // sales ' in 'EAST' gives 'EAST.sales'.
  const Case cases[] = {
      {"input without keys", 0, keyless, "invalid: an input dataset needs at least one key field", false},
      {"key compared exactly", 0, keyed_wrong, "invalid: key field 'id' is not one of the fields", false},
      {"blank name", 0, request(" \t\u00a0\u3000"), "invalid: a dataset needs a name", false},
      {"long folder", 0, request("S", {}, std::string(65, 'f')), "invalid: A folder name can be 64 characters at most",
       false},
      {"dotted folder", 0, request("S", {}, " a.b "),
       "invalid: A folder name can't contain a dot or square brackets: 'a.b'", false},
      {"name taken", 0, request(" sales ", {}, "EAST"), "invalid: there is already a dataset named 'EAST.sales'",
       false},
      {"moved onto a name", 2, request("SALES", {}, "east"), "invalid: there is already a dataset named 'east.SALES'",
       false},
      {"kind changed", 3, request("Keys", {{"id", FieldType::Text}}), "invalid: a dataset's kind cannot change", false},
      {"kind changed back", 2, input_request("Orders", {{"id", FieldType::Text}}, {"id"}),
       "invalid: a dataset's kind cannot change", false},
      {"missing dataset", 9, request("Nine"), "not found: dataset 9", false},
      {"stored field retyped", 1, request("Sales", {{"amount", FieldType::Date}}),
       "invalid: field 'amount' is Number and cannot become Date", false},
      {"field given twice", 0, request("Twice", {{"a", FieldType::Text}, {"a", FieldType::Number}}),
       "invalid: field 'a' is Text and cannot become Number", true},
      {"binding of another dataset", 0, with_other_binding,
       "invalid: the binding names workspace 3 dataset 77, not 3/4", true},
      {"binding of another home", 0, with_web_binding, "bindingProblem: homeMismatch", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const core::Catalog before = catalog();
    std::map<std::uint64_t, std::optional<std::string>> schemas;
    // Ids 1 to 3 exist; 4 is the one a late refusal draws and 5 the one its follow-up request
    // gets. Paths without a schema are remembered as nullopt, so a schema left behind at one of
    // them shows up as a difference.
    for (std::uint64_t d = 1; d <= 6; ++d) schemas[d] = bytes(dataset_schema_path(kTenant, d));
    (void)catalog_notices();

    EXPECT_EQ(outcome(create(c.dataset, c.in)), c.expected);

    core::Catalog after = catalog();
    // Holds for the late refusals too: the entry they leave is marked deleted, so no reader's list
    // changes.
    EXPECT_EQ(catalog_notices(), 0u) << "nothing anybody lists has changed";
    if (c.entry_added) {
      const std::uint64_t id = before.next_dataset_id;
      ASSERT_TRUE(after.datasets.contains(id));
      const core::DatasetSummary left = after.datasets.find(id)->second;
      EXPECT_EQ(left.name, c.in.name);
      EXPECT_TRUE(left.deleted);
      EXPECT_EQ(left.deleted_at, left.created_at) << "purged as a dataset deleted when it was made";
      EXPECT_EQ(after.next_dataset_id, id + 1);
      // Takes the expected leftovers out of the local copy of the catalog, so that the comparison
      // at the end of the loop serves both kinds of refusal.
      after.datasets.erase(id);
      after.next_dataset_id = before.next_dataset_id;
      // Its name is free: a sound request of it makes a live dataset past the deleted one.
      const auto again = create(0, request(c.in.name));
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(again->dataset_id, id + 1);
      EXPECT_FALSE(catalog().datasets.at(id + 1).deleted);
      // Counted since the reading above, so the one notice belongs to the follow-up creation.
      EXPECT_EQ(catalog_notices(), 1u);
      put_catalog(before);  // every case starts from the same workspace
      // Restoring the catalog also turns back the counter, so a later case draws the same ids
      // again. A creation stops at any document already on its paths, so those of the follow-up
      // dataset have to go.
      for (const std::string& path : {dataset_schema_path(kTenant, id + 1), dataset_manifest_path(kTenant, id + 1, 1),
                                      dataset_pins_path(kTenant, id + 1)})
        ASSERT_TRUE(run(store.delete_object(path)));
    }
    EXPECT_EQ(after, before);
    for (auto& [d, was] : schemas) EXPECT_EQ(bytes(dataset_schema_path(kTenant, d)), was) << d;
  }
}

TEST_F(DatasetCreateTest, AnyDocumentAlreadyAtTheNewIdsPathsStopsTheCreationUnchanged) {
  // Left by an earlier, half-finished creation that reached the documents but not the catalog.
  for (const std::string& path : {dataset_schema_path(kTenant, 1), dataset_manifest_path(kTenant, 1, 1),
                                  dataset_pins_path(kTenant, 1)}) {
    SCOPED_TRACE(path);
    // The content is not JSON, and the error still has to name this path, so what counts is that
    // something is stored there.
    ASSERT_TRUE(run(store.put_object(path, "left behind")));
    const auto result = create(0, request("Sales"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().to_string().find(path), std::string::npos) << result.error().to_string();
    EXPECT_EQ(bytes(path), "left behind");
    ASSERT_TRUE(run(store.delete_object(path)));
    // Which of the other documents were written before the creation stopped depends on which path
    // was taken, so each is looked up before it is deleted.
    for (const std::string& written : {dataset_schema_path(kTenant, 1), dataset_manifest_path(kTenant, 1, 1),
                                       dataset_pins_path(kTenant, 1)})
      if (bytes(written)) {
        ASSERT_TRUE(run(store.delete_object(written)));
      }
    // An empty catalog makes the next round draw id 1 again, the id whose paths are being tried.
    put_catalog(core::Catalog{});
  }
}

// --- A new dataset --------------------------------------------------------------------------------

TEST_F(DatasetCreateTest, ANewDatasetHasItsEntrySchemaFirstVersionPinsAndCachesAndIsAnnouncedOnce) {
  // Moves the time away from the fixture's start, so a stamp taken when the engine was built would
  // not match.
  clock->advance(5s);
  const core::UtcDateTime now = utc_now(*engine);
  auto created = create(0, request("  Sales \u2003", {{"region", FieldType::Text}, {"amount", FieldType::Number},
                                                      {"region", FieldType::Text}, {"day", FieldType::Date}},
                                   " East "));
  ASSERT_TRUE(created) << created.error().to_string();

  // The first dataset of a workspace without a catalog takes id 1 and creates the catalog.
  core::DatasetSchema expected;
  expected.dataset_id = 1;
  expected.name = "Sales";
  // The second 'region' has the same type as the first and is merged into it without using up a
  // number: 'day' gets 2 and the next field 3.
  expected.fields = {{0, "region", FieldType::Text}, {1, "amount", FieldType::Number}, {2, "day", FieldType::Date}};
  expected.next_field_id = 3;
  // The request had no binding, so the dataset gets one with the engine's home and its own ids.
  expected.binding.home = engine->settings().home;
  expected.binding.workspace_id = kTenant;
  expected.binding.dataset_id = 1;
  EXPECT_EQ(*created, expected);
  EXPECT_EQ(schema_of(1), expected);

  const core::Catalog c = catalog();
  EXPECT_EQ(c.next_dataset_id, 2u);
  ASSERT_EQ(c.datasets.size(), 1u);
  core::DatasetSummary entry;
  entry.dataset_id = 1;
  entry.name = "Sales";
  entry.folder = "East";
  entry.created_by = kUser;
  entry.created_at = now;
  // On creation both times are the same moment; later changes move only updated_at.
  entry.updated_at = now;
  EXPECT_EQ(c.datasets.find(1)->second, entry);
  EXPECT_EQ(catalog_notices(), 1u);

  // The paths are written out here instead of built with the path helpers, so the folder layout
  // and the zero-padded version number are checked too.
  const auto manifest = stored<core::DatasetManifest>("u3/datasets/1/manifests/00000000000000000001.json");
  ASSERT_TRUE(manifest);
  // A random UUID: the 4 opens its third group and one of 8, 9, a or b the fourth. Since it cannot
  // be known beforehand, the comparison below takes it from the stored manifest and checks
  // everything else.
  EXPECT_TRUE(std::regex_match(manifest->commit_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << manifest->commit_id;
  EXPECT_EQ(*manifest, core::new_manifest(0, manifest->commit_id, now));
  const auto pins = stored<core::Pins>("u3/datasets/1/pins.json");
  ASSERT_TRUE(pins);
  core::Pins expected_pins;
  // The empty first manifest is version 1, so the next commit takes 2. No rows are stored yet, so
  // the generation counter still stands at 1.
  expected_pins.current = 1;
  expected_pins.next_version = 2;
  expected_pins.next_generation = 1;
  EXPECT_EQ(*pins, expected_pins);

  // Both are cached, so the first reads after the creation cost no store read.
  ASSERT_TRUE(ttl_cache_get_schema(*engine, kTenant, 1));
  EXPECT_EQ(*ttl_cache_get_schema(*engine, kTenant, 1), expected);
  ASSERT_TRUE(ttl_cache_get_pins(*engine, kTenant, 1));
  EXPECT_EQ(*ttl_cache_get_pins(*engine, kTenant, 1), expected_pins);

  // A plain dataset has neither a reload to time nor a query, so it gets no refresh document and
  // no call for jobs.
  EXPECT_FALSE(bytes(dataset_refresh_path(kTenant, 1)));
  EXPECT_TRUE(job_calls.empty());

  // Another UUID for the next dataset, whose id follows.
  ASSERT_TRUE(create(0, request("Sales")));
  // The name "Sales" is free at the top level because the first one lives in the folder East:
  // names are unique per folder.
  EXPECT_EQ(catalog().next_dataset_id, 3u);
  EXPECT_NE(stored<core::DatasetManifest>(dataset_manifest_path(kTenant, 2, 1))->commit_id, manifest->commit_id);
}

TEST_F(DatasetCreateTest, EachKindOfDatasetGetsItsFiltersRefreshStateCatalogNoteAndJobs) {
  core::IncrementalRule rule;
  rule.window = core::ReloadWindow{"day", core::test::relative_input(core::RelativeToken::Yesterday), std::nullopt,
                                   std::nullopt, std::nullopt};
  rule.keys = core::ReloadKeys{{"region", "amount"}};
  // The flag's field is named by the rule but gets no filter; the expected list below has the
  // window's field and the two keys only.
  rule.deleted = core::DeletedFlag{"gone", core::DeletedWhen::True};
  core::DatasetInput reloading = request("Reloading", {{"region", FieldType::Text}, {"amount", FieldType::Number},
                                                       {"day", FieldType::Date}, {"gone", FieldType::Text}});
  reloading.binding = local_query_binding(core::ReloadRule{rule});
  core::DatasetInput replacing = request("Replacing", {{"region", FieldType::Text}});
  replacing.binding = local_query_binding(std::nullopt);
  core::DatasetInput query = request("Query", {{"n", FieldType::Number}});
  query.query_definition = core::QueryDefinition{};
  query.query_definition->text = "select 1 as n";
  core::DatasetInput typed = input_request("Typed", {{"region", FieldType::Text}, {"qty", FieldType::Number}},
                                           {"qty", "region", "qty"});
  typed.key_fields = {"qty", "region"};

  // The fourth member is true for Text filters alone. New filters have exactly one source, so a
  // single value is enough here.
  auto filter = [](std::uint32_t id, std::uint32_t field, FieldType type, FilterSource source) {
    return core::FilterDef{id, field, type, type == FieldType::Text, {}, {source}};
  };
  struct Case {
    const char* what;
    core::DatasetInput in;
    std::vector<core::FilterDef> filters;
    bool input_keys;
    bool reload_start;   // a refresh state holding the reload start
    std::size_t notices;  // the entry's creation, and the binding note when it has a source
    std::size_t jobs;
  };
  // Filter ids count from 0 in the order the rule or the keys name the fields, not in field order.
  // For the reload rule, 'day', field 2, comes first as the window, then the keys 'region' and
  // 'amount'. The input dataset's 'qty', field 1, comes before 'region', field 0.
  const Case cases[] = {
      {"reloading query source", reloading,
       {filter(0, 2, FieldType::Date, FilterSource::Reload), filter(1, 0, FieldType::Text, FilterSource::Reload),
        filter(2, 1, FieldType::Number, FilterSource::Reload)},
       false, true, 2, 0},
      {"query source replacing its rows", replacing, {}, false, false, 2, 0},
      {"query dataset", query, {}, false, false, 1, 1},
      {"input dataset", typed,
       {filter(0, 1, FieldType::Number, FilterSource::Key), filter(1, 0, FieldType::Text, FilterSource::Key)}, true,
       false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    job_calls.clear();
    (void)catalog_notices();
    auto created = create(0, c.in);
    ASSERT_TRUE(created) << created.error().to_string();
    const std::uint64_t id = created->dataset_id;
    EXPECT_EQ(schema_of(id), *created);
    EXPECT_EQ(created->filters, c.filters);
    // Ids start at 0 without gaps, so the next one equals the number of filters.
    EXPECT_EQ(created->next_filter_id, c.filters.size());
    EXPECT_EQ(created->rows.input.has_value(), c.input_keys);
    if (c.input_keys) {
      EXPECT_EQ(*created->rows.input, (core::InputKeys{{"qty", "region"}, "Ledger"}));
    }
    EXPECT_EQ(created->query_definition, c.in.query_definition);
    if (c.in.binding) {
      // The expected binding is the requested one with the two ids filled in; all other parts must
      // come through unchanged.
      core::DatasetBinding b = *c.in.binding;
      b.workspace_id = kTenant;
      b.dataset_id = id;
      EXPECT_EQ(created->binding, b);
    }

    const auto refresh = stored<core::RefreshState>(dataset_refresh_path(kTenant, id));
    EXPECT_EQ(refresh.has_value(), c.reload_start);
    if (refresh) {
      ASSERT_TRUE(refresh->reload_since_at);
      // The reload starts at the moment of creation but is stored with the offset of the query's
      // time zone, so instant and offset are checked apart.
      EXPECT_EQ(refresh->reload_since_at->to_utc(), utc_now(*engine));
      EXPECT_EQ(refresh->reload_since_at->offset_seconds(), 3600);  // Berlin in winter
    }
    const core::DatasetSummary entry = catalog().datasets.find(id)->second;
    EXPECT_EQ(entry.input, c.input_keys);
    EXPECT_EQ(entry.binding, core::summarize_binding(created->binding));
    EXPECT_EQ(catalog_notices(), c.notices);
    // This constructor takes a count and a value: 0 jobs gives an empty list, 1 gives just the new
    // id. With braces it would be a list of both numbers.
    EXPECT_EQ(job_calls, std::vector<std::uint64_t>(c.jobs, id));
  }
}

TEST(SyncReloadFilters, FiltersFollowTheRulesWindowAndKeysAndGiveUpTheRestOfTheirReloadSource) {
  core::DatasetSchema schema;
  schema.fields = {{0, "region", FieldType::Text}, {1, "amount", FieldType::Number}, {2, "day", FieldType::Date},
                   {3, "gone", FieldType::Text}};
  schema.next_field_id = 4;
  auto filter = [](std::uint32_t id, std::uint32_t field, FieldType type, std::vector<FilterSource> sources) {
    return core::FilterDef{id, field, type, type == FieldType::Text, {}, std::move(sources)};
  };
  // One filter for each way a Reload source can be lost or gained: the first has nothing else, the
  // second also has Manual, the third has no Reload yet.
  schema.filters = {filter(0, 0, FieldType::Text, {FilterSource::Reload}),
                    filter(1, 1, FieldType::Number, {FilterSource::Manual, FilterSource::Reload}),
                    filter(2, 2, FieldType::Date, {FilterSource::Key})};
  schema.next_filter_id = 3;

  core::IncrementalRule by_day;
  by_day.window = core::ReloadWindow{"day", core::test::relative_input(core::RelativeToken::Today), std::nullopt,
                                     std::nullopt, std::nullopt};
  // 'missing' is not a field of the schema and is passed over without a filter. The deleted flag
  // names 'amount', which does not keep that field's Reload source alive.
  by_day.keys = core::ReloadKeys{{"gone", "missing"}};
  by_day.deleted = core::DeletedFlag{"amount", core::DeletedWhen::True};
  struct Case {
    const char* what;
    core::ReloadRule rule;
    std::vector<core::FilterDef> expected;
    bool changed;
  };
  // By the first rule, filter 0 loses its only source and is removed, filter 1 is left with
  // Manual, filter 2 gains Reload beside Key, and 'gone' gets a new filter under the next free id,
  // 3. The replace rule takes Reload from every filter and adds none.
  const Case cases[] = {
      {"window and keys", by_day,
       {filter(1, 1, FieldType::Number, {FilterSource::Manual}),
        filter(2, 2, FieldType::Date, {FilterSource::Key, FilterSource::Reload}),
        filter(3, 3, FieldType::Text, {FilterSource::Reload})},
       true},
      {"replace rule", core::ReplaceRule{},
       {filter(1, 1, FieldType::Number, {FilterSource::Manual}), filter(2, 2, FieldType::Date, {FilterSource::Key})},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case works on its own copy, so the second rule does not start from what the first left.
    core::DatasetSchema s = schema;
    EXPECT_EQ(sync_reload_filters(s, c.rule), c.changed);
    EXPECT_EQ(s.filters, c.expected);
    // A second run with the same rule must change nothing and say so, which makes it harmless to
    // repeat the call.
    core::DatasetSchema again = s;
    EXPECT_FALSE(sync_reload_filters(again, c.rule));
    EXPECT_EQ(again, s);
  }
}

// --- Ids ------------------------------------------------------------------------------------------

TEST(NextCatalogId, TheCounterUnlessAnEntryAlreadyHoldsItOrOneAboveIt) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t next;
    std::vector<std::uint64_t> listed;
    std::uint64_t expected;
  };
  // The answer is the larger of the counter and one above the highest listed id, and at least 1.
  // So 2 over {1, 2, 5} gives 6, while 9 over {3} stays 9. When the highest possible id is listed
  // there is no number above it, and the answer is 0.
  const Case cases[] = {
      {1, {}, 1},        {0, {}, 1},         {4, {1, 2}, 4},           {2, {1, 2, 5}, 6},
      {2, {2}, 3},       {9, {3}, 9},        {7, {7}, 8},              {1, {kMax}, 0},
      {kMax, {}, kMax},  {kMax, {kMax - 1}, kMax},
  };
  for (const Case& c : cases) {
    core::Catalog catalog;
    catalog.next_dataset_id = c.next;
    for (std::uint64_t id : c.listed) catalog.datasets[id].dataset_id = id;
    EXPECT_EQ(next_catalog_id(catalog.next_dataset_id, catalog.datasets), c.expected) << c.next << " over " << c.listed.size();
  }
}

TEST_F(DatasetCreateTest, ALaggingCounterNeverHandsOutAListedDatasetsId) {
  core::Catalog lagging;
  lagging.next_dataset_id = 2;
  for (std::uint64_t id : {1, 2, 5}) {
    core::DatasetSummary s;
    s.dataset_id = id;
    s.name = "d" + std::to_string(id);
    s.deleted = id == 5;  // a deleted dataset keeps its id too: its files may not be purged yet
    lagging.datasets[id] = s;
  }
  put_catalog(lagging);
  auto created = create(0, request("Fresh"));
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->dataset_id, 6u);
  const core::Catalog after = catalog();
  EXPECT_EQ(after.next_dataset_id, 7u);
  // The old entries, the deleted one included, must be exactly as they were: the new dataset is
  // added beside them.
  for (std::uint64_t id : {1, 2, 5}) EXPECT_EQ(after.datasets.find(id)->second, lagging.datasets.find(id)->second);
  EXPECT_EQ(after.datasets.find(6)->second.name, "Fresh");
}

// --- An existing dataset --------------------------------------------------------------------------

TEST_F(DatasetCreateTest, AnExistingDatasetIsRenamedMovedAndWidenedButKeepsItsBindingAndKind) {
  ASSERT_TRUE(create(0, request("Sales", {{"region", FieldType::Text}}, "East")));
  ASSERT_TRUE(create(0, request("Sales", {}, "West")));
  // Kept from before the first change, as the binding and the row settings have to stay the same
  // through every case.
  const core::DatasetSchema original = schema_of(1);
  core::DatasetBinding ignored = local_query_binding(std::nullopt);
  // At a creation, a binding that names another dataset is refused. Here the call has to succeed,
  // which shows that the binding of a request for an existing dataset is not used at all.
  ignored.dataset_id = 99;

  struct Case {
    const char* what;
    core::DatasetInput in;
    std::string expected;
    std::optional<std::string> folder;   // of the entry afterwards
    std::vector<core::FieldDef> fields;  // of the schema afterwards
    bool schema_written;
  };
  // Names the new field before the stored one, yet 'region' keeps number 0 and 'amount' is
  // appended as 1: stored fields stay where they are.
  core::DatasetInput renamed = request(" Revenue ", {{"amount", FieldType::Number}, {"region", FieldType::Text}});
  renamed.binding = ignored;
  renamed.key_fields = {"nothing"};
  renamed.query_definition = core::QueryDefinition{};
  // The cases build on each other: from the second on, the dataset is "Revenue" in East with two
  // fields. The moves list one field or none, and no field is lost by that, since a request can
  // add fields but not remove them.
  const Case cases[] = {
      {"no folder: stays, new field appended", renamed, "ok", "East",
       {{0, "region", FieldType::Text}, {1, "amount", FieldType::Number}}, true},
      {"into a folder holding that name", request("SALES", {}, "west"),
       "invalid: there is already a dataset named 'west.SALES'", {}, {}, false},
      {"moved to the top level", request("Revenue", {}, ""), "ok", std::nullopt,
       {{0, "region", FieldType::Text}, {1, "amount", FieldType::Number}}, false},
      {"moved into a folder", request("Revenue", {{"region", FieldType::Text}}, "North"), "ok", "North",
       {{0, "region", FieldType::Text}, {1, "amount", FieldType::Number}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Gives each case its own time, so an updated_at left from the case before would be noticed.
    clock->advance(1s);
    const std::optional<std::string> schema_bytes = bytes(dataset_schema_path(kTenant, 1));
    const core::Catalog before = catalog();
    (void)catalog_notices();
    auto changed = create(1, c.in);
    EXPECT_EQ(outcome(changed), c.expected);
    if (!changed) {
      EXPECT_EQ(bytes(dataset_schema_path(kTenant, 1)), schema_bytes);
      EXPECT_EQ(catalog(), before);
      EXPECT_EQ(catalog_notices(), 0u);
      continue;
    }
    EXPECT_EQ(changed->fields, c.fields);
    EXPECT_EQ(changed->name, "Revenue");
    EXPECT_EQ(changed->binding, original.binding);
    EXPECT_EQ(changed->query_definition, std::nullopt);
    EXPECT_EQ(changed->rows, original.rows);
    EXPECT_EQ(schema_of(1), *changed);
    // The folder is kept in the catalog entry and not in the schema, so a plain move leaves the
    // schema's bytes alone, while the first case changes both name and fields.
    EXPECT_EQ(bytes(dataset_schema_path(kTenant, 1)) != schema_bytes, c.schema_written);
    // The entry is rewritten and announced even when nothing of it changes but the time.
    const core::DatasetSummary entry = catalog().datasets.find(1)->second;
    EXPECT_EQ(entry.name, "Revenue");
    EXPECT_EQ(entry.folder, c.folder);
    EXPECT_EQ(entry.updated_at, utc_now(*engine));
    EXPECT_EQ(entry.created_at, before.datasets.find(1)->second.created_at);
    EXPECT_EQ(catalog_notices(), 1u);
  }
  EXPECT_EQ(catalog().datasets.find(2)->second.name, "Sales");
  // The counter is still where the two creations left it: changing a dataset draws no id, whether
  // the change succeeds or is refused.
  EXPECT_EQ(catalog().next_dataset_id, 3u);
}

// --- Several processes on one folder --------------------------------------------------------------

constexpr int kPerProcess = 50;

// What child `which` (0 or 1) asks for as its request `i`: for even `i` both children ask for the
// same name in the same folder, in other letter cases; for odd `i` names of their own.
std::pair<std::optional<std::string>, std::string> wanted(int which, int i) {
  // The folder goes by i % 3 and the name by i % 2. Request 4 is Region1.sales4 for child 0 and
  // REGION1.SALES4 for child 1, a clash once case is ignored. Request 6 clashes at the top level,
  // as sales6 and SALES6. Request 5 shares the folder but not the name: c0-5 and c1-5.
  const std::optional<std::string> folder =
      i % 3 == 0 ? std::nullopt : std::optional<std::string>(which == 0 ? "Region" + std::to_string(i % 3)
                                                                        : "REGION" + std::to_string(i % 3));
  if (i % 2 == 0) return {folder, (which == 0 ? "sales" : "SALES") + std::to_string(i)};
  return {folder, "c" + std::to_string(which) + "-" + std::to_string(i)};
}

// Creates its 50 datasets through its own engine over the folder, then adds 20 fields of its own,
// one call each, to the shared dataset `shared`; writes one line per creation to `log`: "ok <id>"
// or the error's text. Exit code 0 when every field was added.
int create_many(const std::filesystem::path& root, int which, std::uint64_t shared, const std::filesystem::path& log,
                core::test::StartGate& gate) {
  ::alarm(120);  // never outlive a parent that went away
  asio::io_context io;
  // The engine is made before the wait at the gate, so both children start on their requests
  // together instead of while one is still opening the folder.
  auto owned = test::folder_engine(root);
  if (!owned) return 2;
  Engine& engine = *owned;
  std::ofstream out(log);
  gate.wait_in_child();
  for (int i = 0; i < kPerProcess; ++i) {
    auto [folder, name] = wanted(which, i);
    auto made = test::run_on(io, create_dataset(engine, kTenant, 0, kUser, request(name, {}, folder)));
    // A refusal is a normal outcome here and does not end the child; the parent reads the line and
    // judges it.
    out << (made ? "ok " + std::to_string(made->dataset_id) : made.error().to_string()) << "\n";
  }
  // Puts the lines in the file before the widening starts, so they are there even when a field
  // cannot be added.
  out.flush();
  for (int i = 0; i < 20; ++i) {
    // The child's number is part of the name, so no two of the 40 calls ask for the same field.
    const std::string field = "p" + std::to_string(which) + "_" + std::to_string(i);
    // Each call sends just one field, which has to be merged into the schema as it is stored at
    // that moment. A child that wrote back an older schema would wipe out fields the other had
    // added.
    auto widened = test::run_on(io, create_dataset(engine, kTenant, shared, kUser,
                                                   request("Shared", {{field, FieldType::Text}})));
    if (!widened) return 4;
  }
  return 0;
}

TEST(DatasetCreateProcesses, TwoProcessesCreateOneDatasetPerNameAndFolderAndBothWidenOneSchema) {
  test::TempFolder folder;
  // The logs have a folder of their own, so nothing but the library's files lies in the shared
  // one.
  test::TempFolder logs;
  // Set inside the block, whose engine is gone before the children start; from then on only their
  // two engines write to the folder.
  std::uint64_t shared = 0;
  {
    asio::io_context io;
    auto engine = test::folder_engine(folder.path());
    ASSERT_TRUE(engine);
    auto made = test::run_on(io, create_dataset(*engine, kTenant, 0, kUser, request("Shared")));
    ASSERT_TRUE(made) << made.error().to_string();
    shared = made->dataset_id;
  }
  core::test::StartGate gate;
  std::vector<core::test::ChildProcess> children;
  for (int which = 0; which < 2; ++which) {
    const std::filesystem::path log = logs.path() / ("child" + std::to_string(which));
    // `which` and `log` change or end with each round of the loop, so they are captured by value.
    // The rest is captured by reference and lives until the children have been waited for.
    children.emplace_back([&, which, log] { return create_many(folder.path(), which, shared, log, gate); });
  }
  gate.open();
  // Both children must have ended before the logs and documents are read, or the checks below
  // would look at unfinished work.
  for (auto& child : children) EXPECT_EQ(child.wait(), 0);

  asio::io_context io;
  // Reads through a document store alone, without an engine, so the checks see what is in the
  // folder and no engine's cache.
  auto documents = test::folder_document_store(folder.path()).value();
  const core::Catalog final_catalog =
      test::run_on(io, store::get_json<core::Catalog>(documents, catalog_path(kTenant))).value().value().document;

  // Every creation reported done is in the catalog under its own id with its own documents, every
  // refusal is the name clash naming what that child asked for, and each contested name and
  // folder went to exactly one child.
  std::set<std::uint64_t> ids{shared};
  std::map<std::string, int> winners;  // by folded folder and name
  auto fold = [](std::string text) {
    // The cast matters because tolower is undefined for negative char values.
    for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return text;
  };
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which);
    std::ifstream in(logs.path() / ("child" + std::to_string(which)));
    std::string line;
    for (int i = 0; i < kPerProcess; ++i) {
      // One line per request, refused or not, so line i always answers wanted(which, i).
      ASSERT_TRUE(std::getline(in, line)) << i;
      auto [folder_name, name] = wanted(which, i);
      const std::string qualified = folder_name ? *folder_name + "." + name : name;
      const std::string key = fold(qualified);
      if (!line.starts_with("ok ")) {
        // The message must use this child's own spelling of folder and name, not that of the child
        // that won.
        EXPECT_EQ(line, "invalid: there is already a dataset named '" + qualified + "'") << i;
        EXPECT_EQ(i % 2, 0) << "only contested names are refused";
        continue;
      }
      // Skips the three characters of "ok ".
      const std::uint64_t id = std::stoull(line.substr(3));
      EXPECT_TRUE(ids.insert(id).second) << "id " << id << " handed out twice";
      ++winners[key];
      auto found = final_catalog.datasets.find(id);
      ASSERT_NE(found, final_catalog.datasets.end()) << id;
      EXPECT_EQ(found->second.name, name);
      EXPECT_EQ(found->second.folder, folder_name);
      const auto schema =
          test::run_on(io, store::get_json<core::DatasetSchema>(documents, dataset_schema_path(kTenant, id))).value();
      ASSERT_TRUE(schema) << id;
      EXPECT_EQ(schema->document.name, name);
      // value() fails on a store error; the optional inside it is empty when no pins are stored.
      EXPECT_TRUE(test::run_on(io, documents.get_object(dataset_pins_path(kTenant, id))).value()) << id;
    }
  }
  for (const auto& [key, count] : winners) EXPECT_EQ(count, 1) << key;
  // Each child has 25 names of its own, which makes 50, and the 25 contested ones have one winner
  // each: 75 in all.
  EXPECT_EQ(winners.size(), static_cast<std::size_t>(kPerProcess + kPerProcess / 2));
  // A contested creation that lost after drawing its id stays deleted, holding no name.
  std::size_t live = 0;
  for (const auto& [id, entry] : final_catalog.datasets) {
    if (!entry.deleted) {
      ++live;
      continue;
    }
    // An id left on a deleted entry must not be one that a child reported as made.
    EXPECT_FALSE(ids.contains(id)) << id;
    // The loser's entry keeps the name it asked for, and that name must have a winner: a creation
    // may not fail for a name that nobody got.
    EXPECT_EQ(winners.count(fold(entry.folder ? *entry.folder + "." + entry.name : entry.name)), 1u) << entry.name;
    EXPECT_LT(id, final_catalog.next_dataset_id);
  }
  // The 75 reported datasets and the shared one, 76 in all. A live entry that no child reported
  // would make the numbers differ.
  EXPECT_EQ(live, ids.size());
  // The set is ordered, so rbegin gives the highest id reported; the counter must have moved past
  // it.
  EXPECT_GT(final_catalog.next_dataset_id, *ids.rbegin());

  // Both children's fields survived, each with a number of its own.
  const core::DatasetSchema widened =
      test::run_on(io, store::get_json<core::DatasetSchema>(documents, dataset_schema_path(kTenant, shared)))
          .value()
          .value()
          .document;
  std::set<std::string> names;
  std::set<std::uint32_t> numbers;
  for (const core::FieldDef& f : widened.fields) {
    names.insert(f.name);
    numbers.insert(f.field_id);
  }
  // Two children with 20 fields each. The shared dataset began without fields, so a lower count
  // would mean that one child's write overwrote the other's.
  EXPECT_EQ(names.size(), 40u);
  EXPECT_EQ(numbers.size(), 40u);
  // 40 different numbers below a counter of 40 are exactly 0 to 39, so none was skipped or used
  // twice.
  EXPECT_EQ(widened.next_field_id, 40u);
}

}  // namespace
}  // namespace dataset_create_test
}  // namespace tabrix::engine
