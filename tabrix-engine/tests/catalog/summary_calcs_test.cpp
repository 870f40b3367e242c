// Saving summary calculations: input checks, ids from the catalog, the name check, replacement,
// and the change notices of its catalog updates.
#include "tabrix-engine/catalog/summary_calcs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "catalog_fixture.hpp"
#include "tabrix-testing/engine_test_support.hpp"
#include "tabrix-core/workspace/catalog_entries.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-store/memory_store.hpp"

namespace tabrix::engine {
namespace {

// The formula and the format carry blanks at both ends, so a case that reads back "sum(x)" and
// "0.0" shows that the save trims them. An id of 0 for the primary dataset gives the input that
// the dataset check refuses.
SummaryCalcInput input(std::string name, std::uint64_t primary, std::vector<std::uint64_t> more) {
  SummaryCalcInput in;
  in.name = std::move(name);
  in.formula = " sum(x) ";
  in.primary_dataset_id = primary;
  in.dataset_ids = std::move(more);
  in.format = " 0.0 ";
  in.description = "";
  return in;
}

// Seeds a catalog with put_catalog, then saves through the engine with save, both for tenant 3.
// The inherited catalog() and catalog_notices() then show what the save left behind and which
// notices it sent.
class SummaryCalcTest : public ::testing::Test, protected test::CatalogFixture {
 protected:
  // Writes a fresh catalog straight to the store, so it sends no change notice and drops any
  // calculation listed before. Declaring it here hides the fixture's overload that takes a whole
  // catalog.
  void put_catalog(std::uint64_t next_id, std::vector<std::uint64_t> deleted = {}) {
    core::Catalog catalog;
    catalog.next_summary_calc_id = next_id;
    for (std::uint64_t d : {5, 7, 9}) {
      core::DatasetSummary s;
      s.dataset_id = d;
      s.name = fmt::format("d{}", d);
      // A deleted dataset stays listed and is only flagged, so a save has to look at the flag as
      // well as at the id.
      s.deleted = std::find(deleted.begin(), deleted.end(), d) != deleted.end();
      catalog.datasets.emplace(d, s);
    }
    ASSERT_TRUE(run(store::put_json(store, catalog_path(3), catalog)));
  }
  // An id of 0 asks for a new calculation, while another id replaces the one stored under it. The
  // default user 21 is the creator that later cases expect to survive a replacement by user 99.
  std::expected<core::SummaryCalcSummary, EngineError> save(std::uint64_t id, SummaryCalcInput in,
                                                            std::uint64_t user = 21) {
    return run(save_summary_calc(*engine, 3, id, std::move(in), user));
  }
};

TEST_F(SummaryCalcTest, RefusesBadInputBeforeTouchingTheStore) {
  struct Case {
    SummaryCalcInput in;
    std::string error;
  };
  auto no_formula = input("  Revenue ", 5, {});
  // A tab and a no-break space count as blank too, so this formula is refused like an empty one.
  no_formula.formula = " \t\u00A0";
  // The checks run in order: name, brackets, formula, datasets.
  auto nothing = input(" ", 0, {});
  // This input breaks the name, formula and dataset rules at once, so the error it gets shows that
  // the name is checked first.
  nothing.formula = "";
  auto bracket_no_formula = input("[Revenue]", 0, {});
  bracket_no_formula.formula = " ";
  auto no_formula_no_dataset = input("Revenue", 0, {});
  no_formula_no_dataset.formula = "";
  // The first three cases break several rules each and pin the order of the checks. The others
  // break one rule each, among them a name made of a tab and an ideographic space, and a zero id
  // hidden behind a good one in the list.
  const Case cases[] = {
      {nothing, "invalid: a Summary Calculation needs a name"},
      {bracket_no_formula, "invalid: a Summary Calculation's name cannot contain [ or ]"},
      {no_formula_no_dataset, "invalid: Summary Calculation 'Revenue' needs a formula"},
      {input(" \t\u3000", 5, {}), "invalid: a Summary Calculation needs a name"},
      {input("Rev[enue", 5, {}), "invalid: a Summary Calculation's name cannot contain [ or ]"},
      {input("Revenue]", 5, {}), "invalid: a Summary Calculation's name cannot contain [ or ]"},
      {no_formula, "invalid: Summary Calculation 'Revenue' needs a formula"},
      {input("Revenue", 0, {7}), "not found: dataset 0"},
      {input("Revenue", 5, {7, 0}), "not found: dataset 0"},
  };
  for (const auto& c : cases) {
    auto failed = save(0, c.in);
    ASSERT_FALSE(failed) << c.error;
    EXPECT_EQ(failed.error().to_string(), c.error);
  }
  // No catalog was put for this case, so an empty listing under the tenant's prefix shows that
  // none of the refused saves wrote anything.
  EXPECT_TRUE(run(store.list_objects(std::string("u3"))).value().empty());
  EXPECT_EQ(catalog_notices(), 0u);
}

TEST_F(SummaryCalcTest, CreatesUnderTheNextIdAndListsItInTheCatalog) {
  put_catalog(12);
  // The list repeats 7 and names the primary dataset 5 again. The saved list holds each id once,
  // primary included: 5, 7, 9.
  auto in = input("  Revenue ", 5, {7, 5, 7, 9});
  in.description = " gross\n";
  auto saved = save(0, in).value();
  EXPECT_EQ(saved.summary_calc_id, 12u);
  EXPECT_EQ(saved.name, "Revenue");
  EXPECT_EQ(saved.formula, "sum(x)");
  EXPECT_EQ(saved.format, "0.0");
  EXPECT_EQ(saved.description, "gross");
  EXPECT_EQ(saved.dataset_ids, (std::vector<std::uint64_t>{5, 7, 9}));
  EXPECT_EQ(saved.created_by, 21u);
  EXPECT_EQ(saved.created_at, saved.updated_at);
  // The path is spelled out instead of built with summary_calc_path, so a change of the stored
  // layout fails here.
  EXPECT_EQ(run(store::get_json<core::SummaryCalcSummary>(store, "u3/summary-calcs/12.json")).value()->document,
            saved);
  const auto after = catalog();
  EXPECT_EQ(after.next_summary_calc_id, 13u);
  ASSERT_TRUE(after.summary_calcs.contains(12));
  // The catalog entry must be exactly what summary_calc_ref derives from the saved document;
  // otherwise the listing and the document would disagree.
  EXPECT_EQ(after.summary_calcs.at(12), core::summary_calc_ref(saved));
  // One create sends two catalog notices. The listener is subscribed before the save, and
  // put_catalog adds none to the count.
  EXPECT_EQ(catalog_notices(), 2u);
}

// A catalog whose counter lags behind its calculations must not hand out a listed id: the new
// document would replace that calculation's.
TEST_F(SummaryCalcTest, ALaggingCounterNeverHandsOutAListedId) {
  put_catalog(12);
  const auto listed = save(0, input("Revenue", 5, {})).value();
  // The counter is lowered in place so that calculation 12 stays listed; put_catalog would have
  // written a catalog without it.
  ASSERT_TRUE(run(update_catalog(*engine, 3, [](core::Catalog& c) -> std::expected<void, EngineError> {
    c.next_summary_calc_id = 3;
    return {};
  })));
  auto added = save(0, input("Costs", 5, {})).value();
  // The counter says 3, but 12 is listed, so the new id is 13 and the counter moves on to 14.
  EXPECT_EQ(added.summary_calc_id, 13u);
  EXPECT_EQ(catalog().next_summary_calc_id, 14u);
  EXPECT_EQ(run(load_summary_calc(store, 3, 12)).value(), listed);
  EXPECT_EQ(catalog().summary_calcs.at(12).name, "Revenue");
}

TEST_F(SummaryCalcTest, ReplacingKeepsCreationAndChecksTheStoredDocument) {
  put_catalog(12);
  auto first = save(0, input("Revenue", 5, {7}), 21).value();
  auto old = first;
  // This creation time exists only in the stored document, so finding it in the replacement proves
  // that it was read from there and not taken from the clock or the caller.
  old.created_at = *core::UtcDateTime::from_unix_seconds(1'000'000'000);
  // Damaged in place: the id inside is not the one it is stored under.
  old.summary_calc_id = 40;
  ASSERT_TRUE(run(store::put_json(store, summary_calc_path(3, 12), old)));

  // Its own entry is skipped by the name check.
  auto replaced = save(12, input("revenue", 5, {7}), 99).value();
  // The id given to the save wins over the 40 inside the old document, in the answer, in the
  // stored document and in the catalog entry alike.
  EXPECT_EQ(replaced.summary_calc_id, 12u);
  EXPECT_EQ(run(load_summary_calc(store, 3, 12)).value().summary_calc_id, 12u);
  EXPECT_EQ(catalog().summary_calcs.at(12).summary_calc_id, 12u);
  EXPECT_EQ(replaced.created_by, 21u);
  EXPECT_EQ(replaced.created_at, old.created_at);
  EXPECT_GE(replaced.updated_at, first.updated_at);
  EXPECT_EQ(replaced.name, "revenue");
  EXPECT_EQ(catalog().next_summary_calc_id, 13u);
  // Drains the notices of the two saves above, so that the count of 0 further down speaks only for
  // the refused save.
  catalog_notices();

  // An unused id is not a way to create a calculation under a chosen number: the save is refused,
  // stores no document and sends no notice.
  auto missing = save(99, input("Other", 5, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "not found: summary calculation 99");
  EXPECT_FALSE(run(store.get_object(summary_calc_path(3, 99))).value());
  EXPECT_EQ(catalog_notices(), 0u);
}

// The loads hold a value under an unknown key to the nesting limit; a save over the document reads
// it as the store does, so such a document is replaced rather than blocking its own repair.
TEST_F(SummaryCalcTest, LoadsHoldUnknownValuesToTheNestingLimitAndASaveReplacesTheDocument) {
  put_catalog(12);
  const core::SummaryCalcSummary first = save(0, input("Revenue", 5, {7}), 21).value();
  const std::string whole = store::encode_json(first);
  struct Case {
    // With 126 arrays inside the document the nesting is 127 levels deep and still reads; the
    // 127th array makes 128 and is refused. The text before the arrays is 6 characters long, so
    // that bracket stands at column 6 + 127 = 133. With 400 arrays the reader stops at the same
    // bracket, hence the same column.
    std::size_t levels;        // of nested arrays under an unknown key, the document being the first
    const char* load_refusal;  // nothing when the loads read
  } cases[] = {
      {126, nullptr},
      {127, "recursion limit exceeded at line 1 column 133"},
      {400, "recursion limit exceeded at line 1 column 133"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    const std::string deep = std::string(c.levels, '[') + std::string(c.levels, ']');
    // Dropping the first character of the encoded document removes its opening brace, so the
    // unknown key comes first and the real fields follow in the same object. Each round starts
    // again from the first save's document, which keeps the cases independent.
    ASSERT_TRUE(run(store.put_object(summary_calc_path(3, 12), R"({"zz":)" + deep + "," + whole.substr(1))));
    auto loaded = run(load_summary_calc(store, 3, 12));
    auto listed = run(list_summary_calcs(store, 3, {12}));
    if (c.load_refusal == nullptr) {
      EXPECT_EQ(loaded.value(), first);
      EXPECT_EQ(listed.value(), std::vector{first});
    } else {
      const std::string refusal = std::string("store: corrupt json at u3/summary-calcs/12.json: ") + c.load_refusal;
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().to_string(), refusal);
      ASSERT_FALSE(listed);
      EXPECT_EQ(listed.error().to_string(), refusal);
    }

    auto replaced = save(12, input("Revenue", 5, {7}), 99);
    ASSERT_TRUE(replaced) << replaced.error().to_string();
    // The creator and the creation time come out of the very document that the loads refuse, so
    // the save must have read past the deep value.
    EXPECT_EQ(replaced->created_by, 21u);
    EXPECT_EQ(replaced->created_at, first.created_at);
    EXPECT_EQ(run(load_summary_calc(store, 3, 12)).value(), *replaced);
  }
}

TEST_F(SummaryCalcTest, SameNameOnTheSameDatasetListIsRefused) {
  put_catalog(4);
  ASSERT_TRUE(save(0, input("Revenue", 5, {7})));
  // The name is compared without regard to case, and the refusal quotes the listed spelling, not
  // the one sent.
  auto clash = save(0, input("REVENUE", 5, {7}));
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().to_string(), "invalid: Summary Calculation 4 is already named 'Revenue' on these datasets");
  // The same name is fine on another dataset list. Swapping the primary also makes another list: 7
  // with 5 does not clash with 5 with 7.
  EXPECT_TRUE(save(0, input("revenue", 5, {9})));
  EXPECT_TRUE(save(0, input("revenue", 7, {5})));
}

TEST_F(SummaryCalcTest, NameCheckSkipsOnlyTheCalculationBeingReplaced) {
  // Listed under id 0, the id that also asks for a new one (a counter that stood at 0 once handed
  // it out); it is never the one being saved.
  put_catalog(0);
  ASSERT_TRUE(run(update_catalog(*engine, 3, [](core::Catalog& c) -> std::expected<void, EngineError> {
    // No document is stored for this entry, so the name quoted in the refusals below comes from
    // the catalog listing.
    core::SummaryCalcRef listed;
    listed.name = "Revenue";
    listed.primary_dataset_id = 5;
    listed.dataset_ids = {5, 7};
    c.summary_calcs.insert_or_assign(0, listed);
    return {};
  })));
  auto created = save(0, input("revenue", 5, {7}));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), "invalid: Summary Calculation 0 is already named 'Revenue' on these datasets");

  // Although the counter stands at 0, the new calculation gets id 1, since 0 is listed already.
  ASSERT_EQ(save(0, input("Margin", 5, {7})).value().summary_calc_id, 1u);
  // Replacing calculation 1 skips its own entry but still meets entry 0. Taking its own name in
  // another case, as the last save does, is allowed.
  auto renamed = save(1, input("REVENUE", 5, {7}));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().to_string(), "invalid: Summary Calculation 0 is already named 'Revenue' on these datasets");
  EXPECT_TRUE(save(1, input("margin", 5, {7})));
  EXPECT_EQ(catalog().summary_calcs.size(), 2u);
}

TEST_F(SummaryCalcTest, StampsComeFromTheEngineClock) {
  put_catalog(1);
  // The fixture's clock moves only when advanced, so both stamps can be compared for equality with
  // the time read before the save.
  const auto start = core::UtcDateTime::from_sys_time(clock->wall_now());
  auto created = save(0, input("Revenue", 5, {})).value();
  EXPECT_EQ(created.created_at, start);
  EXPECT_EQ(created.updated_at, start);

  clock->advance(std::chrono::seconds(90));
  auto replaced = save(created.summary_calc_id, input("Revenue", 5, {}), 99).value();
  EXPECT_EQ(replaced.created_at, start);
  EXPECT_EQ(replaced.updated_at, core::UtcDateTime::from_sys_time(clock->wall_now()));
  // Guards the line above: had the clock not moved, the update stamp would match it even if the
  // save kept the old one.
  EXPECT_NE(replaced.updated_at, start);
}

TEST_F(SummaryCalcTest, MissingOrDeletedDatasetIsNotFound) {
  // With no catalog stored the save answers as if no dataset existed, and names the primary
  // dataset 9 before the listed 5.
  auto no_catalog = save(0, input("Revenue", 9, {5}));
  ASSERT_FALSE(no_catalog);
  EXPECT_EQ(no_catalog.error().to_string(), "not found: dataset 9");

  put_catalog(1, {7});
  auto deleted = save(0, input("Revenue", 5, {7}));
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().to_string(), "not found: dataset 7");
  // A refused save uses up no id, so the counter still stands at 1.
  EXPECT_EQ(catalog().next_summary_calc_id, 1u);
  EXPECT_EQ(catalog_notices(), 0u);
}

}  // namespace
}  // namespace tabrix::engine

namespace tabrix::engine {
namespace {

// Reads calculations without an engine, through a store that counts the reads of each path and can
// be told to refuse one. That makes visible which documents a list call went on to read.
class LoadSummaryCalcsTest : public ::testing::Test {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return test::run_on(io, std::move(a));
  }
  void put(std::uint64_t id, const std::string& text) {
    ASSERT_TRUE(run(store.put_object(summary_calc_path(3, id), text)));
  }
  void put_calc(std::uint64_t id) {
    // Line breaks and tabs after the document are accepted by the loads, unlike a second value,
    // which a later case uses as corrupt input.
    put(id, fmt::format(R"({{"summaryCalcId":{},"name":"c{}","formula":"1","primaryDatasetId":5,"datasetIds":[5],)"
                        R"("format":"","higherIsBetter":true,"description":"","createdBy":1,)"
                        R"("createdAt":"2026-01-02T03:04:05Z","updatedAt":"2026-01-02T03:04:05Z"}})",
                        id, id) + " \n\t");
  }
  std::vector<std::uint64_t> ids_of(const std::vector<core::SummaryCalcSummary>& calcs) {
    std::vector<std::uint64_t> out;
    for (const auto& c : calcs) out.push_back(c.summary_calc_id);
    return out;
  }
  int reads(std::uint64_t id) { return counting->reads(summary_calc_path(3, id)); }

  boost::asio::io_context io;
  // Must be declared before the document store, which is built from it; members are initialized in
  // the order of their declaration.
  std::shared_ptr<test::ReadCountingStore> counting =
      std::make_shared<test::ReadCountingStore>(std::make_shared<store::InMemoryStore>());
  store::DocumentStore store = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(counting),
                                                            std::make_shared<qvr::platform::BlockingPool>(1));
};

TEST_F(LoadSummaryCalcsTest, MissingOnesAreLeftOutInOrder) {
  for (std::uint64_t id : {4, 6, 8}) put_calc(id);
  // Results follow the order asked, and a missing id is skipped without an error. An id asked
  // twice is answered twice: 8, 4, 8 gives three entries.
  struct Case {
    std::vector<std::uint64_t> asked;
    std::vector<std::uint64_t> found;
  } cases[] = {
      {{}, {}},
      {{4, 5, 6}, {4, 6}},
      {{6, 5, 4}, {6, 4}},
      {{8, 4, 8}, {8, 4, 8}},
      {{5, 7}, {}},
  };
  for (const Case& c : cases) {
    auto got = run(list_summary_calcs(store, 3, c.asked));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(ids_of(*got), c.found);
  }
  // Only the case 8, 4, 8 asks for 8, so the two reads show that a repeated id is read once for
  // each time it is asked.
  EXPECT_EQ(reads(8), 2);
  EXPECT_EQ(run(load_summary_calc(store, 3, 5)).error().to_string(), "not found: summary calculation 5");
}

TEST_F(LoadSummaryCalcsTest, AnyOtherFailureEndsTheListAndNothingAfterItIsRead) {
  put_calc(6);
  // The first value is whole, but a second one follows it, so the document counts as corrupt and
  // not as missing.
  put(4, R"({"summaryCalcId":4} {"summaryCalcId":4})");
  auto got = run(list_summary_calcs(store, 3, {6, 4, 5}));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().to_string().starts_with("store: corrupt json at u3/summary-calcs/4.json: "))
      << got.error().to_string();
  EXPECT_EQ(reads(5), 0);

  // Here 5 is missing and gets skipped, 6 fails in the store and ends the list, and 7 is not
  // reached.
  counting->refused = summary_calc_path(3, 6);
  auto refused = run(list_summary_calcs(store, 3, {5, 6, 7}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, EngineError::Kind::Store);
  EXPECT_EQ(reads(7), 0);
}

}  // namespace
}  // namespace tabrix::engine
