// The summary calculation routes over real HTTP, read back from the stored documents and catalog:
// what a save stores (trimmed texts, the dataset list, the defaults) and keeps on a replacement,
// every refusal of a save with nothing written, the name rule across letter case and dataset
// lists, the listing cut by view on every dataset a calculation reads, and the deletion's order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "routes/route_world.hpp"
#include "routes/workspace/item_world.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"

namespace tabrix::api::summary_calcs_test {
namespace {

using namespace std::chrono_literals;
using core::AccessLevel;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

using test::workspace_items::calc_body;
using test::workspace_items::kWorkspace;

using CalcWorld = test::workspace_items::ItemWorld;

// Saves twice: id 0 creates calculation 1, then id 1 replaces it. After each save the answer is
// compared with the stored document, and after the first with the catalog entry too, so a route
// that answers one thing and stores another fails here.
TEST(SummaryCalcRoutes, ASaveStoresTheDocumentAndItsEntryAndAReplacementKeepsItsCreation) {
  CalcWorld w;
  // The body is untidy on purpose. The texts carry outer blanks, dataset 2 comes twice, the
  // primary dataset 1 stands second in the list, the description is blank and `higherIsBetter` is
  // absent. What is stored has trimmed texts, each dataset once with the primary first ([2,1,2,3]
  // becomes [1,2,3]), no description member and `higherIsBetter` true.
  const std::string created = shown(w.put("/summary-calculations", 
      0, R"~({"name":"  Margin ","formula":" SUM([Amount]) ","primaryDatasetId":1,"datasetIds":[2,1,2,3],)~"
         R"("format":" 0.0 %","description":"  "})"));
  const std::string document =
      R"~({"summaryCalcId":1,"name":"Margin","formula":"SUM([Amount])","primaryDatasetId":1,"datasetIds":[1,2,3],)~"
      R"("format":"0.0 %","higherIsBetter":true,"createdBy":1,"createdAt":"2030-03-17T17:46:41.500Z",)"
      R"("updatedAt":"2030-03-17T17:46:41.500Z"})";
  EXPECT_EQ(created, "200 " + document);
  // The answer and the stored file must match byte for byte, member order included.
  EXPECT_EQ(w.calc_document(1), document);
  // The catalog entry is a shorter copy: it has the name, the datasets, the creator and the update
  // time, but neither the formula nor the format. Those live in the document alone.
  EXPECT_EQ(w.stored_calcs(), R"([{"summaryCalcId":1,"name":"Margin","primaryDatasetId":1,"datasetIds":[1,2,3],)"
                        R"("createdBy":1,"updatedAt":"2030-03-17T17:46:41.500Z"}])");

  // The checks above use the default caller and need no minted token, so they run even where the
  // rest is skipped. Moving this line to the top would lose them.
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  // Moves `updatedAt` from 41.5 to 43.5 seconds. Without the step both times would be equal, and a
  // replacement that wrongly reset `createdAt` would go unnoticed.
  w.world.engine_clock->advance(2s);
  // Somebody other than the creator replaces the calculation, so `createdBy` staying 1 shows that
  // it is kept from the first save and not taken from the caller.
  const Headers admin = w.world.person(24, {test::member_of(kWorkspace, AccountRole::Admin)});
  // A replacement is whole, not a merge. The new body leaves out `datasetIds` and `format`, and
  // the old values do not survive: [1,2,3] becomes just the primary [2], and "0.0 %" becomes "".
  // Only the creator and the creation time carry over.
  const std::string replaced =
      R"~({"summaryCalcId":1,"name":"Margin","formula":"AVG([Amount])","primaryDatasetId":2,"datasetIds":[2],)~"
      R"("format":"","higherIsBetter":false,"description":"Lower is better","createdBy":1,)"
      R"("createdAt":"2030-03-17T17:46:41.500Z","updatedAt":"2030-03-17T17:46:43.500Z"})";
  EXPECT_EQ(shown(w.put("/summary-calculations", 1,
                        R"~({"name":"Margin","formula":"AVG([Amount])","primaryDatasetId":2,"higherIsBetter":false,)~"
                        R"("description":"Lower is better"})",
                        admin)),
            "200 " + replaced);
  EXPECT_EQ(w.calc_document(1), replaced);
}

TEST(SummaryCalcRoutes, ASaveIsRefusedByTheFirstRuleItBreaksWithNothingWritten) {
  CalcWorld w;
  // Calculation 1 holds the name 'Margin' on the list [1,2]; the first two cases collide with it.
  ASSERT_EQ(w.put("/summary-calculations", 0, calc_body("Margin", w.sales, "[2]")).status, 200);
  // An `id` of 0 asks for a new calculation, any other for a replacement. `answer` is the status
  // and the body in one text, as `shown` writes them. Messages quote trimmed names: " Cost " is
  // refused as 'Cost'. In the second case " MARGIN" on [2, 1] still collides, because the name is
  // trimmed and compared without case, and the list becomes [1,2] once the primary is put first
  // and its repeat dropped.
  struct Case {
    const char* what;
    std::uint64_t id;
    std::string body;
    std::string answer;
  } cases[] = {
      {"the same body again", 0, calc_body("Margin", 1, "[2]"),
       R"(400 {"error":"invalid","message":"invalid: Summary Calculation 1 is already named 'Margin' on these datasets"})"},
      {"the name in another case", 0, calc_body(" MARGIN", 1, "[2, 1]"),
       R"(400 {"error":"invalid","message":"invalid: Summary Calculation 1 is already named 'Margin' on these datasets"})"},
      {"a blank name", 0, calc_body("  ", 1),
       R"(400 {"error":"invalid","message":"invalid: a Summary Calculation needs a name"})"},
      {"a bracket", 0, calc_body("Mar[gin", 1),
       R"(400 {"error":"invalid","message":"invalid: a Summary Calculation's name cannot contain [ or ]"})"},
      {"no formula", 0, R"({"name":" Cost ","formula":" ","primaryDatasetId":1})",
       R"(400 {"error":"invalid","message":"invalid: Summary Calculation 'Cost' needs a formula"})"},
      {"a primary dataset 0", 0, calc_body("Cost", 0),
       R"(404 {"error":"notFound","message":"dataset 0"})"},
      {"a further dataset 0", 0, calc_body("Cost", 1, "[0]"),
       R"(404 {"error":"notFound","message":"dataset 0"})"},
      {"a dataset that is not there", 0, calc_body("Cost", 1, "[99]"),
       R"(404 {"error":"notFound","message":"not found: dataset 99"})"},
      {"an id without a document", 5, calc_body("Cost", 1),
       R"(404 {"error":"notFound","message":"not found: summary calculation 5"})"},
  };
  // Taken once for all the cases: as each of them is refused, none may change what the next one
  // meets.
  const std::string before = w.stored_calcs();
  for (const Case& c : cases) EXPECT_EQ(shown(w.put("/summary-calculations", c.id, c.body)), c.answer) << c.what;
  EXPECT_EQ(w.stored_calcs(), before);
  // 2 is the id a new calculation would have received, and 5 the one the last case named. Neither
  // may have left a document behind, even one the catalog does not list.
  EXPECT_FALSE(w.calc_document(2));
  EXPECT_FALSE(w.calc_document(5));

  // The same name on another list, or on the same datasets in another order, is another calculation.
  EXPECT_EQ(w.put("/summary-calculations", 0, calc_body("margin", w.sales)).status, 200);
  // The primary comes first, so this list is [2,1] and differs from calculation 1's [1,2]. Order
  // counts in the name rule.
  EXPECT_EQ(w.put("/summary-calculations", 0, calc_body("MARGIN", w.stock, "[1]")).status, 200);
  // The two saves got ids 2 and 3, so the refused ones before them used up no id.
  EXPECT_TRUE(w.calc_document(2));
  EXPECT_TRUE(w.calc_document(3));
}

TEST(SummaryCalcRoutes, TheListingShowsWhatTheCallerMayViewOnEveryDatasetOfFromTheStore) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  CalcWorld w;
  Seed seed(w.world);
  // The viewer's only grant is on this report, which reads datasets 1 and 2. That is what lets
  // them view those two datasets, and dataset 3 stays closed to them.
  const std::uint64_t board = seed.report("Board", {w.sales, w.stock});
  seed.grant_report(board, 41, AccessLevel::View);
  // The four saves get ids 1 to 4, which the file name removed below and the expected lists rely
  // on. Keep their order.
  ASSERT_EQ(w.put("/summary-calculations", 0, calc_body("Both", w.sales, "[2]")).status, 200);
  ASSERT_EQ(w.put("/summary-calculations", 0, calc_body("With prices", w.sales, "[3]")).status, 200);
  ASSERT_EQ(w.put("/summary-calculations", 0, calc_body("Stock only", w.stock)).status, 200);
  ASSERT_EQ(w.put("/summary-calculations", 0, calc_body("Gone", w.stock)).status, 200);
  // Listed without a document: left out.
  std::filesystem::remove(w.world.folder.path() / "u7/summary-calcs/4.json");

  const Headers viewer = w.world.person(41, {test::member_of(kWorkspace, AccountRole::Viewer)});
  const core::test::HttpAnswer seen = w.send("GET", "/summary-calculations", "", viewer);
  // Calculation 2 reads datasets 1 and 3. Viewing dataset 1 is not enough, so it is left out,
  // while 1 and 3 pass. A document missing by mistake turns into an empty text here and the
  // comparison fails.
  EXPECT_EQ(shown(seen), "200 [" + w.calc_document(1).value_or("") + "," + w.calc_document(3).value_or("") + "]");
  // The default caller sees calculation 2 as well, but still not 4, whose document was removed.
  const core::test::HttpAnswer all = w.send("GET", "/summary-calculations");
  EXPECT_EQ(shown(all), "200 [" + w.calc_document(1).value_or("") + "," + w.calc_document(2).value_or("") + "," +
                            w.calc_document(3).value_or("") + "]");

  // Another writer's entry shows at once: the listing reads the stored catalog, not the cache.
  engine::SummaryCalcInput elsewhere;
  elsewhere.name = "Elsewhere";
  elsewhere.formula = "1";
  elsewhere.primary_dataset_id = w.stock;
  // Saves through the engine directly, passing by the HTTP routes. The calculation gets id 5,
  // since the entry of 4 still holds its id although the document is gone.
  auto saved = w.world.run(engine::save_summary_calc(*w.world.state.engine, kWorkspace, 0, std::move(elsewhere), 9));
  ASSERT_TRUE(saved) << saved.error().to_string();
  EXPECT_EQ(shown(w.send("GET", "/summary-calculations", "", viewer)),
            "200 [" + w.calc_document(1).value_or("") + "," + w.calc_document(3).value_or("") + "," +
                w.calc_document(5).value_or("") + "]");

  // Being an owner of workspace 8 gives nothing in workspace 7: the membership check refuses
  // before anything is listed.
  EXPECT_EQ(shown(w.send("GET", "/summary-calculations", "", w.world.person(43, {test::member_of(8, AccountRole::Owner)}))),
            R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
  // A workspace without a catalog lists nothing.
  EXPECT_EQ(shown(w.world.http("GET", "/v1/summary-calculations?owner=9",
                               w.world.person(44, {test::member_of(9, AccountRole::Viewer)}))),
            "200 []");
}

TEST(SummaryCalcRoutes, ADeletionTakesTheEntryThenTheDocumentAndAnEntryWithoutOneIsNotFound) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  CalcWorld w;
  ASSERT_EQ(w.put("/summary-calculations", 0, calc_body("Margin", w.sales, "[2]")).status, 200);
  ASSERT_EQ(w.put("/summary-calculations", 0, calc_body("Kept", w.sales)).status, 200);
  const Headers stranger = w.world.person(43, {test::member_of(8, AccountRole::Owner)});
  // A deletion asks for edit permission on every dataset read, here 1 and 2, and the refusal has
  // its own text, unlike the listing's "not a member".
  EXPECT_EQ(shown(w.send("DELETE", "/summary-calculations/1", "", stranger)),
            R"(403 {"error":"forbidden","message":"a Summary Calculation needs edit permission on every dataset it reads"})");
  EXPECT_EQ(shown(w.send("DELETE", "/summary-calculations/1")),
            R"(200 {"message":"Summary Calculation successfully deleted!"})");
  EXPECT_FALSE(w.calc_document(1));
  // Only the entry of calculation 1 is gone; the other keeps its id and its times.
  EXPECT_EQ(w.stored_calcs(), R"([{"summaryCalcId":2,"name":"Kept","primaryDatasetId":1,"datasetIds":[1],)"
                        R"("createdBy":1,"updatedAt":"2030-03-17T17:46:41.500Z"}])");
  EXPECT_EQ(shown(w.send("DELETE", "/summary-calculations/1")),
            R"(404 {"error":"notFound","message":"not found: summary calculation 1"})");

  // An entry whose document is gone stays listed in the catalog, and is not found.
  std::filesystem::remove(w.world.folder.path() / "u7/summary-calcs/2.json");
  EXPECT_EQ(shown(w.send("DELETE", "/summary-calculations/2")),
            R"(404 {"error":"notFound","message":"not found: summary calculation 2"})");
  // Calculation 2 was the only entry left, so a catalog that is not empty still lists it. The
  // missing document ended the deletion before the entry was touched.
  EXPECT_NE(w.stored_calcs(), "[]");
  // A document the catalog does not list: found, and not found by the catalog step.
  ASSERT_EQ(w.put("/summary-calculations", 0, calc_body("Margin", w.sales, "[2]")).status, 200);
  // The save above could take the name 'Margin' on [1,2] again because calculation 1 was deleted.
  // It got id 3, as the entry of 2 is still there, and now loses its entry but keeps its document.
  Seed(w.world).catalog([](core::Catalog& c) { c.summary_calcs.erase(3); });
  EXPECT_EQ(shown(w.send("DELETE", "/summary-calculations/3")),
            R"(404 {"error":"notFound","message":"not found: summary calculation 3"})");
  // The entry is removed first and the document after it, so a deletion that fails at the catalog
  // leaves the document in place.
  EXPECT_TRUE(w.calc_document(3));
}

}  // namespace
}  // namespace tabrix::api::summary_calcs_test
