// The small selections behind several routes, each as a table: which summary calculations a
// dataset's deletion takes with it (those listing it and those whose primary dataset it is, a
// calculation naming it twice taken once), over DELETE /v1/datasets/{id} and the catalog file it
// leaves; a person's report grants on GET /v1/permissions (reports ascending, reports without
// grants giving nothing); and which replay queries a written name means (A to Z in either case,
// every other character exactly).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-query/syntax/names.hpp"

namespace tabrix::api::lookup_steps_table_test {
namespace {

using core::AccountRole;
using test::route_answers::shown;
using test::RouteWorld;
using test::Seed;

// The primary dataset is not added to the list, so a case can make a calculation whose primary is
// missing from its own `dataset_ids`.
core::SummaryCalcRef lookup_calc(std::uint64_t id, std::uint64_t primary, std::vector<std::uint64_t> datasets) {
  core::SummaryCalcRef calc;
  calc.summary_calc_id = id;
  calc.name = fmt::format("Calc {}", id);
  calc.primary_dataset_id = primary;
  calc.dataset_ids = std::move(datasets);
  return calc;
}

// Calls the selection directly on a catalog built in memory, without a route or a store, so a
// failure here points at the selection itself and not at the deletion that uses it.
TEST(LookupStepsTable, SummaryCalculationsUsingADataset) {
  core::Catalog catalog;
  catalog.summary_calcs.insert_or_assign(1, lookup_calc(1, 4, {4}));     // primary and listed
  catalog.summary_calcs.insert_or_assign(2, lookup_calc(2, 5, {5, 4}));  // listed only
  catalog.summary_calcs.insert_or_assign(3, lookup_calc(3, 4, {5}));     // primary only
  catalog.summary_calcs.insert_or_assign(4, lookup_calc(4, 5, {5}));     // neither
  catalog.summary_calcs.insert_or_assign(5, lookup_calc(5, 6, {4, 4}));  // listed twice
  struct Case {
    std::uint64_t dataset;
    std::vector<std::uint64_t> calcs;
  };
  // Whole vectors are compared, so order and repeats count as well as membership. Dataset 4 gives
  // 1 (both ways), 2 (listed), 3 (primary) and 5 once although it lists 4 twice; dataset 6 is
  // reached only as the primary of 5, and 9 by nothing.
  const Case cases[] = {{4, {1, 2, 3, 5}}, {5, {2, 3, 4}}, {6, {5}}, {9, {}}};
  for (const Case& c : cases)
    EXPECT_EQ(engine::summary_calcs_using_dataset(catalog, c.dataset), c.calcs) << "dataset " << c.dataset;
  EXPECT_TRUE(engine::summary_calcs_using_dataset(core::Catalog{}, 4).empty());
}

TEST(LookupStepsTable, DeletingADatasetTakesTheCalculationsThatUseIt) {
  RouteWorld world;
  Seed seed(world);
  const std::uint64_t gone = seed.dataset("Gone", {"Region"});
  const std::uint64_t kept = seed.dataset("Kept", {"Region"});
  struct Case {
    const char* what;
    core::SummaryCalcRef calc;
    bool taken;
  };
  // The cases share one world and one deletion, so each needs its own id: a repeated id would
  // overwrite the earlier entry in the catalog and its document.
  const std::vector<Case> cases = {
      {"primary and listed", lookup_calc(1, gone, {gone}), true},
      {"listed beside another primary", lookup_calc(2, kept, {kept, gone}), true},
      {"primary without being listed", lookup_calc(3, gone, {kept}), true},
      {"over other datasets only", lookup_calc(4, kept, {kept}), false},
  };
  seed.catalog([&cases](core::Catalog& c) {
    for (const Case& one : cases) c.summary_calcs.insert_or_assign(one.calc.summary_calc_id, one.calc);
  });
  // The catalog seed adds only the entries, so each document is put separately. The fourth
  // calculation needs one for its survival to be seen, and without the others their absence after
  // the deletion would prove nothing. Only presence is checked, so "{}" is enough.
  for (const Case& c : cases) {
    auto put = world.run(world.state.engine->store().put_object(engine::summary_calc_path(7, c.calc.summary_calc_id), "{}"));
    ASSERT_TRUE(put) << put.error().to_string();
  }

  const auto deleted = world.http("DELETE", fmt::format("/v1/datasets/{}?owner=7", gone), RouteWorld::launch_key());
  ASSERT_EQ(deleted.status, 200) << shown(deleted);
  // Loaded after the deletion through the engine, so the checks rest on the stored state and not
  // on what the route answered.
  auto catalog = world.run(engine::load_catalog(*world.state.engine, 7));
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  // Entry and document must go or stay together: an entry left alone would name a missing file,
  // and a document left alone would be listed nowhere.
  for (const Case& c : cases) {
    const std::uint64_t id = c.calc.summary_calc_id;
    EXPECT_EQ(catalog->summary_calcs.contains(id), !c.taken) << c.what;
    EXPECT_EQ(world.file(engine::summary_calc_path(7, id)).has_value(), !c.taken) << c.what << ": its document";
  }
}

TEST(LookupStepsTable, APersonsGrantsComeInReportOrder) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "node is not installed";
  RouteWorld world;
  Seed seed(world);
  const std::uint64_t first = seed.report("First");
  const std::uint64_t second = seed.report("Second");
  const std::uint64_t third = seed.report("Third");
  // Granted to the second report before the first, so an answer in the order of granting would
  // fail the expected ascending one.
  seed.grant_report(second, 42, core::AccessLevel::Edit);
  seed.grant_report(first, 42, core::AccessLevel::View);
  seed.grant_report(first, 43, core::AccessLevel::View);
  struct Case {
    std::uint64_t grantee;
    std::string answer;
  };
  // Doubled braces are literal JSON braces to fmt, and each single pair takes a report id. Person
  // 43 shares the first report with 42, which shows that grants of others are left out.
  const std::vector<Case> cases = {
      {42, fmt::format(R"(200 [{{"reportId":{},"granteeId":42,"mode":"view","grantedBy":1,"expiresAt":null}},)"
                       R"({{"reportId":{},"granteeId":42,"mode":"edit","grantedBy":1,"expiresAt":null}}])",
                       first, second)},
      {43, fmt::format(R"(200 [{{"reportId":{},"granteeId":43,"mode":"view","grantedBy":1,"expiresAt":null}}])", first)},
      {44, "200 []"},
  };
  (void)third;  // a report without grants adds nothing
  for (const Case& c : cases)
    EXPECT_EQ(shown(world.http("GET", fmt::format("/v1/permissions?owner=7&granteeUserId={}", c.grantee),
                               RouteWorld::launch_key())),
              c.answer)
        << c.grantee;
}

TEST(LookupStepsTable, AReplayNameMatchesIgnoringTheCaseOfAToZOnly) {
  struct Case {
    const char* written;
    std::vector<query::NamedCandidate> candidates;
    std::optional<std::size_t> found;  // none: no match
    std::string refusal;               // the ambiguity, when there is one
  };
  // The sharp s is no match for "SS", and the two accented letters differ in bytes outside A to Z.
  // The literals are split after \x9F because a following "e" or "E" would be read as another hex
  // digit.
  const std::vector<Case> cases = {
      {"sales", {{std::nullopt, "Sales"}}, 0, ""},
      {"sales", {{std::nullopt, "Costs"}, {std::nullopt, "SALES"}}, 1, ""},
      {"sales", {{"ops", "Sales"}, {"west", "SALES"}}, std::nullopt,
       "More than one replay query is named [sales] (ops.[Sales], west.[SALES]). Name it with its folder"},
      {"STRASSE", {{std::nullopt, "Stra\xC3\x9F" "e"}}, std::nullopt, ""},
      {"stra\xC3\x9F" "e", {{std::nullopt, "STRA\xC3\x9F" "E"}}, 0, ""},
      {"\xC3\xA9t\xC3\xA9", {{std::nullopt, "\xC3\x89T\xC3\x89"}}, std::nullopt, ""},
      {"sale", {{std::nullopt, "Sales"}}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Written without a folder, so candidates of every folder compete, which is how "ops" and
    // "west" become ambiguous.
    const query::ReplayName written{std::nullopt, c.written, 0, 0};
    auto resolved = query::resolve_replay_name(c.candidates, written);
    // Ambiguity is an error and has no value to read, so the loop moves on before the dereference
    // below.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(resolved) << c.written;
      EXPECT_EQ(resolved.error().message, c.refusal);
      continue;
    }
    // Finding nothing is still a success, holding an empty optional; only ambiguity fails.
    // Otherwise the value is the index into `candidates`, as 1 for "SALES" after "Costs".
    ASSERT_TRUE(resolved) << c.written << ": " << resolved.error().message;
    EXPECT_EQ(*resolved, c.found) << c.written;
  }
}

}  // namespace
}  // namespace tabrix::api::lookup_steps_table_test
