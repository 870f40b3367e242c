// The asked-question routes over real HTTP, with the stored records and Ask history indexes read
// back: GET "/v1/zororuds" lists the caller's own questions of a month, or everyone's for an admin
// or the owner, with the month and scope checks in their order, the previous month of each scope
// and the filters; GET "/v1/zororuds/{id}" answers a record as stored to those who may open it;
// PATCH "/v1/zororuds/{id}" checks the whole patch before it reads anything, lets only the asker
// set the built report and the saved query, keeps every other member and the members' order,
// re-applies the patch to a record another writer changed meanwhile, and leaves both indexes
// holding the new entry.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "routes/workspace/zororud_world.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-store/object_store.hpp"

namespace tabrix::api::zororuds_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::member_of;
using test::route_answers::shown;
using test::zororuds::Asked;
using test::zororuds::kWorkspace;
using test::zororuds::list_answer;
using test::zororuds::list_target;
using test::zororuds::question_target;
using test::zororuds::record_file;

// Answers in this file are compared as one string, the status, a space and the body, which is the
// form `shown` gives. This refusal belongs to the membership gate, which comes before the scope
// and before any record's asker is looked at.
constexpr std::string_view kNotMember = R"(403 {"error":"forbidden","message":"not a member of this tenant"})";
// The same 403 as the membership refusal with another message, so a case that expects one and
// meets the other shows which gate answered.
constexpr std::string_view kCannotOpen =
    R"(403 {"error":"forbidden","message":"only the member who asked, the owner and admins can open this zororud"})";

// Joins the entries with commas and adds no brackets, ready for `list_answer`. The order of the
// pointers is the order expected in the answer, so callers pass newest first; an empty vector
// gives "", an empty list.
std::string entries_of(const std::vector<const Asked*>& asked) {
  std::string out;
  for (const Asked* a : asked) out += (out.empty() ? "" : ",") + a->entry();
  return out;
}

// The previous month goes to `list_answer` as raw JSON, so a month needs its quotes while the
// absence of one is passed as the bare text null.
std::string quoted(std::string_view text) { return fmt::format("\"{}\"", text); }

struct ZororudsWorld {
  RouteWorld world;

  // `extra` is raw JSON member text handed on to `Asked::record`. The list tests find a question
  // right after this call, so seeding covers what the lists read as well as the record.
  void seed(const Asked& asked, std::string_view extra = "") { Seed(world).question(asked.record(extra)); }
  // Writes the bytes as they are, which lets a test plant an index file or a record that does not
  // read. The ASSERT returns from this method alone, so after a failed put the test goes on.
  void put(const std::string& path, std::string bytes) {
    auto put = world.run(world.state.engine->store().put_object(path, std::move(bytes)));
    ASSERT_TRUE(put) << put.error().to_string();
  }
  // `query` is appended to a target that already has a parameter, so it starts with "&", and it
  // has to be percent-encoded by the caller.
  std::string list(const Headers& who, std::string_view query = "") { return shown(world.http("GET", list_target(query), who)); }
  // The launch key is the default so that the tests of bad patches, corrupt records and races need
  // no minted token and run without node.
  std::string patch(std::uint64_t id, std::string body, const Headers& who = RouteWorld::launch_key()) {
    return shown(world.http("PATCH", question_target(id), who, std::move(body)));
  }
  // A missing file reads as "(none)", so comparisons of a record before and after a patch fail
  // with a readable text instead of throwing.
  std::string record(std::uint64_t id) const { return world.file(record_file(id)).value_or("(none)"); }
  // Needs a minted token, so a test that calls this or `admin` starts with the `can_mint` skip.
  Headers editor(std::uint64_t user) { return world.person(user, {member_of(kWorkspace, AccountRole::Editor)}); }
  Headers admin(std::uint64_t user) { return world.person(user, {member_of(kWorkspace, AccountRole::Admin)}); }
};

// The engine's clock stands in March 2030, which is why a list without a month answers for
// 2030-03.
TEST(ZororudList, AMemberListsTheirOwnQuestionsOfAMonthNewestFirstWithTheLatestEarlierMonth) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ZororudsWorld w;
  // Two questions share March, one lies before it and one after it. The fifth is another member's
  // and newer than both March ones, so it would come first if the list were not limited to the
  // caller.
  const Asked early{1, 30, "2030-03-05T10:00:00Z"};
  const Asked later{2, 30, "2030-03-10T08:30:00.250Z", "Revenue by region"};
  const Asked december{3, 30, "2029-12-01T00:00:00Z"};
  const Asked may{4, 30, "2030-05-01T00:00:00Z"};
  const Asked other{5, 31, "2030-03-11T00:00:00Z"};
  for (const Asked* a : {&early, &later, &december, &may, &other}) w.seed(*a);
  const Headers asker = w.editor(30);

  // Three months back is the previous month although the months between hold nothing; May's
  // question is later and never counts.
  EXPECT_EQ(w.list(asker), "200 " + list_answer(entries_of({&later, &early}), "2030-03", quoted("2029-12")));
  // December is the earliest month with a question of user 30, so there is no previous one; the
  // later months do not fill the gap.
  EXPECT_EQ(w.list(asker, "&month=2029-12"), "200 " + list_answer(december.entry(), "2029-12", "null"));
  EXPECT_EQ(w.list(asker, "&month=2030-05"), "200 " + list_answer(may.entry(), "2030-05", quoted("2030-03")));
  // A month without questions is still a 200 with an empty list, and its previous month is worked
  // out the same way: from April back to March.
  EXPECT_EQ(w.list(asker, "&month=2030-04"), "200 " + list_answer("", "2030-04", quoted("2030-03")));
  // Were userId honoured here, question 5 of user 31 would appear in place of questions 2 and 1.
  EXPECT_EQ(w.list(asker, "&scope=mine&userId=31"), w.list(asker)) << "userId is for scope all only";
  // User 33 is a member who asked nothing, so neither the entries nor the previous month may show
  // that other members have questions.
  EXPECT_EQ(w.list(w.editor(33)), "200 " + list_answer("", "2030-03", "null")) << "no questions asked";
  // The month follows the engine's clock.
  w.world.engine_clock->advance(std::chrono::days(60));
  // Sixty days on from March the default month is May, so the same request now gives the answer
  // that month=2030-05 gave above.
  EXPECT_EQ(w.list(asker), "200 " + list_answer(may.entry(), "2030-05", quoted("2030-03")));
}

// Pins the order of the checks: membership, then the month's form, then the scope's word, then who
// may use scope all. Requests with two faults show it, since the message tells which check spoke
// first.
TEST(ZororudList, TheMonthIsCheckedBeforeTheScopeAndTheScopeBeforeAnyRead) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ZororudsWorld w;
  const Asked asked{1, 30, "2029-12-24T18:00:00Z"};
  w.seed(asked);
  const Headers editor = w.editor(30);
  const Headers admin = w.admin(31);
  const Headers manager = w.world.person(32, {member_of(kWorkspace, AccountRole::Manager)});
  // Belongs to the workspace through the tenants list alone, with no membership and so no role.
  // That passes the membership gate but not the one for scope all.
  const Headers through_tenants = w.world.person(30, {}, {kWorkspace});
  // The same user id as the asker, but a member of workspace 8 only: being the asker does not
  // replace membership.
  const Headers outsider = w.world.person(30, {member_of(8, AccountRole::Owner)});
  // The message quotes the month after trimming, so "%202024-3%20" is refused as '2024-3'. Doubled
  // braces are `fmt`'s escape for the JSON's own.
  const auto month_refused = [](std::string_view month) {
    return fmt::format(R"(400 {{"error":"invalid","message":"month '{}' is not yyyy-MM"}})", month);
  };
  const auto scope_refused = [](std::string_view scope) {
    return fmt::format(R"(400 {{"error":"invalid","message":"scope '{}' is mine or all"}})", scope);
  };
  const std::string everyone_refused =
      R"(403 {"error":"forbidden","message":"only the owner and admins can see everyone's questions"})";
  // The single question is in December 2029 and was asked by user 30, so their own list and the
  // list of everyone come out the same for that month.
  const std::string december = "200 " + list_answer(asked.entry(), "2029-12", "null");
  // Without a usable month the answer is for March, which is empty, and names December as
  // previous. An empty or blank month counts as no month at all.
  const std::string now_mine = "200 " + list_answer("", "2030-03", quoted("2029-12"));
  const std::string now_all = "200 " + list_answer("", "2030-03", quoted("2029-12"));
  struct Case {
    const char* what;
    Headers who;
    std::string query;
    std::string answer;
  };
  // An editor sending scope=all with month=x gets the month's 400, not the scope's 403, and the
  // outsider with both a bad month and a bad scope gets the membership refusal. Scope words are
  // trimmed but compared with their case, so ALL is refused even to an admin. Year 0000 has the
  // right form and is simply an empty month.
  const std::vector<Case> cases = {
      {"a month with spaces around it", editor, "&month=%202029-12%09", december},
      {"an empty month", editor, "&month=", now_mine},
      {"a blank month", editor, "&month=%20%20", now_mine},
      {"month 13", editor, "&month=2024-13", month_refused("2024-13")},
      {"month 00", editor, "&month=2024-00", month_refused("2024-00")},
      {"a one-digit month", editor, "&month=%202024-3%20", month_refused("2024-3")},
      {"a two-digit year", editor, "&month=24-03", month_refused("24-03")},
      {"a day", editor, "&month=2024-03-01", month_refused("2024-03-01")},
      {"year 0000", editor, "&month=0000-01", "200 " + list_answer("", "0000-01", "null")},
      {"an empty scope", editor, "&scope=", now_mine},
      {"mine with spaces", editor, "&scope=%20mine%20&month=2029-12", december},
      {"another word", editor, "&scope=any", scope_refused("any")},
      {"ALL", admin, "&scope=ALL", scope_refused("ALL")},
      {"Mine", editor, "&scope=Mine", scope_refused("Mine")},
      {"a bad month before a bad scope", editor, "&month=2024-13&scope=any", month_refused("2024-13")},
      {"a bad month before the scope's gate", editor, "&scope=all&month=x", month_refused("x")},
      {"all by an editor", editor, "&scope=all", everyone_refused},
      {"all by a manager", manager, "&scope=all", everyone_refused},
      {"all by a member through tenants only", through_tenants, "&scope=all", everyone_refused},
      {"all by an admin", admin, "&scope=all&month=2029-12", december},
      {"all by the owner", RouteWorld::launch_key(), "&scope=%20all", now_all},
      {"a bad month from outside", outsider, "&month=x&scope=any", std::string(kNotMember)},
  };
  for (const Case& c : cases) {
    // Names the case in a failure's output; the expected answers repeat among the cases and would
    // not tell them apart.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(w.list(c.who, c.query), c.answer);
  }
  // No owner and no owned membership is workspace 0.
  EXPECT_EQ(shown(w.world.http("GET", "/v1/zororuds", editor)), kNotMember);
}

// For scope all the previous month comes from the names of the index files in the folder, not from
// what they hold, so the test plants files by hand beside the seeded questions.
TEST(ZororudList, ScopeAllListsTheMonthsIndexWithItsErasuresAndThePreviousMonthOfTheFolder) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ZororudsWorld w;
  const std::string folder = engine::questions_month_folder(kWorkspace);
  // Must be written before the questions are seeded. Seeding then adds its entries to this index
  // and has to keep the erasures; a put afterwards would replace the file without them.
  w.put(folder + "/2030-03.json", R"({"entries":[],"erasures":[{"date":"2030-03-02","count":3}]})");
  // January's index has no entries left and still counts; these names are no months.
  w.put(folder + "/2030-01.json", R"({"entries":[]})");
  // Three of the names start with 2030-02. If the match were loose, March would name February as
  // its previous month instead of the expected 2030-01. A one-digit month and month 13 are no
  // months either.
  for (const char* junk : {"2030-1.json", "2030-13.json", "2030-02.jsonx", "2030-02_json", "notes.json",
                           "2030-02.json.bak"})
    w.put(folder + "/" + junk, "{}");
  const Asked first{1, 30, "2030-03-05T10:00:00Z"};
  const Asked second{2, 30, "2030-03-10T10:00:00Z"};
  const Asked third{5, 31, "2030-03-11T10:00:00Z"};
  const Asked november{6, 32, "2029-11-20T10:00:00Z"};
  for (const Asked* a : {&first, &second, &third, &november}) w.seed(*a);
  const Headers admin = w.admin(31);
  // The array's contents without brackets, as `list_answer` takes them in its last argument; where
  // it is left out, the expected answer has no erasures.
  const std::string erasures = R"({"date":"2030-03-02","count":3})";

  // Entries of users 30 and 31 come mixed by date, newest first, and January is the previous month
  // although its index has an empty list.
  EXPECT_EQ(w.list(admin, "&scope=all"),
            "200 " + list_answer(entries_of({&third, &second, &first}), "2030-03", quoted("2030-01"), erasures));
  // User 0 means no filter by user, the same as leaving userId out.
  EXPECT_EQ(w.list(admin, "&scope=all&userId=0"), w.list(admin, "&scope=all"));
  // The user filter narrows the entries alone: the erasures and the previous month still describe
  // the whole workspace, so user 31's question goes and the rest stays.
  EXPECT_EQ(w.list(admin, "&scope=all&userId=30"),
            "200 " + list_answer(entries_of({&second, &first}), "2030-03", quoted("2030-01"), erasures));
  // February has no index file of its own, only names that resemble one. It answers as an empty
  // month, not as an error.
  EXPECT_EQ(w.list(admin, "&scope=all&month=2030-02"), "200 " + list_answer("", "2030-02", quoted("2030-01")));
  // From January the search goes on past December, which has no file, to November 2029.
  EXPECT_EQ(w.list(admin, "&scope=all&month=2030-01"), "200 " + list_answer("", "2030-01", quoted("2029-11")));
  EXPECT_EQ(w.list(admin, "&scope=all&month=2029-11"), "200 " + list_answer(november.entry(), "2029-11", "null"));
  // The admin's own list: erasures are never shown there, and only months of their own questions
  // count.
  EXPECT_EQ(w.list(admin), "200 " + list_answer(third.entry(), "2030-03", "null"));
}

// Every case is run against both scopes, which must filter alike.
TEST(ZororudList, TheFiltersCompareWorkflowAndOutcomeExactlyAndTheQuestionIgnoringCase) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ZororudsWorld w;
  // The last two values are the workflow and the outcome. They differ between records in case
  // alone ("ask" and "Ask", "saved" and "Saved"), so a comparison that ignored case would keep one
  // record too many.
  const Asked revenue{1, 30, "2030-03-01T00:00:00Z", "Revenue by region", "ask", "saved"};
  const Asked apples{2, 30, "2030-03-02T00:00:00Z", "Äpfel und Birnen", "Ask", ""};
  const Asked daily{3, 30, "2030-03-03T00:00:00Z", "revenue per day", "build", "Saved"};
  for (const Asked* a : {&revenue, &apples, &daily}) w.seed(*a);
  const struct {
    std::string query;
    // Listed newest first, the order of the answer: 3, 2, 1 for the unfiltered case.
    std::vector<const Asked*> kept;
  } cases[] = {
      {"", {&daily, &apples, &revenue}},
      {"&workflow=ask", {&revenue}},
      {"&workflow=Ask", {&apples}},
      {"&workflow=%20ask%20", {&revenue}},
      {"&workflow=", {&daily, &apples, &revenue}},
      {"&outcome=saved", {&revenue}},
      {"&outcome=Saved", {&daily}},
      {"&q=REVENUE", {&daily, &revenue}},
      {"&q=%20by%20", {&revenue}},
      {"&q=%C3%84PFEL", {&apples}},
      {"&q=%C3%A4pfel", {&apples}},
      {"&q=per&workflow=ask", {}},
      {"&q=revenue&outcome=saved&workflow=ask", {&revenue}},
  };
  // Filters are trimmed and an empty one filters nothing. Given together they must all hold: "per"
  // is in question 3, but its workflow is "build", so adding workflow=ask leaves nothing. %C3%84
  // and %C3%A4 are Ä and ä in UTF-8, so ignoring case reaches beyond ASCII letters.
  for (const auto& c : cases) {
    EXPECT_EQ(w.list(w.editor(30), c.query), "200 " + list_answer(entries_of(c.kept), "2030-03", "null")) << c.query;
    // All three questions are user 30's, so the owner's list of everyone holds the same entries as
    // the asker's own.
    EXPECT_EQ(w.list(RouteWorld::launch_key(), "&scope=all" + c.query),
              "200 " + list_answer(entries_of(c.kept), "2030-03", "null"))
        << "all" << c.query;
  }
}

// The caller belongs to another workspace and would get a 403 if access were checked first. The
// 400 shows that the query is parsed before that.
TEST(ZororudList, AnUnreadableQueryIsRefusedBeforeTheAccessCheck) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ZororudsWorld w;
  const Headers outsider = w.world.person(30, {member_of(8, AccountRole::Owner)});
  for (const char* target : {"/v1/zororuds?owner=7&owner=7", "/v1/zororuds?owner=x", "/v1/zororuds?userId=-1"}) {
    // Taken anew for each target, just before the request, so the comparison below counts this
    // request's reads alone.
    const int reads = w.world.reads();
    const core::test::HttpAnswer answer = w.world.http("GET", target, outsider);
    EXPECT_EQ(answer.status, 400) << target << ": " << answer.body;
    // The body is plain text here, not the JSON error object. Only its start is compared, since
    // the rest depends on the fault in the query.
    EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string")) << target << ": " << answer.body;
    EXPECT_EQ(w.world.reads(), reads) << target;
  }
}

TEST(ZororudRead, TheRecordIsAnsweredAsStoredToTheAskerAnAdminAndTheOwnerOnly) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ZororudsWorld w;
  // The members stand in an unusual order, with an unknown one among them and "b" before "a"
  // inside it. An answer rebuilt from known fields or with sorted keys would not match this text.
  const std::string stored =
      R"({"question":"Q","zororudId":12,"createdAt":"2030-03-05T10:00:00Z","userId":30,)"
      R"("custom":{"b":1,"a":[true,null,1.5]},"outcome":"x"})";
  Seed(w.world).question(stored);
  const struct {
    const char* who;
    Headers headers;
    std::string answer;
  } cases[] = {
      {"the asker", w.editor(30), "200 " + stored},
      {"an admin", w.admin(31), "200 " + stored},
      {"an owner", w.world.person(35, {member_of(kWorkspace, AccountRole::Owner)}), "200 " + stored},
      {"the launch key", RouteWorld::launch_key(), "200 " + stored},
      {"an editor", w.editor(32), std::string(kCannotOpen)},
      {"a manager", w.world.person(33, {member_of(kWorkspace, AccountRole::Manager)}), std::string(kCannotOpen)},
      {"a member through tenants only", w.world.person(34, {}, {kWorkspace}), std::string(kCannotOpen)},
      {"the asker in another workspace", w.world.person(30, {member_of(8, AccountRole::Owner)}),
       std::string(kNotMember)},
  };
  // The last case has the asker's own user id but a membership elsewhere, so it stops at the
  // membership gate. The editor and the manager pass that gate and are refused for this record.
  for (const auto& c : cases) EXPECT_EQ(shown(w.world.http("GET", question_target(12), c.headers)), c.answer) << c.who;
  // Asked with the launch key, which may open any record of the workspace, so the missing record
  // is what answers and not a refusal.
  EXPECT_EQ(shown(w.world.http("GET", question_target(99), RouteWorld::launch_key())),
            R"(404 {"error":"notFound","message":"zororud 99"})");
}

// How the stored userId decides who the asker is. What does not read as a whole number counts as
// user 0, so nobody signed in as 42 is let in by a near match.
TEST(ZororudRead, TheAskerIsAWholeNumberOrItsDigitsAndAnythingElseIsUserZero) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ZororudsWorld w;
  const struct {
    // Raw JSON placed in the record as it is, so 42 is a number and "42" in quotes is a text. A
    // leading plus is accepted in the text; a leading space, a minus and 42.0 are not.
    std::string user;
    bool asked_by_42;
  } cases[] = {
      {"42", true},    {R"("42")", true},  {R"("+42")", true}, {"-1", false},     {"4.2", false},   {"42.0", false},
      {R"("abc")", false}, {R"("")", false}, {R"(" 42")", false}, {R"("-42")", false}, {"null", false}, {"[42]", false},
  };
  // Raised before each use, so the twelve cases get ids 101 to 112 and stay clear of record 200
  // below.
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    const std::string stored = fmt::format(R"({{"zororudId":{},"userId":{},"createdAt":"2030-03-05T10:00:00Z"}})", ++id, c.user);
    Seed(w.world).question(stored);
    EXPECT_EQ(shown(w.world.http("GET", question_target(id), w.editor(42))), c.asked_by_42 ? "200 " + stored : kCannotOpen)
        << c.user;
    // An admin's right to open does not depend on the asker, so the same record is answered
    // whatever its userId holds.
    EXPECT_EQ(shown(w.world.http("GET", question_target(id), w.admin(31))), "200 " + stored) << c.user;
  }
  // Reading copes with a record that has no userId: it has no asker but still opens for an admin.
  // A patch of such a record is a 500, as the test of corrupt records shows.
  const std::string missing = R"({"zororudId":200,"createdAt":"2030-03-05T10:00:00Z"})";
  Seed(w.world).question(missing);
  EXPECT_EQ(shown(w.world.http("GET", question_target(200), w.editor(42))), kCannotOpen);
  EXPECT_EQ(shown(w.world.http("GET", question_target(200), w.admin(31))), "200 " + missing);
}

// Runs on the launch key, whose caller may patch, so each refusal comes from the body and not from
// access.
TEST(ZororudPatch, ABadPatchIsRefusedWholeBeforeTheStoreIsAsked) {
  ZororudsWorld w;
  // The message lists the members that can be changed in a fixed order, whatever the patch holds,
  // so the text can be compared whole.
  const std::string names =
      "snapshot, snapshotAt, savedQueryId, outcome, savedReportId, savedBy, savedAt, addedAsPageIndex, discardedAt, "
      "decisions";
  // Puts the message into the JSON without escaping, which works because these messages contain
  // neither double quotes nor backslashes.
  const auto invalid = [](std::string_view message) {
    return fmt::format(R"(400 {{"error":"invalid","message":"{}"}})", message);
  };
  const auto wrong_type = [&](std::string_view member) { return invalid(fmt::format("'{}' has the wrong type", member)); };
  // Members are checked in the order of the body: with "question" first the answer names it, with
  // a null "outcome" first the answer is that member's wrong type. A savedReportId has to be
  // written as an unsigned whole number, so 7e0 is refused although its value is 7, and so is
  // 18446744073709551616, one more than 64 bits hold.
  const struct {
    std::string body;
    std::string answer;
  } cases[] = {
      {"", invalid("body: EOF while parsing a value at line 1 column 0")},
      {"{\"outcome\":", invalid("body: EOF while parsing a value at line 1 column 11")},
      {"{} x", invalid("body: trailing characters at line 1 column 4")},
      {"[1]", invalid("the patch is a JSON object")},
      {"\"outcome\"", invalid("the patch is a JSON object")},
      {"null", invalid("the patch is a JSON object")},
      {" {} ", invalid("the patch sets nothing")},
      {R"({"question":"x"})", invalid(fmt::format("'question' can't be changed; only {} can", names))},
      {R"({"outcome":"ok","Outcome":"x"})", invalid(fmt::format("'Outcome' can't be changed; only {} can", names))},
      {R"({"question":"x","outcome":null})", invalid(fmt::format("'question' can't be changed; only {} can", names))},
      {R"({"outcome":null,"question":"x"})", wrong_type("outcome")},
      {R"({"outcome":5})", wrong_type("outcome")},
      {R"({"savedReportId":3.5})", wrong_type("savedReportId")},
      {R"({"savedReportId":-3})", wrong_type("savedReportId")},
      {R"({"savedReportId":"7"})", wrong_type("savedReportId")},
      {R"({"savedReportId":7e0})", wrong_type("savedReportId")},
      {R"({"savedReportId":18446744073709551616})", wrong_type("savedReportId")},
      {R"({"savedBy":true})", wrong_type("savedBy")},
      {R"({"addedAsPageIndex":{}})", wrong_type("addedAsPageIndex")},
      {R"({"savedQueryId":[]})", wrong_type("savedQueryId")},
      {R"({"savedAt":5})", wrong_type("savedAt")},
      {R"({"discardedAt":false})", wrong_type("discardedAt")},
      {R"({"snapshotAt":{}})", wrong_type("snapshotAt")},
  };
  for (const auto& c : cases) {
    const int reads = w.world.reads();
    // Record 99 does not exist: a bad patch never gets as far as looking.
    EXPECT_EQ(w.patch(99, c.body), c.answer) << c.body;
    EXPECT_EQ(w.world.reads(), reads) << c.body;
  }
  // The largest 64-bit value and a null for "decisions" both pass the check. The 404 proves it,
  // since it can only come from looking the record up.
  EXPECT_EQ(w.patch(99, R"({"savedReportId":18446744073709551615,"decisions":null})"),
            R"(404 {"error":"notFound","message":"zororud 99"})")
      << "a good patch looks the record up";
}

TEST(ZororudPatch, EachMemberKeepsItsPlaceOrGoesLastAndTheAnswerIsTheNewEntry) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ZororudsWorld w;
  // "savedAt" and "outcome" are already present, the other patched members are not, and "extra" is
  // one the route does not know. This gives the three cases: replaced, added and left alone.
  Seed(w.world).question(
      R"({"zororudId":12,"userId":30,"createdAt":"2030-03-05T10:00:00Z","question":"Q","savedAt":"old",)"
      R"("outcome":"","extra":{"kept":true}})");
  // Names the members in another order than the record has them, so the stored order below shows
  // where each one went.
  const std::string patch =
      R"({"decisions":{"kept":[1,2]},"outcome":"saved","savedReportId":5,"savedBy":30,"savedAt":null,)"
      R"("addedAsPageIndex":0,"discardedAt":"2030-03-06T00:00:00+01:00","snapshot":{"pages":[]},)"
      R"("snapshotAt":"whenever","savedQueryId":9})";
  // The entry is the short form kept for lists. It fills what the record lacks (an empty workflow,
  // empty sources and filters, nulls) and leaves out the snapshot, the decisions and the saved
  // times.
  EXPECT_EQ(w.patch(12, patch, w.editor(30)),
            R"(200 {"zororudId":12,"entry":{"zororudId":12,"userId":30,"createdAt":"2030-03-05T10:00:00Z",)"
            R"("question":"Q","workflow":"","type":"","outcome":"saved","sources":[],"filters":[],)"
            R"("savedReportId":5,"savedQueryId":9,"pageTarget":null,"addedAsPageIndex":0,"parentZororudId":null,)"
            R"("rerunOf":null,"hasError":false}})");
  // "savedAt" and "outcome" keep their places before "extra" with new values. The members that
  // were missing follow after "extra" in the order in which the patch gave them, from "decisions"
  // to "savedQueryId".
  EXPECT_EQ(w.record(12),
            R"({"zororudId":12,"userId":30,"createdAt":"2030-03-05T10:00:00Z","question":"Q","savedAt":null,)"
            R"("outcome":"saved","extra":{"kept":true},"decisions":{"kept":[1,2]},"savedReportId":5,"savedBy":30,)"
            R"("addedAsPageIndex":0,"discardedAt":"2030-03-06T00:00:00+01:00","snapshot":{"pages":[]},)"
            R"("snapshotAt":"whenever","savedQueryId":9})");
  // Null is stored as null, and a later patch replaces in place again.
  EXPECT_EQ(w.patch(12, R"({"savedReportId":null,"outcome":"discarded"})", w.editor(30)).substr(0, 4), "200 ");
  // "savedReportId" was added by the first patch and now keeps its place between "decisions" and
  // "savedBy", although this patch names it before "outcome".
  EXPECT_EQ(w.record(12),
            R"({"zororudId":12,"userId":30,"createdAt":"2030-03-05T10:00:00Z","question":"Q","savedAt":null,)"
            R"("outcome":"discarded","extra":{"kept":true},"decisions":{"kept":[1,2]},"savedReportId":null,)"
            R"("savedBy":30,"addedAsPageIndex":0,"discardedAt":"2030-03-06T00:00:00+01:00","snapshot":{"pages":[]},)"
            R"("snapshotAt":"whenever","savedQueryId":9})");
}

TEST(ZororudPatch, OnlyTheAskerSetsTheBuiltReportAndTheSavedQueryAndARefusedPatchWritesNothing) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ZororudsWorld w;
  w.seed(Asked{12, 30, "2030-03-05T10:00:00Z"});
  // The message contains a closing bracket followed by a quote, which would end a plain raw string
  // early; hence the delimiter x.
  const std::string snapshot_refused =
      R"x(403 {"error":"forbidden","message":"only the member who asked can save the built report (\"snapshot\", snapshotAt)"})x";
  const std::string query_refused =
      R"(403 {"error":"forbidden","message":"only the member who asked can record the saved query"})";
  // The cases share one record and run in order, so each written patch is the starting point of
  // the next. Naming a reserved member is enough to be refused, even with null. When both reserved
  // kinds are present the snapshot's refusal comes first, whatever their order in the body. The
  // owner is held to this like an admin.
  const struct {
    const char* who;
    Headers headers;
    std::string body;
    std::string refusal;  ///< empty: written
  } cases[] = {
      {"an admin", w.admin(31), R"({"outcome":"seen","discardedAt":"t","decisions":[1]})", ""},
      {"an admin", w.admin(31), R"({"outcome":"x","snapshotAt":null})", snapshot_refused},
      {"an admin", w.admin(31), R"({"snapshot":{}})", snapshot_refused},
      {"an admin", w.admin(31), R"({"savedQueryId":null})", query_refused},
      {"an admin", w.admin(31), R"({"savedQueryId":1,"snapshot":1})", snapshot_refused},
      {"the owner", RouteWorld::launch_key(), R"({"savedQueryId":1})", query_refused},
      {"the owner", RouteWorld::launch_key(), R"({"savedBy":1,"savedAt":"now"})", ""},
      {"an editor", w.editor(32), R"({"outcome":"x"})", std::string(kCannotOpen)},
      {"the asker elsewhere", w.world.person(30, {member_of(8, AccountRole::Owner)}), R"({"outcome":"x"})",
       std::string(kNotMember)},
      {"the asker", w.editor(30), R"({"snapshotAt":null,"savedQueryId":null,"snapshot":[]})", ""},
  };
  for (const auto& c : cases) {
    // Read again for every case, because the cases that are written change the record.
    const std::string before = w.record(12);
    const std::string answer = w.patch(12, c.body, c.headers);
    if (c.refusal.empty()) {
      EXPECT_EQ(answer.substr(0, 4), "200 ") << c.who << " " << c.body << ": " << answer;
      // Holds only while each accepted body sets something the record does not already have, so a
      // new accepted case needs fresh values.
      EXPECT_NE(w.record(12), before) << c.who << " " << c.body;
    } else {
      EXPECT_EQ(answer, c.refusal) << c.who << " " << c.body;
      // Matters most for the patch with an allowed "outcome" beside a forbidden "snapshotAt": the
      // allowed half must not be stored on its own.
      EXPECT_EQ(w.record(12), before) << c.who << " " << c.body;
    }
  }
}

TEST(ZororudPatch, TheBuiltReportTakesAtMost524288BytesOfCompactJson) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ZororudsWorld w;
  w.seed(Asked{12, 30, "2030-03-05T10:00:00Z"});
  const Headers asker = w.editor(30);
  // The limit counts the JSON text, quotes included: 524,286 letters and two quotes make exactly
  // 524,288 bytes.
  const std::string at_limit = std::string(524'286, 'x');
  EXPECT_EQ(w.patch(12, R"({"snapshot":")" + at_limit + "\"}", asker).substr(0, 4), "200 ");
  EXPECT_NE(w.record(12).find(at_limit), std::string::npos);
  const std::string before = w.record(12);
  // One letter more makes 524,289 bytes, the first size refused.
  EXPECT_EQ(w.patch(12, R"({"snapshot":")" + at_limit + "y\"}", asker),
            R"(413 {"error":"tooLarge","message":"the built report is at most 524288 bytes"})");
  EXPECT_EQ(w.record(12), before);
  // Counted as compact text: 262,143 zeros take 524,287 bytes so, and far more as sent.
  std::string spaced = R"({"snapshot":[0)";
  // Each turn adds four bytes as sent but two as compact text, a comma and a zero. The body ends
  // up at 1,048,584 bytes, about twice the limit.
  for (int i = 1; i < 262'143; ++i) spaced += ",  0";
  spaced += "]}";
  // Keeps the case meaningful: only while the body as sent is over the limit does the 200 show
  // that the compact size is what counts.
  ASSERT_GT(spaced.size(), 1'000'000U);
  EXPECT_EQ(w.patch(12, spaced, asker).substr(0, 4), "200 ");
}

// The patch has to read the record to build the new entry, so a record that is no object, has no
// asker or has no valid date stops it with a 500.
TEST(ZororudPatch, AStoredRecordThatDoesNotReadIsCorruptAndStaysAsItWas) {
  ZororudsWorld w;
  const struct {
    std::uint64_t id;
    std::string stored;
    std::string answer;
  } cases[] = {
      {13, "[13]", R"(500 {"error":"internal","message":"corrupt: an zororud is a JSON object"})"},
      {14, R"({"zororudId":14,"createdAt":"2030-03-05T10:00:00Z"})",
       R"(500 {"error":"internal","message":"corrupt: userId is missing"})"},
      {15, R"({"zororudId":15,"userId":1,"createdAt":"yesterday"})",
       R"(500 {"error":"internal","message":"corrupt: createdAt is missing or not a date-time"})"},
  };
  for (const auto& c : cases) {
    w.put(record_file(c.id), c.stored);
    EXPECT_EQ(w.patch(c.id, R"({"outcome":"x"})"), c.answer) << c.stored;
    // The stored bytes stay, so a patch never replaces a record it could not understand.
    EXPECT_EQ(w.record(c.id), c.stored);
  }
}

// Removes the record between the two reads of a patch, the access check's and the one the change
// is built on.
TEST(ZororudPatch, ARecordRemovedAfterTheAccessCheckIsNotFoundAndNotWrittenAgain) {
  ZororudsWorld w;
  w.seed(Asked{12, 1, "2030-03-05T10:00:00Z"});
  const std::string path = record_file(12);
  w.world.racing->watched = path;
  w.world.racing->races = 1;  // the access check's read
  // Runs right after a read of the watched path has its bytes, so the access check still sees the
  // record and the next read does not. It captures the path by value and deletes through the inner
  // store it is given.
  w.world.racing->after_read = [path](store::ObjectStore& inner) {
    std::vector<store::DeleteResult> doomed;
    doomed.emplace_back(store::ObjectPath::parse(path).value());
    inner.delete_stream(std::move(doomed));
  };
  EXPECT_EQ(w.patch(12, R"({"outcome":"x"})"), R"(404 {"error":"notFound","message":"zororud 12"})");
  // Shows that the hook was used up, so the 404 comes from the planned removal.
  EXPECT_EQ(w.world.racing->races, 0);
  // Writing back the copy seen by the access check would bring a deleted record to life again.
  EXPECT_FALSE(w.world.file(path));
}

// Another writer changes the record after the patch has read it. Storing a result built on that
// stale copy would lose the other writer's "decisions".
TEST(ZororudPatch, AMemberAnotherWriterSetMeanwhileSurvivesThePatch) {
  ZororudsWorld w;
  const Asked asked{12, 1, "2030-03-05T10:00:00Z"};
  w.seed(asked);
  const std::string path = record_file(12);
  w.world.racing->watched = path;
  w.world.racing->races = 2;  // the access check's read, then the first attempt's
  int seen = 0;
  w.world.racing->after_read = [&](store::ObjectStore& inner) {
    // The first call follows the access check's read and changes nothing. The second follows the
    // read of the first attempt, so the record changes exactly between that read and its write.
    if (++seen < 2) return;
    const auto at = store::ObjectPath::parse(path).value();
    ASSERT_TRUE(inner.put(at, asked.record(R"("decisions":["theirs"])"), store::PutMode::overwrite()));
  };
  EXPECT_EQ(w.patch(12, R"({"outcome":"mine"})").substr(0, 4), "200 ");
  // The attempt that follows reads the record again without a further change, so it can succeed.
  EXPECT_EQ(seen, 2);
  Asked changed = asked;
  changed.outcome = "mine";
  // Both changes are there: "outcome" from the patch and "decisions" from the other writer.
  EXPECT_EQ(w.record(12), changed.record(R"("decisions":["theirs"])"));
}

TEST(ZororudPatch, BothIndexesHoldTheNewEntryAfterwards) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ZororudsWorld w;
  const Asked asked{12, 30, "2030-03-05T10:00:00Z"};
  const Asked other{13, 30, "2030-03-06T10:00:00Z"};
  w.seed(asked);
  w.seed(other);
  // An ASSERT, since all the comparisons below rest on this patch having been written.
  ASSERT_EQ(w.patch(12, R"({"outcome":"saved","savedReportId":4})", w.editor(30)).substr(0, 4), "200 ");
  // The expected entry is made from the same fixture with the outcome changed; the report's id is
  // passed to `entry` as JSON text.
  Asked saved = asked;
  saved.outcome = "saved";
  // Question 13 is a day newer and stays first: a patch replaces the entry in place and does not
  // move it to the front.
  const std::string entries = other.entry() + "," + saved.entry("4");
  EXPECT_EQ(w.list(w.editor(30)), "200 " + list_answer(entries, "2030-03", "null"));
  EXPECT_EQ(w.list(RouteWorld::launch_key(), "&scope=all"), "200 " + list_answer(entries, "2030-03", "null"));
  // The filter works on the new outcome, so the list no longer sees the old entry.
  EXPECT_EQ(w.list(w.editor(30), "&outcome=saved"), "200 " + list_answer(saved.entry("4"), "2030-03", "null"));
  // The files themselves are compared too, as whole texts: a second copy of question 12 left
  // beside the new one would show here.
  for (const std::string& index : {std::string("u7/zororuds/by-user/30.json"), engine::questions_month_path(7, "2030-03")})
    EXPECT_EQ(w.world.file(index), R"({"entries":[)" + entries + "]}") << index;
}

}  // namespace
}  // namespace tabrix::api::zororuds_test
