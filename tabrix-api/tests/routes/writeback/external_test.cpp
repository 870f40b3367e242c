// PUT /v1/datasets/{id}/writeback/external over real HTTP, the schema document read back from the
// data folder: the write-back service caller check in its order (the workspace, then the front
// end's header, then the workspace being the caller's); the action's id given, kept or refused; a
// replacement keeping its place, `createdAt` and order; the engine's own targets refused.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "routes/writeback/saved_settings.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/dataset/writeback.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::api::writeback_external_route_test {

using namespace std::chrono_literals;
using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

/// A table action named `name`, with `id` as its `actionId` when not empty and `order` when not 0.
std::string table_action(std::string_view name, std::string_view id = "", int order = 0) {
  // Each optional member brings its own trailing comma because `name` always follows, so the JSON
  // stays valid with neither, one or both. The values are pasted in unescaped, so they must not
  // hold quotes or backslashes.
  std::string extra;
  if (!id.empty()) extra += fmt::format(R"("actionId":"{}",)", id);
  if (order != 0) extra += fmt::format(R"("order":{},)", order);
  // Doubled braces print as one, so `{{{}` is the opening brace followed by `extra`: name "Push"
  // with order 2 starts `{"order":2,"name":"Push"`.
  return fmt::format(
      R"({{{}"name":"{}","operation":"delete","target":{{"kind":"table","connectionId":"c1","object":{{"name":"orders","type":"table"}}}},)"
      R"("keys":["id"],"bindings":[{{"parameter":"id","source":"key","field":"id"}}]}})",
      extra, name);
}

// `world` has to stay declared before `dataset`, whose initializer seeds through it; members are
// initialized in declaration order.
struct ExternalWorld {
  RouteWorld world;
  std::uint64_t dataset = Seed(world).dataset("Orders", {"id:number", "amount:number"});

  // Saves the key field through the ordinary settings route as an owner, so the dataset starts
  // with key `id`, which `table_action` names in `keys`, and no actions. gtest's ASSERT macros
  // can't be used in a constructor, so a failed set-up is reported but the test runs on.
  ExternalWorld() {
    auto keyed = world.http("PUT", fmt::format("/v1/datasets/{}/writeback?owner=7", dataset),
                            test::with_json(world.person(1, {test::member_of(7, AccountRole::Owner)})),
                            R"({"keyFields":["id"]})");
    EXPECT_EQ(keyed.status, 200) << keyed.body;
  }
  // `action` is pasted in as raw JSON and `query` carries its own question mark. Passing
  // `std::nullopt` leaves the header out altogether, which is a different case from sending a
  // wrong value.
  core::test::HttpAnswer send(std::string action, std::string query = "?owner=7",
                              std::optional<std::string> requested_with = "qzd") {
    Headers headers = RouteWorld::launch_key();
    if (requested_with) headers.emplace_back("x-requested-with", *requested_with);
    return world.http("PUT", fmt::format("/v1/datasets/{}/writeback/external{}", dataset, query),
                      test::with_json(headers), fmt::format(R"({{"action":{}}})", action));
  }
  // Reads the stored settings afresh on each call and returns them by value, so an action copied
  // earlier can be compared with the state after later sends.
  std::vector<core::WriteAction> stored() { return test::stored_writeback(world, dataset).actions; }
  std::string now_text() { return test::engine_now_text(world); }
};

TEST(WritebackExternal, TheServiceCallerNamesItsWorkspaceThenShowsTheFrontEndsHeaderThenMustBeAMember) {
  ExternalWorld w;
  const std::string action = table_action("Push");
  EXPECT_EQ(shown(w.send(action, "", std::nullopt)),
            R"(403 {"error":"writeback","message":"send ?owner= the workspace","code":"writeback"})")
      << "the workspace is asked before the header";
  // An owner that isn't a number gets the same answer as no owner, even with the right header.
  EXPECT_EQ(shown(w.send(action, "?owner=x")),
            R"(403 {"error":"writeback","message":"send ?owner= the workspace","code":"writeback"})");
  const std::string header_refused =
      R"(403 {"error":"writeback","message":"a local write-back service call needs x-requested-with: qzd","code":"writeback"})";
  // The header value is compared with case, so `QZD` is refused just like a missing header.
  EXPECT_EQ(shown(w.send(action, "?owner=7", "QZD")), header_refused);
  EXPECT_EQ(shown(w.send(action, "?owner=7", std::nullopt)), header_refused);
  // The default header is right here, which leaves membership as the reason for the refusal.
  EXPECT_EQ(shown(w.send(action, "?owner=8")),
            R"(403 {"error":"writeback","message":"that workspace isn't one of yours","code":"writeback"})");
  EXPECT_TRUE(w.stored().empty());
}

TEST(WritebackExternal, ANewActionGetsAnIdAndTheNextOrderAndAReplacementKeepsItsPlaceAndCreatedAt) {
  ExternalWorld w;
  // Compared for equality with `created_at` further down, so the engine clock must not move
  // between this line and the first send.
  const std::string first_at = w.now_text();
  const auto added = w.send(table_action("Push"));
  ASSERT_EQ(added.status, 200) << added.body;
  const core::WriteAction push = w.stored().at(0);
  EXPECT_TRUE(core::is_hex_digest(push.action_id)) << push.action_id;
  EXPECT_EQ(push.order, 1u);
  EXPECT_EQ(push.author_user_id, 1u);
  // The expected body is built from the stored action, so the generated id and the times needn't
  // be known beforehand.
  EXPECT_EQ(added.body, core::json::to_compact(core::json::Object{
                            {"writeback", core::json::Object{{"keyFields", core::json::Array{"id"}},
                                                             {"actions", core::json::Array{core::json::write_json_value(push)}}}}}))
      << "the settings as stored, without run states";

  // A second action makes the place visible: a replacement that was removed and appended would
  // land at index 1, after "Pull".
  ASSERT_EQ(w.send(table_action("Pull")).status, 200);
  // Without this hour `first_at` and `replaced_at` would be equal, and a replacement that reset
  // `createdAt` would go unnoticed.
  w.world.engine_clock->advance(1h);
  const std::string replaced_at = w.now_text();
  // Sends the id but no order, so the order 1 checked below can't come from the request.
  ASSERT_EQ(w.send(table_action("Push again", push.action_id)).status, 200);
  const std::vector<core::WriteAction> after = w.stored();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].name, "Push again");
  EXPECT_EQ(after[0].action_id, push.action_id);
  EXPECT_EQ(after[0].order, 1u);
  EXPECT_EQ(test::time_text(after[0].created_at), first_at);
  EXPECT_EQ(test::time_text(after[0].updated_at), replaced_at);
  EXPECT_EQ(after[1].name, "Pull");
  EXPECT_EQ(after[1].order, 2u);
}

TEST(WritebackExternal, AnActionIdIsThirtyTwoLowercaseHexCharactersAndEngineTargetsAreRefused) {
  ExternalWorld w;
  // Each id breaks one rule: a character short, a character over, uppercase, and the right length
  // ending in a letter outside hex.
  for (const std::string& id : {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'),
                               std::string(31, 'a') + "g"}) {
    EXPECT_EQ(shown(w.send(table_action("Push", id))),
              R"(400 {"error":"invalid","message":"an actionId is 32 lowercase hex characters"})")
        << id;
  }
  const std::string engine_target =
      R"(400 {"error":"invalid","message":"replay and qvql actions are saved with PUT /datasets/{id}/writeback"})";
  EXPECT_EQ(shown(w.send(R"({"name":"Fix","operation":"delete","target":{"kind":"qvql","text":"DELETE Orders"}})")),
            engine_target);
  EXPECT_EQ(shown(w.send(R"({"name":"Call","operation":"update","target":{"kind":"replay","replayQueryId":4,"name":"q"}})")),
            engine_target);
  // Built by hand because `send` addresses the seeded dataset; the action is the one accepted
  // elsewhere, so the answer turns on the dataset id.
  EXPECT_EQ(shown(w.world.http("PUT", "/v1/datasets/0/writeback/external?owner=7",
                               test::with_json(test::writeback_service()),
                               R"({"action":)" + table_action("Push") + "}")),
            R"(404 {"error":"notFound","message":"dataset 0"})");
  EXPECT_TRUE(w.stored().empty());
}

}  // namespace tabrix::api::writeback_external_route_test
