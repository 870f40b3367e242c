// PUT /v1/saved-queries/{id} over real HTTP, the stored files read back: a first save creating
// the catalog, a save over needing the opened version, names unique per folder, the limits of a
// name and a text, two saves from one version of which exactly one is kept, the body's extractors
// and limit, lost catalog races, and the cached catalog dropped after a save and after
// versionChanged only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "routes/route_world.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-store/fault_injecting_store.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::api::saved_query_put_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::with_json;
using test::RouteWorld;
using test::route_answers::shown;

constexpr std::uint64_t kOwner = 10;  // an editor who owns the queries saved first
constexpr std::uint64_t kAdmin = 11;
constexpr std::uint64_t kEditor = 13;

// An id of 0 asks for a new query. The owner parameter selects workspace 7, whose files lie under
// "u7/".
std::string path_of(std::uint64_t id) { return "/v1/saved-queries/" + std::to_string(id) + "?owner=7"; }

// `count` characters of two bytes each.
std::string accented(std::size_t count) {
  // Two bytes per character let a test tell a limit on characters from one on bytes: 128 of them
  // are 256 bytes long.
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\xC3\xA9";
  return text;
}

// Each test gets its own world, so query ids start at 1 every time. Saves go through HTTP, while
// the results are read in two ways: from the stored files, and through the server's cached
// catalog.
class SavedQueryPut : public ::testing::Test {
 protected:
  core::test::HttpAnswer put(std::uint64_t id, const Headers& caller, const std::string& body) {
    return world.http("PUT", path_of(id), with_json(caller), body);
  }
  Headers person(std::uint64_t user, AccountRole role) { return world.person(user, {test::member_of(7, role)}); }
  // The engine's current time as the documents write it. Tests call this after the answer has
  // come, which works because the engine's clock stands still until a test advances it.
  std::string now_text() {
    std::string out;
    core::write_rfc3339(out, engine::utc_now(*world.state.engine));
    return out;
  }
  // Empty when no catalog is stored. A file that does not decode also gives an empty result, but
  // is recorded as a failure first.
  std::optional<core::Catalog> stored_catalog() {
    const auto bytes = world.file("u7/catalog.json");
    if (!bytes) return std::nullopt;
    auto catalog = store::decode_json<core::Catalog>("u7/catalog.json", *bytes);
    EXPECT_TRUE(catalog) << catalog.error().to_string();
    return catalog ? std::optional(std::move(*catalog)) : std::nullopt;
  }
  // Loads the catalog if the cache does not hold it, so a call also warms the cache. Two calls
  // give the same pointer for as long as the entry is kept.
  std::shared_ptr<const core::Catalog> cached() {
    auto catalog = world.run(cached_catalog(world.state, 7));
    EXPECT_TRUE(catalog);
    return catalog ? *catalog : nullptr;
  }

  RouteWorld world;
};

TEST_F(SavedQueryPut, TheFirstSaveOfAWorkspaceCreatesQueryOneAndTheCatalog) {
  ASSERT_FALSE(world.file("u7/catalog.json"));
  // The raw string passes the tab on as a JSON escape, so the server sees real blanks around the
  // name and has to trim them. The body names no folder, which makes the query a "mine" one.
  const auto saved = put(0, RouteWorld::launch_key(), R"({"name":"  Open orders \t","text":"FROM Sales"})");
  const std::string at = now_text();
  const std::string doc = R"({"savedQueryId":1,"name":"Open orders","folder":"mine","ownerUserId":1,"text":"FROM Sales",)"
                          R"("version":1,"createdAt":")" + at + R"(","updatedAt":")" + at + R"(","updatedBy":1})";
  // The answer and the stored file are compared with the same text, so the fields, their order and
  // the lack of spaces are all part of the check.
  EXPECT_EQ(shown(saved), "200 " + doc);
  EXPECT_EQ(world.file("u7/saved-queries/1.json"), doc);
  const auto catalog = stored_catalog();
  ASSERT_TRUE(catalog);
  EXPECT_EQ(catalog->next_saved_query_id, 2U);
  ASSERT_EQ(catalog->saved_queries.size(), 1U);
  // The summary repeats the id, name, folder, owner and time of the document, but not the query's
  // text.
  EXPECT_EQ(catalog->saved_queries.begin()->second,
            (core::SavedQuerySummary{1, "Open orders", core::SavedQueryFolder::Mine, 1, engine::utc_now(*world.state.engine)}));
}

TEST_F(SavedQueryPut, ASaveOverNeedsTheOpenedVersionAndKeepsTheOwnerAndCreation) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  const auto created = put(0, person(kOwner, AccountRole::Editor), R"({"name":"Sales","text":"FROM A","folder":"shared"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string created_at = now_text();
  // Moves the clock by 90.5 seconds, so the creation time and the update time differ and a save
  // that reset the first would show.
  world.engine_clock->advance(std::chrono::milliseconds(90'500));
  const Headers admin = person(kAdmin, AccountRole::Admin);

  // No version opened counts as 0, which no stored query has: refused, nothing written.
  const std::string body = R"({"name":"Sales 2","text":"FROM B","folder":"shared")";
  EXPECT_EQ(shown(put(1, admin, body + "}")),
            R"(409 {"error":"versionChanged","message":"someone saved this query since you opened it",)"
            R"("code":"versionChanged","current":)" + created.body + "}");
  EXPECT_EQ(world.file("u7/saved-queries/1.json"), created.body);

  const std::string expected = R"({"savedQueryId":1,"name":"Sales 2","folder":"shared","ownerUserId":10,"text":"FROM B",)"
                               R"("version":2,"createdAt":")" + created_at + R"(","updatedAt":")" + now_text() +
                               R"(","updatedBy":11})";
  // With version 1 named, the same body is accepted. The version becomes 2 and updatedBy becomes
  // 11, while the owner stays 10 and the creation time stays as it was.
  EXPECT_EQ(shown(put(1, admin, body + R"(,"editedFromVersion":1})")), "200 " + expected);
  EXPECT_EQ(world.file("u7/saved-queries/1.json"), expected);
  EXPECT_EQ(stored_catalog()->saved_queries.at(1).name, "Sales 2");
  // Saving over a query takes no new id, so the counter still stands at 2.
  EXPECT_EQ(stored_catalog()->next_saved_query_id, 2U);
}

TEST_F(SavedQueryPut, AQueryMovedIntoItsOwnersMineSinceTheLookupIsMissingRatherThanShown) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  const auto created = put(0, person(kOwner, AccountRole::Editor), R"({"name":"Sales","folder":"shared"})");
  ASSERT_EQ(created.status, 200) << created.body;
  // Right after the admin's lookup read the shared query, its owner moves it into "mine".
  std::string moved = created.body;
  // The replaced lengths are those of the quoted keys with their values: 17 characters for the
  // folder and 11 for the version.
  moved.replace(moved.find(R"("folder":"shared")"), 17, R"("folder":"mine")");
  moved.replace(moved.find(R"("version":1)"), 11, R"("version":2)");
  world.racing->watched = "u7/saved-queries/1.json";
  world.racing->races = 1;
  // Copies the text into the callback, which runs later, during the request. The write goes to the
  // inner store, beneath the layer that watches for the read.
  world.racing->after_read = [moved](store::ObjectStore& inner) {
    ASSERT_TRUE(inner.put(store::ObjectPath::parse("u7/saved-queries/1.json").value(), moved, store::PutMode::overwrite()));
  };
  // The opened version 1 is behind the stored 2, which would normally answer versionChanged
  // together with the current document. That would show the admin a query that is now private, so
  // the answer is the one for a missing query.
  EXPECT_EQ(shown(put(1, person(kAdmin, AccountRole::Admin), R"({"name":"Ours","folder":"shared","editedFromVersion":1})")),
            R"(404 {"error":"notFound","message":"saved query 1"})");
  // Proves that the move really happened during the request; without it, the 404 could have
  // another cause.
  EXPECT_EQ(world.racing->races, 0);
  EXPECT_EQ(world.file("u7/saved-queries/1.json"), moved);
}

TEST_F(SavedQueryPut, NamesAreUniquePerFolderAndNamesAndTextsHaveTheirLimits) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  const Headers owner = person(kOwner, AccountRole::Editor);
  const Headers editor = person(kEditor, AccountRole::Editor);
  ASSERT_EQ(put(0, owner, R"({"name":"Sales","folder":"shared"})").status, 200);  // 1
  ASSERT_EQ(put(0, owner, R"({"name":"Open"})").status, 200);                     // 2
  // The message quotes the name as it is stored: sending " sALES " is answered with "Sales".
  const auto taken = [](std::string_view name) {
    return R"(400 {"error":"invalid","message":"invalid: there is already a saved query named ')" + std::string(name) +
           R"(' in that folder"})";
  };
  const std::string too_long = R"(400 {"error":"invalid","message":"invalid: a saved query's name is at most 128 characters"})";
  const std::string text_too_long = R"(400 {"error":"invalid","message":"invalid: the query text is over 200000 characters"})";
  struct Case {
    const char* what;
    // A reference is enough, as both callers are locals that outlive the table.
    const Headers& caller;
    std::uint64_t id;
    std::string body;
    std::string answer;  ///< "200" for any save
  };
  // The cases run in order and build on each other, since every accepted save adds a name or an id
  // that later ones meet. The length cases count characters: 200000 two-byte ones are 400000 bytes
  // and pass, while 200001 single-byte ones are refused.
  const Case cases[] = {
      {"a shared name in other letter case", editor, 0, R"({"name":" sALES ","folder":"shared"})", taken("Sales")},
      {"the shared name in mine", editor, 0, R"({"name":"sales"})", "200"},
      {"another owner's name in mine", editor, 0, R"({"name":"OPEN"})", "200"},
      {"the same owner's name in mine", owner, 0, R"({"name":"open"})", taken("Open")},
      {"a query under its own name", owner, 1, R"({"name":"SALES","folder":"shared","editedFromVersion":1})", "200"},
      {"a blank name", owner, 0, R"({"name":" \t "})",
       R"(400 {"error":"invalid","message":"invalid: a saved query needs a name"})"},
      {"128 two-byte characters", owner, 0, R"({"name":")" + accented(128) + "\"}", "200"},
      {"129 two-byte characters", owner, 0, R"({"name":")" + accented(129) + "\"}", too_long},
      {"a text of 200000 characters", owner, 0, R"({"name":"Long","text":")" + accented(200000) + "\"}", "200"},
      {"a text of 200001 characters", owner, 0, R"({"name":"Longer","text":")" + std::string(200001, 'q') + "\"}",
       text_too_long},
  };
  for (const Case& c : cases) {
    const auto answer = put(c.id, c.caller, c.body);
    // An expected "200" compares the status alone, because the saved document differs from case to
    // case. A refusal is compared in full.
    EXPECT_EQ(c.answer == "200" ? std::to_string(answer.status) : shown(answer), c.answer) << c.what << ": " << answer.body;
  }
  // Five saves went through: ids 3 to 6 for the new ones.
  EXPECT_EQ(stored_catalog()->next_saved_query_id, 7U);
  // The new queries are 3 for "sales", 4 for "OPEN", 5 for the accented name and 6 for "Long". The
  // fifth accepted save went over query 1, and refused ones used up no id.
  EXPECT_EQ(stored_catalog()->saved_queries.at(6).name, "Long");
}

TEST_F(SavedQueryPut, OfTwoSavesFromOneVersionAtOnceExactlyOneIsKept) {
  const Headers key = RouteWorld::launch_key();
  ASSERT_EQ(put(0, key, R"({"name":"Sales"})").status, 200);
  // The first save's document write waits until the second save has read the document, passed
  // the version check and finished.
  world.faults->add_hook({"first write", "*saved-queries/1.json", store::HookPoint::When::Before,
                          store::HookPoint::Action::Block});
  world.port();
  core::test::HttpAnswer first;
  // The thread writes into a local of this function by reference, so it has to be joined before
  // that local is read or goes out of scope.
  std::thread client([&] { first = put(1, key, R"({"name":"First","editedFromVersion":1})"); });
  const bool held = world.faults->wait_for_hook("first write", std::chrono::seconds(20));
  core::test::HttpAnswer second;
  // Skipped when the first save was not caught at its write, since the two would then not overlap
  // and the result would prove nothing.
  if (held) second = put(1, key, R"({"name":"Second","editedFromVersion":1})");
  // The release and the join come before any fatal check. An ASSERT that returned earlier would
  // destroy a thread that can still be joined, which ends the whole program.
  world.faults->release_hook("first write");
  client.join();
  ASSERT_TRUE(held) << "the first save never wrote";

  EXPECT_EQ(second.status, 200) << second.body;
  // The first save had passed its version check against version 1, so only the write itself can
  // notice that the document has changed since. Its answer carries the second save's document as
  // the current one.
  EXPECT_EQ(shown(first), R"(409 {"error":"versionChanged","message":"someone saved this query since you opened it",)"
                          R"("code":"versionChanged","current":)" + second.body + "}");
  EXPECT_EQ(world.file("u7/saved-queries/1.json"), second.body);
  EXPECT_EQ(stored_catalog()->saved_queries.at(1).name, "Second");
}

TEST_F(SavedQueryPut, TheCachedCatalogIsDroppedAfterASaveAndAfterVersionChangedOnly) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  const Headers owner = person(kOwner, AccountRole::Editor);
  ASSERT_EQ(put(0, owner, R"({"name":"Sales","folder":"shared"})").status, 200);
  struct Case {
    const char* what;
    // Held by value, unlike a reference to a local, because some callers are created right inside
    // the table.
    Headers caller;
    std::uint64_t id;
    std::string body;
    int status;
    bool dropped;
  };
  // The order matters: the first case raises query 1 from version 1 to 2, which makes the same
  // body stale in the second. The last case names the current version 2, so it is refused for its
  // caller and not for its version.
  const Case cases[] = {
      {"a save", owner, 1, R"({"name":"Sales","folder":"shared","editedFromVersion":1})", 200, true},
      {"versionChanged", owner, 1, R"({"name":"Sales","folder":"shared","editedFromVersion":1})", 409, true},
      {"a taken name", owner, 0, R"({"name":"sales","folder":"shared"})", 400, false},
      {"a missing query", owner, 9, R"({"name":"X"})", 404, false},
      {"a viewer to shared", person(14, AccountRole::Viewer), 0, R"({"name":"X","folder":"shared"})", 403, false},
      {"another's shared query", person(kEditor, AccountRole::Editor), 1,
       R"({"name":"X","folder":"shared","editedFromVersion":2})", 403, false},
  };
  for (const Case& c : cases) {
    // Fills the cache before the request. Holding the pointer also keeps the old catalog alive, so
    // a newly loaded one cannot land at the same address and look unchanged.
    const auto before = cached();
    EXPECT_EQ(put(c.id, c.caller, c.body).status, c.status) << c.what;
    EXPECT_EQ(cached() != before, c.dropped) << c.what;
  }
}

TEST_F(SavedQueryPut, TheBodysExtractorsAndLimit) {
  const Headers key = RouteWorld::launch_key();
  // A copy, so the other requests still go out with the JSON content type.
  Headers plain = key;
  plain.emplace_back("content-type", "text/plain");
  EXPECT_EQ(shown(world.http("PUT", path_of(0), plain, R"({"name":"A"})")),
            "415 Expected request with `Content-Type: application/json`");
  // Text that is not JSON is a 400, while valid JSON of the wrong type, as in the next check, is a
  // 422. There the 5 is the ninth character of the body, hence column 9.
  EXPECT_EQ(shown(put(0, key, "{")),
            "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1");
  EXPECT_EQ(shown(put(0, key, R"({"name":5})")),
            "422 Failed to deserialize the JSON body into the target type: name: invalid type: integer `5`, expected a "
            "string at line 1 column 9");
  EXPECT_EQ(shown(world.http("PUT", "/v1/saved-queries/x?owner=7", with_json(key), R"({"name":"A"})")),
            "400 Failed to deserialize the path: `id`: invalid digit found in string");
  // None of the four refused requests got as far as creating the workspace's catalog.
  EXPECT_FALSE(world.file("u7/catalog.json"));

  constexpr std::size_t kLimit = 2'097'152;
  std::string body = R"({"name":"Big"})";
  // Pads with blanks before the closing brace, where JSON allows them, so the body stays valid. It
  // has 14 characters to begin with, and 2097138 blanks bring it to the limit exactly.
  body.insert(body.size() - 1, kLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kLimit);
  EXPECT_EQ(put(0, key, body).status, 200);
  // One more blank puts the body a single byte over the limit, so the two requests pin down both
  // sides of the boundary.
  body.insert(body.size() - 1, " ");
  EXPECT_EQ(shown(put(0, key, body)), "413 Failed to buffer the request body: length limit exceeded");
}

TEST_F(SavedQueryPut, NineteenLostCatalogRacesStillSaveAndTwentyLeaveEverythingAsItWas) {
  const Headers key = RouteWorld::launch_key();
  ASSERT_EQ(put(0, key, R"({"name":"First"})").status, 200);
  (void)cached();  // the access step reads the catalog through the cache, not the store
  // Each lost race makes the save read the catalog and try again. After 19 losses the twentieth
  // attempt goes through.
  world.lose_races("u7/catalog.json", 19);
  EXPECT_EQ(put(0, key, R"({"name":"Second"})").status, 200);
  // A count of 0 shows that all the planned races were really run and lost.
  EXPECT_EQ(world.racing->races, 0);
  EXPECT_TRUE(world.file("u7/saved-queries/2.json"));

  (void)cached();
  const std::string before = world.file("u7/catalog.json").value();
  // One loss more than above uses up every attempt, so the save gives up with a conflict.
  world.lose_races("u7/catalog.json", 20);
  EXPECT_EQ(shown(put(0, key, R"({"name":"Third"})")),
            R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})");
  EXPECT_EQ(world.racing->races, 0);
  // The lost races only added blanks to what was stored.
  EXPECT_EQ(world.file("u7/catalog.json").value().substr(0, before.size()), before);
  // Queries 1 and 2 exist, so the next id is still 3: the failed save reserved nothing.
  EXPECT_EQ(stored_catalog()->next_saved_query_id, 3U);
  // No document may be left behind for a query that the catalog does not know.
  EXPECT_FALSE(world.file("u7/saved-queries/3.json"));
}

}  // namespace
}  // namespace tabrix::api::saved_query_put_test
