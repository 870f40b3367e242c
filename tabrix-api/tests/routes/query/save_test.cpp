// Saving a query result into a dataset through the real engine's import: the stored records by
// field kind, the import id, an empty result's empty generation, a refused row that leaves the
// previous generation current and no lease behind, and the dataset lists dropped on success.
#include "access/caches.hpp"
#include "routes/query/save.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "query/workbench_state.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/dataset_input.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-testing/async_test_support.hpp"

namespace tabrix::api::query_save_test {
namespace {

using query::FormulaValue;
using query::ResultColumn;
using query::ValueKind;

constexpr std::uint64_t kWorkspace = 5;
constexpr std::uint64_t kUser = 7;

// Only the name and the kind matter to these tests, so the member between them stays unset.
ResultColumn column(std::string name, ValueKind kind) { return {std::move(name), std::nullopt, kind}; }

// One dataset in a fresh state, with helpers that run each coroutine to its end, so a test reads
// as plain sequential code. The constructor body may already use state and run, because the
// members declared at the bottom are initialized before it starts.
struct SaveWorld {
  SaveWorld() {
    dataset =
        create({{"amount", core::FieldType::Number}, {"Label", core::FieldType::Text}, {"Day", core::FieldType::Date}});
    // Two fields whose names differ in case alone, as a dataset stored before such names were
    // refused may hold them: a column matches the one of its exact name.
    engine::SchemaEdit add = [](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
      // Takes the next free field id and advances the counter in the same step, so a field added
      // later cannot be given the same id.
      const core::FieldDef amount{schema.next_field_id++, "Amount", core::FieldType::Text};
      // At index 1 the schema's order becomes amount, Amount, Label, Day. The records helper walks
      // the fields in that order, and the expected JSON texts depend on it.
      schema.fields.insert(schema.fields.begin() + 1, amount);
      return {};
    };
    // A fatal ASSERT cannot be used in a constructor, so a failed edit is recorded here and the
    // test runs on. The streamed error is evaluated only when the check fails.
    auto added = run(engine::update_dataset_schema(*state.engine, kWorkspace, dataset, std::move(add)));
    EXPECT_TRUE(added) << added.error().to_string();
  }
  // The destructor body runs before any member is destroyed, so the state, its pool and the io
  // context are all still there for this call.
  ~SaveWorld() { clear_live_runner(state); }

  // Returns the new dataset's id, or 0 after a recorded failure. The counter gives each dataset of
  // a world its own name: the constructor's is "Saved 1", and a test's first extra one is "Saved
  // 2".
  std::uint64_t create(std::vector<core::FieldInput> fields) {
    core::DatasetInput input;
    input.name = "Saved " + std::to_string(++created);
    input.fields = std::move(fields);
    auto made = run(engine::create_dataset(*state.engine, kWorkspace, 0, kUser, std::move(input)));
    EXPECT_TRUE(made) << made.error().to_string();
    return made ? made->dataset_id : 0;
  }

  // An into of 0 stands for the world's own dataset. The storage scope is left empty, so these
  // saves meet no limit; the storage test calls the route function directly to pass one. On
  // success the value is the number of rows stored.
  std::expected<std::uint64_t, ApiError> save(const QueryTextResult& result, std::uint64_t into = 0) {
    return run(save_query_result_as_dataset(state, kWorkspace, into == 0 ? dataset : into, result, kUser, std::nullopt));
  }

  // A failed read is recorded and gives a default manifest, so a caller can go on comparing
  // without a check of its own.
  core::DatasetManifest manifest() {
    auto current = run(engine::current_manifest(*state.engine, kWorkspace, dataset, std::nullopt));
    EXPECT_TRUE(current) << current.error().to_string();
    return current ? *current : core::DatasetManifest{};
  }

  /// The current generation's live records as compact JSON objects keyed by field name.
  std::vector<std::string> records() {
    auto schema = run(engine::load_dataset_schema(*state.engine, kWorkspace, dataset));
    EXPECT_TRUE(schema);
    // The view is given the schema as a shared pointer, and the loop below reads the same copy, so
    // field ids are turned into names by the schema the view was opened with.
    auto shared = std::make_shared<const core::DatasetSchema>(*schema);
    auto view = run(engine::view_for_generation(state.engine, shared, kWorkspace, dataset, manifest()));
    EXPECT_TRUE(view) << view.error().to_string();
    std::vector<std::string> out;
    // The walk has finished before run returns, so the callback may capture the local vector and
    // schema by reference.
    auto walked = run(engine::for_each_record_batch(
        **view, false, [&](std::vector<core::Record> batch) -> std::expected<void, engine::EngineError> {
          for (const core::Record& record : batch) {
            core::json::Object named;
            // Walking the schema's fields rather than the record's own map gives a fixed key
            // order. A field the record does not hold is skipped, which is how a test sees that a
            // null was left out.
            for (const core::FieldDef& field : shared->fields) {
              if (auto found = record.fields.find(field.field_id); found != record.fields.end())
                named.insert(field.name, found->second);
            }
            out.push_back(core::json::to_compact(core::json::Value(std::move(named))));
          }
          return {};
        }));
    EXPECT_TRUE(walked) << walked.error().to_string();
    return out;
  }

  /// Whether the dataset's import lease is free: no lease document, or one whose expiry has passed
  /// (a release writes it one second in the past).
  bool lease_free() {
    auto stored = run(state.engine->store().get_object(engine::dataset_lease_path(kWorkspace, dataset)));
    EXPECT_TRUE(stored);
    // A failed read returns true as well, but the expectation above has already failed the test by
    // then.
    if (!stored || !*stored) return true;
    auto doc = core::json::parse_value((*stored)->bytes);
    EXPECT_TRUE(doc);
    const core::json::Value* expires = doc ? doc->if_object()->find("expiresAt") : nullptr;
    EXPECT_TRUE(expires != nullptr && expires->if_text());
    // A lease document without a readable expiry counts as held, so a malformed one cannot pass
    // for a released one.
    if (expires == nullptr || !expires->if_text()) return false;
    auto at = core::parse_rfc3339_utc(*expires->if_text());
    EXPECT_TRUE(at);
    // The comparison uses the world's own clock, not the machine's. With the clock at 1709647629 a
    // release writes second 1709647628, which has passed, while a lease still held expires later
    // than now.
    return at && *at <= core::UtcDateTime::from_sys_time(clock->wall_now());
  }

  // Drives the coroutine on the world's io context until it is done and hands back its result, so
  // callers need no coroutine of their own.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return store::test::run_on(io, std::move(a));
  }

  boost::asio::io_context io;
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(2);
  // Time stands still here, as no test in this suite advances the clock. Lease expiries can
  // therefore be compared exactly.
  std::shared_ptr<qvr::platform::ManualClock> clock =
      std::make_shared<qvr::platform::ManualClock>(std::chrono::system_clock::time_point{std::chrono::seconds(1'709'647'629)});
  // Must stay below io, pool and clock: its initializer uses all three, and members are
  // initialized in the order they are declared and destroyed in reverse.
  ApiState state = test::workbench_state(pool, io.get_executor(), clock);
  std::uint64_t dataset = 0;
  int created = 0;
};

// Three rows chosen for their edge cases. The columns "amount" and "Amount" go to a number field
// and a text field, so the same value shows both conversions, and "Label" takes a boolean, a large
// number and a text in turn.
QueryTextResult sample_result() {
  QueryTextResult result;
  result.columns = {column("amount", ValueKind::Number), column("Amount", ValueKind::Number),
                    column("Label", ValueKind::Mixed), column("Day", ValueKind::Date)};
  // JSON has no number for NaN. The number field therefore leaves it out of the second record,
  // while the text field stores the word "NaN".
  const double nan = std::nan("");
  result.rows = {
      {FormulaValue::number(1.5), FormulaValue::number(1.5), FormulaValue::boolean(true),
       FormulaValue::text("2024-03-01T00:00:00")},
      {FormulaValue::number(nan), FormulaValue::number(nan), FormulaValue::number(1e21), FormulaValue::blank()},
      {FormulaValue::blank(), FormulaValue::number(-2), FormulaValue::text("x"), FormulaValue::blank()},
  };
  return result;
}

// The first row's 1.5 comes back as a number under "amount" and as the string "1.5" under
// "Amount", so a match that ignored letter case would fail here.
TEST(SaveQueryResultAsDataset, StoresEachCellByItsFieldsKind) {
  SaveWorld world;
  auto saved = world.save(sample_result());
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, 3u);
  // Nulls are left out of a record; a number field takes the number, a text field its text.
  EXPECT_EQ(world.records(), (std::vector<std::string>{
                                 R"({"amount":1.5,"Amount":"1.5","Label":"TRUE","Day":"2024-03-01T00:00:00"})",
                                 R"({"Amount":"NaN","Label":"1e+21"})",
                                 R"({"Amount":"-2","Label":"x"})",
                             }));
  const core::DatasetManifest manifest = world.manifest();
  EXPECT_EQ(manifest.record_count, 3u);
  ASSERT_TRUE(manifest.import_id);
  // The whole id has to match: the prefix and exactly 32 lower-case hex digits. The UUID's version
  // and variant digits are checked in the test of the id function itself.
  EXPECT_TRUE(std::regex_match(*manifest.import_id, std::regex("query-[0-9a-f]{32}"))) << *manifest.import_id;
}

TEST(SaveQueryResultAsDataset, EachSaveIsANewGenerationUnderAFreshImportId) {
  SaveWorld world;
  // Sets drop duplicates, so a size of 3 after three saves proves that no id and no generation
  // came back. The saved result is the same each time, so the difference cannot come from its
  // content.
  std::set<std::string> ids;
  std::set<std::uint32_t> generations;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(world.save(sample_result()));
    const core::DatasetManifest manifest = world.manifest();
    // A missing id is entered as an empty string. Three missing ones would collapse into a single
    // entry and fail the count below.
    ids.insert(manifest.import_id.value_or(""));
    generations.insert(manifest.generation);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(generations.size(), 3u);
}

TEST(SaveQueryResultAsDataset, AnEmptyResultPublishesAnEmptyGeneration) {
  SaveWorld world;
  // Rows are stored first, so that the empty save has something to replace; on an untouched
  // dataset, finding no records would prove little.
  ASSERT_TRUE(world.save(sample_result()));
  const std::uint32_t before = world.manifest().generation;
  QueryTextResult empty;
  empty.columns = sample_result().columns;
  auto saved = world.save(empty);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, 0u);
  const core::DatasetManifest manifest = world.manifest();
  EXPECT_GT(manifest.generation, before);
  EXPECT_EQ(manifest.record_count, 0u);
  EXPECT_TRUE(world.records().empty());
}

TEST(SaveQueryResultAsDataset, ARefusedRowAbandonsTheImportAndKeepsTheGeneration) {
  SaveWorld world;
  ASSERT_TRUE(world.save(sample_result()));
  const core::DatasetManifest before = world.manifest();
  const std::vector<std::string> rows_before = world.records();

  // Both cases run against the same world and are compared with the state taken above, so each has
  // to leave the dataset as it found it for the next one.
  struct Case {
    const char* what;
    QueryTextResult result;
    const char* message;
  };
  QueryTextResult unknown_column;
  unknown_column.columns = {column("Label", ValueKind::Text), column("Margin", ValueKind::Number)};
  unknown_column.rows = {{FormulaValue::text("a"), FormulaValue::blank()},
                         {FormulaValue::text("b"), FormulaValue::number(1)}};
  // Row 1 holds a valid 1 and row 2 a text that is no number. The message counts rows from 1, so
  // it names row 2.
  QueryTextResult bad_number;
  bad_number.columns = {column("amount", ValueKind::Mixed)};
  bad_number.rows = {{FormulaValue::number(1)}, {FormulaValue::text("abc")}};
  const Case cases[] = {
      // A member is named a field before its null is left out.
      {"a column no field has", unknown_column, "invalid: row 1: unknown field 'Margin'"},
      // The first row went into the import before the second was refused.
      {"a text in a number field", bad_number, "invalid: row 2: 'amount' is not a valid Number"},
  };
  for (const Case& c : cases) {
    auto saved = world.save(c.result);
    ASSERT_FALSE(saved) << c.what;
    EXPECT_EQ(saved.error().status, 400) << c.what;
    EXPECT_EQ(saved.error().code, "invalid") << c.what;
    EXPECT_EQ(saved.error().message, c.message) << c.what;
    const core::DatasetManifest after = world.manifest();
    // The version is compared besides the generation, so a manifest rewritten with the same
    // generation would be noticed too.
    EXPECT_EQ(after.version, before.version) << c.what;
    EXPECT_EQ(after.generation, before.generation) << c.what;
    EXPECT_EQ(after.import_id, before.import_id) << c.what;
    EXPECT_EQ(world.records(), rows_before) << c.what;
    // A fatal check, because a lease still held would make the next case fail for a reason that
    // has nothing to do with its row.
    ASSERT_TRUE(world.lease_free()) << c.what;
  }
  // The abandoned imports gave their lease back: the next save opens at once.
  auto again = world.save(sample_result());
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_GT(world.manifest().generation, before.generation);
}

TEST(SaveQueryResultAsDataset, EngineErrorsReachTheCaller) {
  SaveWorld world;
  // No dataset has the id 999. The engine's error has to arrive as a 404 with its own code, not as
  // a general failure.
  auto missing = world.save(sample_result(), 999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 404);
  EXPECT_EQ(missing.error().code, "notFound");
}

TEST(SaveQueryResultAsDataset, DropsTheDatasetsListsOnceSaved) {
  SaveWorld world;
  // The second dataset is the control: its list is cached under the same name and has to survive
  // the save into the first.
  const std::uint64_t other = world.create({{"Label", core::FieldType::Text}});
  const auto list = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"North"});
  AccessCaches& caches = *world.state.access;
  caches.keep_dataset_list(kWorkspace, world.dataset, "values", list);
  caches.keep_dataset_list(kWorkspace, other, "values", list);

  // No field is called "Margin", so this save is refused and must not touch the cached lists.
  QueryTextResult refused;
  refused.columns = {column("Margin", ValueKind::Number)};
  refused.rows = {{FormulaValue::number(1)}};
  ASSERT_FALSE(world.save(refused));
  EXPECT_TRUE(caches.dataset_list(kWorkspace, world.dataset, "values")) << "a failed save leaves the lists";

  ASSERT_TRUE(world.save(sample_result()));
  EXPECT_FALSE(caches.dataset_list(kWorkspace, world.dataset, "values"));
  EXPECT_TRUE(caches.dataset_list(kWorkspace, other, "values"));
}

TEST(SaveQueryResultAsDataset, ThePublicationStandsUnderTheStorageScopeItIsGiven) {
  SaveWorld world;
  core::Principal person;
  person.user_id = kUser;
  person.memberships = {core::Membership{kWorkspace, core::AccountRole::Editor, std::nullopt, true, std::nullopt}};
  // No limit on this server: the allowance lets every write through.
  auto scope = world.run(query_storage_scope(world.state, person, kWorkspace));
  ASSERT_TRUE(scope) << scope.error().message;
  // Two layers are checked: the call succeeded, and the optional inside it is empty, which means
  // that no limit applies.
  EXPECT_FALSE(*scope);

  ASSERT_TRUE(world.save(sample_result()));
  // Later generations are compared with this one, which already holds the three sample rows.
  const core::DatasetManifest before = world.manifest();
  // A scope for another workspace does not bind this one.
  auto elsewhere = world.run(save_query_result_as_dataset(world.state, kWorkspace, world.dataset, sample_result(),
                                                          kUser, engine::StorageLimitScope{kWorkspace + 1, 1}));
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  const core::DatasetManifest published = world.manifest();
  EXPECT_GT(published.generation, before.generation);

  // Only a publication that grows the dataset is weighed against the limit.
  QueryTextResult larger = sample_result();
  // Makes 3 + 20 = 23 rows, so the new generation outgrows the current one of 3 rows and the limit
  // of 1 is weighed. A vector's push_back may be given a reference to one of its own elements,
  // even when it has to reallocate.
  for (int i = 0; i < 20; ++i) larger.rows.push_back(larger.rows.front());
  auto refused = world.run(save_query_result_as_dataset(world.state, kWorkspace, world.dataset, larger, kUser,
                                                        engine::StorageLimitScope{kWorkspace, 1}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  EXPECT_EQ(refused.error().code, "storage");
  const core::DatasetManifest after = world.manifest();
  EXPECT_EQ(after.generation, published.generation);
  EXPECT_EQ(after.import_id, published.import_id);
  // A save refused over storage has to give its lease back, just like one refused over a row.
  EXPECT_TRUE(world.lease_free());
}

// The length is 6 for "query-" plus 32 hex digits, 38 in all. In the pattern the 13th digit is the
// version, 4, and the 17th is the variant, one of 8, 9, a or b: 12 + 1 + 3 + 1 + 15 = 32.
TEST(NewQueryImportId, PrefixAndAVersionFourUuidInLowerCaseHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = new_query_import_id(*qvr::platform::secure_token_source());
    ASSERT_TRUE(id) << id.error().message;
    ASSERT_EQ(id->size(), 38u);
    EXPECT_TRUE(std::regex_match(*id, std::regex("query-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << *id;
    seen.insert(*id);
  }
  // A version 4 UUID has 122 random bits, so a repeat among 64 ids would point to a broken source
  // rather than to chance.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace tabrix::api::query_save_test
