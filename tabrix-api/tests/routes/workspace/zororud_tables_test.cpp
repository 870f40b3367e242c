// The asked-question routes in the tables every route keeps, over real HTTP: who reaches the list
// of everyone's questions, a record and its update (the asker, admins and owners; every member
// their own list); the extractors' refusals in their order, the update's raw body taken whatever
// its content type and its 3 MiB limit at the edge; the record's lost races, 39 still succeeding
// and 40 answering 409 with the record as it was, and an index that keeps losing after the record
// is written; and a list and an update answer equal to their golden texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "routes/golden_text.hpp"
#include "routes/route_world.hpp"
#include "routes/workspace/zororud_world.hpp"
#include "tabrix-core/json/parse.hpp"

namespace tabrix::api::zororud_tables_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::member_of;
using test::route_answers::shown;
using test::zororuds::Asked;
using test::zororuds::kWorkspace;
using test::zororuds::list_target;
using test::zororuds::question_target;
using test::zororuds::record_file;

// The record as the engine reads it: what the racing writer's blanks leave the same.
core::json::Value stored_record(const RouteWorld& world, std::uint64_t id) {
  // A missing file reads as an empty text, which does not parse, so it fails the expectation below
  // instead of throwing.
  auto parsed = core::json::parse_value(world.file(record_file(id)).value_or(""));
  EXPECT_TRUE(parsed) << "record " << id;
  // EXPECT_TRUE does not end the test, so a default value is returned for the caller to go on
  // with.
  return parsed ? std::move(*parsed) : core::json::Value();
}

// Sends each caller through the same four requests: everyone's list, their own list, the record
// and its update. The rows differ only in the role, so a changed answer points to the access rule.
TEST(ZororudTables, AdminsAndOwnersReachEveryonesQuestionsAndOthersRecordsAndEveryMemberTheirOwnList) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RouteWorld world;
  // The asker, user 50, is none of the callers below. Their own lists are therefore empty, and
  // whoever opens the record does so by role and not as its asker.
  const Asked asked{12, 50, "2030-03-05T10:00:00Z"};
  Seed(world).question(asked.record());
  const std::string everyone = R"(403 {"error":"forbidden","message":"only the owner and admins can see everyone's questions"})";
  const std::string cannot_open =
      R"(403 {"error":"forbidden","message":"only the member who asked, the owner and admins can open this zororud"})";
  const std::string not_member = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
  // `admin` marks the rows that may see everyone's questions, the launch key among them. The row
  // with `tenants` only has no membership role and is treated as an ordinary member.
  const struct {
    const char* who;
    Headers headers;
    bool admin;
  } callers[] = {
      {"a guest", world.person(20, {member_of(kWorkspace, AccountRole::Guest)}), false},
      {"a viewer", world.person(21, {member_of(kWorkspace, AccountRole::Viewer)}), false},
      {"an editor", world.person(22, {member_of(kWorkspace, AccountRole::Editor)}), false},
      {"a manager", world.person(23, {member_of(kWorkspace, AccountRole::Manager)}), false},
      {"an admin", world.person(24, {member_of(kWorkspace, AccountRole::Admin)}), true},
      {"an owner", world.person(25, {member_of(kWorkspace, AccountRole::Owner)}), true},
      {"a member through tenants only", world.person(26, {}, {kWorkspace}), false},
      {"a member of another workspace", world.person(27, {member_of(8, AccountRole::Owner)}), false},
      {"the launch key", RouteWorld::launch_key(), true},
  };
  for (const auto& c : callers) {
    SCOPED_TRACE(c.who);
    // The outsider is picked by the text of `who`, so renaming that row means changing this line
    // too; otherwise it falls into the ordinary member's branch and fails.
    const bool outsider = std::string_view(c.who) == "a member of another workspace";
    // Read anew for each caller, because the updates of the admin rows change the record between
    // turns.
    const core::json::Value before = stored_record(world, 12);
    const std::string as_stored = world.file(record_file(12)).value_or("");
    const std::string all = shown(world.http("GET", list_target("&scope=all"), c.headers));
    const std::string mine = shown(world.http("GET", list_target(), c.headers));
    const std::string read = shown(world.http("GET", question_target(12), c.headers));
    // Comes last of the four, so that the read before it still answers the text held in
    // `as_stored`.
    const std::string patched = shown(world.http("PATCH", question_target(12), c.headers, R"({"discardedAt":"t"})"));
    if (outsider) {
      EXPECT_EQ(all, not_member);
      EXPECT_EQ(mine, not_member);
      EXPECT_EQ(read, not_member);
      EXPECT_EQ(patched, not_member);
    } else if (c.admin) {
      EXPECT_EQ(all.substr(0, 4), "200 ") << all;
      EXPECT_NE(all.find(R"("zororudId":12)"), std::string::npos) << all;
      // Even an admin's own list holds only what they asked themselves: question 12 is in `all`
      // but not here.
      EXPECT_EQ(mine, "200 " + test::zororuds::list_answer("", "2030-03", "null"));
      // The record is answered exactly as stored, byte for byte, not rebuilt from its members.
      EXPECT_EQ(read, "200 " + as_stored);
      EXPECT_EQ(patched.substr(0, 4), "200 ") << patched;
    } else {
      EXPECT_EQ(all, everyone);
      EXPECT_EQ(mine, "200 " + test::zororuds::list_answer("", "2030-03", "null"));
      EXPECT_EQ(read, cannot_open);
      EXPECT_EQ(patched, cannot_open);
      // A refused update must also write nothing, which the 403 alone would not show.
      EXPECT_EQ(stored_record(world, 12), before);
    }
  }
}

TEST(ZororudTables, TheExtractorsRefuseInTheirOrderAndTheUpdateTakesThreeMebibytesOfAnyContentType) {
  RouteWorld world;
  Seed(world).question(Asked{12, 1, "2030-03-05T10:00:00Z"}.record());
  const Headers key = RouteWorld::launch_key();
  // Adds a content type that is not JSON to the launch key's headers, for the update further down.
  Headers plain = key;
  plain.emplace_back("content-type", "text/plain");
  const std::string bad_path =
      "400 Failed to deserialize the path: `id`: invalid digit found in string";
  const std::string repeated = "400 Failed to deserialize query string: duplicate field `owner`";
  // Most rows break more than one rule, so the answer tells which check comes first: the path,
  // then the query, then the body. With "abc" as the id and `owner` given twice, the path error is
  // the answer; with id 12, a repeated `owner` and the body "x", it is the query error. The body
  // error shows only when nothing else is wrong.
  const struct {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    std::string answer;
  } cases[] = {
      {"GET", "/v1/zororuds/abc?owner=7&owner=7", key, "", bad_path},
      {"PATCH", "/v1/zororuds/abc?owner=x", key, "x", bad_path},
      {"GET", "/v1/zororuds/12?owner=7&owner=7", key, "", repeated},
      {"GET", "/v1/zororuds?owner=7&owner=7", key, "", repeated},
      {"PATCH", "/v1/zororuds/12?owner=7&owner=7", key, "x", repeated},
      {"PATCH", "/v1/zororuds/12?owner=7", key, "x",
       R"(400 {"error":"invalid","message":"body: expected value at line 1 column 1"})"},
  };
  for (const auto& c : cases) {
    // The count of store reads must stay the same over each request: a refusal comes before the
    // record or the catalog is looked at.
    const int reads = world.reads();
    EXPECT_EQ(shown(world.http(c.method, c.target, c.headers, c.body)), c.answer) << c.method << " " << c.target;
    EXPECT_EQ(world.reads(), reads) << c.method << " " << c.target;
  }
  EXPECT_EQ(shown(world.http("PATCH", question_target(12), plain, R"({"outcome":"plain"})")).substr(0, 4), "200 ")
      << "the update reads its body as bytes, whatever the content type";

  // 3 MiB, that is 3 * 1024 * 1024 bytes.
  constexpr std::size_t kLimit = 3'145'728;
  std::string body = R"({"outcome":"big"})";
  // Pads with blanks before the closing brace, where JSON allows them. The text has 17 bytes, so
  // 3,145,711 blanks bring it to the limit exactly and it remains a valid object.
  body.insert(body.size() - 1, kLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kLimit);
  // The limit is inclusive: a body of exactly that size is taken.
  EXPECT_EQ(shown(world.http("PATCH", question_target(12), key, body)).substr(0, 4), "200 ");
  // One byte over: the server answers before it has read the body and closes, so in process.
  body.insert(body.size() - 1, " ");
  EXPECT_EQ(shown(world.serve("PATCH", question_target(12), key, body)),
            "413 Failed to buffer the request body: length limit exceeded");
  // The padding lies outside the value, so the stored outcome is plain "big".
  EXPECT_EQ(*stored_record(world, 12).if_object()->find_text("outcome"), "big");
}

// Pins the number of attempts from both sides: 40 lost races must fail and 39 must succeed, so
// raising or lowering the limit by one breaks one of the halves.
TEST(ZororudTables, ThirtyNineLostRacesOfARecordStillSucceedAndFortyAre409WithTheRecordAsItWas) {
  RouteWorld world;
  const Asked asked{12, 1, "2030-03-05T10:00:00Z"};
  Seed(world).question(asked.record());
  // Kept as a parsed value, since the racing writer adds blanks to the file and its text would
  // differ even when the update wrote nothing.
  const core::json::Value before = stored_record(world, 12);
  // The access check reads the record once before the first attempt.
  world.lose_races(record_file(12), 1 + 40);
  EXPECT_EQ(shown(world.http("PATCH", question_target(12), RouteWorld::launch_key(), R"({"outcome":"late"})")),
            R"(409 {"error":"concurrent","message":"concurrent update: zororud 12"})");
  // No race is left over, so the update did make all 40 attempts. Giving up sooner would answer
  // the same 409 but leave some unused.
  EXPECT_EQ(world.racing->races, 0);
  EXPECT_EQ(stored_record(world, 12), before);

  // One race goes to the access check's read and 39 to attempts, so the fortieth attempt is the
  // first that can win.
  world.lose_races(record_file(12), 1 + 39);
  EXPECT_EQ(shown(world.http("PATCH", question_target(12), RouteWorld::launch_key(), R"({"outcome":"late"})")).substr(0, 4),
            "200 ");
  EXPECT_EQ(world.racing->races, 0);
  EXPECT_EQ(*stored_record(world, 12).if_object()->find_text("outcome"), "late");

  // An index that keeps losing ends the update, the record staying written.
  world.lose_races("u7/zororuds/by-user/1.json", 40);
  EXPECT_EQ(shown(world.http("PATCH", question_target(12), RouteWorld::launch_key(), R"({"outcome":"later"})")),
            R"(409 {"error":"concurrent","message":"concurrent update: Ask history index u7/zororuds/by-user/1.json"})");
  EXPECT_EQ(world.racing->races, 0);
  // The record is written before the index, so this 409 does not mean that nothing changed: the
  // outcome is already "later". The 409 for the record itself, above, left it untouched.
  EXPECT_EQ(*stored_record(world, 12).if_object()->find_text("outcome"), "later");
}

TEST(ZororudTables, AListAndAnUpdateAnswerEqualTheirGoldens) {
  RouteWorld world;
  // March starts with no questions and one erasure of 3, which gives the list's `erasures`
  // something to show.
  world.run(world.state.engine->store().put_object(engine::questions_month_path(kWorkspace, "2030-03"),
                                                   R"({"entries":[],"erasures":[{"date":"2030-03-02","count":3}]})"))
      .value();
  // Puts an earlier month into the store, as an object without any members, so the list has to
  // cope with both `entries` and `erasures` missing there.
  world.run(world.state.engine->store().put_object(engine::questions_month_path(kWorkspace, "2030-02"), "{}")).value();
  Seed seed(world);
  // A record full of uneven shapes: a time with an offset (09:15:00.5+02:00 is 07:15:00.5 in UTC),
  // escaped quotes and umlauts, a source whose id is a text and one without an id, filters given
  // as text, as objects with and without `op` or `values`, and as a bare number, and a
  // `savedReportId` that is a text while `pageTarget` holds a number.
  seed.question(
      R"({"zororudId":21,"userId":30,"createdAt":"2030-03-04T09:15:00.5+02:00","question":"Umsätze März by \"region\"",)"
      R"("workflow":"ask","type":"chart","outcome":"saved","sources":[{"kind":"dataset","id":4,"name":"Sales"},)"
      R"({"id":"9"},{"name":"no id"}],"filters":["Year = 2030",{"field":"Region","op":"in","values":["North",2]},)"
      R"({"field":"Amount","op":">","values":[100]},{"field":"Open"},5],"savedReportId":"17",)"
      R"("pageTarget":{"reportId":17,"pageName":"Overview"},"parentZororudId":20,"status":"failed"})");
  // The second question has a time with nine decimals, an empty outcome and a `rerunOf` naming the
  // first; `record` appends that member last.
  seed.question(Asked{22, 31, "2030-03-09T23:59:59.999999999Z", "Orders per day", "build", ""}.record(R"("rerunOf":21)"));
  // The list is fetched before the update. Swapped, question 21 would appear with the outcome
  // "reused" instead of "saved" and the list would no longer match its golden.
  test::expect_golden_answer("zororud_list.json", world.http("GET", list_target("&scope=all"), RouteWorld::launch_key()));
  // The update changes a text, sets a number the record did not have and adds a nested object, so
  // its golden covers all three kinds of member.
  test::expect_golden_answer("zororud_patched.json",
                             world.http("PATCH", question_target(21), RouteWorld::launch_key(),
                                        R"({"outcome":"reused","addedAsPageIndex":2,"decisions":{"a":1}})"));
}

}  // namespace
}  // namespace tabrix::api::zororud_tables_test
