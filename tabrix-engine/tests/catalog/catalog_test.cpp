// The catalog as the engine reads and changes it: the empty workspace, the optimistic update with
// its retry bound and its pauses against a rival that changes or creates the catalog between read
// and write, a change that keeps the catalog as it is, a damaged document that nothing writes
// over, the two dataset notes, and several processes updating one catalog at once.
#include "tabrix-engine/catalog/catalog.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "catalog_fixture.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/dataset_fixtures.hpp"

namespace tabrix::engine {
namespace {

using core::test::jan2_at;
using namespace std::chrono_literals;

const std::string kPath = "u3/catalog.json";
const std::string kCorruptPrefix = "store: corrupt json at u3/catalog.json: ";

core::DatasetSummary summary_entry(std::uint64_t id) {
  core::DatasetSummary s;
  s.dataset_id = id;
  s.name = "d" + std::to_string(id);
  s.created_at = jan2_at(7);
  s.updated_at = jan2_at(8);
  s.stored_bytes = 100 + id;
  return s;
}

// Datasets 5 (kept, no source) and 6 (kept, a query through a connection on this computer).
core::Catalog two_datasets() {
  core::Catalog c;
  c.next_dataset_id = 7;
  c.datasets.emplace(5, summary_entry(5));
  auto six = summary_entry(6);
  six.binding.source = core::BindingSourceKind::Query;
  c.datasets.emplace(6, six);
  return c;
}

core::BindingSource query_through(core::SourceConnection connection) {
  core::QuerySource query;
  query.connection = std::move(connection);
  return query;
}

class CatalogTest : public ::testing::Test, protected test::CatalogFixture {
 protected:
  CatalogTest() {
    racing->watched = kPath;
    faults->set_write_budget(kBudget);
  }
  /// Writes since the test began, rival writes included.
  int writes() const { return static_cast<int>(kBudget - faults->writes_left().value()); }
  void remove_catalog() { ASSERT_TRUE(run(store.delete_object(kPath))); }

  static constexpr std::uint64_t kBudget = 100'000;
};

TEST_F(CatalogTest, AWorkspaceWithoutCatalogReadsAsTheEmptyOneAndNothingIsWritten) {
  auto loaded = run(load_catalog(*engine, 3));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  const std::array counters = {loaded->next_report_id,       loaded->next_dataset_id,    loaded->next_saved_version_id,
                               loaded->next_folder_id,       loaded->next_group_id,      loaded->next_connection_id,
                               loaded->next_summary_calc_id, loaded->next_saved_query_id, loaded->next_replay_query_id};
  for (std::uint64_t counter : counters) EXPECT_EQ(counter, 1u);
  EXPECT_EQ(*loaded, core::Catalog{});
  EXPECT_TRUE(run(store.list_objects(std::string("u3"))).value().empty());
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(catalog_notices(), 0u);
}

TEST_F(CatalogTest, TheFirstUpdateCreatesTheCatalogAndARivalCreatingItFirstIsRetried) {
  struct Case {
    const char* label;
    bool rival_creates;
    int runs;                           // of the change
    std::vector<std::uint64_t> listed;  // dataset ids in the stored catalog
    std::uint64_t next_dataset_id;
  };
  const Case cases[] = {
      {"nobody else", false, 1, {1}, 2},
      // The rival's catalog is read again and the change applied to it: the id is drawn from it.
      {"a rival creates it after our read", true, 2, {4, 5}, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    racing->races = c.rival_creates ? 1 : 0;
    racing->after_read = [](store::ObjectStore& inner) {
      core::Catalog rival;
      rival.datasets.emplace(4, summary_entry(4));
      rival.next_dataset_id = 5;
      ASSERT_TRUE(inner.put(store::ObjectPath::parse(kPath).value(), store::encode_json(rival), store::PutMode::create()));
    };
    int runs = 0;
    CatalogChange add = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
      ++runs;
      const std::uint64_t id = catalog.next_dataset_id++;
      catalog.datasets.insert_or_assign(id, summary_entry(id));
      return {};
    };
    auto added = run(update_catalog(*engine, 3, add));
    ASSERT_TRUE(added) << added.error().to_string();
    EXPECT_EQ(runs, c.runs);
    const core::Catalog stored = catalog();
    std::vector<std::uint64_t> listed;
    for (const auto& [id, summary] : stored.datasets) listed.push_back(id);
    EXPECT_EQ(listed, c.listed);
    EXPECT_EQ(stored.next_dataset_id, c.next_dataset_id);
    EXPECT_EQ(catalog_notices(), 1u);
    remove_catalog();
  }
}

TEST_F(CatalogTest, LostRacesAreRetriedTwentyAttemptsInAll) {
  put_catalog(two_datasets());
  int reads = 0;
  racing->races = 1'000'000;
  racing->after_read = [&](store::ObjectStore&) { ++reads; };
  for (int losses : {0, 1, 19, 20}) {
    SCOPED_TRACE(losses);
    reads = 0;
    int runs = 0;
    int rival_writes = 0;
    const int writes_before = writes();
    // Each run of the change writes the catalog behind its back, until `losses` races are lost.
    CatalogChange change = [&](core::Catalog& c) -> std::expected<void, EngineError> {
      if (++runs <= losses) {
        core::Catalog other = two_datasets();
        other.next_summary_calc_id = 100 + static_cast<std::uint64_t>(runs);
        EXPECT_TRUE(faults->put(store::ObjectPath::parse(kPath).value(), store::encode_json(other),
                                store::PutMode::overwrite()));
        ++rival_writes;
      }
      c.next_summary_calc_id = 7;
      return {};
    };
    auto result = run(update_catalog(*engine, 3, change));
    const int reads_made = reads;
    const int writes_made = writes() - writes_before - rival_writes;
    const int attempts = std::min(losses + 1, kCatalogUpdateAttempts);
    if (losses < kCatalogUpdateAttempts) {
      EXPECT_TRUE(result) << result.error().to_string();
      EXPECT_EQ(catalog().next_summary_calc_id, 7u);
      EXPECT_EQ(catalog_notices(), 1u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().to_string(), "concurrent update: catalog for tenant 3");
      EXPECT_EQ(result.error().kind, EngineError::Kind::ConcurrentUpdate);
      EXPECT_EQ(catalog().next_summary_calc_id, 120u);  // the last rival's catalog stays
      EXPECT_EQ(catalog_notices(), 0u);
    }
    EXPECT_EQ(runs, attempts);
    EXPECT_EQ(reads_made, attempts);
    EXPECT_EQ(writes_made, attempts);
  }
}

// Draws nothing but zeros (no spread in the pauses) and counts the draws: each pause draws once.
class CountingRandom final : public qvr::platform::Random {
 public:
  std::uint64_t bits() override {
    ++draws;
    return 0;
  }
  std::atomic<int> draws{0};
};

TEST_F(CatalogTest, EachLostRaceIsFollowedByOnePauseBeforeTheNextRead) {
  auto random = std::make_shared<CountingRandom>();
  Engine paced(store, CacheSettings{}, clock, random);
  auto notices = paced.events().subscribe(io.get_executor());
  put_catalog(two_datasets());
  racing->after_read = [](store::ObjectStore& inner) {
    rival_change(inner, [](core::Catalog& c) { ++c.next_folder_id; });
  };
  for (int losses : {0, 1, 3}) {
    SCOPED_TRACE(losses);
    racing->races = losses;
    random->draws = 0;
    std::vector<int> pauses_before;  // at each run of the change
    CatalogChange change = [&](core::Catalog& c) -> std::expected<void, EngineError> {
      pauses_before.push_back(random->draws.load());
      c.next_group_id = 40;
      return {};
    };
    auto updated = run(update_catalog(paced, 3, change));
    ASSERT_TRUE(updated) << updated.error().to_string();
    std::vector<int> expected;
    for (int lost = 0; lost <= losses; ++lost) expected.push_back(lost);
    EXPECT_EQ(pauses_before, expected);
    EXPECT_EQ(random->draws.load(), losses);  // none after the attempt that won
    EXPECT_TRUE(notices.try_recv());
    EXPECT_FALSE(notices.try_recv());
  }
}

TEST_F(CatalogTest, AChangeThatKeepsTheCatalogWritesAndAnnouncesNothing) {
  struct Case {
    const char* label;
    bool stored;
    std::uint64_t group_counter;  // as stored; the change sets it to 40 unless it is 40 already
    bool rival_sets_it;           // a rival sets it to 40 between our first read and write
    bool written;                 // by us
  };
  const Case cases[] = {
      {"nothing to do", true, 40, false, false},
      {"no catalog, nothing to do", false, 40, false, false},
      {"something to do", true, 1, false, true},
      {"the rival did it first", true, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    core::Catalog start = two_datasets();
    start.next_group_id = c.group_counter;
    if (c.stored) put_catalog(start);
    const auto before = run(store.get_object(kPath)).value();
    racing->races = c.rival_sets_it ? 1 : 0;
    racing->after_read = [](store::ObjectStore& inner) {
      rival_change(inner, [](core::Catalog& catalog) { catalog.next_group_id = 40; });
    };
    int runs = 0;
    // Nothing to do in a workspace without a catalog either: it must stay without one.
    CatalogDecision raise = [&](core::Catalog& catalog) -> std::expected<DocumentChange, EngineError> {
      ++runs;
      if (catalog.next_group_id == 40 || !c.stored) return DocumentChange::Keep;
      catalog.next_group_id = 40;
      catalog.next_folder_id = 9;  // only ours: shows whose catalog is stored
      return DocumentChange::Write;
    };
    const int writes_before = writes();
    auto updated = run(update_catalog(*engine, 3, raise));
    ASSERT_TRUE(updated) << updated.error().to_string();
    EXPECT_EQ(runs, c.rival_sets_it ? 2 : 1);
    EXPECT_EQ(catalog_notices(), c.written ? 1u : 0u);
    const int rival_writes = c.rival_sets_it ? 1 : 0;
    const int lost_writes = c.rival_sets_it ? 1 : 0;
    EXPECT_EQ(writes() - writes_before, rival_writes + lost_writes + (c.written ? 1 : 0));
    const auto after = run(store.get_object(kPath)).value();
    if (!c.stored) {
      EXPECT_FALSE(after);  // still absent
      continue;
    }
    ASSERT_TRUE(after);
    if (!c.written && !c.rival_sets_it) {
      EXPECT_EQ(after->version, before->version);
      EXPECT_EQ(after->bytes, before->bytes);
    }
    EXPECT_EQ(catalog().next_group_id, 40u);
    EXPECT_EQ(catalog().next_folder_id, c.written ? 9u : 1u);
    remove_catalog();
  }
}

TEST_F(CatalogTest, ARefusedChangeWritesAndAnnouncesNothing) {
  put_catalog(two_datasets());
  const auto before = bytes(kPath);
  const int writes_before = writes();
  CatalogChange refuse = [](core::Catalog& c) -> std::expected<void, EngineError> {
    c.next_dataset_id = 99;
    return std::unexpected(EngineError::invalid("no"));
  };
  auto refused = run(update_catalog(*engine, 3, refuse));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "invalid: no");
  EXPECT_EQ(bytes(kPath), before);
  EXPECT_EQ(writes(), writes_before);
  EXPECT_EQ(catalog_notices(), 0u);
}

// The notice follows the write: a write the store refuses, of a catalog that exists or of a first
// one, announces nothing.
TEST_F(CatalogTest, AWriteTheStoreRefusesAnnouncesNothing) {
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "an existing catalog" : "a first catalog");
    if (stored) put_catalog(two_datasets());
    const auto before = bytes(kPath);
    faults->set_write_budget(0);
    CatalogChange change = [](core::Catalog& c) -> std::expected<void, EngineError> {
      c.next_group_id = 40;
      return {};
    };
    auto refused = run(update_catalog(*engine, 3, change));
    faults->set_write_budget(kBudget);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, EngineError::Kind::Store);
    EXPECT_EQ(bytes(kPath), before);
    EXPECT_EQ(catalog_notices(), 0u);
    if (stored) remove_catalog();
  }
}

TEST_F(CatalogTest, ADamagedCatalogFailsEveryReadAndUpdateAndIsNeverWrittenOver) {
  const std::string whole = store::encode_json(two_datasets());
  struct Case {
    const char* label;
    std::string bytes;
    bool damaged;
  };
  const Case cases[] = {
      {"cut short", whole.substr(0, whole.size() / 2), true},
      {"a second JSON value after the catalog", whole + " {}", true},
      {"a second catalog after the catalog", whole + whole, true},
      {"empty", "", true},
      {"not an object", "\"catalog\"", true},
      {"a required counter missing", R"({"nextDatasetId":1,"nextSavedVersionId":1})", true},
      {"white space after the catalog", whole + " \n\t\r ", false},
  };
  const core::DatasetSchema schema;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(run(store.put_object(kPath, c.bytes)));
    int runs = 0;
    CatalogChange change = [&](core::Catalog& catalog) -> std::expected<void, EngineError> {
      ++runs;
      catalog.next_group_id = 40;
      return {};
    };
    const int writes_before = writes();
    auto loaded = run(load_catalog(*engine, 3));
    const std::expected<void, EngineError> updates[] = {
        run(update_catalog(*engine, 3, change)),
        run(note_dataset_on_catalog(*engine, 3, 5)),
        run(note_dataset_binding_on_catalog(*engine, 3, 77, schema)),
    };
    if (!c.damaged) {
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_EQ(*loaded, two_datasets());
      for (const auto& updated : updates) EXPECT_TRUE(updated) << updated.error().to_string();
      EXPECT_EQ(catalog().next_group_id, 40u);
      EXPECT_EQ(catalog_notices(), 3u);
      continue;
    }
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, EngineError::Kind::Store);
    EXPECT_TRUE(loaded.error().to_string().starts_with(kCorruptPrefix)) << loaded.error().to_string();
    for (const auto& updated : updates) {
      ASSERT_FALSE(updated);
      EXPECT_EQ(updated.error().to_string(), loaded.error().to_string());
    }
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(bytes(kPath), c.bytes);
    EXPECT_EQ(writes(), writes_before);
    EXPECT_EQ(catalog_notices(), 0u);
  }
}

// A look reads the catalog as the catalog documents are read: a value under an unknown key counts
// toward the nesting limit, and keep marks are unknown keys. An update reads it with the stored
// reader, which passes over the deep value (its write leaves the key out) and keeps the marks.
TEST_F(CatalogTest, LoadsHoldUnknownValuesToTheNestingLimitAndUpdatesPassOverThem) {
  core::Catalog kept = two_datasets();
  kept.datasets.at(5).keep = true;
  kept.datasets.at(5).kept_by = 9;
  kept.datasets.at(5).kept_at = jan2_at(9);
  const std::string whole = store::encode_json(kept);
  struct Case {
    const char* after;  // the unknown key follows this text: the catalog's own brace or dataset 5's
    std::size_t levels;   // of nested arrays under the unknown key
    std::size_t allowed;  // the levels left for it: the catalog is the first, dataset 5 the third
  };
  const Case cases[] = {
      {"{", 126, 126}, {"{", 127, 126}, {"{", 600, 126}, {R"("5":{)", 124, 124}, {R"("5":{)", 125, 124},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.after) + " " + std::to_string(c.levels));
    std::string stored = whole;
    stored.insert(stored.find(c.after) + std::strlen(c.after),
                  R"("zz":)" + std::string(c.levels, '[') + std::string(c.levels, ']') + ",");
    ASSERT_TRUE(run(store.put_object(kPath, stored)));
    auto loaded = run(load_catalog(*engine, 3));
    if (c.levels <= c.allowed) {
      ASSERT_TRUE(loaded) << loaded.error().to_string();
      EXPECT_EQ(*loaded, two_datasets());  // without the keep marks
    } else {
      // Refused at the first bracket past the allowed levels.
      const std::size_t column = stored.find(R"("zz":)") + 5 + c.allowed + 1;
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().to_string(),
                kCorruptPrefix + "recursion limit exceeded at line 1 column " + std::to_string(column));
    }

    auto updated = run(update_catalog(*engine, 3, [](core::Catalog& catalog) -> std::expected<void, EngineError> {
      catalog.next_group_id = 40;
      return {};
    }));
    ASSERT_TRUE(updated) << updated.error().to_string();
    core::Catalog expected = kept;
    expected.next_group_id = 40;
    EXPECT_EQ(catalog(), expected);
    EXPECT_EQ(bytes(kPath).value().find(R"("zz")"), std::string::npos);
    EXPECT_EQ(catalog_notices(), 1u);
  }
}

// The look that shows keep marks reads what a plain look drops, held to the same nesting limit.
TEST_F(CatalogTest, TheLookWithKeepMarksKeepsThemWhereAPlainLookDropsThem) {
  core::Catalog kept = two_datasets();
  kept.datasets.at(5).keep = true;
  kept.datasets.at(5).kept_by = 9;
  kept.datasets.at(5).kept_at = jan2_at(9);
  kept.keep_selection = core::KeepSelection{jan2_at(8), 9, true, false};
  ASSERT_TRUE(run(store.put_object(kPath, store::encode_json(kept))));
  auto shown = run(load_catalog_with_keep_marks(*engine, 3));
  ASSERT_TRUE(shown) << shown.error().to_string();
  EXPECT_EQ(*shown, kept);
  auto looked = run(load_catalog(*engine, 3));
  ASSERT_TRUE(looked) << looked.error().to_string();
  EXPECT_EQ(*looked, two_datasets());

  std::string deep = store::encode_json(kept);
  deep.insert(1, R"("zz":)" + std::string(127, '[') + std::string(127, ']') + ",");
  ASSERT_TRUE(run(store.put_object(kPath, deep)));
  auto refused = run(load_catalog_with_keep_marks(*engine, 3));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), kCorruptPrefix + "recursion limit exceeded at line 1 column 133");
}

TEST_F(CatalogTest, NotingADatasetStampsItsEntryOnlyAndAlwaysWrites) {
  struct Case {
    const char* label;
    bool catalog_stored;
    std::uint64_t dataset;
    bool rival;  // renames dataset 6 and moves the clock on between our read and our write
  };
  const Case cases[] = {
      {"no catalog yet", false, 5, false},
      {"an entry", true, 5, false},
      {"no entry", true, 77, false},
      {"an entry, after a lost race", true, 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.catalog_stored) put_catalog(two_datasets());
    racing->races = c.rival ? 1 : 0;
    racing->after_read = [this](store::ObjectStore& inner) {
      rival_change(inner, [](core::Catalog& catalog) { catalog.datasets.find(6)->second.name = "renamed"; });
      clock->advance(1s);
    };
    clock->advance(1min);
    const int writes_before = writes();
    auto noted = run(note_dataset_on_catalog(*engine, 3, c.dataset));
    ASSERT_TRUE(noted) << noted.error().to_string();

    core::Catalog expected = c.catalog_stored ? two_datasets() : core::Catalog{};
    if (c.rival) expected.datasets.find(6)->second.name = "renamed";
    if (auto found = expected.datasets.find(c.dataset); found != expected.datasets.end()) {
      found->second.updated_at = utc_now(*engine);  // the clock as the successful attempt read it
    }
    EXPECT_EQ(catalog(), expected);
    EXPECT_EQ(writes() - writes_before, c.rival ? 3 : 1);
    EXPECT_EQ(catalog_notices(), 1u);
    remove_catalog();
  }
}

TEST_F(CatalogTest, NotingABindingWritesOnlyWhenTheEntryShowsAnotherOne) {
  struct Case {
    const char* label;
    std::uint64_t dataset;
    core::BindingMode mode;
    std::optional<core::BindingSource> source;
    bool input;
    bool written;
    core::BindingSummary shown;  // on the entry afterwards
  };
  const core::BindingSource local = query_through(core::LocalConnection{"c1", std::nullopt});
  const core::BindingSource gateway_private = query_through(core::GatewayConnection{7, false});
  const core::BindingSource gateway_public = query_through(core::GatewayConnection{7, true});
  using core::BindingMode;
  using core::BindingSourceKind;
  const Case cases[] = {
      {"kept without source, as shown", 5, BindingMode::Kept, std::nullopt, false, false, {}},
      {"a query through this computer, as shown", 6, BindingMode::Kept, local, false, false,
       {BindingMode::Kept, BindingSourceKind::Query, false, true}},
      {"kept to read-through on the same source", 6, BindingMode::ReadThrough, local, false, true,
       {BindingMode::ReadThrough, BindingSourceKind::Query, false, true}},
      {"a gateway that forbids public reports", 5, BindingMode::Kept, gateway_private, false, true,
       {BindingMode::Kept, BindingSourceKind::Query, true, false}},
      {"a gateway that allows them", 5, BindingMode::Kept, gateway_public, false, true,
       {BindingMode::Kept, BindingSourceKind::Query, true, true}},
      {"an input dataset", 5, BindingMode::Kept, std::nullopt, true, true, {}},
      {"a dataset without entry", 77, BindingMode::ReadThrough, local, false, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    put_catalog(two_datasets());
    const auto before = bytes(kPath);
    core::DatasetSchema schema;
    schema.dataset_id = c.dataset;
    schema.binding.mode = c.mode;
    schema.binding.source = c.source;
    if (c.input) schema.rows.input = core::InputKeys{{"k"}, ""};
    clock->advance(1min);
    const int writes_before = writes();

    auto noted = run(note_dataset_binding_on_catalog(*engine, 3, c.dataset, schema));
    ASSERT_TRUE(noted) << noted.error().to_string();
    core::Catalog expected = two_datasets();
    if (auto found = expected.datasets.find(c.dataset); c.written && found != expected.datasets.end()) {
      found->second.binding = c.shown;
      found->second.input = c.input;
      found->second.updated_at = utc_now(*engine);
    }
    EXPECT_EQ(catalog(), expected);
    EXPECT_EQ(writes() - writes_before, c.written ? 1 : 0);
    EXPECT_EQ(catalog_notices(), c.written ? 1u : 0u);
    if (!c.written) {
      EXPECT_EQ(bytes(kPath), before);
    }
  }
}

// --- Several processes on one folder ---------------------------------------------------------

// The counter that child `which` adds to: one of its own, so every success is visible in the end.
constexpr std::uint64_t core::Catalog::* kCounters[] = {&core::Catalog::next_report_id, &core::Catalog::next_folder_id,
                                                        &core::Catalog::next_group_id,
                                                        &core::Catalog::next_connection_id};

// Adds one to its counter `updates` times through its own engine over the folder, and reports
// each outcome as one byte on `out`: 'S' success, 'C' the concurrent-update error, 'D' the damaged
// catalog's error, 'E' anything else.
int add_to_counter(const std::filesystem::path& root, std::size_t which, int updates, int out,
                   core::test::StartGate& gate) {
  ::alarm(60);  // never outlive a parent that went away
  boost::asio::io_context io;
  auto owned = test::folder_engine(root);
  if (!owned) return 2;
  Engine& engine = *owned;
  gate.wait_in_child();
  for (int i = 0; i < updates; ++i) {
    CatalogChange add = [which](core::Catalog& c) -> std::expected<void, EngineError> {
      ++(c.*kCounters[which]);
      return {};
    };
    auto done = test::run_on(io, update_catalog(engine, 3, add));
    char outcome = 'S';
    if (!done) {
      const std::string text = done.error().to_string();
      outcome = text == "concurrent update: catalog for tenant 3" ? 'C' : text.starts_with(kCorruptPrefix) ? 'D' : 'E';
    }
    if (::write(out, &outcome, 1) != 1) return 3;
  }
  return 0;
}

// Writes `bytes` over the catalog as one more conditional writer: an overwrite would not be ordered
// against the children's conditional writes, so one of them could land over it.
void damage(const std::filesystem::path& root, const std::string& bytes) {
  auto files = store::SharedFileStore::open(root).value();
  const auto path = store::ObjectPath::parse(kPath).value();
  for (;;) {
    auto read = files->get(path, store::GetOptions{});
    ASSERT_TRUE(read);
    auto written = files->put(path, bytes, store::PutMode::update({read->meta.e_tag, std::nullopt}));
    if (written) return;
    ASSERT_EQ(written.error().kind, store::ObjectStoreError::Kind::Precondition);
  }
}

// Four children adding to their counters at once; `corrupt` (when given) is written over the
// catalog as soon as the first child reports a success.
struct Race {
  Race(const std::filesystem::path& root, int updates, const std::optional<std::string>& corrupt) {
    core::test::StartGate gate;
    std::vector<std::array<int, 2>> pipes(std::size(kCounters));
    for (auto& p : pipes) EXPECT_EQ(::pipe(p.data()), 0);
    for (std::size_t which = 0; which < pipes.size(); ++which) {
      children.emplace_back([&, which] {
        for (std::size_t other = 0; other < pipes.size(); ++other) {
          ::close(pipes[other][0]);
          if (other != which) ::close(pipes[other][1]);
        }
        return add_to_counter(root, which, updates, pipes[which][1], gate);
      });
    }
    for (auto& p : pipes) ::close(p[1]);
    gate.open();
    outcomes.resize(pipes.size());
    if (corrupt) {
      char c = 0;
      while (c != 'S' && ::read(pipes[0][0], &c, 1) == 1) outcomes[0].push_back(c);
      damage(root, *corrupt);
    }
    for (std::size_t which = 0; which < pipes.size(); ++which) {
      char c = 0;
      while (::read(pipes[which][0], &c, 1) == 1) outcomes[which].push_back(c);
      ::close(pipes[which][0]);
      exits.push_back(children[which].wait());
    }
  }

  std::vector<core::test::ChildProcess> children;
  std::vector<std::string> outcomes;  // per child, in order
  std::vector<int> exits;
};

std::size_t count(const std::string& outcomes, char c) {
  return static_cast<std::size_t>(std::count(outcomes.begin(), outcomes.end(), c));
}

TEST(CatalogProcesses, EveryUpdateReportedDoneIsStoredAndEveryFailureIsTheConcurrentError) {
  test::TempFolder folder;
  constexpr int kUpdates = 200;
  Race race(folder.path(), kUpdates, std::nullopt);
  auto files = store::SharedFileStore::open(folder.path()).value();
  auto stored = files->get(store::ObjectPath::parse(kPath).value(), store::GetOptions{});
  ASSERT_TRUE(stored);
  const core::Catalog final_catalog = store::decode_json<core::Catalog>(kPath, stored->bytes).value();
  for (std::size_t which = 0; which < std::size(kCounters); ++which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(race.exits[which], 0);
    const std::string& outcomes = race.outcomes[which];
    ASSERT_EQ(outcomes.size(), static_cast<std::size_t>(kUpdates));
    EXPECT_EQ(count(outcomes, 'S') + count(outcomes, 'C'), outcomes.size()) << outcomes;
    // Neither lost nor applied twice: one more than the successes, as every counter starts at 1.
    EXPECT_EQ(final_catalog.*kCounters[which], 1 + count(outcomes, 'S'));
  }
}

TEST(CatalogProcesses, ACatalogDamagedWhileProcessesUpdateItIsNeverWrittenOver) {
  test::TempFolder folder;
  const std::string corrupt = R"({"nextReportId":)";
  Race race(folder.path(), 100, corrupt);
  auto files = store::SharedFileStore::open(folder.path()).value();
  EXPECT_EQ(files->get(store::ObjectPath::parse(kPath).value(), store::GetOptions{}).value().bytes, corrupt);
  for (std::size_t which = 0; which < std::size(kCounters); ++which) {
    SCOPED_TRACE(which);
    EXPECT_EQ(race.exits[which], 0);
    const std::string& outcomes = race.outcomes[which];
    // Once a child has seen the damage it sees nothing else. The first child goes on after the
    // success that set the damage off, so it meets it; the others may have finished before.
    const auto first_damage = outcomes.find('D');
    if (which == 0) {
      ASSERT_NE(first_damage, std::string::npos) << outcomes;
    }
    if (first_damage != std::string::npos) {
      EXPECT_EQ(outcomes.find_first_not_of('D', first_damage), std::string::npos) << outcomes;
    }
    EXPECT_EQ(count(outcomes, 'E'), 0u) << outcomes;
  }
}

}  // namespace
}  // namespace tabrix::engine
