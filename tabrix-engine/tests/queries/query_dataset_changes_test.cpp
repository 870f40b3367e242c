// A query definition's edit and a query run's outcome on the stored documents: another writer's
// change landing between the read and the write is kept beside the edit, a schema without a
// definition and an edit that changes nothing write nothing and sync no jobs, and the outcome sets
// exactly the members it names.
#include "tabrix-engine/queries/query_dataset_changes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/engine_fixture.hpp"

namespace tabrix::engine {
namespace query_dataset_changes_test {
namespace {

namespace asio = boost::asio;

constexpr std::uint64_t kTenant = 3;
constexpr std::uint64_t kDataset = 5;
// The budget serves as a counter, not as a limit: writes() takes what is left of it away from this
// number, so it has to stay far above what a test writes.
constexpr std::uint64_t kBudget = 100'000;

core::UtcDateTime at_time(std::string_view text) { return core::parse_rfc3339_utc(text).value(); }

// The tests compare whole schemas against this one, and the owner 21 is the value the no-change
// case sets again. A different owner here has to be changed there too.
core::DatasetSchema query_schema(bool with_definition) {
  core::DatasetSchema s;
  s.dataset_id = kDataset;
  s.name = "Totals";
  s.fields = {{1, "Region", core::FieldType::Text}};
  s.next_field_id = 2;
  s.next_filter_id = 1;
  if (with_definition) {
    core::QueryDefinition q;
    q.text = "SELECT [Region] FROM [Sales]";
    q.result_set = 1;
    q.owner_user_id = 21;
    s.query_definition = q;
  }
  return s;
}

// The body runs only once the awaitable is awaited, so an id in the list means the sync was really
// carried through, not merely created. The pointer and the id are parameters, so the coroutine
// holds its own copies.
asio::awaitable<void> count_jobs_call(std::vector<std::uint64_t>* calls, std::uint64_t dataset) {
  calls->push_back(dataset);
  co_return;
}

class QueryDatasetChangesTest : public ::testing::Test, protected test::EngineFixture {
 protected:
  QueryDatasetChangesTest() { faults->set_write_budget(kBudget); }

  // With 99,998 left this gives 2. Tests compare two readings, so what the setup wrote does not
  // matter.
  int writes() const { return static_cast<int>(kBudget - faults->writes_left().value()); }
  DatasetJobsSync jobs() {
    return [this](Engine&, std::uint64_t, std::uint64_t dataset) { return count_jobs_call(&jobs_calls, dataset); };
  }
  // A failed read is reported and answered with an empty schema, so the caller's comparisons fail
  // instead of reaching into an error.
  core::DatasetSchema stored_schema() {
    auto read = run(load_dataset_schema(*engine, kTenant, kDataset));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? *read : core::DatasetSchema{};
  }

  std::vector<std::uint64_t> jobs_calls;
};

TEST_F(QueryDatasetChangesTest, AnEditKeepsWhatAnotherWriterChangedMeanwhile) {
  put_schema(kTenant, query_schema(true));
  const std::string path = dataset_schema_path(kTenant, kDataset);
  racing->watched = path;
  racing->races = 1;
  // The other writer changes the name and the text but leaves the owner, so the two changes touch
  // different members and both can be told apart in the result. A failed ASSERT_TRUE leaves only
  // this lambda.
  racing->after_read = [path](store::ObjectStore& inner) {
    const auto p = store::ObjectPath::parse(path).value();
    auto doc = store::decode_json<core::DatasetSchema>(path, inner.get(p, store::GetOptions{}).value().bytes).value();
    doc.name = "Renamed";
    doc.query_definition->text = "SELECT 2";
    ASSERT_TRUE(inner.put(p, store::encode_json(doc), store::PutMode::overwrite()));
  };
  // Only the owner is set. Applied to the document as first read and then saved, it would bring
  // back "Totals" and the old SELECT.
  QueryDefinitionEdit take = [](core::QueryDefinition& d) { d.owner_user_id = 30; };
  auto edited = run(edit_query_definition(*engine, kTenant, kDataset, take, jobs()));
  ASSERT_TRUE(edited) << edited.error().to_string();
  EXPECT_EQ(racing->races, 0);
  const core::DatasetSchema now = stored_schema();
  EXPECT_EQ(now.name, "Renamed");
  ASSERT_TRUE(now.query_definition);
  EXPECT_EQ(now.query_definition->text, "SELECT 2");
  EXPECT_EQ(now.query_definition->owner_user_id, 30u);
  EXPECT_EQ(*edited, now);
  // A single entry: a sync for every attempt at the write would list the dataset twice.
  EXPECT_EQ(jobs_calls, std::vector<std::uint64_t>{kDataset});
}

TEST_F(QueryDatasetChangesTest, NoDefinitionAndNoChangeWriteNothing) {
  struct Case {
    const char* what;
    bool with_definition;
    std::uint64_t owner;
  };
  // Owner 30 would be a real change if the first schema had a definition; 21 is what query_schema
  // already stores.
  const Case cases[] = {
      {"a schema without a definition", false, 30},
      {"the owner it already has", true, 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    put_schema(kTenant, query_schema(c.with_definition));
    const auto before = bytes(dataset_schema_path(kTenant, kDataset));
    // Taken after put_schema, so that the setup of this case is not counted.
    const int written = writes();
    jobs_calls.clear();
    const std::uint64_t owner = c.owner;
    QueryDefinitionEdit take = [owner](core::QueryDefinition& d) { d.owner_user_id = owner; };
    auto edited = run(edit_query_definition(*engine, kTenant, kDataset, take, jobs()));
    ASSERT_TRUE(edited) << edited.error().to_string();
    EXPECT_EQ(*edited, query_schema(c.with_definition));
    // The count catches a rewrite of identical bytes, which the comparison of the bytes below
    // would miss.
    EXPECT_EQ(writes(), written);
    EXPECT_EQ(bytes(dataset_schema_path(kTenant, kDataset)), before);
    EXPECT_TRUE(jobs_calls.empty());
  }
  // Dataset 9 was never stored, which is an error, unlike a stored schema without a definition.
  auto missing = run(edit_query_definition(*engine, kTenant, 9, [](core::QueryDefinition&) {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "not found: dataset 9");
}

TEST_F(QueryDatasetChangesTest, AnOkOutcomeSetsItsMembersAndKeepsTheRest) {
  // Every member set here differs from what an untouched state would hold, so one that is wrongly
  // reset shows up.
  core::RefreshState paused;
  paused.last_run_at = at_time("2024-03-01T10:00:00Z");
  paused.last_status = core::RefreshStatus::Paused;
  paused.last_message = "Refresh paused: gone";
  paused.last_rows = 7;
  paused.refresh_requested_at = at_time("2024-03-02T00:00:00Z");
  ASSERT_TRUE(run(store::put_json(store, dataset_refresh_path(kTenant, kDataset), paused)));

  auto healthy = run(record_query_ok(*engine, kTenant, kDataset, std::nullopt));
  ASSERT_TRUE(healthy) << healthy.error().to_string();
  core::RefreshState expected = paused;
  expected.last_status = core::RefreshStatus::Ok;
  expected.last_message.clear();
  EXPECT_EQ(*healthy, expected) << "without a run the last run's time and rows stay";

  // Zero rows is a result of its own and has to replace the 7, not pass for a missing count.
  auto ran = run(record_query_ok(*engine, kTenant, kDataset, QueryRunDone{at_time("2024-03-03T08:30:00.25Z"), 0}));
  ASSERT_TRUE(ran) << ran.error().to_string();
  expected.last_run_at = at_time("2024-03-03T08:30:00.25Z");
  expected.last_rows = 0;
  EXPECT_EQ(*ran, expected);
  // Reading the document back shows that the quarter second and the pending refresh request were
  // stored, not just returned.
  EXPECT_EQ(run(read_refresh_doc(*engine, kTenant, kDataset)).value(), expected);
}

}  // namespace
}  // namespace query_dataset_changes_test
}  // namespace tabrix::engine
