// The API's live reader over the real engine and the real query runner, on a manual clock: live
// datasets read through the engine's own read path (`run_live_if_live`), so the reader is reached
// exactly as a report or a query reaches it, and its scope is the engine's.
#include "query/live_reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "query/host_temps.hpp"
#include "query/live_query.hpp"
#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/live/live.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api::live_reader_test {

using namespace std::chrono_literals;
using core::json::Object;
using core::json::Value;

constexpr std::uint64_t kTenant = 5;
constexpr std::uint64_t kUser = 7;
// Whole seconds, so the millisecond table numbers derived from it and the creation times compared
// with it are exact: the first table number is 1709647629 * 1000 = 1709647629000.
constexpr std::int64_t kStartSeconds = 1'709'647'629;

// A principal whose one membership is Admin in kTenant. Passing another user id changes the user
// and keeps the role, so a different result for admin(8) comes from the user and not from
// different rights.
core::Principal admin(std::uint64_t user = kUser) {
  core::Principal p;
  p.user_id = user;
  p.name = "Pat";
  core::Membership m;
  m.tenant_id = kTenant;
  m.role = core::AccountRole::Admin;
  p.memberships = {m};
  return p;
}

core::FieldInput field(std::string name, core::FieldType type) { return {std::move(name), type}; }

// The order matters. Tests take fields[0] as Region and fields[1] as Cost, and a live query
// without declared columns has to return a text column and then a number column to match.
const std::vector<core::FieldInput> kCostFields = {field("Region", core::FieldType::Text),
                                                   field("Cost", core::FieldType::Number)};

// A workspace with one stored dataset, "Costs", and the live datasets each test adds, over the
// API state that `build_api_state` makes (its live reader installed) on a manual clock.
struct LiveWorld : engine::test::StoreFixture {
  // The state takes the store, pool and executor of the fixture base and the manual clock declared
  // below. The body can create datasets because state.engine is set by then.
  LiveWorld()
      : state(build_api_state(ApiStateInputs{.settings = {},
                                             .engine_store = store,
                                             .trust_store = store::DocumentStore::memory(pool),
                                             .bus = bus::new_local_bus(),
                                             .executor = io.get_executor(),
                                             .engine_clock = clock,
                                             .hub = nullptr,
                                             .stop = {}})) {
    costs = create("Costs", kCostFields);
    import(costs, {Object{{"Region", Value("North")}, {"Cost", Value(10.0)}},
                   Object{{"Region", Value("South")}, {"Cost", Value(20.0)}}});
  }
  // Takes the reader out of the engine's slot while the state is still whole. Tests may have reset
  // state.engine before this point, so the call is also made with an empty engine pointer.
  ~LiveWorld() { clear_live_runner(state); }
  // A copied state would share the engine, so destroying a copied world would clear the live
  // runner under the original.
  LiveWorld(const LiveWorld&) = delete;
  LiveWorld& operator=(const LiveWorld&) = delete;

  // Creates a dataset through the engine and returns its id, or 0 after a recorded failure. The
  // streamed message is evaluated only when the check fails, so error() is not called on a
  // success.
  std::uint64_t create(std::string name, std::vector<core::FieldInput> fields,
                       std::optional<core::QueryDefinition> definition = std::nullopt) {
    core::DatasetInput input;
    input.name = std::move(name);
    input.fields = std::move(fields);
    input.query_definition = std::move(definition);
    auto made = run(engine::create_dataset(*state.engine, kTenant, 0, kUser, std::move(input)));
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? made->dataset_id : 0;
  }

  /// A live dataset running `text` (result set `set`, declared `columns`), with `fields`.
  std::uint64_t live(std::string name, std::string text, std::vector<core::FieldInput> fields = kCostFields,
                     std::uint32_t set = 0, std::vector<std::string> columns = {},
                     std::optional<core::ReplayBinding> replay = std::nullopt) {
    core::QueryDefinition definition;
    definition.text = std::move(text);
    definition.result_set = set;
    definition.owner_user_id = kUser;
    definition.columns = std::move(columns);
    definition.replay = std::move(replay);
    // Costs is declared as the source whatever the text reads, even where the query selects from
    // another live dataset.
    definition.sources = {costs};
    const std::uint64_t id = create(std::move(name), std::move(fields), std::move(definition));
    // The input that create() fills has no binding, so the dataset is made first and switched to
    // read-through by a schema update. Nothing here runs the query, which is why tests can store
    // texts that will fail.
    auto stored = run(engine::update_dataset_schema(
        *state.engine, kTenant, id, [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
          s.binding.mode = core::BindingMode::ReadThrough;
          s.binding.source = core::BindingSource(core::QvqlSource{false});
          return {};
        }));
    EXPECT_TRUE(stored) << stored.error().to_string();
    return id;
  }

  // Publishes the rows as a single import, which replaces what the dataset held: after importing
  // East alone, a read returns East alone. The function is void because ASSERT macros return from
  // it; a failure here ends the import but not the calling test.
  void import(std::uint64_t dataset, const std::vector<Object>& rows) {
    // The counter gives the imports of one world different names: the constructor's import is
    // rows-1 and the next one rows-2.
    auto begun = run(engine::import_into_dataset(*state.engine, kTenant, dataset, fmt::format("rows-{}", ++imports),
                                                 kUser));
    ASSERT_TRUE(begun) << begun.error().to_string();
    // std::get throws if the engine answered with another alternative than a pending import. The
    // pending value is then threaded through the chunk writes and moved into the publish, after
    // which it must not be used.
    engine::PendingImport pending = std::move(std::get<engine::PendingImport>(*begun));
    for (const Object& row : rows) {
      auto added = run(engine::write_import_chunks(*state.engine, pending, row, std::nullopt));
      ASSERT_TRUE(added) << added.error().to_string();
    }
    auto published = run(engine::publish_import(*state.engine, std::move(pending)));
    ASSERT_TRUE(published) << published.error().to_string();
  }

  /// The live rows a request of `reader` reads of `dataset` through the engine.
  std::shared_ptr<const engine::LiveRows> read(std::uint64_t dataset, const core::Principal& reader = admin(),
                                               engine::ReadScope scope = engine::ReadScope::for_request()) {
    // The reader has to be set before the live run, which takes its principal from the scope. The
    // default scope is built anew for each call, and callers passing their own hand over one whose
    // reader is not set yet.
    scope.reader->set_once(std::make_shared<const core::Principal>(reader));
    // The schema is fetched for each read, so a read works from the dataset's present definition
    // and not from one kept since creation.
    auto schema = run(engine::dataset_schema(*state.engine, kTenant, dataset));
    EXPECT_TRUE(schema);
    if (!schema) return nullptr;
    auto rows = run(engine::run_live_if_live(scope, kTenant, dataset, *state.engine, *schema));
    EXPECT_TRUE(rows) << rows.error().to_string();
    // The engine's shared pointer is passed on as it is. Tests compare these pointers: the same
    // pointer means a cached table was handed out, a different one that a new table was made.
    return rows ? *rows : nullptr;
  }

  // The reader that build_api_state installed. The slot must be filled, since the pointer is
  // dereferenced, and the cast throws std::bad_cast if the runner is of another type.
  ApiLiveReader& reader() { return dynamic_cast<ApiLiveReader&>(*state.engine->live_runner()); }

  // Must stay declared before state: members are initialised in declaration order, and the state's
  // initialiser reads this clock.
  std::shared_ptr<qvr::platform::ManualClock> clock = std::make_shared<qvr::platform::ManualClock>(
      std::chrono::system_clock::time_point{std::chrono::seconds(kStartSeconds)});
  ApiState state;
  std::uint64_t costs = 0;
  int imports = 0;
};

// The rows as "Region|Cost" lines, in record order.
std::vector<std::string> lines(const engine::LiveRows& rows) {
  // A text cell is copied and a number is printed in fmt's shortest form, so "North" and 10.0
  // become "North|10". The separator is written before a cell once the line has content, which
  // leaves none at the end.
  std::vector<std::string> out;
  for (const auto& [id, record] : *rows.records) {
    std::string line;
    for (const auto& [field_id, cell] : record.fields) {
      if (!line.empty()) line += "|";
      if (auto text = cell.if_text()) line += *text;
      if (auto number = cell.as_f64()) line += fmt::format("{}", *number);
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Keeps the records of one target, so that whatever the engine logs under other targets during the
// same read does not disturb the counts.
std::vector<core::trace::test::CapturedEvent> query_events(const core::trace::test::CaptureEvents& capture) {
  std::vector<core::trace::test::CapturedEvent> out;
  for (auto& event : capture.events())
    if (event.target == "tabrix_api::routes::query") out.push_back(std::move(event));
  return out;
}

TEST(LiveReader, BuildingTheStateInstallsItAndTableNumbersStartAtTheWallClockInMilliseconds) {
  LiveWorld w;
  const std::uint64_t start = static_cast<std::uint64_t>(kStartSeconds) * 1000;
  // Asking for the next number does not take it: the first run below still gets this same value.
  EXPECT_EQ(w.reader().next_table_number(), start);
  const std::uint64_t a = w.live("A", "SELECT [Region], [Cost] FROM [Costs]");
  const std::uint64_t b = w.live("B", "SELECT [Region], [Cost] FROM [Costs]");
  EXPECT_EQ(w.read(a)->manifest->version, start);
  EXPECT_EQ(w.read(b)->manifest->version, start + 1) << "successive runs take consecutive numbers";
  // This second read of B comes from the cache, so it still carries the number of B's first run
  // and takes no new one.
  EXPECT_EQ(w.read(b)->manifest->commit_id, fmt::format("live-{}", start + 1));
}

// The age counts from the run and not from the last read: the hit at 59 seconds does not prolong
// the entry, and one second later the query runs again. The version rising by exactly 1 shows that
// the hit took no number.
TEST(LiveReader, AResultIsSharedFor59SecondsAndRunAgainAt60) {
  LiveWorld w;
  const std::uint64_t id = w.live("Live costs", "SELECT [Region], [Cost] FROM [Costs] ORDER BY [Region]");
  const auto first = w.read(id);
  ASSERT_TRUE(first);
  EXPECT_EQ(lines(*first), (std::vector<std::string>{"North|10", "South|20"}));
  w.clock->advance(59s);
  EXPECT_EQ(w.read(id), first) << "the same shared table";
  w.clock->advance(1s);
  const auto third = w.read(id);
  EXPECT_NE(third, first);
  EXPECT_EQ(third->manifest->version, first->manifest->version + 1);
}

// The clock stands still throughout, so expiry cannot explain a new table here; a changed stamp of
// Costs must.
TEST(LiveReader, ANewSourceVersionOrAnotherRowScopeOfTheReaderRunsItAgain) {
  LiveWorld w;
  const std::uint64_t id = w.live("Live costs", "SELECT [Region], [Cost] FROM [Costs] ORDER BY [Region]");
  const auto first = w.read(id);
  w.import(w.costs, {Object{{"Region", Value("East")}, {"Cost", Value(5.0)}}});
  const auto after_import = w.read(id);
  EXPECT_NE(after_import, first);
  EXPECT_EQ(lines(*after_import), (std::vector<std::string>{"East|5"}));
  // The new run replaced the stale entry, so the next read is a hit again.
  EXPECT_EQ(w.read(id), after_import);

  // The same user without a role in the workspace any more: the source no longer stamps the same
  // row scope for them, so the result is not handed out again.
  core::Principal outsider = admin();
  // The user id stays the same, so the cache key does too. What differs is the row scope stamped
  // for Costs, and the new run finds no rows this reader may see.
  outsider.memberships.clear();
  const auto as_outsider = w.read(id, outsider);
  EXPECT_NE(as_outsider, after_import);
  EXPECT_TRUE(as_outsider->records->empty());
}

// The version of Costs has to be recorded as the run read it. Stamped after the run, the two old
// rows would pass as the content of the version that already has East, and would be served until
// they expired.
TEST(LiveReader, ASourceChangedDuringARunKeepsTheResultUnderTheVersionTheRunRead) {
  LiveWorld w;
  // Reading "Changer" commits a new version of Costs while the outer run is under way, after the
  // outer run has read Costs.
  w.live("Changer", "INSERT INTO [Costs] ([Region], [Cost]) VALUES ('East', 5);\nSELECT [Region], [Cost] FROM [Costs]");
  // The stored result set is 0, so the rows come from the first SELECT, read before the second
  // statement reaches Changer and its INSERT.
  const std::uint64_t id = w.live(
      "Outer", "SELECT [Region], [Cost] FROM [Costs] ORDER BY [Region];\nSELECT [Region], [Cost] FROM [Changer]");
  const auto first = w.read(id);
  ASSERT_TRUE(first);
  EXPECT_EQ(lines(*first), (std::vector<std::string>{"North|10", "South|20"}));
  // No time has passed, so this read can run again only because Costs no longer has the recorded
  // version. Its first SELECT now finds the row inserted during the first run.
  const auto second = w.read(id);
  ASSERT_TRUE(second);
  EXPECT_NE(second, first) << "the rows of the version read are not handed out for the version made during the run";
  EXPECT_EQ(lines(*second), (std::vector<std::string>{"East|5", "North|10", "South|20"}));
}

TEST(LiveReader, EachUserAndEachParameterMapHasItsOwnEntry) {
  LiveWorld w;
  const std::uint64_t id = w.live("Live costs", "SELECT [Region], [Cost] FROM [Costs]");
  const auto mine = w.read(id);
  const auto theirs = w.read(id, admin(8));
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(w.reader().cache().size(), 2u);
  EXPECT_EQ(w.read(id), mine);

  using Map = std::map<std::string, std::string>;
  // Makes a new map object on each call, so the repeated "North" read below can hit only if
  // parameters are compared by content and not by pointer.
  const auto scoped = [&](Map values) {
    return engine::ReadScope::for_request().with_read_parameters(id, std::make_shared<const Map>(std::move(values)));
  };
  const auto north = w.read(id, admin(), scoped({{"region", "North"}}));
  EXPECT_NE(north, mine);
  EXPECT_NE(w.read(id, admin(), scoped({{"region", "South"}})), north);
  EXPECT_EQ(w.read(id, admin(), scoped({{"region", "North"}})), north);
  // Parameters for another dataset do not apply to this one.
  const auto elsewhere = engine::ReadScope::for_request().with_read_parameters(
      w.costs, std::make_shared<const Map>(Map{{"region", "North"}}));
  // The parameters are bound to Costs, so the key for this dataset has none and matches the very
  // first read.
  EXPECT_EQ(w.read(id, admin(), elsewhere), mine);
  // Two users without parameters plus North and South for the first user make four entries; the
  // repeated reads added none.
  EXPECT_EQ(w.reader().cache().size(), 4u);
}

// No replay query 999 is created, so there is nothing to run: the table has version 0, not a
// number from the sequence. As it is not cached either, it leaves no entry that a later read could
// be given.
TEST(LiveReader, AReplayBindingWhoseQueryIsGoneReadsEmptyWithOneInformationRecord) {
  LiveWorld w;
  core::ReplayBinding binding;
  binding.replay_query_id = 999;
  binding.name = "Monthly costs";
  const std::uint64_t id = w.live("Replayed", "", kCostFields, 0, {}, binding);
  // Capturing starts after the dataset is made, so records from the setup are not counted.
  core::trace::test::CaptureEvents capture;
  const auto rows = w.read(id);
  EXPECT_EQ(rows->manifest->version, 0u);
  EXPECT_TRUE(rows->records->empty());
  const auto events = query_events(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, core::trace::Level::Info);
  EXPECT_EQ(events[0].message, "a replay dataset read as empty");
  EXPECT_EQ(events[0].fields, (std::vector<std::string>{"tenant", "dataset", "error"}));
  ASSERT_EQ(events[0].values.size(), 3u);
  EXPECT_EQ(std::get<std::uint64_t>(events[0].values[0]), kTenant);
  EXPECT_EQ(std::get<std::uint64_t>(events[0].values[1]), id);
  EXPECT_EQ(std::get<std::string>(events[0].values[2]), "the replay query [Monthly costs] it runs no longer exists");
  EXPECT_EQ(w.reader().cache().size(), 0u) << "not cached";
}

// Unlike a missing replay query, a failing one did run: it takes a table number and its empty
// result is cached. Reads within the 60 seconds therefore share one table and one log record
// instead of failing again each time.
TEST(LiveReader, AFailingQueryReadsEmptyIsLoggedOnceAndIsRetriedAfter60Seconds) {
  LiveWorld w;
  const std::uint64_t id = w.live("Broken", "SELECT [Nowhere] FROM [Costs]");
  core::trace::test::CaptureEvents capture;
  const auto first = w.read(id);
  EXPECT_TRUE(first->records->empty());
  EXPECT_NE(first->manifest->version, 0u) << "a run took its number";
  w.clock->advance(30s);
  EXPECT_EQ(w.read(id), first);
  auto events = query_events(capture);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "a live dataset read as empty");
  EXPECT_EQ(events[0].fields, (std::vector<std::string>{"tenant", "dataset", "user", "error"}));
  EXPECT_EQ(std::get<std::uint64_t>(events[0].values[2]), kUser);
  EXPECT_TRUE(std::get<std::string>(events[0].values[3]).starts_with("Msg 207: ")) << std::get<std::string>(events[0].values[3]);
  // 30 s + 30 s reaches the limit of 60 s, so the query runs and fails again, which adds the
  // second record.
  w.clock->advance(30s);
  EXPECT_NE(w.read(id), first);
  EXPECT_EQ(query_events(capture).size(), 2u);
}

// Reading Chain 1 runs Chains 1 to 4, each inside the one before. Chain 5 is refused and reads as
// empty, and since every link selects from the next, that emptiness travels back up to Chain 1.
TEST(LiveReader, FiveChainedLiveDatasetsRunFourAndTheFifthReadsEmptyWithTheEnginesWarning) {
  LiveWorld w;
  // The chain is built from its end, so that the dataset a query names already exists. After the
  // loop, next holds the id of Chain 1.
  std::uint64_t next = w.live("Chain 5", "SELECT [Region], [Cost] FROM [Costs]");
  for (int i = 4; i >= 1; --i)
    next = w.live(fmt::format("Chain {}", i), fmt::format("SELECT [Region], [Cost] FROM [Chain {}]", i + 1));
  core::trace::test::CaptureEvents capture;
  // Peeking before and after the read counts the runs, as a run takes one number and a peek takes
  // none.
  const std::uint64_t before = w.reader().next_table_number();
  const auto rows = w.read(next);
  EXPECT_EQ(w.reader().next_table_number() - before, 4u) << "four runs";
  EXPECT_TRUE(rows->records->empty());
  int warnings = 0;
  // Searches the records of all targets, not just those that query_events keeps, because this
  // warning is the engine's own.
  for (const auto& event : capture.events())
    if (event.message == "live datasets nest too deep; this one reads as empty") ++warnings;
  EXPECT_EQ(warnings, 1);
}

// The engine holds the reader in its slot. If the reader held the engine strongly in turn, the two
// would keep each other alive and the weak pointer would never expire.
TEST(LiveReader, TheEngineGoesWithTheLastStateCopyWithoutClearingTheSlot) {
  std::weak_ptr<engine::Engine> engine;
  {
    LiveWorld w;
    engine = w.state.engine;
    // The shared pointer from lock() is a temporary that ends with this statement, so the check
    // does not itself prolong the engine's life.
    ASSERT_TRUE(engine.lock()->live_runner());
    w.state.engine.reset();  // nothing clears the slot now
  }
  EXPECT_TRUE(engine.expired());
}

TEST(LiveReader, AReadAfterTheEngineWentIsAnEmptyTableMadeNow) {
  LiveWorld w;
  const std::uint64_t id = w.live("Live costs", "SELECT [Region], [Cost] FROM [Costs]");
  // The schema has to be fetched while the engine still exists; the read at the end of the test is
  // given this copy.
  auto schema = w.run(engine::dataset_schema(*w.state.engine, kTenant, id));
  ASSERT_TRUE(schema);
  // A second reader, made directly from the state. It is not in the engine's slot and so stays
  // usable once the engine is gone.
  ApiLiveReader reader(w.state);
  const std::weak_ptr<engine::Engine> engine = w.state.engine;
  clear_live_runner(w.state);
  // What holds the engine: the reader keeps neither.
  w.state.engine.reset();
  w.state.access.reset();
  ASSERT_TRUE(engine.expired());
  w.clock->advance(90min);
  engine::ReadScope scope = engine::ReadScope::for_request();
  scope.reader->set_once(std::make_shared<const core::Principal>(admin()));
  const auto rows = w.run(reader.read_live_dataset(scope, kTenant, id, *schema));
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->records->empty());
  EXPECT_EQ(rows->manifest->version, 0u);
  // The creation time is the start plus 90 * 60 = 5400 seconds, so the reader still reaches the
  // manual clock without the engine.
  EXPECT_EQ(rows->manifest->created_at.unix_seconds(), kStartSeconds + 90 * 60);
}

// ---- The run of one live query ----

TEST(LiveQuery, ItsRefusals) {
  // Calls run_live_query directly, so a refusal comes back as an error with its status and text.
  // Read through the live reader, a failing query shows up as an empty table and a log record.
  LiveWorld w;
  struct Case {
    const char* what;
    std::string text;
    std::uint32_t set;
    std::vector<std::string> columns;
    std::vector<core::FieldInput> fields;
    std::string error;
  };
  // The first two texts run but return no result set, so the stored index fails even at 0. The
  // last three return rows that do not fit: a declared column is missing, there are fewer columns
  // than fields, or a number stands where the field is text.
  const std::vector<Case> cases = {
      {"no SELECT, stored set 0", "DECLARE @a NUMBER = 1", 0, {}, kCostFields, "the query has no result set 0"},
      {"no SELECT, stored set 2", "DECLARE @a NUMBER = 1", 2, {}, kCostFields, "the query has no result set 2"},
      {"a declared column the result lacks", "SELECT [Region], [Cost] FROM [Costs]", 0, {"Region", "Margin"},
       kCostFields, "The query no longer returns the column Margin"},
      {"columns that no longer match the fields", "SELECT [Region] FROM [Costs]", 0, {}, kCostFields,
       kLiveColumnsChangedText},
      {"a field of another kind", "SELECT [Region], [Cost] FROM [Costs]", 0, {},
       {field("Region", core::FieldType::Text), field("Cost", core::FieldType::Text)}, kLiveColumnsChangedText},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::uint64_t id = w.live(fmt::format("Case {}", ++n), c.text, c.fields, c.set, c.columns);
    auto schema = w.run(engine::dataset_schema(*w.state.engine, kTenant, id));
    ASSERT_TRUE(schema);
    engine::ReadScope scope = engine::ReadScope::for_request().nested_live();
    auto got = w.run(run_live_query(w.state, admin(), *schema, c.text, kTenant, scope));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().status, 400) << c.what;
    EXPECT_EQ(got.error().code, "invalid") << c.what;
    EXPECT_EQ(got.error().message, c.error) << c.what;
  }
}

// Columns are matched by name without regard to case, not by position: the result comes as Cost,
// Extra, Region, yet "region" fills the first field and "COST" the second, and Extra is dropped.
TEST(LiveQuery, RowsAreTypedInResultOrderProjectedOntoTheDeclaredColumnsWithTheDatasetsRead) {
  LiveWorld w;
  const std::string text = "SELECT [Cost], 'x' AS [Extra], [Region] FROM [Costs] ORDER BY [Cost] DESC";
  const std::uint64_t id = w.live("Projected", text, kCostFields, 0, {"region", "COST"});
  auto schema = w.run(engine::dataset_schema(*w.state.engine, kTenant, id));
  ASSERT_TRUE(schema);
  auto got = w.run(run_live_query(w.state, admin(), *schema, text, kTenant, engine::ReadScope::for_request()));
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->rows.size(), 2u);
  // Field ids are read from the stored schema and not assumed, since cells are keyed by id and not
  // by name.
  const std::uint32_t region = (*schema)->fields[0].field_id, cost = (*schema)->fields[1].field_id;
  // Record ids number the rows from 1 in result order. With Cost descending, South (20) is record
  // 1 and North (10) is record 2, although they were imported the other way round.
  EXPECT_EQ(got->rows[0].record_id, 1u);
  EXPECT_EQ(got->rows[0].fields.at(region).if_text(), std::optional<std::string_view>("South"));
  EXPECT_EQ(got->rows[0].fields.at(cost).as_f64(), std::optional<double>(20.0));
  EXPECT_EQ(got->rows[0].field_versions.at(cost), 1u);
  EXPECT_EQ(got->rows[1].record_id, 2u);
  EXPECT_EQ(got->datasets_read, (std::vector<std::uint64_t>{w.costs}));
}

// ---- The cache's parts ----

TEST(LiveResultCache, At1999EntriesAStoreAddsOneAndAt2000ItEmptiesTheCacheFirst) {
  LiveResultCache cache(*qvr::platform::entropy_random());
  const auto key = [](std::uint64_t dataset) { return LiveCacheKey{std::nullopt, kTenant, dataset, kUser, std::nullopt}; };
  for (std::uint64_t d = 1; d <= 1999; ++d) cache.store(key(d), LiveCacheEntry{});
  EXPECT_EQ(cache.size(), 1999u);
  cache.store(key(2000), LiveCacheEntry{});
  EXPECT_EQ(cache.size(), 2000u);
  // The size check comes before any look at the key. At 2000 entries even overwriting key 1 clears
  // the cache, which leaves that one entry.
  cache.store(key(1), LiveCacheEntry{});
  EXPECT_EQ(cache.size(), 1u) << "even a key it held: the cache is emptied first";
  EXPECT_TRUE(cache.find(key(1)));
  EXPECT_FALSE(cache.find(key(2)));
}

// Each key after the first differs from the base in one member, with two variants each for the
// link and the parameters, so that two set values are also told apart.
TEST(LiveResultCache, KeysDifferingInAnyMemberAreDifferentEntries) {
  LiveResultCache cache(*qvr::platform::entropy_random());
  const LiveCacheKey base{std::nullopt, kTenant, 1, kUser, std::nullopt};
  std::vector<LiveCacheKey> keys(7, base);
  keys[1].link = core::LinkScope{kTenant, 3, std::nullopt, std::nullopt};
  keys[2].link = core::LinkScope{kTenant, 4, std::nullopt, std::nullopt};
  keys[3].tenant = 6;
  keys[4].user_id = 8;
  keys[5].parameters = LiveParameters{{"a", "b"}};
  keys[6].parameters = LiveParameters{{"a", "c"}};
  // All entries are stored before the first lookup, each with its index as content stamp. If two
  // keys were treated as equal, the later store would overwrite the earlier, and the lookup would
  // return the wrong index.
  for (std::uint64_t i = 0; i < keys.size(); ++i) cache.store(keys[i], LiveCacheEntry{{}, {}, nullptr, i});
  for (std::uint64_t i = 0; i < keys.size(); ++i) EXPECT_EQ(cache.find(keys[i])->content_stamp, i) << i;
}

TEST(LiveResultCache, ADependencyHoldsOnlyForTheSameKindVersionAndRowScope) {
  using Kind = DatasetStamp::Kind;
  const core::RowFilter north = core::ValueRules{{core::ValueRule{{"Region", {"North"}}}}};
  const core::RowFilter south = core::ValueRules{{core::ValueRule{{"Region", {"South"}}}}};
  // The reference stamp: version 3, limited to the North rows. Most cases below change one part of
  // it, so a wrong answer points to that part.
  const DatasetStamp v3{Kind::Versioned, 3, ItemAccess{north}};
  struct Case {
    const char* what;
    DatasetStamp stored, now;
    bool holds;
  };
  const Case cases[] = {
      {"unchanged", v3, v3, true},
      {"a new version", v3, {Kind::Versioned, 4, ItemAccess{north}}, false},
      {"another row scope", v3, {Kind::Versioned, 3, ItemAccess{south}}, false},
      {"every row now", v3, {Kind::Versioned, 3, ItemAccess{}}, false},
      {"now unreadable", v3, DatasetStamp{}, false},
      {"unreadable both times", DatasetStamp{}, DatasetStamp{}, false},
      {"now live", v3, {Kind::Unversioned, 3, ItemAccess{north}}, false},
      {"live: the version plays no part", {Kind::Unversioned, 1, ItemAccess{}}, {Kind::Unversioned, 2, ItemAccess{}},
       true},
  };
  // An unreadable stamp does not hold even against an equal one, so a result that depends on such
  // a dataset is not reused. For two unversioned stamps the kind and row scope decide, so versions
  // 1 and 2 still hold.
  for (const Case& c : cases) EXPECT_EQ(dependency_holds(c.stored, c.now), c.holds) << c.what;
}

TEST(LiveResultCache, StampsAndParameterHashesFollowTheirByteFeeds) {
  // SipHash-1-3 under the zero key of the little-endian u64 0: the empty parameter set.
  EXPECT_EQ(parameters_hash(std::nullopt), siphash_1_3(0, 0, std::string(8, '\0')));
  // No parameter map and an empty one are different inputs and must hash differently.
  EXPECT_NE(parameters_hash(LiveParameters{}), parameters_hash(std::nullopt));
  // Both maps spell "abc" when name and value are simply joined, so the hash has to take in where
  // the name ends.
  EXPECT_NE(parameters_hash(LiveParameters{{"ab", "c"}}), parameters_hash(LiveParameters{{"a", "bc"}}));

  core::DatasetSchema schema;
  schema.query_definition = core::QueryDefinition{};
  schema.fields = {{1, "Region", core::FieldType::Text}};
  const std::uint64_t base = live_content_stamp(schema, "SELECT 1");
  // Five copies, each changed in one place, so that a difference from base can be traced to that
  // one member. The fourth changes only the case of a field name, and that counts as new content.
  std::vector<core::DatasetSchema> changed(5, schema);
  changed[0].query_definition->result_set = 2;
  changed[1].query_definition->columns = {"Region"};
  changed[2].query_definition->refresh.time_zone = "Europe/Berlin";
  changed[3].fields[0].name = "region";
  changed[4].query_definition->owner_user_id = 99;  // not part of the content
  // Stops before the last copy, whose change of owner must leave the stamp as it was.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NE(live_content_stamp(changed[i], "SELECT 1"), base) << i;
  EXPECT_EQ(live_content_stamp(changed[4], "SELECT 1"), base);
  EXPECT_NE(live_content_stamp(schema, "SELECT 2"), base);
}

}  // namespace tabrix::api::live_reader_test
