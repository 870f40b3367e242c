// The folder routes over real HTTP, read back from the stored catalog: numbering from a catalog
// that does not exist yet, the refusals of a save (no name, the top level for an editor, a move
// inside itself), and a deletion of a subtree that deletes its reports, takes their grants and
// tells the bus once, finishing on a repeat after a failure half-way.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "routes/route_world.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/engine.hpp"

namespace tabrix::api::folders_route_test {
namespace {

using namespace std::chrono_literals;
using core::AccessLevel;
using core::AccountRole;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// Sends folder saves and deletions as people of different roles and checks the exact answer, the
// stored catalog and the messages on the bus. `FoldersWorld` holds the server, a bus subscription
// and the helpers that send and read back; `TreeWorld` adds a fixed tree of folders and reports
// for the deletion tests. Each test builds its own world, so ids count from 1 and can be written
// into paths and golden texts. Seeds go straight into storage, and the requests then run against
// them. Times in the answers are compared exactly, so the clock has to be advanced by hand between
// saves that should differ.
constexpr std::uint64_t kWorkspace = 7;

struct FoldersWorld {
  RouteWorld world;
  // Must stay declared after `world`, since members are built in declaration order and this one
  // needs the world's bus and executor. Subscribing at construction means no message from a later
  // request is missed.
  qvr::platform::BroadcastReceiver<core::BusMsg> bus = world.state.bus.subscribe(world.io.get_executor());

  // User 30 is the default because the tests seed their folder grants for that id; a caller with
  // another id would not hold them.
  test::Headers as(AccountRole role, std::uint64_t user = 30) {
    return world.person(user, {test::member_of(kWorkspace, role, false)});
  }
  test::Headers owner() { return as(AccountRole::Owner, 1); }

  // Appends the owner query itself, so `path` must not carry a query of its own. JSON headers are
  // added only when there is a body.
  core::test::HttpAnswer send(std::string method, const std::string& path, const test::Headers& who,
                              std::string body = {}) {
    const test::Headers headers = body.empty() ? who : test::with_json(who);
    return world.http(std::move(method), "/v1" + path + "?owner=7", headers, std::move(body));
  }
  // A failed read fails the test but still returns an empty catalog, so the checks after it run on
  // and report instead of reading an error as a value.
  core::Catalog catalog() {
    auto read = world.run(engine::load_catalog(*world.state.engine, kWorkspace));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? *read : core::Catalog{};
  }
  // Reads the engine's clock, not the system's, so the text equals the stamp of a request sent
  // before the next `advance`.
  std::string now_text() {
    std::string out;
    core::write_rfc3339(out, engine::utc_now(*world.state.engine));
    return out;
  }
  // Drains the subscription: each call returns only what arrived since the last one, and messages
  // of other kinds are dropped. A second call in a test therefore speaks only of the requests in
  // between.
  std::vector<core::bus::GrantsRevoked> revoked() {
    std::vector<core::bus::GrantsRevoked> out;
    while (auto got = bus.try_recv()) {
      EXPECT_TRUE(*got);
      if (*got)
        if (const auto* m = std::get_if<core::bus::GrantsRevoked>(&**got)) out.push_back(*m);
    }
    return out;
  }
};

std::string invalid(std::string_view message) {
  return fmt::format(R"(400 {{"error":"invalid","message":"invalid: {}"}})", message);
}

TEST(FolderSave, TheFirstFolderMakesTheCatalogAndIdsCountOn) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  FoldersWorld w;
  ASSERT_FALSE(w.world.file("u7/catalog.json"));
  const std::string now = w.now_text();
  // Id 0 in the path asks for a new folder; the answer carries the number it was given. With no
  // `parentId` in the body the folder lands at the top level.
  EXPECT_EQ(shown(w.send("PUT", "/folders/0", w.owner(), R"({"name":"Sales"})")),
            fmt::format(R"(200 {{"folderId":1,"name":"Sales","parentId":null,"createdBy":1,"createdAt":"{0}",)"
                        R"("updatedAt":"{0}","mode":"admin"}})",
                        now));
  ASSERT_TRUE(w.world.file("u7/catalog.json"));
  w.world.engine_clock->advance(2s);
  const std::string later = w.now_text();
  // The unknown member `extra` is ignored, not refused. The clock moved 2 s since the first save,
  // so this folder's times differ from its parent's.
  EXPECT_EQ(shown(w.send("PUT", "/folders/0", w.owner(), R"({"name":"North","parentId":1,"extra":true})")),
            fmt::format(R"(200 {{"folderId":2,"name":"North","parentId":1,"createdBy":1,"createdAt":"{0}",)"
                        R"("updatedAt":"{0}","mode":"admin"}})",
                        later));
  const core::Catalog stored = w.catalog();
  EXPECT_EQ(stored.next_folder_id, 3u);
  ASSERT_EQ(stored.folders.size(), 2u);
  EXPECT_EQ(stored.folders.find(2)->second.parent_id, std::optional<std::uint64_t>(1));

  // A rename keeps the parent and the creation; {} only refreshes `updatedAt`.
  w.world.engine_clock->advance(1s);
  // `createdAt` stays at `later` while `updatedAt` is one second on, which tells a rename from a
  // folder made anew.
  EXPECT_EQ(shown(w.send("PUT", "/folders/2", w.owner(), R"({"name":"South"})")),
            fmt::format(R"(200 {{"folderId":2,"name":"South","parentId":1,"createdBy":1,"createdAt":"{}",)"
                        R"("updatedAt":"{}","mode":"admin"}})",
                        later, w.now_text()));
}

TEST(FolderSave, RefusalsChangeNothing) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  FoldersWorld w;
  Seed seed(w.world);
  // Four fillers take ids 1 to 4, so "Five", "Six" and "Seven" get the ids of their names and the
  // fixed path "/folders/5" below is right.
  for (int i = 1; i < 5; ++i) seed.folder("filler");
  const std::uint64_t five = seed.folder("Five");
  const std::uint64_t six = seed.folder("Six", five);
  const std::uint64_t seven = seed.folder("Seven", six);
  ASSERT_EQ(five, 5u);
  seed.grant_folder(five, 30, AccessLevel::Edit);
  const std::optional<std::string> before = w.world.file("u7/catalog.json");

  const std::string no_name = invalid("a folder needs a name");
  // A new folder has no earlier name to keep, so a missing name and a null one are refused alike.
  EXPECT_EQ(shown(w.send("PUT", "/folders/0", w.owner(), "{}")), no_name);
  EXPECT_EQ(shown(w.send("PUT", "/folders/0", w.owner(), R"({"name":null})")), no_name);
  const std::string inside = invalid("a folder cannot move inside itself");
  // Covers the folder as its own parent, its child and its grandchild: the check has to follow the
  // whole chain of parents, as 7 reaches 5 only through 6.
  for (const std::uint64_t below : {five, six, seven})
    EXPECT_EQ(shown(w.send("PUT", "/folders/5", w.owner(), fmt::format(R"({{"parentId":{}}})", below))), inside);
  EXPECT_EQ(shown(w.send("PUT", "/folders/5", w.owner(), R"({"parentId":99})")),
            R"(404 {"error":"notFound","message":"folder 99"})");

  const std::string top_level = R"(403 {"error":"forbidden","message":"only the owner or an admin can use the top level"})";
  const test::Headers editor = w.as(AccountRole::Editor);
  EXPECT_EQ(shown(w.send("PUT", "/folders/0", editor, R"({"name":"Mine"})")), top_level);
  // An explicit null parent means a move to the top level, while an absent one keeps the parent.
  // Edit on folder 5 is not enough for it.
  EXPECT_EQ(shown(w.send("PUT", "/folders/5", editor, R"({"parentId":null})")), top_level);
  EXPECT_EQ(w.world.file("u7/catalog.json"), before);

  // The editor may work below the folder it holds edit on.
  EXPECT_EQ(w.send("PUT", "/folders/0", editor, R"({"name":"Mine","parentId":5})").status, 200);
}

// Folder 1 holds 2 and 3, 2 holds 4 and 3 holds 5; reports in 1, 4 and 5 (two with grants) and
// one already deleted in 5, and one outside at the top level.
struct TreeWorld : FoldersWorld {
  TreeWorld() {
    Seed seed(world);
    // Ids follow the order of this list, and the parents are given as those ids, so a parent must
    // stand before its children and reordering the entries changes the tree.
    for (const auto& [name, parent] : std::vector<std::pair<std::string, std::optional<std::uint64_t>>>{
             {"One", std::nullopt}, {"Two", 1}, {"Three", 1}, {"Four", 2}, {"Five", 3}})
      seed.folder(name, parent);
    in_one = seed.report("In one", {}, 1);
    in_four = seed.report("In four", {}, 4);
    in_five = seed.report("In five", {}, 5);
    gone = seed.report("Gone", {}, 5);
    outside = seed.report("Outside");
    // Deleted in the catalog beforehand, so the removal must count 3 reports in the subtree and
    // not 4.
    seed.catalog([&](core::Catalog& c) { c.reports.find(gone)->second.deleted = true; });
    world.engine_clock->advance(1s);
  }
  // Grants are seeded out of order, user 31 before 30 and the report in folder 4 before the one in
  // folder 1, so that the sorted order of the announced list is really tested. The grant on
  // `outside` must survive.
  void grant_some() {
    Seed seed(world);
    seed.grant_report(in_four, 31, AccessLevel::View);
    seed.grant_report(in_four, 30, AccessLevel::Edit);
    seed.grant_report(in_one, 32, AccessLevel::Manage);
    seed.grant_report(outside, 33, AccessLevel::View);
  }
  // The folder order is part of the golden text: 1, its children 2 and 3, then 5 (under 3) before
  // 4 (under 2). Another way of walking the tree breaks it even if the same folders go.
  std::string removal() const {
    return fmt::format(R"(200 {{"removedFolders":5,"removedReports":3,"folderIds":[1,2,3,5,4],"reportIds":[{},{},{}]}})",
                       in_one, in_four, in_five);
  }
  // `granted` says whether `grant_some` ran and changes only what is expected of the outside
  // report. Removed reports stay in the catalog marked deleted, so looking them up still finds
  // them, while folders vanish. The next folder id stays 6: freed ids are not handed out again.
  void expect_removed(bool granted) {
    const core::Catalog c = catalog();
    for (const std::uint64_t folder : {1, 2, 3, 4, 5}) EXPECT_FALSE(c.folders.contains(folder)) << folder;
    for (const std::uint64_t report : {in_one, in_four, in_five}) {
      const core::ReportSummary& r = c.reports.find(report)->second;
      EXPECT_TRUE(r.deleted) << report;
      EXPECT_TRUE(r.grants.empty()) << report;
    }
    EXPECT_FALSE(c.reports.find(outside)->second.deleted);
    EXPECT_EQ(c.reports.find(outside)->second.grants.size(), granted ? 1u : 0u) << "a report outside keeps its grant";
    EXPECT_EQ(c.next_folder_id, 6u);
  }
  std::uint64_t in_one = 0, in_four = 0, in_five = 0, gone = 0, outside = 0;
};

TEST(FolderDelete, TheSubtreeGoesWithItsReportsAndTheirGrantsToldOnce) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  TreeWorld w;
  w.grant_some();
  EXPECT_EQ(shown(w.send("DELETE", "/folders/1", w.owner())), w.removal());
  w.expect_removed(true);
  // Comparing the whole vector proves one message, not one per report, ordered by report and then
  // by user, without user 33 of the outside report.
  const std::vector<core::bus::GrantsRevoked> told{
      {kWorkspace, {{w.in_one, 32}, {w.in_four, 30}, {w.in_four, 31}}}};
  EXPECT_EQ(w.revoked(), told);
  EXPECT_EQ(shown(w.send("DELETE", "/folders/1", w.owner())),
            R"(404 {"error":"notFound","message":"folder 1"})");
}

TEST(FolderDelete, NoGrantsNoMessageAndAnEmptyFolderAlone) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  TreeWorld w;
  EXPECT_EQ(shown(w.send("DELETE", "/folders/1", w.owner())), w.removal());
  w.expect_removed(false);
  EXPECT_TRUE(w.revoked().empty());

  // The folder itself counts as removed, so an empty one answers 1 folder and 0 reports.
  const std::uint64_t empty = Seed(w.world).folder("Empty");
  EXPECT_EQ(shown(w.send("DELETE", "/folders/" + std::to_string(empty), w.owner())),
            fmt::format(R"(200 {{"removedFolders":1,"removedReports":0,"folderIds":[{}],"reportIds":[]}})", empty));
  EXPECT_TRUE(w.revoked().empty());
}

TEST(FolderDelete, ARepeatAfterAFailureHalfWayFinishesTheWork) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  TreeWorld w;
  w.grant_some();
  // The first report's deleted version is written, the second's fails at its first write.
  w.world.faults->add_hook({"second report", fmt::format("*reports/{}/*", w.in_four), store::HookPoint::When::Before,
                            store::HookPoint::Action::Fail});
  const core::test::HttpAnswer failed = w.send("DELETE", "/folders/1", w.owner());
  EXPECT_EQ(failed.status, 500) << failed.body;
  {
    // Read before the repeat, to pin the order of the work: grants, then each report's own
    // deletion, and last the catalog change that drops the folders and marks the reports together.
    const core::Catalog half = w.catalog();
    EXPECT_TRUE(half.folders.contains(1)) << "the folders go last";
    EXPECT_FALSE(half.reports.find(w.in_one)->second.deleted) << "listed with its folder until both go";
    EXPECT_FALSE(half.reports.find(w.in_four)->second.deleted);
    EXPECT_TRUE(half.reports.find(w.in_four)->second.grants.empty()) << "the grants go first";
  }
  EXPECT_EQ(w.revoked().size(), 1u) << "the grants the failed removal took are told at once: a repeat finds them gone";

  w.world.engine_clock->advance(1s);
  // The totals are the full ones again, including the report the first try had already deleted,
  // because the catalog still listed it as live.
  EXPECT_EQ(shown(w.send("DELETE", "/folders/1", w.owner())),
            fmt::format(R"(200 {{"removedFolders":5,"removedReports":3,"folderIds":[1,2,3,5,4],"reportIds":[{},{},{}]}})",
                        w.in_one, w.in_four, w.in_five));
  w.expect_removed(true);
  EXPECT_TRUE(w.revoked().empty()) << "the grants were taken by the first try";
}

TEST(FolderDelete, AViewerNeedsEditAndAStrangerIsNoMember) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  TreeWorld w;
  Seed(w.world).grant_folder(1, 30, AccessLevel::View);
  EXPECT_EQ(shown(w.send("DELETE", "/folders/1", w.as(AccountRole::Viewer))),
            R"(403 {"error":"forbidden","message":"needs edit permission"})");
  // Owning workspace 8 gives no standing in workspace 7: membership is refused before any grant is
  // looked at.
  EXPECT_EQ(shown(w.send("DELETE", "/folders/1", w.world.person(40, {test::member_of(8, AccountRole::Owner)}))),
            R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
  EXPECT_TRUE(w.catalog().folders.contains(1));
}

}  // namespace
}  // namespace tabrix::api::folders_route_test
