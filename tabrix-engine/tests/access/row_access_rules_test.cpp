// Saving row-access rules: the version check (also between two processes), the request's checks,
// what the stored document holds as an outside JSON reader sees it, and the "rowAccess" filters
// and notices that follow a save.
#include "tabrix-engine/access/row_access_rules.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <variant>

#include "tabrix-engine/row_access/row_access_docs.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "access/connection_fixture.hpp"
#include "catalog_fixture.hpp"

namespace tabrix::engine {
namespace {

using core::FieldType;
using core::FilterSource;
using Saved = std::variant<core::RowAccessDoc, std::string>;

// The tenant and dataset numbers are also written out in expected texts below, such as
// "u3/datasets/4/row-access.json" and "row access of dataset 4", so changing a constant means
// changing those too.
constexpr std::uint64_t kRulesTenant = 3;
constexpr std::uint64_t kRulesDataset = 4;
constexpr std::uint64_t kGroup = 12;

// Field ids run from 1 to 6 in this order, and the filter definitions below refer to fields by id:
// 1 is Region, 3 is Day, 4 is Team. The limit test needs all six names to exceed five filter
// columns.
core::DatasetSchema rules_schema() {
  return test::schema_of(kRulesDataset, "Sales",
                         {{1, "Region", FieldType::Text},
                          {2, "Amount", FieldType::Number},
                          {3, "Day", FieldType::Date},
                          {4, "Team", FieldType::Text},
                          {5, "Note", FieldType::Text},
                          {6, "Code", FieldType::Text}});
}

// Datasets 4 (the rules' dataset) and 5, connected one-to-many from 4 to 5, and group 12.
core::Catalog rules_catalog() {
  core::Catalog c;
  for (const std::uint64_t id : {kRulesDataset, kRulesDataset + 1}) {
    core::DatasetSummary entry;
    entry.dataset_id = id;
    c.datasets.insert_or_assign(id, entry);
  }
  // Both datasets get the same fields from the fixture, so Region exists on each side of this
  // connection. It is the path by which limits on dataset 4 reach dataset 5.
  c.connections.insert_or_assign(1, test::connection(1, kRulesDataset, kRulesDataset + 1,
                                                     core::ConnectionKind::OneToMany, {{"Region", "Region"}}));
  core::GroupSummary group;
  group.group_id = kGroup;
  group.name = "North team";
  c.groups.insert_or_assign(kGroup, group);
  return c;
}

// A request that dataset 4 accepts as long as `from` is the version currently stored; tests spoil
// or extend it from there. North carries spaces that a save trims, as Region is a text column.
RowAccessInput region_rules(std::uint64_t from) {
  RowAccessInput in;
  in.enabled = true;
  in.field_names = {"Region"};
  in.users[7] = {{"Region", {"  North ", "South"}}};
  in.edited_from_version = from;
  return in;
}

// Folds success and failure into one comparable value, so a single EXPECT_EQ checks the refusal's
// text and also fails if the save went through. The text comes from to_string() and so starts with
// the kind of error, such as "not found: ".
Saved saved_outcome(std::expected<core::RowAccessDoc, EngineError> got) {
  if (!got) return got.error().to_string();
  return std::move(*got);
}

// Starts with a catalog and a schema for both datasets but no rules document, so the current
// version is 0 until a test saves or puts one. save() acts as user 21, which is the updated_by
// that tests expect.
struct RowAccessSaveTest : ::testing::Test, test::CatalogFixture {
  RowAccessSaveTest() {
    put_catalog(rules_catalog());
    put_schema(kRulesTenant, rules_schema());
    core::DatasetSchema other = rules_schema();
    other.dataset_id = kRulesDataset + 1;
    put_schema(kRulesTenant, other);
  }
  core::DatasetSchema schema() {
    return run(store::get_json<core::DatasetSchema>(store, dataset_schema_path(kRulesTenant, kRulesDataset)))
        .value()
        .value()
        .document;
  }
  Saved save(RowAccessInput in, std::uint64_t dataset = kRulesDataset) {
    return saved_outcome(run(save_row_access(*engine, kRulesTenant, dataset, std::move(in), 21)));
  }
  std::optional<std::string> stored_bytes() { return bytes(rules_path); }

  const std::string rules_path = dataset_row_access_path(kRulesTenant, kRulesDataset);
};

TEST_F(RowAccessSaveTest, ASaveNamesTheVersionItEditedAndWritesTheNextOne) {
  // A missing document counts as version 0, so a request that claims to have edited version 3 is
  // refused, and the refusal must not create the document.
  EXPECT_EQ(save(region_rules(3)),
            Saved("version conflict: row access was saved from version 3, current is 0"));
  EXPECT_FALSE(stored_bytes());

  const Saved first = save(region_rules(0));
  ASSERT_TRUE(std::holds_alternative<core::RowAccessDoc>(first)) << std::get<std::string>(first);
  const auto& doc = std::get<core::RowAccessDoc>(first);
  EXPECT_EQ(doc.version, 1u);
  EXPECT_EQ(doc.updated_by, 21u);
  EXPECT_EQ(doc.updated_at, utc_now(*engine));
  EXPECT_EQ(run(read_row_access_doc(store, kRulesTenant, kRulesDataset)).value().doc, doc);

  // Another client that edited version 0 meets the first one's save.
  const auto before = stored_bytes();
  EXPECT_EQ(save(region_rules(0)), Saved("version conflict: row access was saved from version 0, current is 1"));
  EXPECT_EQ(stored_bytes(), before);
  const Saved second = save(region_rules(1));
  ASSERT_TRUE(std::holds_alternative<core::RowAccessDoc>(second));
  EXPECT_EQ(std::get<core::RowAccessDoc>(second).version, 2u);
}

TEST_F(RowAccessSaveTest, RefusalsOfTheRequestLeaveTheStoreUntouched) {
  struct Case {
    const char* what;
    std::function<void(RowAccessInput&)> change;
    std::string refusal;
  };
  // Each case spoils an otherwise valid request in one place, so only the named check can refuse
  // it. Names match by exact case, "*" means All values and must stand alone, and a key that is no
  // filter column is refused even when its list is empty.
  const Case cases[] = {
      {"six filter columns",
       [](RowAccessInput& in) { in.field_names = {"Region", "Amount", "Day", "Team", "Note", "Code"}; },
       "invalid: a dataset has at most 5 filter columns"},
      {"a name differing in case", [](RowAccessInput& in) { in.field_names = {"Region", "team"}; },
       "invalid: unknown field 'team'"},
      {"a starting access for no field",
       [](RowAccessInput& in) { in.starting_access = {{"Region", core::StartingAccess::AllValues}, {"Zone", {}}}; },
       "invalid: unknown field 'Zone' in starting access"},
      {"a group the catalog lacks", [](RowAccessInput& in) { in.groups[13] = {{"Region", {"x"}}}; },
       "not found: group 13"},
      {"All values with another value", [](RowAccessInput& in) { in.users[7] = {{"Region", {"*", "x"}}}; },
       "invalid: user 7: 'Region' mixes All values with other values"},
      {"a group's key that is no field", [](RowAccessInput& in) { in.groups[kGroup] = {{"Zone", {}}}; },
       "invalid: group 12: 'Zone' is not a filter column"},
      {"an added value of spaces", [](RowAccessInput& in) { in.added_values = {{0, "Region", "   "}}; },
       "invalid: '   ' can't be added as a value"},
  };
  // Taken after the fixture's own puts, so an equal count later means that none of the refusals
  // wrote anything, neither rules nor a schema.
  const auto written_before = faults->writes_seen();
  for (const Case& c : cases) {
    RowAccessInput in = region_rules(0);
    c.change(in);
    EXPECT_EQ(save(std::move(in)), Saved(c.refusal)) << c.what;
  }
  EXPECT_EQ(save(region_rules(0), 0), Saved("not found: dataset 0"));
  EXPECT_EQ(save(region_rules(0), 8), Saved("not found: dataset 8"));
  EXPECT_EQ(faults->writes_seen(), written_before);
  EXPECT_FALSE(stored_bytes());
  EXPECT_TRUE(test::row_access_told(listener).empty());

  RowAccessInput five = region_rules(0);
  // Six entries but five different names: repeats are dropped before the limit is applied, so this
  // passes where six distinct names were refused, and Region keeps its first place.
  five.field_names = {"Region", "Amount", "Day", "Team", "Note", "Region"};
  const Saved saved = save(std::move(five));
  ASSERT_TRUE(std::holds_alternative<core::RowAccessDoc>(saved)) << std::get<std::string>(saved);
  EXPECT_EQ(std::get<core::RowAccessDoc>(saved).field_names,
            (std::vector<std::string>{"Region", "Amount", "Day", "Team", "Note"}));
}

TEST_F(RowAccessSaveTest, TheStoredRulesReadBackInAnOutsideJsonReader) {
  // Stored rules from an earlier save: a starting access the request leaves alone, a spelling
  // recorded for a value the new rules still use, and an added value.
  core::RowAccessDoc earlier;
  earlier.version = 2;
  earlier.starting_access = {{"Amount", core::StartingAccess::AllValues}, {"Region", core::StartingAccess::AllValues}};
  earlier.written = {{"Region", {{"North", {"north"}}}}};
  earlier.added_values = {{3, "Region", "East", "East"}};
  earlier.last_added_value_id = 3;
  ASSERT_TRUE(run(store::put_json(store, rules_path, earlier)));

  RowAccessInput in;
  in.enabled = true;
  in.field_names = {"Region", "Amount", "Region", "Day"};
  // Only Region is named, so its stored allValues becomes noAccess while Amount keeps the
  // allValues saved earlier.
  in.starting_access = {{"Region", core::StartingAccess::NoAccess}};
  // Text values are trimmed, stripped of repeats and sorted, which leaves North and South, while
  // the number column's " 5 " keeps its spaces. The stored entry also gains an empty list for Day,
  // the filter column not mentioned here.
  in.users[7] = {{"Region", {" South", "  North ", "South"}}, {"Amount", {" 5 "}}};
  in.users[8] = {{"Region", {}}, {"Day", {}}};  // no values: dropped
  // The time is stored in UTC, so 16:07:09 at +02:00 becomes 14:07:09Z, and the form that was sent
  // is kept under "written". The "*" gets no entry there.
  in.groups[kGroup] = {{"Region", {"*"}}, {"Day", {"2024-03-05T16:07:09+02:00"}}};
  // Id 0 asks for a new value, while 3 refers to the stored East. Both Wests are equal once
  // trimmed and use one id, so counting on from 3 gives West 4 and Amount's 9 gets 5, the new
  // lastAddedValueId.
  in.added_values = {{3, "Region", "East"}, {0, "Region", "  West "}, {0, "Region", "West"}, {0, "Amount", " 9"}};
  in.edited_from_version = 2;
  const Saved saved = save(std::move(in));
  ASSERT_TRUE(std::holds_alternative<core::RowAccessDoc>(saved)) << std::get<std::string>(saved);

  // Joining the keys shows the order in which they were written, since a Python dict keeps it;
  // sort_keys then makes the inner objects comparable as text. The time is compared in Unix
  // seconds, so its exact spelling is not tested.
  static constexpr std::string_view kReader = R"(import json, sys, datetime
doc = json.loads(open(sys.argv[1]).read())
print(",".join(doc))
print(doc["version"], doc["enabled"], doc["updatedBy"], doc["lastAddedValueId"])
print(int(datetime.datetime.fromisoformat(doc["updatedAt"]).timestamp()))
for key in ("fieldNames", "startingAccess", "users", "groups", "addedValues", "written"):
    print(json.dumps(doc[key], sort_keys=True))
)";
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  const std::string lines[] = {stored_bytes().value()};
  const auto read = core::test::python_output(kReader, lines);
  ASSERT_TRUE(read);
  // Version 2 was edited, so 3 is stored. In "written", North keeps the earlier spelling "north"
  // instead of taking the one just sent, while South, which had none, records its trimmed form.
  const std::string expected =
      "version,enabled,fieldNames,startingAccess,users,groups,addedValues,lastAddedValueId,written,updatedBy,"
      "updatedAt\n"
      "3 True 21 5\n" +
      std::to_string(utc_now(*engine).unix_seconds()) + "\n" +
      R"(["Region", "Amount", "Day"])"
      "\n"
      R"({"Amount": "allValues", "Region": "noAccess"})"
      "\n"
      R"({"7": {"Amount": [" 5 "], "Day": [], "Region": ["North", "South"]}})"
      "\n"
      R"({"12": {"Amount": [], "Day": ["2024-03-05T14:07:09Z"], "Region": ["*"]}})"
      "\n"
      R"([{"fieldName": "Region", "key": "East", "value": "East", "valueId": 3}, )"
      R"({"fieldName": "Region", "key": "West", "value": "West", "valueId": 4}, )"
      R"({"fieldName": "Amount", "key": "9", "value": "9", "valueId": 5}])"
      "\n"
      R"({"Amount": {" 5 ": [" 5 "]}, "Day": {"2024-03-05T14:07:09Z": ["2024-03-05T16:07:09+02:00"]}, )"
      R"("Region": {"North": ["north"], "South": ["South"]}})"
      "\n";
  EXPECT_EQ(*read, expected);
}

TEST_F(RowAccessSaveTest, RowAccessFiltersFollowTheRulesAndNeverTakeAFilterAnotherSourceKeeps) {
  // Without the connection, which would add link filters of its own.
  core::Catalog unconnected = rules_catalog();
  unconnected.connections.clear();
  put_catalog(unconnected);
  core::DatasetSchema s = rules_schema();
  // Filter 1 is on Team and kept by Report; filter 2 is on Day. Although the rules below use Day
  // as well, filter 2 gains no source and no second filter for Day is made.
  s.filters = {{1, 4, FieldType::Text, true, {}, {FilterSource::Report}},
               {2, 3, FieldType::Date, false, {}, {}}};  // no sources: never touched
  s.next_filter_id = 3;
  put_schema(kRulesTenant, s);

  RowAccessInput on = region_rules(0);
  on.field_names = {"Region", "Team", "Day"};
  ASSERT_TRUE(std::holds_alternative<core::RowAccessDoc>(save(on)));
  // Team's filter is shared by adding a source to it. Region had no filter, so it gets a new one
  // with id 3, the value next_filter_id held.
  const std::vector<core::FilterDef> enabled = {
      {1, 4, FieldType::Text, true, {}, {FilterSource::Report, FilterSource::RowAccess}},
      {2, 3, FieldType::Date, false, {}, {}},
      {3, 1, FieldType::Text, true, {}, {FilterSource::RowAccess}}};
  EXPECT_EQ(schema().filters, enabled);

  RowAccessInput off = on;
  off.enabled = false;
  off.edited_from_version = 1;
  ASSERT_TRUE(std::holds_alternative<core::RowAccessDoc>(save(off)));
  // Turning the rules off takes away just the RowAccess source: filter 1 lives on through Report,
  // while filter 3 has no source left and is removed.
  const std::vector<core::FilterDef> disabled = {{1, 4, FieldType::Text, true, {}, {FilterSource::Report}},
                                                 {2, 3, FieldType::Date, false, {}, {}}};
  EXPECT_EQ(schema().filters, disabled);
  // The counter stays at 4 after filter 3 is gone, so a later filter can't be mistaken for it by
  // reusing its id.
  EXPECT_EQ(schema().next_filter_id, 4u);

  // Enabled again with Team alone: Region's filter does not come back.
  RowAccessInput team = on;
  team.field_names = {"Team"};
  // The user's Region values must be replaced too, because a key that is no longer a filter column
  // would refuse the save.
  team.users[7] = {{"Team", {"A"}}};
  team.edited_from_version = 2;
  ASSERT_TRUE(std::holds_alternative<core::RowAccessDoc>(save(team)));
  EXPECT_EQ(schema().filters[0].sources, (std::vector{FilterSource::Report, FilterSource::RowAccess}));
  EXPECT_EQ(schema().filters.size(), 2u);
}

TEST_F(RowAccessSaveTest, ASaveTellsTheDatasetAndThoseLimitedThroughIt) {
  ASSERT_TRUE(std::holds_alternative<core::RowAccessDoc>(save(region_rules(0))));
  // Dataset 5 has no rules of its own; it is told because the connection limits it through dataset
  // 4.
  EXPECT_EQ(test::row_access_told(listener), (std::vector<std::uint64_t>{kRulesDataset, kRulesDataset + 1}));
  // The link filter that carries the limits to dataset 5, on Region over there.
  core::DatasetSchema five = run(store::get_json<core::DatasetSchema>(
                                     store, dataset_schema_path(kRulesTenant, kRulesDataset + 1)))
                                 .value()
                                 .value()
                                 .document;
  ASSERT_EQ(five.filters.size(), 1u);
  EXPECT_EQ(five.filters[0].sources, std::vector{FilterSource::Link});
}

TEST_F(RowAccessSaveTest, TwentyAttemptsThatAllFindTheDocumentChangedEndAsAConcurrentUpdate) {
  racing->watched = rules_path;
  // One race for each attempt; with one fewer, the last attempt would find the document unchanged
  // and save it.
  racing->races = kRowAccessSaveAttempts;
  int rival_writes = 0;
  racing->after_read = [&rival_writes](store::ObjectStore& inner) {
    core::RowAccessDoc rival;  // still version 0: each attempt passes the version check
    // Numbering the rivals lets the checks below show that the stored document is the last
    // rival's, so no attempt wrote over one.
    rival.updated_by = static_cast<std::uint64_t>(++rival_writes);
    const auto path = store::ObjectPath::parse("u3/datasets/4/row-access.json").value();
    ASSERT_TRUE(inner.put(path, store::encode_json(rival), store::PutMode::overwrite()));
  };
  EXPECT_EQ(save(region_rules(0)), Saved("concurrent update: row access of dataset 4"));
  EXPECT_EQ(rival_writes, kRowAccessSaveAttempts);
  EXPECT_EQ(run(read_row_access_doc(store, kRulesTenant, kRulesDataset)).value().doc.updated_by,
            static_cast<std::uint64_t>(kRowAccessSaveAttempts));
  EXPECT_TRUE(test::row_access_told(listener).empty());
}

// One process of the race below: saves rules edited from version 0.
// Exit status 0 for a save, 1 for the version conflict, 2 for anything else.
int save_from_version_zero(const std::filesystem::path& root, core::test::StartGate& gate, std::uint64_t user) {
  return test::engine_child(root, gate, [user](boost::asio::io_context& io, Engine& engine) {
    RowAccessInput in = region_rules(0);
    // Adds an entry under the saving user's own id beside user 7's, so the stored document shows
    // whose request won.
    in.users[user] = {{"Region", {fmt::format("seen by {}", user)}}};
    auto saved = test::run_on(io, save_row_access(engine, kRulesTenant, kRulesDataset, std::move(in), user));
    if (saved) return 0;
    // The error's text lacks the "version conflict: " prefix that to_string() adds. A process that
    // loses the write must end with this same message, so a concurrent update or another failure
    // counts as 2.
    return saved.error().text == "row access was saved from version 0, current is 1" ? 1 : 2;
  });
}

TEST(RowAccessSaveAcrossProcesses, TwoSavesFromOneVersionGiveOneSaveAndOneVersionConflict) {
  test::TempFolder folder;
  core::test::StartGate gate;
  // Forked before this process starts any thread of its own.
  core::test::ChildProcess eight([&] { return save_from_version_zero(folder.path(), gate, 8); });
  core::test::ChildProcess nine([&] { return save_from_version_zero(folder.path(), gate, 9); });
  boost::asio::io_context io;
  auto engine = test::folder_engine(folder.path());
  ASSERT_TRUE(engine);
  // ASSERT_TRUE returns only from this lambda, so a failed put marks the test as failed but does
  // not stop it.
  const auto put = [&](const std::string& path, const auto& doc) {
    ASSERT_TRUE(test::run_on(io, store::put_json(engine->store(), path, doc)));
  };
  put(catalog_path(kRulesTenant), rules_catalog());
  put(dataset_schema_path(kRulesTenant, kRulesDataset), rules_schema());
  // The catalog and schema have to be stored before this, since a save for a dataset the catalog
  // lacks is refused as not found.
  gate.open();
  const int eight_status = eight.wait();
  const int nine_status = nine.wait();
  // Either process may win, so the statuses are sorted before comparing. The assertion also makes
  // the choice of winner below sound: exactly one status is 0.
  std::array<int, 2> statuses{eight_status, nine_status};
  std::ranges::sort(statuses);
  ASSERT_EQ(statuses, (std::array<int, 2>{0, 1}));

  const auto stored = test::run_on(io, read_row_access_doc(engine->store(), kRulesTenant, kRulesDataset)).value();
  const std::uint64_t winner = eight_status == 0 ? 8 : 9;
  EXPECT_EQ(stored.doc.version, 1u);
  EXPECT_EQ(stored.doc.updated_by, winner);
  EXPECT_EQ(stored.doc.users.count(winner), 1u);
  // User 7 from the shared request and the winner; a third entry would mean the two saves had been
  // merged.
  EXPECT_EQ(stored.doc.users.size(), 2u);
}

}  // namespace
}  // namespace tabrix::engine
