// PUT "/v1/datasets/{id}/replay" over real HTTP on a file store, the replay queries made by the
// Workbench's own CREATE REPLAY and the replay dataset by POST "/v1/query-datasets": the change's
// answer (the schema as stored, the caller its owner, no saved columns), the fields that follow a
// new replay's columns, the run log's "Source changed" texts for each kind of folder, the same
// replay again writing no schema but one more entry, the preview changing nothing yet needing a
// permit, the refusals in their order (a dataset that is no replay dataset before its replay is
// looked up, a public link, the edit gate), and lost schema races.
#include "routes/datasets/replay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "routes/query/replay_worlds.hpp"
#include "routes/route_world.hpp"
#include "query/query_text_run.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/desktop/run_log.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-store/json_document.hpp"

namespace tabrix::api::replay_route_test {
namespace {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

using namespace test::replay_worlds;

// The dataset is changed twice. The first change checks what is stored for a fixed argument, the
// second what becomes of the field ids when the columns differ. The second half needs the first,
// because its expected ids start from the fields that the first change left behind.
TEST(ReplayRoute, AChangeStoresTheNewReplayWithTheCallerAsOwnerAndAnswersTheSchemaAsStored) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ReplayRouteWorld w;
  const core::test::HttpAnswer changed =
      w.put(R"({"replayQueryId":2,"args":[{"name":"@region","kind":"fixed","value":"North"}]})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(changed.field("content-type"), "application/json");
  // The stored text goes through the parser and the compact writer before the comparison, so a
  // difference in white space between the file and the answer can't fail the test.
  const auto stored = core::json::parse_value(w.schema_text());
  ASSERT_TRUE(stored);
  EXPECT_EQ(changed.body, core::json::to_compact(*stored)) << "no write actions: the schema exactly as stored";
  // The one argument shows up in three spellings: in double quotes inside the text, in single
  // quotes as the replay's default, and bare as the value sent. The owner 30 is the caller, the
  // same number the run log names in a later test. The body names no result set, and 1 is stored.
  EXPECT_EQ(w.schema_member("queryDefinition"),
            R"({"text":"EXEC [Q1 sales].[Monthly] @region = \"North\";","resultSet":1,"ownerUserId":30,)"
            R"("refresh":{"mode":"manual"},"sources":[1],"replay":{"replayQueryId":2,"folder":"Q1 sales",)"
            R"("name":"Monthly","args":[{"name":"@region","type":"TEXT","kind":"fixed","required":false,)"
            R"("default":"'North'","value":"North"}]}})");
  EXPECT_EQ(w.schema_member("binding").find(R"("source":{"kind":"replay","replayQueryId":2})") != std::string::npos,
            true)
      << w.schema_member("binding");
  // Copied now because the next change replaces the fields; the comparison further down would
  // otherwise see only the new ones.
  const std::string fields_before = w.schema_member("fields");

  // Other columns: Amount keeps its field's id, Area is new, Region is gone.
  ASSERT_EQ(w.put(R"({"replayQueryId":4})").status, 200);
  // Ids 0 and 1 are taken by Region and Amount, so Area gets 2 and the counter ends at 3. Region's
  // 0 is not handed out again, though Region is gone.
  const std::string next = w.schema_member("nextFieldId");
  EXPECT_EQ(fields_before, R"([{"fieldId":0,"name":"Region","type":"text"},{"fieldId":1,"name":"Amount","type":"number"}])");
  EXPECT_EQ(w.schema_member("fields"),
            R"([{"fieldId":1,"name":"Amount","type":"number"},{"fieldId":2,"name":"Area","type":"text"}])");
  EXPECT_EQ(next, "3");
}

// The body sent here carries no result set, so the 2 is written straight into the schema first.
// The preview then shows which result set the call reads, and the change shows that the stored
// number outlives it.
TEST(ReplayRoute, AStoredResultSetIsKeptWhileTheCallRunsForItsFirst) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ReplayRouteWorld w;
  // The edit goes through the engine's own schema update rather than the route. The callback
  // relies on the dataset already having a query definition, and its empty result stands for
  // success.
  auto edited = w.world.run(engine::update_dataset_schema(
      *w.world.state.engine, kWorkspace, kReplayDataset,
      [](core::DatasetSchema& s) -> std::expected<void, engine::EngineError> {
        s.query_definition->result_set = 2;
        return {};
      }));
  ASSERT_TRUE(edited) << edited.error().to_string();
  // These are the same two columns that the preview test further down gets for replay 4 with no
  // edit to the result set, so the stored 2 has no influence on the columns.
  EXPECT_EQ(shown(w.put(R"({"replayQueryId":4})", kReplayDataset, true)),
            R"(200 {"columns":[{"name":"Amount","type":"number"},{"name":"Area","type":"text"}]})");
  ASSERT_EQ(w.put(R"({"replayQueryId":4})").status, 200);
  // The comma in the searched text closes the number, so a 20 or 21 could not pass for the 2.
  EXPECT_NE(w.schema_member("queryDefinition").find(R"("resultSet":2,)"), std::string::npos)
      << w.schema_member("queryDefinition");
}

// Four changes walk through the kinds of folder, then the last one is sent again. Schema text,
// schema version and log are compared around that repeat.
TEST(ReplayRoute, TheRunLogNamesTheReplayForEachKindOfFolderAndTheSameReplayAgainWritesNoSchema) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ReplayRouteWorld w;
  for (const char* body : {R"({"replayQueryId":1})", R"({"replayQueryId":2})", R"({"replayQueryId":3})",
                           R"({"replayQueryId":4})"}) {
    ASSERT_EQ(w.put(body).status, 200) << body;
    // Each change gets its own second on the engine's clock, so the order expected below need not
    // rest on entries with equal times.
    w.world.engine_clock->advance(1s);
  }
  // The list follows the order of the loop, oldest first. A plain folder name stands bare, one
  // with a space or made of digits is put in brackets, and a replay without a folder shows its
  // name alone. The replay's name is in brackets throughout.
  EXPECT_EQ(w.replay_edits(), (std::vector<std::string>{"Source changed: reads replay Sales.[Monthly] by 30 edit",
                                                        "Source changed: reads replay [Q1 sales].[Monthly] by 30 edit",
                                                        "Source changed: reads replay [2024].[Monthly] by 30 edit",
                                                        "Source changed: reads replay [Monthly] by 30 edit"}));

  const std::string before = w.schema_text();
  // Reads the document from the store at each call, so the second call sees whatever the repeated
  // change left. The version is needed beside the text: writing equal content again would leave
  // the text alike.
  const auto version = [&] {
    return w.world.run(store::get_json<core::DatasetSchema>(w.world.state.engine->store(), w.schema_path()))
        .value()
        ->version;
  };
  const auto version_before = version();
  // Replay 4 was the last one in the loop, so this body asks for what is already stored.
  const core::test::HttpAnswer again = w.put(R"({"replayQueryId":4})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(w.schema_text(), before);
  EXPECT_EQ(version(), version_before) << "the same replay writes no schema";
  // Four entries came from the loop and the repeat adds the fifth.
  EXPECT_EQ(w.replay_edits().size(), 5u) << "but one more source edit";
  EXPECT_EQ(w.replay_edits().back(), "Source changed: reads replay [Monthly] by 30 edit");
}

// The preview runs once with the workspace's permit free and once with it held. The first run
// shows that the request itself is good, so the 429 of the second can only come from the permit.
TEST(ReplayRoute, APreviewAnswersTheColumnsChangingNothingButNeedsAPermit) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ReplayRouteWorld w(one_permit_settings());
  const std::string before = w.schema_text();
  EXPECT_EQ(shown(w.put(R"({"replayQueryId":4})", kReplayDataset, true)),
            R"(200 {"columns":[{"name":"Amount","type":"number"},{"name":"Area","type":"text"}]})");
  EXPECT_EQ(w.schema_text(), before);
  // The log is checked as well as the schema, since a source edit can be logged without a schema
  // write, as the test above shows.
  EXPECT_TRUE(w.replay_edits().empty());

  // Takes the permit straight from the limits that the server uses, under the same workspace
  // number, and keeps it until the release below.
  auto held = w.world.run(w.world.state.limits->take_tenant_request_permit(kWorkspace));
  ASSERT_TRUE(held);
  const core::test::HttpAnswer limited = w.put(R"({"replayQueryId":4})", kReplayDataset, true);
  EXPECT_EQ(shown(limited), R"(429 {"error":"limit","message":"too many concurrent requests for this tenant"})");
  EXPECT_EQ(limited.field("retry-after"), "1");
  held->release();
  EXPECT_EQ(w.schema_text(), before);
}

// The bodies are chosen so that the answer tells which check spoke first. The table goes over
// HTTP; the public link is then tried by calling the handler directly and again over HTTP. What is
// stored is compared after the whole table, so one stray write by any row fails the test.
TEST(ReplayRoute, RefusalsComeInTheirOrderAndWriteNothing) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ReplayRouteWorld w;
  const std::string before = w.schema_text();
  const std::string plain_before = w.world.file(engine::dataset_schema_path(kWorkspace, kPlainDataset)).value_or("?");
  const Headers viewer = w.world.person(40, {test::member_of(kWorkspace, AccountRole::Viewer)});
  // An owner, but of workspace 8: the refusal must come from the missing membership and not from a
  // low role. The viewer above is the reverse, a member whose role is too low.
  const Headers stranger = w.world.person(41, {test::member_of(8, AccountRole::Owner)});
  // Five rows send the missing replay 99, yet only the one whose dataset is a replay dataset is
  // told about the replay. The others are stopped by the dataset's number, its absence or its
  // kind, which fixes the order of the checks.
  const struct {
    const char* what;
    std::uint64_t dataset;
    std::string body;
    Headers caller;
    std::string answer;
  } cases[] = {
      {"dataset 0", 0, R"({"replayQueryId":99})", w.admin(), R"(404 {"error":"notFound","message":"dataset 0"})"},
      {"a stranger", kReplayDataset, R"({"replayQueryId":1})", stranger,
       R"(403 {"error":"forbidden","message":"not a member of this tenant"})"},
      {"a viewer", kReplayDataset, R"({"replayQueryId":1})", viewer,
       R"(403 {"error":"forbidden","message":"no permitted report uses this dataset"})"},
      {"a missing dataset", 9, R"({"replayQueryId":99})", w.admin(),
       R"(404 {"error":"notFound","message":"not found: dataset 9"})"},
      {"a plain query dataset, before the missing replay", kPlainDataset, R"({"replayQueryId":99})", w.admin(),
       R"(400 {"error":"invalid","message":"dataset 5 is not a replay dataset"})"},
      {"an imported dataset", 1, R"({"replayQueryId":99})", w.admin(),
       R"(400 {"error":"invalid","message":"dataset 1 is not a replay dataset"})"},
      {"a missing replay", kReplayDataset, R"({"replayQueryId":99})", w.admin(),
       R"(400 {"error":"invalid","message":"replay query 99 does not exist"})"},
      {"an argument the replay lacks", kReplayDataset, R"({"replayQueryId":1,"args":[{"name":"@x","value":1}]})",
       w.admin(), R"(400 {"error":"invalid","message":"[Monthly] has no parameter @x"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(w.put(c.body, c.dataset, false, c.caller)), c.answer);
  }
  EXPECT_EQ(w.schema_text(), before);
  EXPECT_EQ(w.world.file(engine::dataset_schema_path(kWorkspace, kPlainDataset)).value_or("?"), plain_before);
  EXPECT_TRUE(w.replay_edits().empty());

  // A public link never reaches the handler on this route; the handler refuses one too.
  core::Principal linked;
  linked.link = core::LinkScope{kWorkspace, 1, std::nullopt, std::nullopt};
  // The request is filled in by hand with what the handler needs, because the link would be
  // refused before getting there over HTTP.
  DatasetRequest<PreviewQuery, ReplayRequest> call;
  call.person = linked;
  call.id = kReplayDataset;
  call.workspace = kWorkspace;
  call.body.replay_query_id = 1;
  auto refused = w.world.run(set_dataset_replay(w.world.state, call));
  // Stops the test if the call went through, since reading the error of a successful result is not
  // allowed.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  EXPECT_EQ(refused.error().body_text(), R"({"error":"forbidden","message":"a public link can't change a dataset"})");
  // The same kind of link as a session cookie over HTTP. Only the status is compared, because this
  // refusal does not come from the handler and need not share its wording.
  EXPECT_EQ(w.put(R"({"replayQueryId":1})", kReplayDataset, false,
                  test::session_cookie(w.world.mint_link(kWorkspace, 1)))
                .status,
            403);
  EXPECT_EQ(w.schema_text(), before);
}

// One change has twenty attempts. With 1 + 19 races the route's read uses up the first, nineteen
// attempts are lost and the twentieth is stored. With 1 + 20 no attempt is left and the answer is
// 409.
TEST(ReplayRoute, NineteenLostSchemaRacesPassAndTwentyAnswer409) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  ReplayRouteWorld w;
  // The route's own fresh read of the schema, then the attempts of the change.
  w.world.lose_races(w.schema_path(), 1 + 19);
  ASSERT_EQ(w.put(R"({"replayQueryId":2})").status, 200);
  EXPECT_NE(w.schema_member("queryDefinition").find(R"("replayQueryId":2)"), std::string::npos);
  w.world.lose_races(w.schema_path(), 1 + 20);
  EXPECT_EQ(shown(w.put(R"({"replayQueryId":3})")),
            R"(409 {"error":"concurrent","message":"concurrent update: schema of dataset 2"})");
  // Replay 2 is still there from the first half; the refused change to replay 3 left no trace.
  EXPECT_NE(w.schema_member("queryDefinition").find(R"("replayQueryId":2)"), std::string::npos) << "nothing half-written";
  // The single entry belongs to the change that passed. A change that loses all its races must not
  // be logged as a source edit.
  EXPECT_EQ(w.replay_edits().size(), 1u);
}

}  // namespace
}  // namespace tabrix::api::replay_route_test
