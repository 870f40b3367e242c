// The favourites routes over real HTTP, read back from the stored document: the next sort order of
// an add and an add of a favourite already there writing nothing; the reorder exchanging the named
// favourites' places and renumbering; the listing's display order and what it hides (another
// workspace, a report the person may not view, a deleted or unknown report) without writing, and
// the next add dropping exactly those; a DELETE taking every copy of a pair and creating nothing
// for a person without favourites; an add refused before anything is written; and two adds of
// one person at once both kept.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "routes/route_world.hpp"
#include "routes/workspace/favorites.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-store/object_path.hpp"

namespace tabrix::api::favorites_route_test {
namespace {

using core::AccessLevel;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::member_of;
using test::route_answers::shown;

constexpr std::uint64_t kPerson = 30;

// Keeps one person's favourites within reach from two sides: `send` and `add` go through the
// routes, while `store` and `stored` handle the document's raw text directly. Most tests plant a
// document, send a request and compare the text byte for byte.
struct FavoritesWorld {
  RouteWorld world;

  // An admin of workspace 7 and a viewer of workspace 9.
  Headers person() {
    // The two roles give both kinds of access: as admin of 7 the person opens its reports without
    // a grant, while in 9 a report needs one. Workspace 8 is left out on purpose of this list, and
    // the tests use it as the foreign one.
    return world.person(kPerson, {member_of(7, AccountRole::Admin), member_of(9, AccountRole::Viewer)});
  }
  core::test::HttpAnswer send(std::string method, const std::string& path, std::string body = {}) {
    const Headers who = person();
    // The content type is added only when there is a body, so GET, DELETE and a plain add go out
    // with the caller's headers alone.
    const Headers headers = body.empty() ? who : test::with_json(who);
    return world.http(std::move(method), "/v1/favorites" + path, headers, std::move(body));
  }
  core::test::HttpAnswer add(std::uint64_t tenant, std::uint64_t report) {
    return send("PUT", fmt::format("/{}/{}", tenant, report));
  }
  // Replaces the whole document without any check by the routes, which allows states such as
  // duplicate pairs or unknown reports. The ASSERT ends only this helper: after a failed write the
  // calling test goes on, already marked as failed.
  void store(const std::string& document) {
    auto put = world.run(world.documents.put_object(favorites_path(kPerson), document));
    ASSERT_TRUE(put) << put.error().to_string();
  }
  // Empty when the person has no document, which the tests tell apart from a document with an
  // empty list.
  std::optional<std::string> stored() { return world.file(favorites_path(kPerson)); }
  /// New reports of workspace 7 named `names`, their ids in that order.
  template <std::size_t N>
  std::array<std::uint64_t, N> reports(const char* const (&names)[N]) {
    // N comes from the braced list of names, so a test can unpack the ids with a structured
    // binding whose count the compiler checks.
    std::array<std::uint64_t, N> ids{};
    for (std::size_t i = 0; i < N; ++i) ids[i] = Seed(world).report(names[i]);
    return ids;
  }
  // The engine's time, not the system's, in the form `addedAt` is written. A test takes it once
  // and expects the same text from a later add, which holds as long as nothing advances that clock
  // in between.
  std::string now_text() {
    std::string out;
    core::write_rfc3339(out, engine::utc_now(*world.state.engine));
    return out;
  }
};

// A stored favourite's JSON form.
std::string favorite_text(std::uint64_t tenant, std::uint64_t report, unsigned order,
                          std::string_view added = "2024-05-01T08:30:00Z") {
  // Field order and the lack of spaces are part of the expectation, because the results are
  // compared as text. Doubled braces are fmt's escape for a single one.
  return fmt::format(R"({{"tenantId":{},"reportId":{},"sortOrder":{},"addedAt":"{}"}})", tenant, report, order, added);
}
// An empty vector gives `{"favorites":[]}`, a document that exists but holds nothing.
std::string document_of(const std::vector<std::string>& favorites) {
  return R"({"favorites":[)" + fmt::format("{}", fmt::join(favorites, ",")) + "]}";
}
std::string listed(std::uint64_t tenant, std::uint64_t report, unsigned order, std::string_view name,
                   std::string_view added = "2024-05-01T08:30:00Z") {
  std::string entry = favorite_text(tenant, report, order, added);
  // Takes off the closing brace so that name and kind can follow as two more fields:
  // `..."addedAt":"..."}` becomes `..."addedAt":"...","name":"Sales","kind":"dashboard"}`.
  entry.pop_back();
  return entry + fmt::format(R"(,"name":"{}","kind":"dashboard"}})", name);
}

TEST(FavoriteRoutes, APersonWithoutADocumentListsNothingAndNeitherDeleteNorOrderCreatesOne) {
  FavoritesWorld w;
  EXPECT_EQ(shown(w.send("GET", "")), "200 []");
  EXPECT_EQ(shown(w.send("DELETE", "/7/1")), R"(200 {"removed":false})");
  EXPECT_EQ(shown(w.send("PUT", "/order", R"({"favorites":[{"tenantId":7,"reportId":1}]})")), "200 []");
  // Asked once at the end, so it covers all three requests, including the order that names a pair
  // the person does not have.
  EXPECT_FALSE(w.stored());
}

TEST(FavoriteRoutes, AnAddTakesOneMoreThanTheLargestSortOrderAndARepeatAnswersTheStoredEntryWritingNothing) {
  FavoritesWorld w;
  const auto [sales, costs, plans] = w.reports({"Sales", "Costs", "Plans"});
  const std::string now = w.now_text();

  // With no document yet the first add starts the list at place 1 and creates the document.
  EXPECT_EQ(shown(w.add(7, sales)), "200 " + favorite_text(7, sales, 1, now));
  EXPECT_EQ(w.stored(), document_of({favorite_text(7, sales, 1, now)}));

  // The largest order, 7, stands in the middle, and the last entry has 2. An add that looked at
  // the last entry would give 3, one that counted entries would give 4; the right answer is 8.
  w.store(document_of({favorite_text(7, sales, 3), favorite_text(7, costs, 7), favorite_text(7, 99, 2)}));
  EXPECT_EQ(shown(w.add(7, plans)), "200 " + favorite_text(7, plans, 8, now)) << "7 is the largest, whatever is around it";
  // Report 99 is not in the catalog: the listing hides it, so the add dropped it.
  const std::string after = document_of({favorite_text(7, sales, 3), favorite_text(7, costs, 7), favorite_text(7, plans, 8, now)});
  EXPECT_EQ(w.stored(), after);

  // The growing read count shows that the repeated add did look at the storage. Its answer carries
  // the old order 7 and the old time, not a new place or `now`.
  const int reads = w.world.reads();
  EXPECT_EQ(shown(w.add(7, costs)), "200 " + favorite_text(7, costs, 7));
  EXPECT_GT(w.world.reads(), reads);
  EXPECT_EQ(w.stored(), after) << "an add that neither adds nor drops writes nothing";
}

// The named favourites share out the places they already hold, in the order of the body. Naming C,
// A in A B C D frees places 1 and 3, so C takes 1 and A takes 3 while B and D stay. Afterwards the
// list is numbered from 1 without gaps: 5, 9 becomes 1, 2.
TEST(FavoriteRoutes, AnOrderExchangesTheNamedFavouritesPlacesAndRenumbersTheList) {
  FavoritesWorld w;
  const auto [a, b, c, d] = w.reports({"A", "B", "C", "D"});
  // In the last row `[8,a]` matches nothing because A is stored under workspace 7, and `[7,77]` is
  // not stored at all, which leaves C, A to trade places 1 and 3. The body also mixes forms: a
  // pair as an array, and an object with its keys swapped and an extra field.
  struct Case {
    const char* what;
    std::vector<std::string> stored;
    std::string body;
    std::vector<std::string> after;
  } cases[] = {
      {"two named of four", {favorite_text(7, a, 1), favorite_text(7, b, 2), favorite_text(7, c, 3), favorite_text(7, d, 4)},
       fmt::format(R"({{"favorites":[{{"tenantId":7,"reportId":{}}},{{"tenantId":7,"reportId":{}}}]}})", c, a),
       {favorite_text(7, c, 1), favorite_text(7, b, 2), favorite_text(7, a, 3), favorite_text(7, d, 4)}},
      {"none named: renumbered", {favorite_text(7, a, 5), favorite_text(7, b, 9)}, R"({"favorites":[]})",
       {favorite_text(7, a, 1), favorite_text(7, b, 2)}},
      {"unknown pairs take nothing, and the array form reads",
       {favorite_text(7, a, 2), favorite_text(7, b, 4), favorite_text(7, c, 6)},
       fmt::format(R"([[[8,{}],[7,77],{{"reportId":{},"tenantId":7,"other":1}},[7,{}]]])", a, c, a),
       {favorite_text(7, c, 1), favorite_text(7, b, 2), favorite_text(7, a, 3)}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Each case overwrites the document, so none depends on what the one before left.
    w.store(document_of(k.stored));
    const core::test::HttpAnswer answer = w.send("PUT", "/order", k.body);
    // The entries are expected in their new sequence too, not just with new numbers, since the
    // whole text is compared.
    EXPECT_EQ(w.stored(), document_of(k.after));
    EXPECT_EQ(shown(answer), shown(w.send("GET", ""))) << "the answer is the listing";
  }
  // Reads what the last case left: C, B, A.
  const core::test::HttpAnswer listing = w.send("GET", "");
  EXPECT_EQ(shown(listing), "200 [" + listed(7, c, 1, "C") + "," + listed(7, b, 2, "B") + "," + listed(7, a, 3, "A") + "]");
}

TEST(FavoriteRoutes, AnOrderOfMoreThanAThousandIsRefusedBeforeAnythingIsRead) {
  FavoritesWorld w;
  const std::uint64_t a = Seed(w.world).report("A");
  w.store(document_of({favorite_text(7, a, 4)}));
  // Builds `count` copies of one and the same key. The limit therefore counts the keys as sent,
  // not the distinct pairs among them.
  const auto body_of = [](int count) {
    std::vector<std::string> keys(count, R"({"tenantId":7,"reportId":1})");
    return fmt::format(R"({{"favorites":[{}]}})", fmt::join(keys, ","));
  };
  // Taken after the seeding and `store`, so that the difference below belongs to the refused
  // request alone.
  const int reads = w.world.reads();
  EXPECT_EQ(shown(w.send("PUT", "/order", body_of(1001))),
            R"(400 {"error":"invalid","message":"at most 1000 favourites at a time"})");
  EXPECT_EQ(w.world.reads(), reads);
  // Exactly 1000 is accepted, and a thousand repeats of one pair do not multiply anything: A is
  // listed once, its order going from 4 to 1.
  EXPECT_EQ(shown(w.send("PUT", "/order", body_of(1000))), "200 [" + listed(7, a, 1, "A") + "]");
}

TEST(FavoriteRoutes, TheListingHidesWhatThePersonCannotOpenWritingNothingAndTheNextAddDropsExactlyThat) {
  FavoritesWorld w;
  const auto [sales, gone, costs] = w.reports({"Sales", "Gone", "Costs"});
  // Seeds workspace 9, where the person is only a viewer. The two reports differ in nothing but
  // the grant, so it alone decides which of them is listed.
  Seed nine(w.world, 9);
  const std::uint64_t granted = nine.report("Granted");
  const std::uint64_t ungranted = nine.report("Ungranted");
  nine.grant_report(granted, kPerson, AccessLevel::View);
  ASSERT_TRUE(w.world.run(engine::delete_report(*w.world.state.engine, 7, gone, 1)));
  const std::string kept_sales = favorite_text(7, sales, 1);
  const std::string kept_granted = favorite_text(9, granted, 3);
  // Six entries with orders 1 to 6, of which only 1 and 3 can be opened. The hidden ones stand
  // between and after them, so dropping them must not disturb the order or numbers of the rest.
  const std::string before = document_of({kept_sales, favorite_text(8, 1, 2), kept_granted, favorite_text(9, ungranted, 4),
                                          favorite_text(7, gone, 5), favorite_text(7, 99, 6)});
  w.store(before);

  const std::string shown_list = "200 [" + listed(7, sales, 1, "Sales") + "," + listed(9, granted, 3, "Granted") + "]";
  EXPECT_EQ(shown(w.send("GET", "")), shown_list) << "another workspace, no grant, deleted, unknown: hidden";
  EXPECT_EQ(w.stored(), before) << "the listing never writes";
  // The pair is not stored, so nothing is removed, and the DELETE does not use the occasion to
  // tidy up the four hidden entries.
  EXPECT_EQ(shown(w.send("DELETE", "/7/12345")), R"(200 {"removed":false})");
  EXPECT_EQ(w.stored(), before) << "a DELETE drops nothing hidden";

  const std::string now = w.now_text();
  EXPECT_EQ(w.add(7, costs).status, 200);
  // The new order is 4, one more than the largest kept order 3; counting the dropped entry with
  // order 6 would have given 7. The kept entries are not renumbered: "Granted" stays at 3.
  EXPECT_EQ(w.stored(), document_of({kept_sales, kept_granted, favorite_text(7, costs, 4, now)}))
      << "the dropped favourites' orders no longer count";
}

TEST(FavoriteRoutes, TheListShowsBySortOrderThenEarlierAddedThenStoredOrder) {
  FavoritesWorld w;
  const auto [a, b, c, d] = w.reports({"A", "B", "C", "D"});
  // Each rule decides once: C comes first by its order 1 although it was added last, B and D come
  // before A by their earlier day, and B comes before D only because it is stored earlier.
  w.store(document_of({favorite_text(7, a, 2, "2024-05-02T00:00:00Z"), favorite_text(7, b, 2, "2024-05-01T00:00:00Z"),
                       favorite_text(7, c, 1, "2024-05-03T00:00:00Z"), favorite_text(7, d, 2, "2024-05-01T00:00:00Z")}));
  EXPECT_EQ(shown(w.send("GET", "")),
            "200 [" + listed(7, c, 1, "C", "2024-05-03T00:00:00Z") + "," + listed(7, b, 2, "B", "2024-05-01T00:00:00Z") +
                "," + listed(7, d, 2, "D", "2024-05-01T00:00:00Z") + "," + listed(7, a, 2, "A", "2024-05-02T00:00:00Z") + "]");
}

TEST(FavoriteRoutes, ADeleteTakesEveryEntryOfThePairAndNoOther) {
  FavoritesWorld w;
  const auto [a, b] = w.reports({"A", "B"});
  // A stands twice under workspace 7 and once under 9 with the same report id, so matching on the
  // report alone would take one entry too many. The remaining entries keep orders 2 and 4; a
  // DELETE leaves gaps.
  w.store(document_of({favorite_text(7, a, 1), favorite_text(7, b, 2), favorite_text(7, a, 3), favorite_text(9, a, 4)}));
  EXPECT_EQ(shown(w.send("DELETE", fmt::format("/7/{}", a))), R"(200 {"removed":true})");
  EXPECT_EQ(w.stored(), document_of({favorite_text(7, b, 2), favorite_text(9, a, 4)}));
  EXPECT_EQ(shown(w.send("DELETE", fmt::format("/7/{}", a))), R"(200 {"removed":false})");
}

TEST(FavoriteRoutes, AnAddIsRefusedByTheAccessCheckOrAsNotFoundWithNothingWritten) {
  FavoritesWorld w;
  Seed seed(w.world);
  const std::uint64_t gone = seed.report("Gone");
  const std::uint64_t nine = Seed(w.world, 9).report("Nine");
  ASSERT_TRUE(w.world.run(engine::delete_report(*w.world.state.engine, 7, gone, 1)));
  // No report is seeded in workspace 8, yet the answer is 403, not 404: membership is judged
  // first. In 9 the report exists and the missing grant refuses it. In 7 the admin passes the
  // access check, and a deleted report answers just like one that never existed.
  struct Case {
    std::string path;
    std::string answer;
  } cases[] = {
      {"/8/1", R"(403 {"error":"forbidden","message":"not a member of this tenant"})"},
      {fmt::format("/9/{}", nine), R"(403 {"error":"forbidden","message":"no permission on this item"})"},
      {fmt::format("/7/{}", gone), fmt::format(R"(404 {{"error":"notFound","message":"not found: report {}"}})", gone)},
      {"/7/99", R"(404 {"error":"notFound","message":"not found: report 99"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(w.send("PUT", c.path)), c.answer) << c.path;
  EXPECT_FALSE(w.stored());
}

// Another client's add lands between this add's listing and its update: the entry it wrote was
// never hidden, so it stays beside this one.
TEST(FavoriteRoutes, TwoAddsOfOnePersonAtOnceBothSurvive) {
  FavoritesWorld w;
  const auto [sales, costs] = w.reports({"Sales", "Costs"});
  // The add's own listing must find an empty list, so that "Costs" can come only from the hook.
  w.store(document_of({}));
  const std::string other = document_of({favorite_text(7, costs, 1)});
  w.world.racing->watched = favorites_path(kPerson);
  // Runs after a read of the watched path and writes through the inner store, directly under the
  // racing one. `other` is captured by value, so the hook holds its own copy of the text.
  w.world.racing->after_read = [other](store::ObjectStore& inner) {
    const auto at = store::ObjectPath::parse(favorites_path(kPerson)).value();
    ASSERT_TRUE(inner.put(at, other, store::PutMode::overwrite()));
  };
  w.world.racing->races = 1;  // the listing's read
  const std::string now = w.now_text();
  // Place 2 shows that the order is worked out from the document as the update finds it, where
  // "Costs" already has 1; from the listing's empty state it would have been 1.
  EXPECT_EQ(shown(w.add(7, sales)), "200 " + favorite_text(7, sales, 2, now));
  EXPECT_EQ(w.world.racing->races, 0);
  EXPECT_EQ(w.stored(), document_of({favorite_text(7, costs, 1), favorite_text(7, sales, 2, now)}));
}

// Two clients of one person adding at once, for real: every add is kept, each with its own place.
TEST(FavoriteRoutes, TwoClientsAddingAtOnceKeepEveryAddWithSortOrdersOneToSixteen) {
  FavoritesWorld w;
  std::vector<std::uint64_t> reports;
  for (int i = 0; i < 16; ++i) reports.push_back(Seed(w.world).report("R" + std::to_string(i)));
  // Built once before the threads start, so they share finished headers and neither calls `person`
  // on its own.
  const Headers who = w.person();
  // A start of 0 takes the even indexes and 1 the odd ones, eight reports each and none twice.
  // Each thread fills its own status vector and `reports` no longer changes, so no lock is needed.
  const auto add_every_other = [&](std::size_t first, std::vector<int>& statuses) {
    for (std::size_t i = first; i < reports.size(); i += 2)
      statuses.push_back(w.world.http("PUT", fmt::format("/v1/favorites/7/{}", reports[i]), who).status);
  };
  std::vector<int> even;
  std::vector<int> odd;
  {
    // The braces matter: both jthreads join at the end of this block, so the vectors and the
    // document are complete before they are read.
    std::jthread one([&] { add_every_other(0, even); });
    std::jthread two([&] { add_every_other(1, odd); });
  }
  // All eight answers must be 200: an add that gave up with a 409 after too many lost races would
  // fail here.
  EXPECT_EQ(even, std::vector<int>(8, 200));
  EXPECT_EQ(odd, std::vector<int>(8, 200));
  // A missing document becomes an empty text, which does not parse, so the ASSERT below reports it
  // instead of an empty optional being read.
  auto stored = core::json::parse_value(w.stored().value_or(""));
  ASSERT_TRUE(stored && stored->if_object());
  const core::json::Array* favorites = stored->if_object()->find("favorites")->if_array();
  ASSERT_NE(favorites, nullptr);
  std::set<std::uint64_t> kept;
  std::set<std::uint64_t> orders;
  for (const core::json::Value& f : *favorites) {
    kept.insert(*f.if_object()->find("reportId")->if_unsigned());
    orders.insert(*f.if_object()->find("sortOrder")->if_unsigned());
  }
  EXPECT_EQ(kept, std::set<std::uint64_t>(reports.begin(), reports.end()));
  // Sixteen different whole numbers with smallest 1 and largest 16 can only be 1 to 16 without a
  // gap, so no two adds were given the same place.
  EXPECT_EQ(orders.size(), 16u);
  EXPECT_EQ(*orders.begin(), 1u);
  EXPECT_EQ(*orders.rbegin(), 16u);
}

}  // namespace
}  // namespace tabrix::api::favorites_route_test
