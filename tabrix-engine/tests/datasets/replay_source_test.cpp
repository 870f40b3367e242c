// Storing a replay dataset's replay: fields kept by exact name in the columns' order, new names
// numbered from the counter with the filters on vanished fields dropped, the binding and definition
// replaced in one write; an unchanged replay writing nothing yet still dropping a read-through
// dataset's kept results; lost races up to the schema's attempts; the refusals that write nothing.
#include "tabrix-engine/datasets/replay_source.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/storage/manifest.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::engine {
namespace replay_source_test {
namespace {

using core::FieldType;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 5;

// Text and replay binding both come from the one name: Old gives EXEC [Old]; and a binding named
// Old. Two calls with the same arguments are equal, which the unchanged case relies on.
core::QueryDefinition replay_definition(std::uint64_t replay_id, std::string name) {
  core::QueryDefinition d;
  d.text = "EXEC [" + name + "];";
  d.result_set = 1;
  d.owner_user_id = 40;
  // The name is moved from here, so the text above has to be built first.
  d.replay = core::ReplayBinding{replay_id, std::nullopt, std::move(name), {}};
  return d;
}

/// A replay dataset reading replay 4 with fields b (4) and a (7), next field 9, a filter on each.
core::DatasetSchema replay_dataset(core::BindingMode mode) {
  core::DatasetSchema s;
  s.dataset_id = kDataset;
  s.name = "Monthly";
  s.fields = {{4, "b", FieldType::Text}, {7, "a", FieldType::Number}};
  // The counter stands at 9 although the highest id is 7. A new field numbered 8 would thus show
  // that ids were taken from the fields and not from the counter.
  s.next_field_id = 9;
  s.filters = {{1, 4, FieldType::Text, true, {}, {core::FilterSource::Report}},
               {2, 7, FieldType::Number, false, {}, {core::FilterSource::Report}}};
  s.next_filter_id = 3;
  s.binding.mode = mode;
  s.binding.workspace_id = kTenant;
  s.binding.dataset_id = kDataset;
  s.binding.source = core::BindingSource{core::ReplaySource{4}};
  s.query_definition = replay_definition(4, "Old");
  return s;
}

class ReplaySourceTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  // Stores schema, manifest and pins together; a test calls it before set, and again to start
  // afresh within a loop.
  void put(const core::DatasetSchema& schema) {
    put_schema(kTenant, schema);
    core::DatasetManifest m = core::new_manifest(1, "first", utc_now(*engine));
    put_manifest(kTenant, kDataset, m);
    core::Pins p = core::first_pins(m);
    // The latest mark and the share, both on version 1, are what dropping kept results clears.
    // Without them a drop and no drop would look alike.
    p.latest = 1;
    p.shares = {{9, 1}};
    put_pins(kTenant, kDataset, p);
  }
  // Passes a job sync that merely counts its calls, which shows whether a change went as far as
  // bringing jobs in step. The local function outlives the coroutine that uses it, because run
  // finishes before set returns.
  std::expected<core::DatasetSchema, EngineError> set(core::QueryDefinition d, std::vector<core::ColumnSpec> columns) {
    DatasetJobsSync jobs = [this](Engine&, std::uint64_t, std::uint64_t) -> boost::asio::awaitable<void> {
      ++jobs_calls;
      co_return;
    };
    return run(set_replay_source(*engine, kTenant, kDataset, std::move(d), std::move(columns), jobs));
  }
  // Gives the version along with the document, so that a test can tell that nothing was written.
  // Both value() calls expect the schema to be there.
  store::VersionedDocument<core::DatasetSchema> stored() {
    return run(store::get_json<core::DatasetSchema>(store, dataset_schema_path(kTenant, kDataset))).value().value();
  }
  core::Pins pins() {
    return run(store::get_json<core::Pins>(store, dataset_pins_path(kTenant, kDataset))).value()->document;
  }
  int jobs_calls = 0;
};

TEST_F(ReplaySourceTest, ColumnsKeepTheIdsOfTheirFieldsInTheColumnsOrder) {
  put(replay_dataset(core::BindingMode::Kept));
  auto done = set(replay_definition(11, "New"), {{"a", FieldType::Number}, {"b", FieldType::Text}});
  ASSERT_TRUE(done) << done.error().to_string();
  core::DatasetSchema expected = replay_dataset(core::BindingMode::Kept);
  // The columns come as a, b while the schema has b, a. The fields follow the columns, but each
  // keeps its id, so the filters on 4 and 7 still point at the right ones.
  expected.fields = {{7, "a", FieldType::Number}, {4, "b", FieldType::Text}};
  expected.binding.source = core::BindingSource{core::ReplaySource{11}};
  expected.query_definition = replay_definition(11, "New");
  EXPECT_EQ(*done, expected) << "nextFieldId stays 9, both filters stay";
  EXPECT_EQ(stored().document, expected);
  // One stored change brings the jobs in step once.
  EXPECT_EQ(jobs_calls, 1);
  EXPECT_EQ(pins().latest, std::optional<std::uint64_t>(1)) << "a kept dataset keeps its pins";
}

TEST_F(ReplaySourceTest, ANameDifferingInCaseIsANewFieldAndTheOldOnesFiltersGo) {
  core::DatasetSchema before = replay_dataset(core::BindingMode::Kept);
  before.fields = {{4, "b", FieldType::Text}, {7, "amount", FieldType::Number}};
  // A combination on b and amount goes with amount; the filter on b alone stays.
  before.filters.push_back({3, 4, FieldType::Text, true,
                            {{4, FieldType::Text, true}, {7, FieldType::Number, false}},
                            {core::FilterSource::Report}});
  before.next_filter_id = 4;
  put(before);
  // The definition is the stored one; the changed column name alone is enough to cause a write.
  auto done = set(replay_definition(4, "Old"), {{"b", FieldType::Text}, {"Amount", FieldType::Number}});
  ASSERT_TRUE(done) << done.error().to_string();
  core::DatasetSchema expected = before;
  // Amount does not inherit id 7 from amount. It takes 9 from the counter, which moves on to 10.
  expected.fields = {{4, "b", FieldType::Text}, {9, "Amount", FieldType::Number}};
  expected.next_field_id = 10;
  // Filter 2 lies on field 7 and filter 3 has it in its combination, so both go. The filter
  // counter stays at 4, and their ids are not given out again.
  expected.filters = {before.filters[0]};
  EXPECT_EQ(stored().document, expected);
}

TEST_F(ReplaySourceTest, AnUnchangedReplayWritesNothingYetDropsAReadThroughDatasetsKeptResults) {
  for (const core::BindingMode mode : {core::BindingMode::ReadThrough, core::BindingMode::Kept}) {
    SCOPED_TRACE(mode == core::BindingMode::ReadThrough ? "read-through" : "kept");
    const core::DatasetSchema before = replay_dataset(mode);
    put(before);
    // Both modes run on one fixture, so the count from the first must not leak into the second.
    jobs_calls = 0;
    const store::ObjectVersion version = stored().version;
    // The same definition and the same columns in the stored order: nothing differs, so neither a
    // write nor a job sync may follow.
    auto done = set(*before.query_definition, {{"b", FieldType::Text}, {"a", FieldType::Number}});
    ASSERT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(*done, before);
    EXPECT_EQ(stored().version, version) << "no schema write";
    EXPECT_EQ(jobs_calls, 0);
    const core::Pins after = pins();
    if (mode == core::BindingMode::ReadThrough) {
      // The kept results go although the schema stayed as it was: the latest mark is cleared and
      // the share on version 1 is removed.
      EXPECT_EQ(after.latest, std::nullopt);
      EXPECT_TRUE(after.shares.empty());
    } else {
      EXPECT_EQ(after.latest, std::optional<std::uint64_t>(1));
      EXPECT_EQ(after.shares.size(), 1u);
    }
  }
}

TEST_F(ReplaySourceTest, NineteenLostRacesPassAndTwentyAreTheConcurrentError) {
  // With one loss fewer than the attempts, the last attempt gets through; with as many losses as
  // attempts, none does.
  for (const int losses : {kSchemaUpdateAttempts - 1, kSchemaUpdateAttempts}) {
    SCOPED_TRACE(losses);
    put(replay_dataset(core::BindingMode::Kept));
    int rival = 0;
    racing->watched = dataset_schema_path(kTenant, kDataset);
    racing->races = losses;
    // The rival adds an editor, which the replay change does not touch. Each retry must start from
    // the schema as it is now, or a rival's editor would be lost with the write.
    racing->after_read = [&](store::ObjectStore& inner) {
      const auto p = store::ObjectPath::parse(dataset_schema_path(kTenant, kDataset)).value();
      // Reads and writes through the inner store, so the rival's own read does not set off another
      // race.
      auto doc = store::decode_json<core::DatasetSchema>(p.as_str(), inner.get(p, store::GetOptions{}).value().bytes);
      doc->query_editors.push_back(100 + ++rival);
      ASSERT_TRUE(inner.put(p, store::encode_json(*doc), store::PutMode::overwrite()));
    };
    auto done = set(replay_definition(11, "New"), {{"a", FieldType::Number}});
    const core::DatasetSchema now = stored().document;
    // This holds for the failed run too: 20 losses leave 20 editors beside the old definition.
    EXPECT_EQ(now.query_editors.size(), static_cast<std::size_t>(losses)) << "every rival's write is kept";
    if (losses < kSchemaUpdateAttempts) {
      ASSERT_TRUE(done) << done.error().to_string();
      EXPECT_EQ(now.query_definition, replay_definition(11, "New"));
      EXPECT_EQ(now.fields, (std::vector<core::FieldDef>{{7, "a", FieldType::Number}}));
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().to_string(), "concurrent update: schema of dataset 5");
      EXPECT_EQ(now.query_definition, replay_definition(4, "Old"));
    }
    // Ends the racing before the next turn, since the hook refers to rival, which lives for this
    // turn alone.
    racing->races = 0;
  }
}

TEST_F(ReplaySourceTest, RefusalsWriteNothing) {
  core::DatasetSchema plain = replay_dataset(core::BindingMode::ReadThrough);
  // Still a query dataset with its definition, just without a replay, while the imported one below
  // has no definition at all. Both get the same refusal.
  plain.query_definition->replay.reset();
  core::DatasetSchema imported = replay_dataset(core::BindingMode::Kept);
  imported.query_definition.reset();
  core::DatasetSchema other_source = replay_dataset(core::BindingMode::ReadThrough);
  // The definition still names a replay, so only the check of the binding can catch this one.
  other_source.binding.source = core::BindingSource{core::QvqlSource{}};
  core::QueryDefinition no_replay = replay_definition(11, "New");
  no_replay.replay.reset();
  const struct {
    const char* what;
    core::DatasetSchema stored;
    core::QueryDefinition definition;
    std::string error;
  } cases[] = {
      {"a definition without its replay", replay_dataset(core::BindingMode::ReadThrough), no_replay,
       "invalid: a replay source needs its replay"},
      {"a plain query dataset", plain, replay_definition(11, "New"), "invalid: dataset 5 is not a replay dataset"},
      {"an imported dataset", imported, replay_definition(11, "New"), "invalid: dataset 5 is not a replay dataset"},
      {"a binding reading no replay", other_source, replay_definition(11, "New"),
       "invalid: dataset 5 does not read a replay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(c.stored);
    const store::ObjectVersion version = stored().version;
    // The column list would drop field b and its filter if it were applied, so an unchanged
    // version shows that the refusal came before any write.
    auto done = set(c.definition, {{"a", FieldType::Number}});
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().to_string(), c.error);
    EXPECT_EQ(stored().version, version);
    // Three of the four cases are read-through, where a successful call would have dropped the
    // latest mark.
    EXPECT_EQ(pins().latest, std::optional<std::uint64_t>(1)) << "no pins dropped";
  }
}

}  // namespace
}  // namespace replay_source_test
}  // namespace tabrix::engine
