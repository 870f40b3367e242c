// GET and DELETE "/v1/reports/{id}/saved-versions[/{vid}]" over real HTTP, read back from the
// stored documents: the list's source filters (blank, "all" and "delivery" with white space around
// them, a capital letter refused before access is asked) in ascending ids whatever order the store
// lists them in, with the deleted dataset unavailable; the view of each pin for the owner and for
// readers limited to some rows and to none (missing, unavailable by generation and by a version
// gone, a live result's runs, the catalog's folder); the kept name when the definition names none;
// the kept definition's summary calculations as the reader may see them; a delivery's unread live
// result settled by its run id with blanks around it; another report's and an absent saved
// version; a deletion that needs admin and takes the pins, the download index documents and the
// delivered files with it; a delivery's copies below edit; twenty pins resolved in order with never
// more than eight at once; the first failing pin in pin order as the answer.
#include "routes/reports/saved_versions.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "routes/golden_text.hpp"
#include "routes/reports/saved_version_read_world.hpp"
#include "access/caches.hpp"
#include "routes/api_route.hpp"
#include "routes/reports/view.hpp"
#include "tabrix-api/server/api_state_build.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/report/summary_calc.hpp"
#include "tabrix-engine/catalog/summary_calcs.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-store/forwarding_store.hpp"

namespace tabrix::api::saved_versions_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::member_of;
using test::route_answers::shown;
using test::saved_version_reads::delivery_token;
using test::saved_version_reads::kEditor;
using test::saved_version_reads::kManager;
using test::saved_version_reads::kRowless;
using test::saved_version_reads::kViewer;
using test::saved_version_reads::kWorkspace;
using test::saved_version_reads::SavedVersionReadWorld;

// Checks the saved version routes by seeding a world, saving versions through the engine, often
// rewriting the stored document or deleting a dataset afterwards, and comparing what the routes
// then answer and what remains on disk. The order matters: a version has to be saved while its
// datasets still exist, and edits to the returned document count only once `put` has stored it.
// Most tests go over HTTP with `send`. The last two call the view directly on a second API state
// over the same files, whose empty caches force the store reads they count or damage.
core::json::Value parsed(const std::string& body) {
  auto value = core::json::parse_value(body);
  EXPECT_TRUE(value) << body;
  return value ? std::move(*value) : core::json::Value();
}

/// Each listed entry as "{savedVersionId}:{unavailableDatasetIds}".
std::string listed_ids(const core::test::HttpAnswer& answer) {
  // A refusal comes back as its status and body, so one expected column can hold both lists and
  // error answers.
  if (answer.status != 200) return shown(answer);
  std::string out;
  const core::json::Value list = parsed(answer.body);
  for (const core::json::Value& entry : *list.if_array()) {
    const core::json::Object& members = *entry.if_object();
    // Entries are joined by blanks in the order of the answer, so the text also checks the
    // sorting: versions 1 and 9 that both lost dataset 5 give "1:[5] 9:[5]".
    out += (out.empty() ? "" : " ") + core::json::to_compact(*members.find("savedVersionId")) + ":" +
           core::json::to_compact(*members.find("unavailableDatasetIds"));
  }
  return out;
}

// Copy 1 belongs to kViewer and copy 2 to user 9, who holds no grant in the world. The two
// characters end the download tokens, and the index documents are stored under the tokens, so
// deliveries living side by side need different characters.
core::DeliveryInfo two_copies(char first, char second) {
  core::DeliveryInfo info;
  info.wait_until = core::UtcDateTime::from_sys_time(std::chrono::sys_days{std::chrono::year{2030} / 1 / 1});
  info.copies[1].reader_user_id = kViewer;
  info.copies[1].files["pdf"].token = delivery_token(first);
  info.copies[2].reader_user_id = 9;
  info.copies[2].files["pdf"].token = delivery_token(second);
  return info;
}

TEST(SavedVersionRoutes, TheListKeepsEachSourceInAscendingIdsWithTheDeletedDatasetUnavailable) {
  SavedVersionReadWorld w;
  EXPECT_EQ(shown(w.send("GET", w.board)), "200 []");
  w.saved_version(w.board, "Plain");
  // Ids 1, 9 and 10: the store lists "10.json" before "9.json".
  Seed(w.world).catalog([](core::Catalog& c) { c.next_saved_version_id = 9; });
  // The export takes id 9 and the delivery after it id 10. "export" is a source a version can have
  // but not a filter: version 9 appears in the unfiltered list, while "source=export" is refused.
  engine::SavedVersionRequest exported;
  exported.source = "export";
  w.saved_version(w.board, "Exported", exported);
  w.delivery(w.board, two_copies('a', 'b'));
  // Side's version gets id 11 from the same workspace counter. It must not turn up in Board's
  // lists, and as Side reads only Sales, the loss of Costs leaves its unavailable list empty.
  const std::uint64_t side = Seed(w.world).report("Side", {w.sales});
  w.saved_version(side, "Side");
  Seed(w.world).delete_dataset(w.costs);

  const std::string costs = "[" + std::to_string(w.costs) + "]";
  // Blank, tab and line break around the value are trimmed, and so is the em space that %E2%80%83
  // encodes, so trimming is not limited to ASCII. The match itself keeps case, and the refusal
  // quotes the trimmed value: "%20Delivery%20" is reported as 'Delivery'.
  const struct {
    std::string query;
    std::string listed;
  } cases[] = {
      {"", "1:" + costs + " 9:" + costs},
      {"&source=", "1:" + costs + " 9:" + costs},
      {"&source=%20%09", "1:" + costs + " 9:" + costs},
      {"&source=all", "1:" + costs + " 9:" + costs + " 10:" + costs},
      {"&source=%20all%0A", "1:" + costs + " 9:" + costs + " 10:" + costs},
      {"&source=delivery", "10:" + costs},
      {"&source=%E2%80%83delivery", "10:" + costs},
      {"&source=All", R"(400 {"error":"invalid","message":"source is delivery or all, not 'All'"})"},
      {"&source=%20Delivery%20", R"(400 {"error":"invalid","message":"source is delivery or all, not 'Delivery'"})"},
      {"&source=export", R"(400 {"error":"invalid","message":"source is delivery or all, not 'export'"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(listed_ids(w.send("GET", w.board, "", RouteWorld::launch_key(), c.query)), c.listed) << c.query;
  EXPECT_EQ(listed_ids(w.send("GET", side)), "11:[]");
}

TEST(SavedVersionRoutes, ABadSourceIsRefusedBeforeAccessIsAsked) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  SavedVersionReadWorld w;
  const std::string refused = R"(400 {"error":"invalid","message":"source is delivery or all, not 'All'"})";
  // Each caller would get a 403 anyway, as the request without a source confirms. Getting the 400
  // instead proves that the filter is read first.
  const struct {
    const char* who;
    Headers headers;
    std::string without_source;
  } cases[] = {
      {"a viewer without a grant", w.world.person(21, {member_of(kWorkspace, AccountRole::Viewer)}),
       R"(403 {"error":"forbidden","message":"no permission on this item"})"},
      {"a member of another workspace", w.world.person(27, {member_of(8, AccountRole::Owner)}),
       R"(403 {"error":"forbidden","message":"not a member of this tenant"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(w.send("GET", w.board, "", c.headers, "&source=All")), refused) << c.who;
    EXPECT_EQ(shown(w.send("GET", w.board, "", c.headers)), c.without_source) << c.who;
  }
  // The launch key passes the access check, so this row covers the other order: the bad source
  // also wins over the missing report.
  EXPECT_EQ(shown(w.send("GET", 99, "", RouteWorld::launch_key(), "&source=All")), refused) << "no such report";
}

/// "Board" saved, then its stored document given more pins: Sales pinned at a generation it never
/// had, and at a version never written; Live's pin given further runs, one unresolved and one
/// repeated. Costs is deleted afterwards.
struct PinnedWorld : SavedVersionReadWorld {
  PinnedWorld() {
    doc = saved_version(board, "Before the merge");
    // Pins follow the order in which Board lists its datasets: Sales at 0, Costs at 1, Live at 2.
    core::PinnedDataset& live_pin = doc.datasets.at(2);
    // Run 7 is named twice with different versions, run 8 has version 0, and run 42 is the one
    // whose live result the world stored.
    live_pin.more_live = {{"7", 5}, {"8", 0}, {"7", 6}, {"42", 9}};
    // Taken as a copy, not a reference: the first `push_back` below may move the vector's
    // elements, and the second still needs these values.
    const core::PinnedDataset sales_pin = doc.datasets.at(0);
    doc.datasets.push_back({sales, sales_pin.generation + 1, sales_pin.manifest_version, {}});
    doc.datasets.push_back({sales, sales_pin.generation, 999, {}});
    put(doc);
    // Deleted last, so that the pin made by the save points at a dataset that has since gone.
    Seed(world).delete_dataset(costs);
  }
  // The document in its final stored form; tests take its id for the path.
  core::SavedVersionDoc doc;
};

TEST(SavedVersionRoutes, TheViewResolvesEachPinForItsReader) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  PinnedWorld w;
  const std::string path = "/" + std::to_string(w.doc.saved_version_id);
  test::expect_golden_answer("saved_version_view_owner.json", w.send("GET", w.board, path));
  const core::test::HttpAnswer viewer =
      w.send("GET", w.board, path, w.world.person(kViewer, {member_of(kWorkspace, AccountRole::Viewer)}));
  test::expect_golden_answer("saved_version_view_viewer.json", viewer);
  const core::json::Value seen = parsed(viewer.body);
  // Unavailable ids come in pin order and are not merged. Of the five pins, Costs at 1 is deleted,
  // and Sales at 3 and 4 fails by generation and by version, so Sales is named twice although its
  // first pin resolves.
  EXPECT_EQ(core::json::to_compact(*seen.if_object()->find("unavailableDatasetIds")),
            fmt::format("[{},{},{}]", w.costs, w.sales, w.sales));

  // A reader without any row still gets a 200. Sales stays in the view, with scope "none" and a
  // record count of 0 in place of its three stored rows.
  const core::test::HttpAnswer rowless =
      w.send("GET", w.board, path, w.world.person(kRowless, {member_of(kWorkspace, AccountRole::Viewer)}));
  ASSERT_EQ(rowless.status, 200) << rowless.body;
  const core::json::Value rowless_view = parsed(rowless.body);
  const core::json::Object& sales = *rowless_view.if_object()->find("datasets")->if_array()->front().if_object();
  EXPECT_EQ(core::json::to_compact(*sales.find("rowAccessScope")), R"("none")");
  EXPECT_EQ(core::json::to_compact(*sales.find("recordCount")), "0");
}

TEST(SavedVersionRoutes, WithoutPinsOrANamedDefinitionTheViewKeepsTheSavedName) {
  SavedVersionReadWorld w;
  core::SavedVersionDoc doc = w.saved_version(w.board, "Kept name");
  doc.datasets.clear();
  // The number 5 is no usable name, so the report's name falls back to the saved one, while the
  // definition itself is answered unchanged.
  doc.definition = core::json::Object{{"reportName", 5}};
  w.put(doc);
  const core::test::HttpAnswer answer = w.send("GET", w.board, "/1");
  ASSERT_EQ(answer.status, 200) << answer.body;
  // Read from the answer and used twice below, so the comparison demands that savedAt equals
  // createdAt without fixing the time itself.
  const std::string created = core::json::to_compact(*parsed(answer.body).if_object()->find("createdAt"));
  EXPECT_EQ(answer.body, fmt::format(R"({{"savedVersionId":1,"reportId":{0},"name":"Kept name","definitionVersion":1,)"
                                     R"("definition":{{"reportName":5}},"datasets":[],"createdBy":1,"createdAt":{1},)"
                                     R"("ownerId":7,"report":{{"reportId":{0},"version":1,"name":"Kept name",)"
                                     R"("datasetIds":[],"savedBy":1,"savedAt":{1},"deleted":false,)"
                                     R"("definition":{{"reportName":5}}}},"unavailableDatasetIds":[],)"
                                     R"("summaryCalculations":[]}})",
                                     w.board, created));
}

TEST(SavedVersionRoutes, TheSummaryCalculationsAreTheKeptDefinitionsThatTheReaderMaySee) {
  SavedVersionReadWorld w;
  const core::UtcDateTime now = engine::utc_now(*w.world.state.engine);
  // Writes both places a calculation lives in, its own document and its catalog reference, then
  // drops the workspace caches. Without that last step the second call for id 8, made after
  // requests have been answered, could go unseen.
  const auto store_calc = [&](std::uint64_t id, std::uint64_t dataset) {
    const core::SummaryCalcSummary calc{id, "Calc " + std::to_string(id), "COUNT()", dataset, {dataset}, "", true,
                                        "", 1, now, now};
    ASSERT_TRUE(w.world.run(store::put_json(w.world.documents, engine::summary_calc_path(kWorkspace, id), calc)));
    Seed(w.world).catalog([&](core::Catalog& c) {
      c.summary_calcs[id] = core::SummaryCalcRef{id, calc.name, dataset, {dataset}, 1, now};
    });
    w.world.state.access->forget_workspace_caches(kWorkspace);
  };
  store_calc(7, w.sales);
  store_calc(8, w.live);
  core::SavedVersionDoc doc = w.saved_version(w.board, "With calcs");
  // Only the saved version's definition names the calculations. The report's current definition
  // stays as seeded, so whatever the view shows must come from the kept one.
  doc.definition.if_object()->insert("summaryCalculations",
                                      core::json::Array{core::json::Object{{"summaryCalcId", 7}},
                                                        core::json::Object{{"summaryCalcId", 8}}});
  w.put(doc);
  const auto calc_ids = [&](const Headers& headers) {
    const core::test::HttpAnswer answer = w.send("GET", w.board, "/1", headers);
    if (answer.status != 200) return shown(answer);
    std::string out;
    const core::json::Value view = parsed(answer.body);
    for (const core::json::Value& calc : *view.if_object()->find("summaryCalculations")->if_array())
      out += (out.empty() ? "" : ",") + core::json::to_compact(*calc.if_object()->find("summaryCalcId"));
    return out;
  };
  EXPECT_EQ(calc_ids(RouteWorld::launch_key()), "7,8") << "the report's current definition names none";
  // The skip comes this late because the launch key's check above needs no minted token and can
  // run everywhere.
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  // The viewer reaches Sales and Live through the report alone, and no other dataset.
  const Headers viewer = w.world.person(kViewer, {member_of(kWorkspace, AccountRole::Viewer)});
  EXPECT_EQ(calc_ids(viewer), "7,8");
  // Calculation 8 is stored again, now on a dataset that Board does not read. The saved version
  // still names it, yet the viewer loses it, while the launch key keeps seeing both.
  store_calc(8, Seed(w.world).dataset("Other", {"Region:text"}));
  EXPECT_EQ(calc_ids(viewer), "7");
  EXPECT_EQ(calc_ids(RouteWorld::launch_key()), "7,8");
}

TEST(SavedVersionRoutes, ADeliverysUnreadLiveResultsAreSettledFromTheDatasetsPins) {
  SavedVersionReadWorld w;
  core::SavedVersionDoc doc = w.delivery(w.board, two_copies('a', 'b'));
  core::PinnedDataset& live = doc.datasets.at(2);
  const std::uint64_t pinned = live.manifest_version;
  // Makes sure that the version pinned by the save is the one holding run 42, so that finding it
  // again later means it was settled through the run.
  ASSERT_EQ(w.pins(w.live).runs.at("42"), pinned);
  // As a delivery stores a live result it has not read yet: no version, its run to be settled.
  live.generation = 0;
  live.manifest_version = 0;
  // The blanks around 42 must not stop the lookup in the dataset's pins. Run 43 is a second unread
  // run beside it.
  live.more_live = {{" 42 ", 0}, {"43", 0}};
  w.put(doc);
  const core::test::HttpAnswer answer = w.send("GET", w.board, "/" + std::to_string(doc.saved_version_id));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const core::json::Value view = parsed(answer.body);
  const core::json::Object& entry = *view.if_object()->find("datasets")->if_array()->operator[](2).if_object();
  EXPECT_EQ(core::json::to_compact(*entry.find("generation")), "1");
  EXPECT_EQ(core::json::to_compact(*entry.find("manifestVersion")), std::to_string(pinned));
  // Run 42 is listed twice, once bare and once with its blanks as the pin spells it. Run 43 is
  // missing here, but does not make the dataset unavailable.
  EXPECT_EQ(core::json::to_compact(*entry.find("liveResults")), R"(["42"," 42 "])");
  EXPECT_EQ(core::json::to_compact(*view.if_object()->find("unavailableDatasetIds")), "[]");
}

TEST(SavedVersionRoutes, AnotherReportsSavedVersionAndAnAbsentOneAreNotFoundAndNothingIsDeleted) {
  SavedVersionReadWorld w;
  const std::uint64_t side = Seed(w.world).report("Side", {w.sales});
  // The first version saved in this world gets id 1, so "/1" below exists, but under Side and not
  // under Board.
  const core::SavedVersionDoc doc = w.saved_version(side, "Side");
  const std::string stored = engine::saved_version_path(kWorkspace, doc.saved_version_id);
  // The whole pins text is kept, so that a refused deletion that dropped or rewrote a pin on its
  // way would show.
  const std::string pins_before = w.world.file(engine::dataset_pins_path(kWorkspace, w.sales)).value_or("");
  for (const char* method : {"GET", "DELETE"}) {
    // The two refusals differ in wording: a version of another report answers "saved version 1",
    // an absent one "not found: saved version 77".
    EXPECT_EQ(shown(w.send(method, w.board, "/1")), R"(404 {"error":"notFound","message":"saved version 1"})")
        << method;
    EXPECT_EQ(shown(w.send(method, w.board, "/77")),
              R"(404 {"error":"notFound","message":"not found: saved version 77"})")
        << method;
  }
  EXPECT_TRUE(w.world.file(stored));
  EXPECT_EQ(w.world.file(engine::dataset_pins_path(kWorkspace, w.sales)).value_or(""), pins_before);
  // Under its own report the version is still served, so the 404 above came from the report in the
  // path.
  EXPECT_EQ(w.send("GET", side, "/1").status, 200);
}

TEST(SavedVersionRoutes, DeletingADeliveryTakesItsPinsDownloadIndexesAndFilesWithIt) {
  SavedVersionReadWorld w;
  // A second delivery of the same report pins the same datasets. It shows that the deletion
  // removes only what belongs to the version named.
  const core::SavedVersionDoc kept = w.delivery(w.board, two_copies('c', 'd'), "Kept");
  const core::SavedVersionDoc gone = w.delivery(w.board, two_copies('a', 'b'));
  const std::string id = std::to_string(gone.saved_version_id);
  // Pin, index documents and file are asserted to exist first; otherwise their absence after the
  // deletion would prove nothing.
  ASSERT_TRUE(w.pins(w.sales).saved.contains(gone.saved_version_id));
  for (const char token : {'a', 'b'}) ASSERT_TRUE(w.world.file(*core::download_index_path(delivery_token(token))));
  ASSERT_TRUE(w.world.file("u7/delivery-files/" + id + "/1.pdf"));

  EXPECT_EQ(shown(w.send("DELETE", w.board, "/" + id)), R"(200 {"message":"Saved version successfully deleted!"})");
  EXPECT_FALSE(w.world.file(engine::saved_version_path(kWorkspace, gone.saved_version_id)));
  // Each dataset keeps one pins document for all versions, so the deletion has to take out one id
  // and leave the other in place.
  for (const std::uint64_t dataset : {w.sales, w.costs, w.live}) {
    const core::Pins pins = w.pins(dataset);
    EXPECT_FALSE(pins.saved.contains(gone.saved_version_id)) << dataset;
    EXPECT_TRUE(pins.saved.contains(kept.saved_version_id)) << dataset;
  }
  for (const char token : {'a', 'b'})
    EXPECT_FALSE(w.world.file("directory/downloads/" + delivery_token(token) + ".json")) << token;
  for (const char token : {'c', 'd'})
    EXPECT_TRUE(w.world.file("directory/downloads/" + delivery_token(token) + ".json")) << token;
  EXPECT_FALSE(w.world.file("u7/delivery-files/" + id + "/1.pdf"));
  EXPECT_FALSE(w.world.file("u7/delivery-files/" + id + "/2.pdf"));
  EXPECT_TRUE(w.world.file("u7/delivery-files/" + std::to_string(kept.saved_version_id) + "/1.pdf"));
  EXPECT_EQ(shown(w.send("GET", w.board, "/" + id)),
            R"(404 {"error":"notFound","message":"not found: saved version )" + id + "\"}");
}

TEST(SavedVersionRoutes, ASavedVersionOfDeletedDatasetsIsDeletedAllTheSame) {
  SavedVersionReadWorld w;
  w.saved_version(w.board, "Old");
  // With all three datasets deleted there is no current dataset left to release a pin from, and
  // the deletion must still succeed and remove the document.
  for (const std::uint64_t dataset : {w.sales, w.costs, w.live}) Seed(w.world).delete_dataset(dataset);
  EXPECT_EQ(shown(w.send("DELETE", w.board, "/1")), R"(200 {"message":"Saved version successfully deleted!"})");
  EXPECT_FALSE(w.world.file(engine::saved_version_path(kWorkspace, 1)));
}

TEST(SavedVersionRoutes, BelowEditADeliveryShowsOnlyTheCallersOwnCopies) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  SavedVersionReadWorld w;
  const core::SavedVersionDoc doc = w.delivery(w.board, two_copies('a', 'b'));
  const std::string path = "/" + std::to_string(doc.saved_version_id);
  // The copies' reader ids, as the list and the view show them.
  const auto readers = [&](const Headers& headers) {
    std::string out;
    const core::test::HttpAnswer listed = w.send("GET", w.board, "", headers, "&source=delivery");
    const core::test::HttpAnswer viewed = w.send("GET", w.board, path, headers);
    if (listed.status != 200 || viewed.status != 200) return shown(listed) + " " + shown(viewed);
    for (const std::string& body : {listed.body, viewed.body}) {
      core::json::Value value = parsed(body);
      // The list answers an array and the view an object. The delivery is the only version in this
      // world, so the array's first entry is the one wanted.
      const core::json::Object* doc_members =
          value.if_array() ? value.if_array()->front().if_object() : value.if_object();
      std::string copies;
      for (const auto& [copy, members] : *doc_members->find("delivery")->if_object()->find("copies")->if_object())
        copies += (copies.empty() ? "" : ",") + std::string(copy) + ":" +
                  core::json::to_compact(*members.if_object()->find("readerUserId"));
      out += (out.empty() ? "[" : " [") + copies + "]";
    }
    return out;
  };
  const std::string own = "[1:" + std::to_string(kViewer) + "] [1:" + std::to_string(kViewer) + "]";
  const std::string every = "[1:" + std::to_string(kViewer) + ",2:9] [1:" + std::to_string(kViewer) + ",2:9]";
  EXPECT_EQ(readers(w.world.person(kViewer, {member_of(kWorkspace, AccountRole::Viewer)})), own);
  // The delivery is still listed for a reader who has no copy in it; only its copies come out
  // empty.
  EXPECT_EQ(readers(w.world.person(kRowless, {member_of(kWorkspace, AccountRole::Viewer)})), "[] []")
      << "no copy of its own";
  EXPECT_EQ(readers(w.world.person(kEditor, {member_of(kWorkspace, AccountRole::Editor)})), every);
  EXPECT_EQ(readers(RouteWorld::launch_key()), every);
}

/// A store that holds each read of a dataset schema until as many are held as can be at once: the
/// window, or every schema not read yet. It counts the most held at any moment; a hold gives up
/// after ten seconds of real time and says so (the reads it waited for never came together).
class PinWindowStore final : public store::ForwardingStore {
 public:
  // `window` is the number of reads expected together, `schemas` the number of schema reads to
  // come in all. The second lets a short last batch through: of 20 schemas with a window of 8, the
  // last four wait for four and not for eight.
  PinWindowStore(std::shared_ptr<store::ObjectStore> inner, std::size_t window, std::size_t schemas)
      : ForwardingStore("PinWindowStore", std::move(inner)), window_(window), schemas_(schemas) {}

  std::expected<store::GetResult, store::ObjectStoreError> get(const store::ObjectPath& path,
                                                               const store::GetOptions& options) override {
    const std::string_view key = path.as_str();
    // Only schema reads are held, as a view reads one per dataset here; holding other reads too
    // would blur the count.
    if (key.starts_with("u7/datasets/") && key.ends_with("/schema.json")) {
      std::unique_lock lock(mutex_);
      ++held_;
      most_held = std::max(most_held, held_);
      changed_.notify_all();
      // The wait gives up the mutex, so further reads can arrive and be counted. The read that
      // completes the batch finds the condition already true and goes on at once.
      const bool together = changed_.wait_for(lock, std::chrono::seconds(10), [&] {
        return releasing_ || held_ >= std::min(window_, schemas_ - passed_);
      });
      if (!together) held_too_long = true;
      // The first read to leave opens the gate for the rest of its batch, whose count no longer
      // reaches the window once `held_` falls. With eight held it turns true at the first leaver
      // and stays so until the last one, which finds `held_` at 1 and shuts the gate for the next
      // batch.
      releasing_ = held_ > 1;
      --held_;
      ++passed_;
      changed_.notify_all();
    }
    // Reached after the lock's scope has ended, so the real reads run without holding one another
    // up.
    return ForwardingStore::get(path, options);
  }

  std::size_t most_held = 0;
  bool held_too_long = false;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  const std::size_t window_;
  const std::size_t schemas_;
  std::size_t held_ = 0;
  std::size_t passed_ = 0;
  bool releasing_ = false;
};

/// A second API state over the world's files, through `store`, with caches of its own, so that
/// every schema and manifest is read from the store again.
struct FreshState {
  // Clocks and executor are the world's own, so time agrees with the saved documents and the
  // world's `run` can drive the calls. Store, trust store, bus and caches are separate.
  FreshState(RouteWorld& world, std::shared_ptr<store::ObjectStore> store)
      : state(build_api_state(ApiStateInputs{
            .settings = test::route_world_settings(),
            .engine_store = store::DocumentStore::routed(std::make_shared<store::TenantRouter>(std::move(store)), pool),
            .trust_store = store::DocumentStore::memory(pool),
            .bus = bus::new_local_bus(),
            .executor = world.io.get_executor(),
            .engine_clock = world.engine_clock,
            .hub = nullptr,
            .stop = {},
            .clock = world.platform_clock})),
        world_(world) {}
  // The body of a destructor runs before the members are destroyed, so the runner is cleared while
  // `state` and `pool` still stand.
  ~FreshState() { clear_live_runner(state); }
  FreshState(const FreshState&) = delete;
  FreshState& operator=(const FreshState&) = delete;

  /// The owner's view of saved version `id` of `report` as its answer's status and body.
  std::string view(std::uint64_t report, std::uint64_t id) {
    // The principal is put together by hand, so tests using this need no minted token.
    core::Principal owner;
    owner.user_id = 1;
    owner.name = "You";
    owner.memberships.push_back(member_of(kWorkspace, AccountRole::Owner));
    const http::Response r = operation_response(world_.run(saved_version_view(state, owner, kWorkspace, report, id)));
    return std::to_string(r.status) + " " + r.body;
  }

  // Declared before `state`, whose initializer already uses it. A held read blocks its thread, so
  // the pool needs more threads than the window of eight for a full batch to gather and for a
  // ninth to show.
  std::shared_ptr<qvr::platform::BlockingPool> pool = std::make_shared<qvr::platform::BlockingPool>(12);
  ApiState state;

 private:
  RouteWorld& world_;
};

TEST(SavedVersionView, TwentyPinsComeInPinOrderWithNeverMoreThanEightResolvedAtOnce) {
  SavedVersionReadWorld w;
  std::vector<std::uint64_t> datasets;
  for (int i = 0; i < 20; ++i)
    datasets.push_back(Seed(w.world).dataset("Part" + std::to_string(i), {"Region:text"}, {R"({"Region":"North"})"}));
  const std::uint64_t wide = Seed(w.world).report("Wide", datasets);
  const core::SavedVersionDoc doc = w.saved_version(wide, "Wide");
  std::vector<std::uint64_t> pinned;
  for (const core::PinnedDataset& pin : doc.datasets) pinned.push_back(pin.dataset_id);
  // Fixes that the pins have the datasets' order; the final comparison of the answered ids relies
  // on it.
  ASSERT_EQ(pinned, datasets);

  auto gate = std::make_shared<PinWindowStore>(w.world.counting, kReportViewWindow, datasets.size());
  FreshState fresh(w.world, gate);
  const std::string answer = fresh.view(wide, doc.saved_version_id);
  ASSERT_EQ(answer.substr(0, 4), "200 ") << answer;
  // Equality checks both sides: a higher count would break the limit, a lower one would mean the
  // pins were not resolved side by side up to it.
  EXPECT_EQ(gate->most_held, kReportViewWindow);
  EXPECT_FALSE(gate->held_too_long) << "eight schemas were never read at once";
  std::vector<std::uint64_t> shown_ids;
  // `view` writes the status, a blank and the body, so the JSON starts after the four characters
  // of "200 ".
  const core::json::Value view = parsed(answer.substr(4));
  for (const core::json::Value& entry : *view.if_object()->find("datasets")->if_array()) {
    const core::json::Object& members = *entry.if_object();
    // A schema in every entry shows that the pins were really resolved and not merely listed by
    // id.
    EXPECT_TRUE(members.find("schema")) << core::json::to_compact(entry);
    shown_ids.push_back(*members.find("datasetId")->if_unsigned());
  }
  EXPECT_EQ(shown_ids, datasets);
}

TEST(SavedVersionView, TheFirstFailingPinInPinOrderIsTheAnswer) {
  SavedVersionReadWorld w;
  core::SavedVersionDoc doc = w.saved_version(w.board, "Broken");
  const core::PinnedDataset sales = doc.datasets.at(0);
  const core::PinnedDataset live = doc.datasets.at(2);
  // Sales's pinned manifest does not read; Live's schema does not.
  const auto damage = [&](const std::string& path) { std::ofstream(w.world.folder.path() / path, std::ios::trunc) << "{"; };
  damage(engine::dataset_manifest_path(kWorkspace, w.sales, sales.manifest_version));
  damage(engine::dataset_schema_path(kWorkspace, w.live));
  const std::string manifest_error =
      fmt::format(R"(500 {{"error":"internal","message":"store: corrupt json at {}: EOF while parsing an object at )"
                  R"(line 1 column 1"}})",
                  engine::dataset_manifest_path(kWorkspace, w.sales, sales.manifest_version));
  const std::string schema_error =
      fmt::format(R"(500 {{"error":"internal","message":"store: corrupt json at {}: EOF while parsing an object at )"
                  R"(line 1 column 1"}})",
                  engine::dataset_schema_path(kWorkspace, w.live));
  doc.datasets = {sales, live};
  w.put(doc);
  // Both pins are broken in both runs and only their order changes, so the position decides the
  // answer, not the kind of failure. Each run gets a new state, because a cached manifest or
  // schema would hide the damage.
  EXPECT_EQ(FreshState(w.world, w.world.counting).view(w.board, doc.saved_version_id), manifest_error);
  doc.datasets = {live, sales};
  w.put(doc);
  EXPECT_EQ(FreshState(w.world, w.world.counting).view(w.board, doc.saved_version_id), schema_error);
}

}  // namespace
}  // namespace tabrix::api::saved_versions_test
