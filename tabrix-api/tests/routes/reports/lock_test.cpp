// POST and DELETE "/v1/reports/{id}/lock" over real HTTP on a file store: every stored state of the
// lock (no document, held, lapsed at this very instant, free) against every change (a POST by the
// holder and by another editor, a release, a forced break), each read back from the data folder
// with the lock message it published, or none; two editors posting at once; a socket following
// the report told of each change, the broken one named; the role gates; a missing report; and the
// lock document's lost races.
#include "routes/reports/lock.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "routes/route_world.hpp"
#include "routes/world_background.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/report/edit_lock.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/bus_msg.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/reports/report_changes.hpp"
#include "tabrix-store/json_document.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/ws_client.hpp"

namespace tabrix::api::report_lock_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using core::LockDoc;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// The query built by `target` spells this number out as `owner=7`, so the two have to change
// together.
constexpr std::uint64_t kWorkspace = 7;
constexpr std::uint64_t kAnn = 5;
constexpr std::uint64_t kBo = 6;
constexpr std::uint64_t kAdmin = 9;

/// The lock's JSON form, written here rather than by the code under test.
std::string lock_text(const LockDoc& lock) {
  std::string at;
  core::write_rfc3339(at, lock.expires_at);
  // Doubled braces print as single ones. The name and the connection id go in without JSON
  // escaping, so the tests must use names that need none, such as "Ann" or "You".
  return fmt::format(R"({{"userId":{},"name":"{}","connectionId":"{}","expiresAt":"{}"}})", lock.user_id, lock.name,
                     lock.connection_id, at);
}
// Tells a free lock from a held one: with nobody holding it, the stored document reads
// `{"holder":null}`, which is not the same as having no document.
std::string lock_text(const std::optional<LockDoc>& lock) { return lock ? lock_text(*lock) : "null"; }

/// The stored lock document with `holder`.
std::string document_text(const std::optional<LockDoc>& holder) { return R"({"holder":)" + lock_text(holder) + "}"; }

/// The lock message of a change.
core::BusMsg lock_message(std::uint64_t report, const std::optional<LockDoc>& holder,
                          std::optional<std::string> broken = std::nullopt) {
  // With no holder the three members about the holder stay empty, which is how a cleared lock is
  // announced. `broken` is the connection whose lock was forced away, and is set only if a lock
  // still in force was broken.
  core::bus::Lock lock{kWorkspace, report, std::nullopt, std::nullopt, std::nullopt, std::move(broken)};
  if (holder) {
    lock.holder = core::UserRef{holder->user_id, holder->name};
    lock.holder_connection = holder->connection_id;
    lock.expires_at = holder->expires_at;
  }
  return lock;
}

// Report "Board" of workspace 7, which Ann and Bo, editors, may edit through their grants; user 9
// is the workspace's admin. Every message the bus carries is heard by `bus`.
class ReportLock : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in the setup also skips the body of the test, so no test of this fixture runs without
    // minted tokens.
    if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
    report = Seed(world).report("Board");
    Seed(world).grant_report(report, kAnn, core::AccessLevel::Edit);
    Seed(world).grant_report(report, kBo, core::AccessLevel::Edit);
    // The names matter: they are stored in the lock document and quoted in the refusal that the
    // other editor gets.
    ann = person(kAnn, "Ann", AccountRole::Editor);
    bo = person(kBo, "Bo", AccountRole::Editor);
    admin = person(kAdmin, "Ida", AccountRole::Admin);
  }

  // The token is minted by hand so that it carries a name claim, which the lock takes over as the
  // holder's name.
  Headers person(std::uint64_t user, std::string name, AccountRole role) {
    return test::session_cookie(world.mint(core::json::Object{
        {"sub", std::to_string(user)},
        {"name", std::move(name)},
        {"memberships", core::json::Array{core::json::write_json_value(test::member_of(kWorkspace, role))}}}));
  }

  // An id of 0 stands for the fixture's own report, as `target` resolves it. The other two calls
  // follow the same rule.
  core::test::HttpAnswer post(const Headers& who, std::uint64_t id = 0) {
    return world.http("POST", target(id), who);
  }
  core::test::HttpAnswer release(const Headers& who, std::uint64_t id = 0) {
    return world.http("DELETE", target(id), who);
  }
  core::test::HttpAnswer force(const Headers& who, std::uint64_t id = 0) {
    // The target already has a query, so the flag is joined with an ampersand.
    return world.http("DELETE", target(id) + "&force=true", who);
  }
  std::string target(std::uint64_t id) const {
    return "/v1/reports/" + std::to_string(id == 0 ? report : id) + "/lock?owner=7";
  }

  std::string path() const { return engine::report_lock_path(kWorkspace, report); }
  /// The lock document as the data folder holds it; nothing when there is none.
  std::optional<std::string> stored() const { return world.file(path()); }
  /// Stores the document with `holder`, or removes it.
  void store(std::optional<std::optional<LockDoc>> document) {
    // Two levels of optional: an empty outer one means no document at all, while an outer one
    // holding an empty inner one means a document whose holder is null. The result of the removal
    // is ignored, since there may be no document to remove.
    if (!document) {
      (void)world.run(world.documents.delete_object(path()));
      return;
    }
    auto put = world.run(world.documents.put_object(path(), store::encode_json(core::LockBlob{*document})));
    // A fatal assertion here leaves only this helper. The test that called it goes on, already
    // marked as failed.
    ASSERT_TRUE(put) << put.error().to_string();
  }

  /// The lock messages published since the last call.
  std::vector<core::BusMsg> published() {
    // Each call empties the receiver. Calling it and dropping the result is therefore how a test
    // discards the messages of its setup before the step it wants to look at.
    std::vector<core::BusMsg> out;
    while (auto got = bus.try_recv()) {
      // A receiver's error in place of a message fails the test, and messages of other kinds are
      // dropped without a word.
      EXPECT_TRUE(*got);
      if (*got && std::holds_alternative<core::bus::Lock>(**got)) out.push_back(std::move(**got));
    }
    return out;
  }

  /// The engine's now, `ahead` later.
  core::UtcDateTime now_plus(std::chrono::nanoseconds ahead) const {
    // The engine's clock stands still unless a test advances it, so an expiry worked out before a
    // request equals the one the server stores, to the nanosecond.
    return core::UtcDateTime::from_sys_time(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(world.engine_clock->wall_now()) + ahead);
  }

  RouteWorld world;
  // Declared after `world`, because members are initialized in order and this one subscribes to
  // the world's bus. Subscribing at construction means that messages of the setup are received
  // too.
  qvr::platform::BroadcastReceiver<core::BusMsg> bus = world.state.bus.subscribe(world.io.get_executor());
  std::uint64_t report = 0;
  Headers ann, bo, admin;
};

TEST_F(ReportLock, EveryStoredStateAgainstEveryChangeAnswersStoresAndPublishesAsItShould) {
  // A lock taken over HTTP has the fixed connection id "http" and lasts 300 seconds from the
  // request.
  const LockDoc ann_http{kAnn, "Ann", "http", now_plus(300s)};
  const LockDoc bo_http{kBo, "Bo", "http", now_plus(300s)};
  // Ann holds the lock through her socket "s1"; or did, until this very instant.
  const LockDoc ann_live{kAnn, "Ann", "s1", now_plus(100s)};
  // Expires exactly now, the edge case: a lock counts as lapsed at its expiry, not just after it,
  // so Bo may take this one.
  const LockDoc ann_lapsed{kAnn, "Ann", "s1", now_plus(0s)};
  using Stored = std::optional<std::optional<LockDoc>>;  // none: no document
  const Stored none;
  const Stored held{ann_live};
  const Stored lapsed{ann_lapsed};
  // A document with a null holder, in contrast to `none`. A release or a break leaves this behind
  // and does not delete the document.
  const Stored free{std::optional<LockDoc>()};
  // The numeric values show up in the failure labels: 0 is the holder's POST, 1 the other
  // editor's, 2 the release and 3 the forced break.
  enum class Change { PostByHolder, PostByAnother, Release, Force };
  struct Case {
    const char* state;
    Stored before;
    Change change;
    std::string answer;
    Stored after;
    std::vector<core::BusMsg> message;
  };
  const std::string ann_holds = R"(200 {"holder":)" + lock_text(ann_http) + "}";
  const std::string bo_holds = R"(200 {"holder":)" + lock_text(bo_http) + "}";
  const std::string released = R"(200 {"released":true})";
  const std::string kept = R"(200 {"released":false})";
  const std::string broke_none = R"(200 {"broken":null})";
  const std::vector<core::BusMsg> took_ann{lock_message(report, ann_http)};
  const std::vector<core::BusMsg> took_bo{lock_message(report, bo_http)};
  const std::vector<core::BusMsg> cleared{lock_message(report, std::nullopt)};
  // Holding goes by user, not by connection: Ann's POST turns her lock of socket "s1" into an
  // "http" one, with 300 seconds in place of the 100 left, and her release over HTTP clears it
  // too. The two ways of clearing differ on a lapsed lock: a release says `true`, while a break
  // reports null, having broken nothing in force. A break publishes a cleared lock even when no
  // document exists, and creates none. A release that finds no holder publishes nothing.
  const Case cases[] = {
      {"no document", none, Change::PostByHolder, ann_holds, Stored{ann_http}, took_ann},
      {"no document", none, Change::PostByAnother, bo_holds, Stored{bo_http}, took_bo},
      {"no document", none, Change::Release, kept, none, {}},
      {"no document", none, Change::Force, broke_none, none, cleared},
      {"held", held, Change::PostByHolder, ann_holds, Stored{ann_http}, took_ann},
      {"held", held, Change::PostByAnother, R"(409 {"error":"lock","message":"Ann is editing this report"})", held, {}},
      {"held", held, Change::Release, released, free, cleared},
      {"held", held, Change::Force, R"(200 {"broken":)" + lock_text(ann_live) + "}", free,
       {lock_message(report, std::nullopt, "s1")}},
      {"lapsed at this instant", lapsed, Change::PostByHolder, ann_holds, Stored{ann_http}, took_ann},
      {"lapsed at this instant", lapsed, Change::PostByAnother, bo_holds, Stored{bo_http}, took_bo},
      {"lapsed at this instant", lapsed, Change::Release, released, free, cleared},
      {"lapsed at this instant", lapsed, Change::Force, broke_none, free, cleared},
      {"free", free, Change::PostByHolder, ann_holds, Stored{ann_http}, took_ann},
      {"free", free, Change::PostByAnother, bo_holds, Stored{bo_http}, took_bo},
      {"free", free, Change::Release, kept, free, {}},
      {"free", free, Change::Force, broke_none, free, cleared},
  };
  for (const Case& c : cases) {
    // Puts the state back for each case, so none depends on what the one before it left. Messages
    // still waiting are dropped next, so only those of this change are compared.
    store(c.before);
    (void)published();
    core::test::HttpAnswer answer;
    switch (c.change) {
      case Change::PostByHolder: answer = post(ann); break;
      case Change::PostByAnother: answer = post(bo); break;
      case Change::Release: answer = release(ann); break;
      // The break is sent by the admin, since an editor is refused it even as the holder.
      case Change::Force: answer = force(admin); break;
    }
    const std::string label = fmt::format("{}, change {}", c.state, static_cast<int>(c.change));
    EXPECT_EQ(shown(answer), c.answer) << label;
    // Keeps the two kinds of nothing apart: no document expects no file, while a free lock expects
    // a file with a null holder.
    const std::optional<std::string> after = c.after ? std::optional(document_text(*c.after)) : std::nullopt;
    EXPECT_EQ(stored(), after) << label;
    EXPECT_EQ(published(), c.message) << label;
  }
}

TEST_F(ReportLock, TheFirstPostIsAGoldenAndTheHoldersNextPostRenewsFromItsOwnNow) {
  EXPECT_EQ(shown(post(ann)), R"(200 {"holder":{"userId":5,"name":"Ann","connectionId":"http",)"
                              R"("expiresAt":"2030-03-17T17:51:40Z"}})");
  // The clock goes from 17:46:40 to 17:51:39.500, half a second before the lock would lapse. The
  // renewal counts 300 seconds from there and gives 17:56:39.500. Adding them to the old expiry
  // would give 17:56:40. The first answer shows that whole seconds are written without a fraction.
  world.engine_clock->advance(299s + 500ms);
  EXPECT_EQ(shown(post(ann)), R"(200 {"holder":{"userId":5,"name":"Ann","connectionId":"http",)"
                              R"("expiresAt":"2030-03-17T17:56:39.500Z"}})");
  EXPECT_EQ(stored(), R"({"holder":{"userId":5,"name":"Ann","connectionId":"http",)"
                      R"("expiresAt":"2030-03-17T17:56:39.500Z"}})");
}

TEST_F(ReportLock, OfTwoEditorsPostingAtOnceOneHoldsTheLockAndTheOtherIsToldWho) {
  (void)world.port();
  for (int round = 0; round < 3; ++round) {
    // Each round starts without a document, so both editors race to create it and not to take over
    // an old one.
    store(std::nullopt);
    core::test::HttpAnswer answers[2];
    // Each thread writes its own element of the array, and the join comes before either is read,
    // so the answers need no lock.
    std::thread bo_posts([&] { answers[1] = post(bo); });
    answers[0] = post(ann);
    bo_posts.join();
    // Either editor may win, so the expected texts are built from the one who got 200. Should both
    // get 200, the check of the loser's answer fails.
    const int winner = answers[0].status == 200 ? 0 : 1;
    const LockDoc holder = winner == 0 ? LockDoc{kAnn, "Ann", "http", now_plus(300s)}
                                       : LockDoc{kBo, "Bo", "http", now_plus(300s)};
    EXPECT_EQ(shown(answers[winner]), R"(200 {"holder":)" + lock_text(holder) + "}") << round;
    EXPECT_EQ(shown(answers[1 - winner]),
              R"(409 {"error":"lock","message":")" + holder.name + R"( is editing this report"})")
        << round;
    EXPECT_EQ(stored(), document_text(holder)) << round;
    // Exactly one message: the editor who lost the race must not announce anything.
    EXPECT_EQ(published(), std::vector<core::BusMsg>{lock_message(report, holder)}) << round;
  }
}

TEST_F(ReportLock, ASocketFollowingTheReportHearsEachChangeAndThatItsOwnLockWasBroken) {
  test::WorldBackground background(world);
  core::test::SocketClient socket;
  ASSERT_TRUE(test::open_launch_key_socket(world, socket));
  // The common start of the expected messages, left unclosed on purpose. Each check adds the
  // holder and the closing braces.
  const std::string changed = R"({"lockChanged":{"ownerId":7,"reportId":)" + std::to_string(report);
  // Presence messages can arrive between the others at any moment, so they are passed over to keep
  // the order of the lock messages certain.
  const auto heard = [&] { return socket.next_but("presence").shown(); };
  socket.send_text(R"({"subscribe":{"reportId":)" + std::to_string(report) + R"(,"ownerId":7}})");
  // Subscribing alone brings the present state of the lock. It has to be read here, or the next
  // check would take it for the answer to Ann's POST.
  ASSERT_EQ(heard(), changed + R"(,"holder":null}})");

  ASSERT_EQ(post(ann).status, 200);
  // Sockets are told the holder's id and name only. The connection id and the expiry stay in the
  // HTTP answer and on the bus.
  EXPECT_EQ(heard(), changed + R"(,"holder":{"userId":5,"name":"Ann"}}})");
  ASSERT_EQ(shown(release(ann)), R"(200 {"released":true})");
  EXPECT_EQ(heard(), changed + R"(,"holder":null}})");

  // Now the socket takes the lock itself, as the launch key's user 1, so the break that follows
  // hits a lock held by this very connection.
  socket.send_text(R"({"lockRequest":{"reportId":)" + std::to_string(report) + R"(,"ownerId":7}})");
  EXPECT_EQ(heard(), changed + R"(,"holder":{"userId":1,"name":"You"}}})");
  (void)published();
  const core::test::HttpAnswer broken = force(admin);
  // The answer names the broken lock in full, with the socket's own connection id where a lock
  // taken over HTTP would have "http".
  EXPECT_EQ(shown(broken), R"(200 {"broken":)" + lock_text(LockDoc{1, "You", socket.connection_id, now_plus(300s)}) +
                               "}");
  // The added `broken` member sets this apart from the plain release above, where the holder also
  // became null. The bus message carries the connection id from which the socket can be told that
  // the lock was its own.
  EXPECT_EQ(heard(), changed + R"(,"holder":null,"broken":true}})");
  EXPECT_EQ(published(), std::vector<core::BusMsg>{lock_message(report, std::nullopt, socket.connection_id)});
}

TEST_F(ReportLock, TakingAndReleasingNeedEditAndAForcedBreakNeedsAdminEvenOfTheHolder) {
  const std::uint64_t guest = 20, viewer = 21, editor = 22, manager = 23, owner = 25, through_tenants = 26;
  // The editor is left out here and gets no grant. The guest and the viewer get manage, so their
  // refusals below come from the role and not from a missing grant.
  for (const std::uint64_t user : {guest, viewer, manager, through_tenants})
    Seed(world).grant_report(report, user, core::AccessLevel::Manage);
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  const std::string needs_admin = R"(403 {"error":"forbidden","message":"needs admin permission"})";
  const std::string no_permission = R"(403 {"error":"forbidden","message":"no permission on this item"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  struct Case {
    const char* who;
    Headers headers;
    std::string post;   ///< the answer to a POST on a free lock; empty: 200
    std::string force;  ///< the answer to a forced break; empty: 200
  };
  // The editor without a grant is told "no permission" for the break as well, so access to the
  // report is settled before the admin level. Holding the lock or managing the report does not
  // replace the admin role. The admin, the owner and the launch key pass without any grant.
  const Case cases[] = {
      {"a guest granted manage", person(guest, "G", AccountRole::Guest), needs_edit, needs_admin},
      {"a viewer granted manage", person(viewer, "V", AccountRole::Viewer), needs_edit, needs_admin},
      {"an editor without a grant", person(editor, "E", AccountRole::Editor), no_permission, no_permission},
      {"the holder, an editor granted edit", ann, "", needs_admin},
      {"a manager granted manage", person(manager, "M", AccountRole::Manager), "", needs_admin},
      {"a member through tenants granted manage",
       test::session_cookie(world.mint(core::json::Object{{"sub", std::to_string(through_tenants)},
                                                          {"name", "T"},
                                                          {"tenants", core::json::Array{kWorkspace}}})),
       "", needs_admin},
      {"an admin", admin, "", ""},
      {"an owner", person(owner, "O", AccountRole::Owner), "", ""},
      {"a member of another workspace", world.person(27, {test::member_of(8, AccountRole::Owner)}), not_member,
       not_member},
      {"the launch key", RouteWorld::launch_key(), "", ""},
  };
  for (const Case& c : cases) {
    // The lock is freed for each caller. Otherwise one who may edit could get a 409 because of the
    // previous holder, which says nothing about the gate.
    store(std::optional<LockDoc>());
    const core::test::HttpAnswer posted = post(c.headers);
    if (c.post.empty()) {
      EXPECT_EQ(posted.status, 200) << c.who << ": " << posted.body;
    } else {
      EXPECT_EQ(shown(posted), c.post) << c.who;
      // Releasing passes the same gate as taking, so a refused caller gets the same text and not a
      // `released` of false.
      EXPECT_EQ(shown(release(c.headers)), c.post) << c.who << " releasing";
    }
    // The lock as the POST left it, which a refused break leaves alone.
    const std::optional<std::string> held = stored();
    (void)published();
    const core::test::HttpAnswer broken = force(c.headers);
    if (c.force.empty()) {
      EXPECT_EQ(broken.status, 200) << c.who << ": " << broken.body;
    } else {
      EXPECT_EQ(shown(broken), c.force) << c.who;
      // For callers whose POST went through, this is their own lock, still in place. For the
      // others it is the free document stored at the start of the round.
      EXPECT_EQ(stored(), held) << c.who;
      EXPECT_TRUE(published().empty()) << c.who;
    }
  }
  // An editor holding the lock releases it without force.
  ASSERT_EQ(post(ann).status, 200);
  // The refused break leaves Ann's lock alone, which is why the release after it still finds one
  // to clear.
  EXPECT_EQ(shown(force(ann)), needs_admin);
  EXPECT_EQ(shown(release(ann)), R"(200 {"released":true})");
}

TEST_F(ReportLock, APostOnAMissingOrDeletedReportIsNotFoundAndWritesNoLockButADeleteNeedsNoReport) {
  const std::uint64_t gone = Seed(world).report("Gone");
  auto deleted = world.run(engine::delete_report(*world.state.engine, kWorkspace, gone, 1));
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(shown(post(admin, 99)), R"(404 {"error":"notFound","message":"not found: report 99"})");
  EXPECT_EQ(shown(post(admin, gone)),
            R"(404 {"error":"notFound","message":"not found: report )" + std::to_string(gone) + "\"}");
  // The report is checked before the lock is written, so a refused POST leaves no lock file behind
  // for an id without a report.
  EXPECT_FALSE(world.file(engine::report_lock_path(kWorkspace, 99)));
  EXPECT_FALSE(world.file(engine::report_lock_path(kWorkspace, gone)));
  EXPECT_TRUE(published().empty());
  // Neither way of deleting looks the report up, so 99 is answered like a report whose lock has no
  // document.
  EXPECT_EQ(shown(release(admin, 99)), R"(200 {"released":false})");
  EXPECT_EQ(shown(force(admin, 99)), R"(200 {"broken":null})");
  // The only message is the break's. The release before it found nothing to clear and published
  // none.
  EXPECT_EQ(published(), std::vector<core::BusMsg>{lock_message(99, std::nullopt)});
}

TEST_F(ReportLock, NineLostRacesOnTheLockAreWonTenAre409AndABreakLosingItsOneRoundIs409) {
  const std::string lost = R"(409 {"error":"concurrent","message":"concurrent update: lock on report )" +
                           std::to_string(report) + "\"}";
  store(std::optional<LockDoc>());
  // Nine rounds are lost and the tenth writes the lock, so ten is the limit of tries for taking
  // it.
  world.lose_races(path(), 9);
  EXPECT_EQ(shown(post(ann)), R"(200 {"holder":)" + lock_text(LockDoc{kAnn, "Ann", "http", now_plus(300s)}) + "}");

  store(std::optional<LockDoc>());
  (void)published();
  world.lose_races(path(), 10);
  EXPECT_EQ(shown(post(ann)), lost);
  // Each lost race is played by another writer adding one space to the document, so ten spaces
  // count ten tries, and the null holder before them shows that Ann was not stored.
  EXPECT_EQ(stored(), document_text(std::nullopt) + std::string(10, ' ')) << "only the other writer's bytes";
  EXPECT_TRUE(published().empty());

  store(std::optional<LockDoc>(LockDoc{kBo, "Bo", "s2", now_plus(100s)}));
  // A break tries just once, so a single lost race ends in 409 where a POST would have gone on.
  world.lose_races(path(), 1);
  EXPECT_EQ(shown(force(admin)), lost);
  // Bo still holds the lock, with the one space of the other writer after it, so the failed break
  // has changed nothing and, as the next line checks, announced nothing.
  EXPECT_EQ(stored(), document_text(LockDoc{kBo, "Bo", "s2", now_plus(100s)}) + " ");
  EXPECT_TRUE(published().empty());
}

}  // namespace
}  // namespace tabrix::api::report_lock_test
