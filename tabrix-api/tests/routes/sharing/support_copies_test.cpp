// POST /v1/support-copies over real HTTP, with grants signed by Node: a grant copies the report
// into its target once, with the rows its person sees of the datasets it may view, and the
// target's catalog is read afresh at once; a revocation published a moment ago counts; the grant
// table (its typ, algorithm and key, its expiry within and past the leeway, ids 0, a target that
// is its source, a blank jti); another user's grant and a grant for another report refused
// without using it up; a second use refused, also after a first use that failed once the grant
// was claimed; and two replicas sharing a redis-server letting exactly one of many uses through,
// and with Redis stopped each replica warning and keeping its own set.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "query/query_store_rig.hpp"
#include "routes/redis_replicas.hpp"
#include "routes/route_world.hpp"
#include "tabrix-core/text/base64url.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-testing/trace_capture.hpp"

namespace tabrix::api::support_copy_route_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// The instant the expiry cases count back from: a grant with exp kNow - 10 is answered as expired,
// one with exp kNow - 3 still copies.
constexpr std::int64_t kNow = test::kTokenTime;
// The whole answer as shown() writes it: the status, a space, then the body. A second use is
// compared with all of it, so a 403 for another reason does not pass as a replay.
constexpr std::string_view kReplayed =
    R"(403 {"error":"grantReplayed","message":"this support copy grant was already used; ask for a new one"})";

/// Workspace 7 with "Sales" (Region, Amount) of three rows and "Gone" (deleted), both read by
/// report "Board"; user 1 owns workspaces 7 and 8 (the target), user 2 views the report and row
/// access lets user 2 see the North rows only.
struct SupportCopyWorld {
  // Members are built in the order they stand here, and that order is needed: seed writes into
  // world, and board takes the ids that sales and gone got from seed.
  RouteWorld world;
  Seed seed{world};
  // One row per region, so the row count of a copy tells whose eyes it was made with: 3 for user
  // 1, 1 for user 2, who is held to North.
  std::uint64_t sales = seed.dataset(
      "Sales", {"Region", "Amount:number"},
      {R"({"Region":"North","Amount":1})", R"({"Region":"South","Amount":2})", R"({"Region":"East","Amount":4})"});
  std::uint64_t gone = seed.dataset("Gone", {"Region"}, {R"({"Region":"North"})"});
  std::uint64_t board = seed.report("Board", {sales, gone});

  // Gone is deleted only after the board was seeded with it, so the report still lists two
  // datasets while just one can be copied; the answers therefore say datasetCount 1.
  SupportCopyWorld() {
    seed.delete_dataset(gone);
    seed.grant_report(board, 2, core::AccessLevel::View);
    engine::RowAccessInput rules;
    rules.enabled = true;
    rules.field_names = {"Region"};
    // Keyed by user id. User 1 has no entry here and, as the owner, still copies all three rows.
    rules.users[2] = {{"Region", {"North"}}};
    seed.row_access(sales, rules);
  }

  /// A grant of `user` for the board into workspace 8, ticket 900, its claims overridden by
  /// `changes` (a member set to null is left out).
  std::string grant(std::string jti, core::json::Object changes = {}, std::uint64_t user = 1) {
    // Ids are deliberately mixed, numbers for the source and the report, text for the user, the
    // ticket and the target, so each accepted default grant shows that both forms are read.
    core::json::Object claims{{"typ", "support-copy"},       {"jti", std::move(jti)},    {"sub", std::to_string(user)},
                              {"ticketId", "900"},           {"sourceTenantId", 7},      {"reportId", board},
                              {"targetTenantId", "8"}};
    // Null removes a claim, a known name has its value replaced where it stands, and a new name is
    // added. So {"typ", nullptr} yields a grant without typ, while {"exp", kNow - 10} adds a claim
    // the defaults above do not have.
    for (auto& [name, value] : changes) {
      if (value.is_null())
        claims = without(std::move(claims), name);
      else if (claims.find(name) != nullptr)
        *claims.find(name) = value;
      else
        claims.insert(name, value);
    }
    return world.mint(std::move(claims));
  }
  // Builds a new object from the members whose name differs, in their old order. It takes its
  // argument by value, so values can be moved out of it; a name that is not there leaves the
  // claims as they were.
  static core::json::Object without(core::json::Object claims, std::string_view name) {
    core::json::Object kept;
    for (auto& [key, value] : claims)
      if (key != name) kept.insert(key, std::move(value));
    return kept;
  }
  // Owner of the source and of the target, so this person can also list workspace 8 through the
  // catalog route after a copy.
  [[nodiscard]] Headers owner() { return world.person(1, {test::member_of(7, AccountRole::Owner), test::member_of(8, AccountRole::Owner)}); }
  // A member of workspace 7 only. The copies into 8 that succeed with these headers show that the
  // grant, not a membership, opens the target.
  [[nodiscard]] Headers viewer() { return world.person(2, {test::member_of(7, AccountRole::Viewer)}); }

  // Source and report of the request can be set apart from the grant's claims, which is how the
  // mismatch cases send a valid grant with the wrong request. Left out, they match what grant()
  // signs.
  [[nodiscard]] std::string body(std::string_view grant, std::uint64_t source = 7, std::optional<std::uint64_t> report = {}) const {
    return core::json::to_compact(core::json::Object{
        {"grant", std::string(grant)}, {"sourceTenantId", source}, {"reportId", report.value_or(board)}});
  }
  core::test::HttpAnswer post(std::string body, const Headers& who) {
    return world.http("POST", "/v1/support-copies", test::with_json(who), std::move(body));
  }
};

/// `token` with its header replaced by `header`, its claims and signature kept.
std::string with_header(const std::string& token, std::string_view header) {
  // The cut keeps the first dot: "h.c.s" becomes the new header followed by ".c.s". The old
  // signature does not cover the new header, so the refusals expected for such tokens name the
  // algorithm or the key, which are judged from the header itself.
  return core::encode_base64url(header) + token.substr(token.find('.'));
}

class SupportCopyRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves only this function, though the test body is not run either; a derived SetUp
    // that calls this one has to ask IsSkipped() before it goes on.
    if (!RouteWorld::can_mint()) GTEST_SKIP() << "node is missing: no grants to sign";
  }
  // GoogleTest builds a new fixture for each test, so every test starts with an empty target and
  // its first copy is report 1.
  SupportCopyWorld w;
};

TEST_F(SupportCopyRoute, AGrantCopiesWhatItsPersonSeesIntoItsTargetOnce) {
  const Headers owner = w.owner();
  // This read has to come before the copy. Without it the later listing would be the first load of
  // workspace 8 and would pass even if a copy left a stale catalog behind.
  EXPECT_EQ(shown(w.world.http("GET", "/v1/datasets?owner=8", owner)), "200 []")
      << "the target's catalog is cached empty";
  const std::string grant = w.grant("g-owner");
  EXPECT_EQ(shown(w.post(w.body(grant), owner)), R"(200 {"reportId":1,"datasetCount":1,"rowCount":3})")
      << "the deleted dataset is left out";
  EXPECT_EQ(shown(w.post(w.body(grant), owner)), kReplayed);
  // The listing ties the copy together: usedBy [1] is the reportId answered above and recordCount
  // 3 its rowCount. The copy carries no row access of its own (rowAccess false), although the
  // source dataset has a rule.
  EXPECT_EQ(shown(w.world.http("GET", "/v1/datasets?owner=8", owner)),
            R"(200 [{"datasetId":1,"name":"Sales","folder":null,"input":false,"binding":{"mode":"kept"},"createdBy":0,)"
            R"("createdAt":"2030-03-17T17:46:40Z","updatedAt":"2030-03-17T17:46:40Z","recordCount":3,"storedBytes":153,)"
            R"("fieldCount":2,"usedBy":[1],"mode":"admin","rowAccess":false,"rowAccessLinked":false,"rowAccessScope":"all",)"
            R"("rows":{"dateTimeMode":"wallClock"},"display":{},"ask":null,"lastImportAt":"2030-03-17T17:46:40Z",)"
            R"("keep":false,"keptBy":null,"keptAt":null,"lastOpenedAt":null}])")
      << "the target's catalog is read afresh: its copy of Sales, used by the copied report";

  // Same ticket and target but a new jti: what is used up is the single grant, not the ticket, so
  // this makes report 2 instead of a replay answer.
  const std::string viewers = w.grant("g-viewer", {}, 2);
  EXPECT_EQ(shown(w.post(w.body(viewers), w.viewer())), R"(200 {"reportId":2,"datasetCount":1,"rowCount":1})")
      << "a second copy for the ticket, of the one row user 2 sees";
  // Read through the engine rather than the route. Two copies give two reports and two datasets,
  // since the second brings its own Sales with other rows instead of sharing the first one's.
  const auto catalog = w.world.run(engine::load_catalog(*w.world.state.engine, 8));
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  EXPECT_EQ(catalog->reports.size(), 2U);
  EXPECT_EQ(catalog->datasets.size(), 2U);
}

TEST_F(SupportCopyRoute, TheGrantTable) {
  // The common start of the refusals, cut inside the JSON message; each case appends its reason
  // and the closing quote and brace.
  const std::string refused = R"(403 {"error":"grant","message":"the support copy grant was refused: )";
  // Three cases below send this grant under a foreign header. They must not use up its jti,
  // because the last request of the test still has to copy with it.
  const std::string good = w.grant("g-table");
  struct Case {
    std::string what;
    std::string grant;
    std::string answer;
  };
  // The refused cases come first and must write nothing: the leeway case then gets report 1 and
  // the request after the loop report 2. A refusal that left a copy behind would shift these
  // numbers.
  const std::vector<Case> cases = {
      {"typ in another case", w.grant("g-typ", {{"typ", "Support-Copy"}}),
       refused + R"(invalid token: typ 'Support-Copy' is not a support copy grant"})"},
      {"no typ", w.grant("g-no-typ", {{"typ", nullptr}}),
       refused + R"(invalid token: typ '' is not a support copy grant"})"},
      {"a blank jti", w.grant("   "), refused + R"(invalid token: a support copy grant needs a jti"})"},
      {"another algorithm", with_header(good, R"({"alg":"ES384","kid":"k1"})"),
       refused + R"(invalid token: alg ES384 is not ES256"})"},
      {"HMAC", with_header(good, R"({"alg":"HS256","kid":"k1"})"), refused + R"(invalid token: alg HS256 is not ES256"})"},
      {"an unknown key", with_header(good, R"({"alg":"ES256","kid":"k9"})"),
       refused + R"(token signed by unknown key 'k9'"})"},
      {"expired ten seconds ago", w.grant("g-past", {{"exp", kNow - 10}}),
       R"(403 {"error":"grantExpired","message":"the support copy grant has expired; ask for a new one"})"},
      {"report 0", w.grant("g-zero", {{"reportId", 0}}),
       refused + R"(invalid token: a support copy grant's ids must not be 0"})"},
      {"ticket 0", w.grant("g-zero-ticket", {{"ticketId", "0"}}),
       refused + R"(invalid token: a support copy grant's ids must not be 0"})"},
      {"the target is the source", w.grant("g-same", {{"targetTenantId", 7}}),
       refused + R"(invalid token: a support copy grant's target is its source"})"},
      {"an id that is no number", w.grant("g-text", {{"ticketId", "T-9"}}),
       refused + R"(malformed token: 'T-9' is not a user id"})"},
      {"expired three seconds ago, within the leeway", w.grant("g-leeway", {{"exp", kNow - 3}}),
       R"(200 {"reportId":1,"datasetCount":1,"rowCount":3})"},
  };
  const Headers owner = w.owner();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(w.post(w.body(c.grant), owner)), c.answer);
  }
  EXPECT_EQ(shown(w.post(w.body(" \n" + good + "\t "), owner)), R"(200 {"reportId":2,"datasetCount":1,"rowCount":3})")
      << "blanks around a grant are no part of it";
}

TEST_F(SupportCopyRoute, ARevocationPublishedAMomentAgoCountsForTheNextGrant) {
  // Minted before the revocation is written below; the order is the point of the test.
  const std::string grant = w.grant("g-revoked");
  // The new trust document repeats key k1 with the minter's own public key. Without it the grant
  // would be refused for an unknown key and the revocation would not be what is tested.
  const std::string blob = R"({"keys":[)" +
                           core::test::trust_key_json("k1", test::route_world_detail::Minter::get()->public_pem()) +
                           R"(],"revocations":[{"userId":1,"issuedBefore":"2030-03-17T17:46:40Z"}]})";
  // Replaces the trust file in the store, and the next request follows without a wait, so an
  // answer from previously loaded trust data would let the grant through.
  ASSERT_TRUE(w.world.run(w.world.trust_documents.put_object(w.world.state.settings->trust_file, blob)));
  EXPECT_EQ(shown(w.post(w.body(grant), w.owner())),
            R"(403 {"error":"grant","message":"the support copy grant was refused: token is stale; fetch a new one"})")
      << "the grant was issued before its user's revocation";
}

TEST_F(SupportCopyRoute, AnotherUsersGrantOrAGrantForAnotherReportIsRefusedWithoutBeingUsed) {
  // One grant serves all five requests, which makes the order matter: three refusals, the one
  // copy, then the replay.
  const std::string viewers = w.grant("g-theirs", {}, 2);
  const std::string other_user =
      R"(403 {"error":"grant","message":"the support copy grant was issued to another user"})";
  const std::string other_report = R"(403 {"error":"grant","message":"the support copy grant is for another report"})";
  EXPECT_EQ(shown(w.post(w.body(viewers), w.owner())), other_user);
  EXPECT_EQ(shown(w.post(w.body(viewers, 7, w.board + 1), w.viewer())), other_report);
  // The report id is right and only the source workspace differs, yet the answer is that of
  // another report: a report is identified by both.
  EXPECT_EQ(shown(w.post(w.body(viewers, 9), w.viewer())), other_report);
  // Success with reportId 1 proves that none of the refusals above claimed the jti or wrote a
  // copy.
  EXPECT_EQ(shown(w.post(w.body(viewers), w.viewer())), R"(200 {"reportId":1,"datasetCount":1,"rowCount":1})");
  EXPECT_EQ(shown(w.post(w.body(viewers), w.viewer())), kReplayed);
}

TEST_F(SupportCopyRoute, AUseThatFailsAfterTheClaimUsesTheGrantUp) {
  // A dataset of its own is enough to make workspace 9 count as in use, which fails the copy only
  // after the grant has been claimed.
  Seed(w.world, 9).dataset("Own", {"Region"});
  const std::string into_used = w.grant("g-used", {{"targetTenantId", 9}});
  EXPECT_EQ(shown(w.post(w.body(into_used), w.owner())),
            R"(409 {"error":"targetInUse","message":"targetInUse: workspace 9 is in use and is not a support workspace"})");
  // The target is as unsuitable as before, but the claim is checked first, so the answer is the
  // replay and not a second 409.
  EXPECT_EQ(shown(w.post(w.body(into_used), w.owner())), kReplayed);
  const auto catalog = w.world.run(engine::load_catalog(*w.world.state.engine, 9));
  ASSERT_TRUE(catalog) << catalog.error().to_string();
  EXPECT_TRUE(catalog->reports.empty());
}

// ---- Two replicas sharing one redis-server

class SharedRedisSupportCopies : public SupportCopyRoute {
 protected:
  // One server for the whole suite; the tests ask for it to be fresh in SetUp instead of starting
  // their own.
  static void SetUpTestSuite() { test::SuiteRedis::start(); }
  static void TearDownTestSuite() { test::SuiteRedis::stop(); }
  void SetUp() override {
    SupportCopyRoute::SetUp();
    // The skip in the base SetUp only returned from there; without this check the replicas would
    // be built for a test that is not going to run.
    if (IsSkipped()) return;
    if (!test::SuiteRedis::fresh()) GTEST_SKIP() << "redis-server is not installed: skipped";
    // Both replicas get the same world and the same Redis address, so they share stored documents
    // as well as claims.
    a.emplace(w.world, runtime, test::SuiteRedis::server->url());
    b.emplace(w.world, runtime, test::SuiteRedis::server->url());
  }
  // Stops the replicas while the runtime and the world they were built on still exist. This also
  // runs after a skip, when resetting an empty optional does nothing.
  void TearDown() override {
    a.reset();
    b.reset();
  }
  test::ReplicaRuntime runtime;
  std::optional<test::RedisReplica> a;
  std::optional<test::RedisReplica> b;
};

TEST_F(SharedRedisSupportCopies, OfManyUsesOfOneGrantOnBothReplicasExactlyOneCopies) {
  const Headers owner = test::with_json(w.owner());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string jti = "g-race-" + std::to_string(round);
    // Minted and encoded once, before any thread starts, so all six requests carry the very same
    // grant.
    const std::string body = w.body(w.grant(jti));
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < 6; ++i) {
      // Even uses go to a, odd ones to b: three each, so the claim is contested within a replica
      // as well as between the two.
      test::RedisReplica& to = i % 2 == 0 ? *a : *b;
      // The async policy gives each request its own thread; a deferred one would run only inside
      // get(), one after another, and there would be no race. The body is copied, while the
      // replica and the headers outlive the futures.
      answers.push_back(std::async(std::launch::async, [&to, &owner, body] {
        return shown(to.http("POST", "/v1/support-copies", owner, body));
      }));
    }
    std::vector<std::string> shown_answers;
    for (auto& answer : answers) shown_answers.push_back(answer.get());
    EXPECT_EQ(std::ranges::count(shown_answers, std::string(kReplayed)), 5);
    // Five replays and this one copy account for all six answers. The id is round + 1 because each
    // round adds exactly one report to the target.
    EXPECT_EQ(std::ranges::count(shown_answers, fmt::format(R"(200 {{"reportId":{},"datasetCount":1,"rowCount":3}})",
                                                            round + 1)),
              1);
    // Shows that the claim really went through Redis. With each replica using its own set, two
    // copies could have succeeded.
    EXPECT_EQ(test::SuiteRedis::cli({"GET", "qzd:jti:" + jti}), "1");
  }
}

TEST_F(SharedRedisSupportCopies, WithRedisStoppedEachReplicaWarnsAndKeepsItsOwnSet) {
  const Headers owner = test::with_json(w.owner());
  const std::string body = w.body(w.grant("g-down"));
  core::trace::test::CaptureEvents capture;
  test::SuiteRedis::server->shutdown_nosave();
  std::vector<std::string> answers;
  // One after another, not in parallel, so the answers have a fixed order: first use and replay on
  // a, then the same on b.
  for (test::RedisReplica* to : {&*a, &*a, &*b, &*b})
    answers.push_back(shown(to->http("POST", "/v1/support-copies", owner, body)));
  // Brought back before the results are judged, since the server belongs to the suite and not to
  // this test.
  test::SuiteRedis::server->restart();
  EXPECT_EQ(answers, (std::vector<std::string>{R"(200 {"reportId":1,"datasetCount":1,"rowCount":3})",
                                               std::string(kReplayed),
                                               R"(200 {"reportId":2,"datasetCount":1,"rowCount":3})",
                                               std::string(kReplayed)}))
      << "what one replica claimed locally the other cannot know";
  std::vector<std::string> warnings;
  for (const auto& event : capture.events())
    if (event.target == "tabrix_api::routes::support_copies") warnings.push_back(event.message);
  // Four requests, four warnings: the replays warn too, because each request tries Redis before it
  // falls back to the local set.
  EXPECT_EQ(warnings, std::vector<std::string>(4, "redis jti claim failed; using this replica's set"));
}

}  // namespace
}  // namespace tabrix::api::support_copy_route_test
