// PUT /v1/datasets/{id}/writeback over real HTTP, the schema document read back from the data
// folder: a person may keep, move, switch or remove the write-back service's actions but never
// create or change one; sending back what GET showed writes nothing, whoever sends it (a blanked
// text of someone else's action included); new and changed engine actions take the saver as
// author and the moment as their times; the save-time checks refuse with their own sentences; the
// schema's lost races; and a person's and the service's saves racing without losing either.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "routes/route_world.hpp"
#include "routes/writeback/saved_settings.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/dataset/writeback.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::api::writeback_save_route_test {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// The request paths below spell the same workspace out as `owner=7`, so a change here has to be
// made there too.
constexpr std::uint64_t kWorkspace = 7;

/// The write-back service's table action on the data source's "orders" table.
constexpr std::string_view kPush =
    R"({"name":"Push","operation":"update","target":{"kind":"table","dataSourceId":3,"object":{"name":"orders","type":"table"}},)"
    R"("keys":["id"],"bindings":[{"parameter":"amount","source":"new","field":"amount"},{"parameter":"id","source":"key","field":"id"}]})";

/// A qvql action `name` running `text`, binding @amount (new) and @id (key) unless `bindings` says.
std::string qvql_action(std::string_view name, std::string_view text, std::string_view operation = "update",
                        std::string_view bindings =
                            R"([{"parameter":"@amount","source":"new","field":"amount"},{"parameter":"@id","source":"key","field":"id"}])") {
  // The name and text go into the JSON as they are, without escaping, so a statement passed in
  // must not contain a double quote or a backslash; the cases below quote SQL text with single
  // quotes.
  return fmt::format(R"({{"name":"{}","operation":"{}","target":{{"kind":"qvql","text":"{}"}},"keys":["id"],"bindings":{}}})",
                     name, operation, text, bindings);
}

// Has no `actionId`, so the save assigns one. A test that wants to change this action later has to
// read it back from the store first, or put an id of its own into the text.
const std::string kFix = qvql_action("Fix", "UPDATE Orders SET amount = @amount WHERE id = @id");

// An empty list still gives valid settings with the key field `id` and no actions, which many
// tests store first as their starting point.
std::string settings_body(const std::vector<std::string>& actions) {
  std::string body = R"({"keyFields":["id"],"actions":[)";
  for (std::size_t i = 0; i < actions.size(); ++i) (body += i ? "," : "") += actions[i];
  return body + "]}";
}

/// Users with an edit grant on the report over "Orders" (a role below editor caps it at view).
constexpr std::uint64_t kGranted[] = {30, 31, 32, 33, 37, 50};

// `put` and `external` are the two ways in, a person's whole list and the service's single action.
// `stored`, `version` and `schema_path` look at the one schema document both of them write.
struct SaveWorld {
  RouteWorld world;
  std::uint64_t dataset = 0;

  SaveWorld() {
    Seed seed(world);
    dataset = seed.dataset("Orders", {"id:number", "amount:number", "note:text"}, {R"({"id":1,"amount":5,"note":"a"})"});
    // Editors reach the dataset through this report: the grants below are on the report, not on
    // the dataset. Users 1 and 40 get none, so the owner and the admin pass by their role.
    const std::uint64_t report = seed.report("Board", {dataset});
    for (const std::uint64_t user : kGranted) seed.grant_report(report, user, core::AccessLevel::Edit);
  }

  Headers as(AccountRole role, std::uint64_t user) { return world.person(user, {test::member_of(kWorkspace, role)}); }
  // Each helper ties a role to a fixed user (1, 30 and 40), which lets the tests compare the
  // stored author and `updated_by` with plain numbers.
  Headers owner() { return as(AccountRole::Owner, 1); }
  Headers editor() { return as(AccountRole::Editor, 30); }
  Headers admin() { return as(AccountRole::Admin, 40); }

  // `tail` goes between the path and the query, so a caller that wants a further parameter appends
  // it to the result with an ampersand.
  std::string target(std::string_view tail = "") {
    return fmt::format("/v1/datasets/{}/writeback{}?owner=7", dataset, tail);
  }
  // The body stands for the complete settings: a stored action that is left out of it is removed.
  core::test::HttpAnswer put(const Headers& who, std::string body) {
    return world.http("PUT", target(), test::with_json(who), std::move(body));
  }
  // Sends one action under the service's credential. Unlike `put` it leaves the other stored
  // actions in place, so after a person's "Fix" and this "Push" the dataset has two.
  core::test::HttpAnswer external(std::string_view action) {
    return world.http("PUT", target("/external"), test::with_json(test::writeback_service()), fmt::format(R"({{"action":{}}})", action));
  }
  /// The settings as GET /v1/datasets/{id}/manifest shows them to `who`, as a body to send back.
  std::string listed(const Headers& who) {
    const auto answer = world.http("GET", fmt::format("/v1/datasets/{}/manifest?owner=7", dataset), who);
    EXPECT_EQ(answer.status, 200) << answer.body;
    auto parsed = core::json::parse_value(answer.body);
    const core::json::Value* schema = parsed ? parsed->if_object()->find("schema") : nullptr;
    const core::json::Value* writeback = schema ? schema->if_object()->find("writeback") : nullptr;
    // Settings that are missing from the manifest come back as `{}`. Sent to the route, that body
    // removes stored settings, so a test expecting an unchanged version would fail and not pass by
    // accident.
    return writeback ? core::json::to_compact(*writeback) : "{}";
  }
  std::string schema_path() { return engine::dataset_subpath(kWorkspace, dataset, "schema.json"); }
  // Tests compare this before and after a request to show that nothing was stored. A failed read
  // fails the test and gives an empty version.
  store::ObjectVersion version() {
    auto read = world.run(engine::read_dataset_schema_doc(*world.state.engine, kWorkspace, dataset));
    EXPECT_TRUE(read) << read.error().to_string();
    return read ? read->version : store::ObjectVersion{};
  }
  core::WritebackSettings stored() { return test::stored_writeback(world, dataset); }
  // Taken before a save and compared with the stored times after it. This works because the tests
  // move the engine's clock themselves.
  std::string now_text() { return test::engine_now_text(world); }
};

TEST(WritebackSave, APersonKeepsMovesAndSwitchesTheServicesActionsButNeverCreatesOrChangesOne) {
  SaveWorld w;
  const std::string refused =
      R"(403 {"error":"serviceOnly","message":"'Push' writes to a data source: create or change it from the data )"
      R"(source's write-back settings","code":"serviceOnly"})";
  // Even the workspace's owner cannot create an action on a data source through this route.
  ASSERT_EQ(shown(w.put(w.owner(), settings_body({std::string(kPush)}))), refused);
  ASSERT_EQ(w.put(w.owner(), settings_body({})).status, 200);
  const std::string added_at = w.now_text();
  ASSERT_EQ(w.external(kPush).status, 200);
  const core::WriteAction pushed = w.stored().actions.at(0);
  ASSERT_EQ(pushed.author_user_id, 1u);

  // Without this hour the check of `updated_at` further down could not tell a kept time from a new
  // one.
  w.world.engine_clock->advance(1h);
  // GET shows the action; the editor moves it behind a new one and switches it off.
  std::string kept = core::json::to_compact(core::json::write_json_value(pushed));
  // `replace` edits `kept` in place and `moved` is a copy of the result. The 9 is the length of
  // the text `"order":1`, and 14 below is that of `"enabled":true`.
  const std::string moved = kept.replace(kept.find(R"("order":1)"), 9, R"("order":9)");
  std::string switched = moved;
  switched.replace(switched.find(R"("enabled":true)"), 14, R"("enabled":false)");
  const auto saved = w.put(w.editor(), settings_body({kFix, switched}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const core::WritebackSettings after = w.stored();
  ASSERT_EQ(after.actions.size(), 2u);
  EXPECT_EQ(after.actions[0].name, "Fix");
  core::WriteAction expected = pushed;
  // The order 9 that was sent is not stored: of the two saved actions this one is the second, so
  // it gets 2.
  expected.order = 2;
  expected.enabled = false;
  EXPECT_EQ(after.actions[1], expected) << "author, times and content as the service stored them";
  EXPECT_EQ(test::time_text(after.actions[1].updated_at), added_at);

  // Another object, binding or name under its id, or an id no stored action has, is a change.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {R"("name":"orders")", R"("name":"orders2")"},
           {R"("field":"amount")", R"("field":"note")"},
           {pushed.action_id, std::string(32, 'c')}}) {
    // Starts from the text the route has just accepted, so the one replacement is the only
    // difference and has to be the cause of the refusal.
    std::string changed = switched;
    changed.replace(changed.find(from), from.size(), to);
    EXPECT_EQ(shown(w.put(w.admin(), settings_body({changed}))), refused) << to;
  }
  // Leaving it out removes it, like any action.
  ASSERT_EQ(w.put(w.editor(), settings_body({})).status, 200);
  EXPECT_TRUE(w.stored().actions.empty());
}

TEST(WritebackSave, WhatGetShowedSentBackByTheAuthorANonAuthorOrAnAdminWritesNothing) {
  SaveWorld w;
  const std::string saved_at = w.now_text();
  const auto created = w.put(w.owner(), settings_body({kFix}));
  ASSERT_EQ(created.status, 200) << created.body;
  const core::WriteAction fix = w.stored().actions.at(0);
  // `kFix` was sent without an id, so this one was made by the save.
  EXPECT_TRUE(core::is_hex_digest(fix.action_id)) << fix.action_id;
  EXPECT_EQ(fix.author_user_id, 1u);
  EXPECT_EQ(fix.updated_by, 1u);
  EXPECT_EQ(test::time_text(fix.created_at), saved_at);
  EXPECT_EQ(test::time_text(fix.updated_at), saved_at);

  w.world.engine_clock->advance(1h);
  // Taken an hour after the save: if sending the settings back stamped them again, the new time
  // would change the document.
  const store::ObjectVersion version = w.version();
  // Only the author and admins are shown the text.
  EXPECT_NE(w.listed(w.owner()).find("UPDATE Orders"), std::string::npos);
  EXPECT_NE(w.listed(w.admin()).find("UPDATE Orders"), std::string::npos);
  // The editor is neither the author nor an admin, so the manifest gives the action with an empty
  // text. That is what makes the editor's turn in the loop below the interesting one.
  EXPECT_NE(w.listed(w.editor()).find(R"("text":"")"), std::string::npos) << w.listed(w.editor());
  for (const Headers& who : {w.owner(), w.editor(), w.admin()}) {
    const std::string body = w.listed(who);
    // Each person sends the view they were given, and the answer is 200 although nothing is
    // written.
    const auto answer = w.put(who, body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_EQ(w.version(), version) << body;
  }
  // The editor's blanked text stands for the stored one; the author's blank is a new statement.
  std::string blanked = core::json::to_compact(core::json::write_json_value(fix));
  const std::string text = "UPDATE Orders SET amount = @amount WHERE id = @id";
  blanked.replace(blanked.find(text), text.size(), "");
  // `settings_body` sends the same key field that is stored, so the blank text is the only
  // difference the route sees.
  EXPECT_EQ(w.put(w.editor(), settings_body({blanked})).status, 200);
  EXPECT_EQ(w.version(), version);
  EXPECT_EQ(shown(w.put(w.owner(), settings_body({blanked}))),
            R"(400 {"error":"invalid","message":"'Fix': an qvql target needs its statement"})");

  // Changing the text moves the author, `updatedBy` and `updatedAt` to the editor and keeps `createdAt`.
  const std::string changed_at = w.now_text();
  // Built from the stored action and so carries its id, which makes this a change of "Fix" and not
  // a new action beside it.
  std::string changed = core::json::to_compact(core::json::write_json_value(fix));
  changed.replace(changed.find(text), text.size(), "UPDATE Orders SET amount = @amount + 1 WHERE id = @id");
  ASSERT_EQ(w.put(w.editor(), settings_body({changed})).status, 200);
  const core::WriteAction after = w.stored().actions.at(0);
  EXPECT_EQ(after.action_id, fix.action_id);
  EXPECT_EQ(after.author_user_id, 30u);
  EXPECT_EQ(after.updated_by, 30u);
  EXPECT_EQ(test::time_text(after.created_at), saved_at);
  EXPECT_EQ(test::time_text(after.updated_at), changed_at);
}

TEST(WritebackSave, TheDatasetsEditLevelAndTheWorkbenchGateSortTheRoles) {
  SaveWorld w;
  ASSERT_EQ(w.put(w.owner(), settings_body({})).status, 200);
  // A role below editor caps the edit grant at view: the dataset's edit level refuses before the
  // Workbench gate could.
  const std::string needs_edit = R"(403 {"error":"forbidden","message":"needs edit permission"})";
  struct Case {
    const char* who;
    Headers headers;
    // A success is compared by its status only, a refusal by its status and its whole body.
    std::string answer;  ///< "200", or the refusal
  };
  // Guest and viewer hold the same edit grant as editor and manager, so only the role separates
  // them. The admin and the owner have no grant, user 37 has one but no role, and user 38 owns
  // another workspace, which counts for nothing here.
  const std::vector<Case> cases = {
      {"guest", w.as(AccountRole::Guest, 31), needs_edit},
      {"viewer", w.as(AccountRole::Viewer, 32), needs_edit},
      {"editor", w.as(AccountRole::Editor, 30), "200"},
      {"manager", w.as(AccountRole::Manager, 33), "200"},
      {"admin", w.as(AccountRole::Admin, 40), "200"},
      {"owner", w.as(AccountRole::Owner, 1), "200"},
      {"a member through tenants only", w.world.person(37, {}, {kWorkspace}), "200"},
      {"a non-member", w.world.person(38, {test::member_of(8, AccountRole::Owner)}),
       R"(403 {"error":"forbidden","message":"not a member of this tenant"})"},
      {"the launch key", RouteWorld::launch_key(), "200"},
  };
  for (const Case& c : cases) {
    // Read again for each case, because the accepted saves in between move the version.
    const store::ObjectVersion version = w.version();
    const auto answer = w.put(c.headers, settings_body({kFix}));
    EXPECT_EQ(c.answer == "200" ? std::to_string(answer.status) : shown(answer), c.answer) << c.who << answer.body;
    if (c.answer != "200") {
      EXPECT_EQ(w.version(), version) << c.who;
    }
  }
}

TEST(WritebackSave, RefusalsBeforeTheSaveComeInTheirOrderAndTheBodyLimitIsTwoMebibytes) {
  SaveWorld w;
  const Headers owner = w.owner();
  // Starts from the owner's bare headers, so that text/plain is the content type this request is
  // given.
  Headers plain = owner;
  plain.emplace_back("content-type", "text/plain");
  struct Case {
    const char* what;
    std::string target;
    Headers headers;
    std::string body;
    std::string answer;
  };
  // Listed in the order the route checks: credential, path, query, content type, JSON syntax,
  // shape, then the dataset and its fields. Dataset 0 is refused by its number alone, while 99 has
  // to be looked up.
  const std::vector<Case> cases = {
      {"no credential", w.target(), test::with_json({}), "{}",
       R"(401 {"error":"missing","message":"no report session (cookie) or token"})"},
      {"a bad id", "/v1/datasets/abc/writeback?owner=7", test::with_json(owner), "{}",
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"owner twice", w.target() + "&owner=7", test::with_json(owner), "{}",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"text/plain", w.target(), plain, "{}", "415 Expected request with `Content-Type: application/json`"},
      {"not JSON", w.target(), test::with_json(owner), "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"a wrong shape", w.target(), test::with_json(owner), R"({"actions":7})",
       "422 Failed to deserialize the JSON body into the target type: actions: invalid type: integer `7`, expected a "
       "sequence at line 1 column 12"},
      {"dataset 0", "/v1/datasets/0/writeback?owner=7", test::with_json(owner), "{}",
       R"(404 {"error":"notFound","message":"dataset 0"})"},
      {"a dataset that is not there", "/v1/datasets/99/writeback?owner=7", test::with_json(owner), "{}",
       R"(404 {"error":"notFound","message":"not found: dataset 99"})"},
      {"a key field that is none", w.target(), test::with_json(owner), R"({"keyFields":["nope"]})",
       R"(400 {"error":"invalid","message":"key field 'nope' is not a stored field of Orders"})"},
  };
  for (const Case& c : cases) {
    const int reads = w.world.reads();
    EXPECT_EQ(shown(w.world.http("PUT", c.target, c.headers, c.body)), c.answer) << c.what;
    // Told from the expected answer: "not found: " with its colon occurs only in the one for
    // dataset 99, as dataset 0 gets the bare "dataset 0". A new case that reads the schema has to
    // be recognised here as well.
    const bool read_the_schema = c.answer.find("not found: ") != std::string::npos || c.answer.find("key field") != std::string::npos;
    if (!read_the_schema) {
      EXPECT_EQ(w.world.reads(), reads) << c.what << ": refused before any read";
    }
  }
  // 2 × 1024 × 1024 bytes.
  constexpr std::size_t kLimit = 2'097'152;
  std::string body = "{}";
  // Index 1 lies between the two braces, so the body remains an empty JSON object however many
  // blanks it holds.
  body.insert(1, kLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kLimit);
  EXPECT_EQ(w.world.http("PUT", w.target(), test::with_json(owner), body).status, 200);
  body.insert(1, " ");
  // One byte more, 2,097,153 in all, is refused.
  EXPECT_EQ(shown(w.world.http("PUT", w.target(), test::with_json(owner), body)),
            "413 Failed to buffer the request body: length limit exceeded");
}

TEST(WritebackSave, TheSaveTimeChecksRefuseWithTheirOwnSentencesAndStoreNothing) {
  SaveWorld w;
  ASSERT_EQ(w.put(w.owner(), settings_body({})).status, 200);
  const store::ObjectVersion version = w.version();
  // A valid action sent ahead of each bad one: a save that stored its actions one by one would
  // leave this one behind and move the version.
  const std::string keep = qvql_action("Keep", "UPDATE Orders SET note = @amount WHERE id = @id");
  struct Case {
    std::string action;
    std::string answer;
  };
  // Each action breaks a single rule. The refusals are 400, except for the statement that sets the
  // key field `id`: that one is 403, because it depends on who is saving.
  const std::vector<Case> cases = {
      {qvql_action("Fix", "UPDATE Orders SET amount = @amount WHERE id = @id", "update",
                   R"([{"parameter":"@id","source":"key","field":"id"}])"),
       R"(400 {"error":"invalid","message":"'Fix': @amount is not bound"})"},
      {qvql_action("Fix", "DECLARE @note TEXT = 'x'; UPDATE Orders SET note = @note WHERE id = @id"),
       R"(400 {"error":"invalid","message":"'Fix': an qvql target is exactly one INSERT, UPDATE or DELETE statement"})"},
      {qvql_action("Fix", "UPDATE Orders SET amount = @amount WHERE id = @id", "delete",
                   R"([{"parameter":"@amount","source":"const","value":1},{"parameter":"@id","source":"key","field":"id"}])"),
       R"(400 {"error":"invalid","message":"'Fix' is an delete action, but its statement is an update"})"},
      {qvql_action("Fix", "UPDATE Missing SET amount = @amount WHERE id = @id"),
       R"(400 {"error":"invalid","message":"'Fix': there is no dataset named Missing"})"},
      {qvql_action("Fix", "UPDATE Orders SET id = @amount WHERE id = @id"),
       R"(403 {"error":"forbidden","message":"'Fix': id is a key field"})"},
      {R"({"name":"Call","operation":"update","target":{"kind":"replay","replayQueryId":99,"name":"Gone"},"keys":["id"],)"
       R"("bindings":[{"parameter":"@id","source":"key","field":"id"}]})",
       R"(400 {"error":"invalid","message":"'Call': replay query 99 does not exist"})"},
  };
  for (const Case& c : cases) {
    // Sent by an editor, since for an admin the key field case would be accepted.
    EXPECT_EQ(shown(w.put(w.editor(), settings_body({keep, c.action}))), c.answer) << c.action;
    EXPECT_EQ(w.version(), version) << "the valid first action is not stored either";
  }
  // A key field may be set by an admin.
  EXPECT_EQ(w.put(w.admin(), settings_body({cases[4].action})).status, 200);
}

TEST(WritebackSave, NineteenLostRacesAreWonAndTwentyAnswer409WithNothingWritten) {
  SaveWorld w;
  ASSERT_EQ(w.put(w.owner(), settings_body({})).status, 200);
  // The save reads the schema once before its store step: one more read than lost races.
  w.world.lose_races(w.schema_path(), 1 + 19);
  // The 20 disturbed reads are the one before the store step and 19 attempts that lose; the
  // twentieth attempt finds the document undisturbed and stores.
  const auto won = w.put(w.owner(), settings_body({kFix}));
  EXPECT_EQ(won.status, 200) << won.body;
  // Zero means that every planned race took place. Anything left would show that the save read the
  // schema fewer times than this test assumes.
  EXPECT_EQ(w.world.racing->races, 0);
  EXPECT_EQ(w.stored().actions.size(), 1u);

  const std::string before = w.world.file(w.schema_path()).value_or("");
  // One race more than before, so the twentieth attempt loses as well and the save gives up.
  w.world.lose_races(w.schema_path(), 1 + 20);
  // The body has no actions, so a save that got through would have removed "Fix" and changed the
  // stored text.
  EXPECT_EQ(shown(w.put(w.owner(), settings_body({}))),
            fmt::format(R"(409 {{"error":"concurrent","message":"concurrent update: schema of dataset {}"}})",
                        w.dataset));
  EXPECT_EQ(w.world.racing->races, 0);
  // Only the racing writer's blanks were added.
  const std::string after = w.world.file(w.schema_path()).value_or("");
  // The racing writer only appends blanks, which JSON allows after the document. So the old bytes
  // must still stand at the front, and the next check finds nothing but blanks behind them.
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(after.find_first_not_of(' ', before.size()), std::string::npos);
}

TEST(WritebackSave, APersonsAndTheServicesSavesRacedFiftyTimesKeepBothChanges) {
  SaveWorld w;
  ASSERT_EQ(w.put(w.owner(), settings_body({kFix})).status, 200);
  ASSERT_EQ(w.external(kPush).status, 200);
  (void)w.world.port();
  const core::WritebackSettings start = w.stored();
  // "Push" was saved second and therefore stands at index 1; "Fix" is at 0 throughout.
  const std::string push_id = start.actions.at(1).action_id;
  // Minted before the threads start: the world's minting is not shared between threads.
  const Headers person_headers = w.owner();
  for (int round = 1; round <= 50; ++round) {
    // Gives each round a time of its own, so a stamp left over from the round before cannot pass
    // for this one's.
    w.world.engine_clock->advance(1s);
    const std::string stamp = w.now_text();
    // The person switches "Fix" on and off and sends "Push" as read; the service saves "Push"
    // again, which stamps it with this round's time.
    std::vector<core::WriteAction> listed = w.stored().actions;
    // Off in odd rounds and on in even ones: from round 2 on each save flips the stored value, so
    // losing a person's save shows in that round.
    listed.at(0).enabled = round % 2 == 0;
    std::vector<std::string> sent;
    for (const core::WriteAction& action : listed)
      sent.push_back(core::json::to_compact(core::json::write_json_value(action)));
    std::string replaced(kPush);
    // Placed right after the opening brace. With the id the service replaces its stored action;
    // without it there would be nothing to tie this save to the existing "Push".
    replaced.insert(1, fmt::format(R"("actionId":"{}",)", push_id));
    // Each thread writes only its own answer, and both are read after the joins, so they need no
    // lock.
    core::test::HttpAnswer by_person;
    core::test::HttpAnswer by_service;
    std::thread person([&] { by_person = w.put(person_headers, settings_body(sent)); });
    std::thread service([&] { by_service = w.external(replaced); });
    // Both threads are joined before the first ASSERT: a failing one returns from the test, and
    // destroying a thread that was not joined ends the whole process.
    person.join();
    service.join();
    ASSERT_EQ(by_person.status, 200) << round << by_person.body;
    ASSERT_EQ(by_service.status, 200) << round << by_service.body;
    const core::WritebackSettings now = w.stored();
    ASSERT_EQ(now.actions.size(), 2u) << round;
    // Whichever save lands first, both changes must stand: the switch from the person and the new
    // time from the service, although the person sent "Push" with its older time.
    EXPECT_EQ(now.actions[0].enabled, round % 2 == 0) << round;
    EXPECT_EQ(test::time_text(now.actions[1].updated_at), stamp) << round;
  }
}

TEST(WritebackSave, AServiceSaveLandingAfterThePersonsReadIsMergedIntoThePersonsSaveNotOverwritten) {
  SaveWorld w;
  ASSERT_EQ(w.put(w.owner(), settings_body({kFix})).status, 200);
  ASSERT_EQ(w.external(kPush).status, 200);
  // The person's view, taken before the service's change exists, so the "Push" sent back later is
  // out of date.
  std::vector<core::WriteAction> read = w.stored().actions;
  ASSERT_EQ(read.size(), 2u);
  // What the service's save of "Push" an hour later stores, landing right after the person's read.
  const auto bytes = w.world.file(w.schema_path());
  auto landed = core::json::read_json_text<core::DatasetSchema>(bytes.value_or("{}"));
  ASSERT_TRUE(landed);
  // A reference into `landed`: the two edits below have to come before `landed_bytes` is written
  // from it, and the last check compares the stored action with this same object.
  core::WriteAction& pushed = landed->writeback->actions.at(1);
  pushed.updated_at = core::UtcDateTime::from_unix_seconds(engine::utc_now(*w.world.state.engine).unix_seconds() + 3600);
  // No other save here is made by user 77, so finding that id afterwards proves that the landed
  // write survived.
  pushed.updated_by = 77;
  const std::string landed_bytes = core::json::to_compact(core::json::write_json_value(*landed));
  const std::string path = w.schema_path();
  w.world.racing->watched = path;
  // Writes through the store it is handed. It holds `path` and `landed_bytes` by reference, so
  // both must live until the request has been served.
  w.world.racing->after_read = [&](store::ObjectStore& inner) {
    ASSERT_TRUE(inner.put(store::ObjectPath::parse(path).value(), landed_bytes, store::PutMode::overwrite()));
  };
  // One race only: the write lands after the save's first read, before its store step, and later
  // reads find the document at rest.
  w.world.racing->races = 1;

  read[0].enabled = false;
  std::vector<std::string> sent;
  for (const core::WriteAction& action : read) sent.push_back(core::json::to_compact(core::json::write_json_value(action)));
  const auto saved = w.put(w.owner(), settings_body(sent));
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Shows that the write really landed in between; otherwise the checks below would say nothing
  // about merging.
  EXPECT_EQ(w.world.racing->races, 0);
  const core::WritebackSettings after = w.stored();
  ASSERT_EQ(after.actions.size(), 2u);
  EXPECT_FALSE(after.actions[0].enabled) << "the person's change";
  EXPECT_EQ(after.actions[1], pushed) << "the service's save, kept whole";
}

// Read in binary mode so that line ends arrive unchanged. A file that cannot be opened fails the
// test and gives an empty text.
std::string saved_golden(const std::string& name) {
  std::ifstream in(std::string(TABRIX_TEST_DATA) + "/routes/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WritebackSave, TheAnswerIsTheSettingsAsCheckedAndWhatThePersonMayWrite) {
  SaveWorld w;
  std::string fix = kFix;
  // A fixed id, because one assigned by the save could not be matched by a golden file.
  fix.insert(1, R"("actionId":"0123456789abcdef0123456789abcdef","order":3,)");
  // The key field is sent as " ID " although the dataset calls it `id`: blanks and capitals around
  // a known field do not get the save refused.
  const std::string body = R"({"keyFields":[" ID "],"actions":[)" + fix + "]}";
  EXPECT_EQ(shown(w.put(w.editor(), body)), "200 " + saved_golden("writeback_saved.json"));
  // Empty lists remove the settings.
  EXPECT_EQ(shown(w.put(w.editor(), "{}")),
            R"(200 {"writeback":null,"editability":{"direct":true,"keyFields":[],"update":{"fields":["id","amount","note"],)"
            R"("clearable":["id","amount","note"]},"insert":{"fields":["id","amount","note"],"required":[]},"delete":true,)"
            R"("reasons":[]}})");
  // The answer shows the removed settings as null, so the stored file is read to see that no such
  // member is left in it.
  const auto bytes = w.world.file(w.schema_path());
  EXPECT_EQ(bytes.value_or("").find("writeback"), std::string::npos) << "the member is removed";
}

}  // namespace tabrix::api::writeback_save_route_test
