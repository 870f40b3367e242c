// GET /v1/datasets/{id}/history over real HTTP on a file store, with the history made by commits:
// positions newest first and the "x-next-cursor" paging, the page size's bounds, the field history
// skipping versions that changed other fields, and a row-limited reader who sees only their own
// changes of versions outside their rows, restricted, with numbers of a number field compared by
// value. The answer's form is checked whole, member order included.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "routes/datasets/history.hpp"
#include "routes/golden_text.hpp"
#include "routes/route_world.hpp"
#include "access/caches.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"

namespace tabrix::api::dataset_history_test {
namespace {

using core::AccountRole;
using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// The owner parameter is already in place, so a query that is not empty has to begin with an
// ampersand.
std::string history_target(std::uint64_t dataset, const std::string& query) {
  return "/v1/datasets/" + std::to_string(dataset) + "/history?owner=7" + query;
}

// The assertions end this helper, not the calling test, so after a failed commit the test runs on
// and reports further mismatches.
void history_commit(RouteWorld& world, std::uint64_t dataset, const std::string& body,
                    Headers headers = RouteWorld::launch_key()) {
  const auto answer = world.http("POST", "/v1/datasets/" + std::to_string(dataset) + "/commit?owner=7",
                                 test::with_json(std::move(headers)), body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  // A status of 200 is not taken as proof that the operation was applied; the body is searched for
  // a rejection too.
  ASSERT_EQ(answer.body.find("rejected"), std::string::npos) << answer.body;
}

/// The engine's now as the answer writes it.
std::string history_now(RouteWorld& world) {
  std::string out;
  core::write_rfc3339(out, engine::utc_now(*world.state.engine));
  return out;
}

/// The status, the body and the cursor header ("-" when absent).
std::string history_shown(const core::test::HttpAnswer& answer) {
  return shown(answer) + " cursor " + answer.field("x-next-cursor").value_or("-");
}

// An entry shows the version that was replaced and names the operation that replaced it. Three
// commits on two seeded records therefore give three entries, and the current versions do not
// appear among them.
TEST(DatasetHistory, PagesGoNewestFirstAndTheCursorHeaderLeadsToTheNextPage) {
  RouteWorld world;
  const std::uint64_t id = Seed(world).dataset("Sales", {"Region:text", "Amount:number"},
                                              {R"({"Region":"North","Amount":1})", R"({"Region":"South","Amount":2})"});
  // Half a second is added so that the written time has a fraction; the check on .500Z below
  // proves that the milliseconds are in the text the entries are compared with.
  world.engine_clock->advance(std::chrono::milliseconds(500));
  history_commit(world, id, R"([{"operationId":"c1","recordId":1,"fields":{"Amount":5}}])");
  history_commit(world, id, R"([{"operationId":"c2","recordId":2,"fields":{"Region":"East"}}])");
  history_commit(world, id, R"([{"operationId":"c3","recordId":1,"fields":{"Amount":6}}])");
  const std::string at = history_now(world);
  ASSERT_EQ(at.substr(at.size() - 5), ".500Z");

  const auto get = [&](const std::string& query) { return history_shown(world.http("GET", history_target(id, query), RouteWorld::launch_key())); };
  // The record here is version 2 with Amount 5, the state that c1 wrote and c3 replaced; the new
  // Amount 6 appears nowhere in the entry.
  const std::string c3 = R"({"record":{"__rowId":1,"__version":2,"Region":"North","Amount":5},"replacedBy":"c3","at":")" + at + R"(","who":1})";
  const std::string c2 = R"({"record":{"__rowId":2,"__version":1,"Region":"South","Amount":2},"replacedBy":"c2","at":")" + at + R"(","who":1})";
  const std::string c1 = R"({"record":{"__rowId":1,"__version":1,"Region":"North","Amount":1},"replacedBy":"c1","at":")" + at + R"(","who":1})";

  test::expect_golden_answer("dataset_history.json", world.http("GET", history_target(id, ""), RouteWorld::launch_key()));
  // Two of three entries fit, so the cursor is 1, and sending it back gives the one older entry
  // c1. With limit 0 the page holds c3 alone and the cursor is 2, matching the two entries left.
  EXPECT_EQ(get("&limit=2"), "200 [" + c3 + "," + c2 + "] cursor 1");
  EXPECT_EQ(get("&limit=2&cursor=1"), "200 [" + c1 + "] cursor -");
  EXPECT_EQ(get("&limit=0"), "200 [" + c3 + "] cursor 2");
  EXPECT_EQ(get("&limit=10000"), "200 [" + c3 + "," + c2 + "," + c1 + "] cursor -");
  EXPECT_EQ(get(""), "200 [" + c3 + "," + c2 + "," + c1 + "] cursor -");
  EXPECT_EQ(get("&recordId=2"), "200 [" + c2 + "] cursor -");
  EXPECT_EQ(get("&recordId=1&field=Amount"), "200 [" + c3 + "," + c1 + "] cursor -");
  // Record 1 was replaced twice, by c1 and c3, but both changed Amount and left Region at North.
  EXPECT_EQ(get("&recordId=1&field=Region"), "200 [] cursor -") << "versions that changed another field are skipped";
  // A field without a record is refused rather than ignored, and the field name is matched by
  // case: amount is unknown although Amount exists.
  EXPECT_EQ(get("&field=Amount"),
            R"(400 {"error":"invalid","message":"invalid: field history needs recordId"} cursor -)");
  EXPECT_EQ(get("&recordId=1&field=amount"),
            R"(400 {"error":"invalid","message":"invalid: unknown field 'amount'"} cursor -)");
}

TEST(DatasetHistory, APageHoldsAtMostFiveThousandItemsAndZeroAsksForOne) {
  constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
  // An absent limit stays unlimited here, while the same largest number asked for outright is cut
  // to 5000. Zero is raised to 1, so a page can make progress.
  const struct {
    std::optional<std::uint64_t> asked;
    std::uint64_t limit;
  } cases[] = {{std::nullopt, kAll}, {0, 1}, {1, 1}, {4999, 4999}, {5000, 5000}, {5001, 5000}, {10000, 5000}, {kAll, 5000}};
  for (const auto& c : cases) EXPECT_EQ(history_page_limit(c.asked), c.limit) << c.asked.value_or(0);
}

TEST(DatasetHistory, AnEmptyHistoryIsAnEmptyArrayWithoutCursor) {
  RouteWorld world;
  const std::uint64_t id = Seed(world).dataset("Sales", {"Region:text"}, {R"({"Region":"North"})"});
  EXPECT_EQ(history_shown(world.http("GET", history_target(id, "&limit=2"), RouteWorld::launch_key())),
            "200 [] cursor -");
}

TEST(DatasetHistory, ARowLimitedReaderSeesOnlyTheirOwnChangesOfHiddenVersionsRestricted) {
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RouteWorld world;
  Seed seed(world);
  // Each field serves one comparison: Amount and Note start as the integer 3 and are later written
  // as 3.0, Big starts at 2^53, Memo gets its first value, and Gone is written as null while
  // already absent.
  const std::uint64_t id = seed.dataset(
      "Sales", {"Region:text", "Amount:number", "Note:number", "Big:number", "Memo:text", "Gone:text"},
      {R"({"Region":"South","Amount":3,"Note":3,"Big":9007199254740992})", R"({"Region":"West","Amount":1})",
       R"({"Region":"South","Amount":4})"});
  seed.grant_report(seed.report("Board", {id}), 40, core::AccessLevel::Edit);
  // The reader starts with North and South, which admits records 1 and 3 and lets the reader
  // commit to them; record 2 in West is outside. The rule is narrowed after the commits.
  engine::RowAccessInput rules;
  rules.enabled = true;
  rules.field_names = {"Region"};
  rules.users[40] = {{"Region", {"North", "South"}}};
  seed.row_access(id, rules);
  const Headers reader = world.person(40, {test::member_of(7, AccountRole::Editor)});

  // Of the five fields written, two must show up later: Memo, and Note because of its later type
  // change. Amount 3 to 3.0, Big and the null Gone count as unchanged.
  history_commit(world, id,
                 R"([{"operationId":"r1","recordId":1,"fields":{"Amount":3.0,"Note":3.0,"Big":9007199254740993,)"
                 R"("Memo":"abc","Gone":null}}])",
                 reader);
  history_commit(world, id, R"([{"operationId":"r2","recordId":1,"delete":true}])", reader);
  history_commit(world, id, R"([{"operationId":"r3","recordId":3,"fields":{"Amount":5}}])", reader);
  // The owner moves record 2 into the reader's rows: its version from before stays theirs to miss.
  history_commit(world, id, R"([{"operationId":"o1","recordId":2,"fields":{"Region":"North"}}])");
  // A number kept in a field that is text now compares as it is stored.
  engine::SchemaEdit retype = [](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
    // The type changes after r1 was committed, so the history holds 3 and 3.0 for a field that is
    // now text, and these differ as stored.
    for (core::FieldDef& field : schema.fields)
      if (field.name == "Note") field.type = core::FieldType::Text;
    return {};
  };
  ASSERT_TRUE(world.run(engine::update_dataset_schema(*world.state.engine, 7, id, std::move(retype))));
  // Leaves the reader North alone. Records 1 and 3 were in South, so the versions the reader
  // replaced are now hidden from them, which is what forces the restricted form of the entries.
  rules.users[40] = {{"Region", {"North"}}};
  seed.row_access(id, rules);
  world.state.access->forget_row_rules(7, id);  // saved past the route, so the cached rules stay

  const std::string at = history_now(world);
  const auto answer = world.http("GET", history_target(id, ""), reader);
  // The entries carry changes instead of the record and have no who member. The owner's o1 is
  // missing, since it replaced a West version the reader may not see and was not the reader's own
  // change. The delete r2 is listed with no changes.
  EXPECT_EQ(history_shown(answer),
            R"(200 [{"recordId":3,"operationId":"r3","at":")" + at +
                R"(","changes":[{"field":"Amount","from":4,"to":5}],"restricted":true},)"
                R"({"recordId":1,"operationId":"r2","at":")" + at +
                R"(","changes":[],"deleted":true,"restricted":true},)"
                R"({"recordId":1,"operationId":"r1","at":")" + at +
                R"(","changes":[{"field":"Note","from":3,"to":3.0},{"field":"Memo","from":null,"to":"abc"}],)"
                R"("restricted":true}] cursor -)");
  // A field history cuts r1 down to the asked field, and the delete r2, which lists no change of
  // Memo, drops out.
  EXPECT_EQ(history_shown(world.http("GET", history_target(id, "&recordId=1&field=Memo"), reader)),
            R"(200 [{"recordId":1,"operationId":"r1","at":")" + at +
                R"(","changes":[{"field":"Memo","from":null,"to":"abc"}],"restricted":true}] cursor -)");
  // A double cannot hold 2^53 + 1 and rounds it to 2^53, so comparing by number finds no change.
  EXPECT_EQ(history_shown(world.http("GET", history_target(id, "&recordId=1&field=Big"), reader)), "200 [] cursor -")
      << "2^53 and 2^53 + 1 are one value in a number field";

  // The same o1 that the reader could not see comes back here with its record, unset fields
  // written as null, and with who made the change.
  const std::string everyone = history_shown(world.http("GET", history_target(id, "&recordId=2"), RouteWorld::launch_key()));
  EXPECT_EQ(everyone, R"(200 [{"record":{"__rowId":2,"__version":1,"Region":"West","Amount":1,"Note":null,"Big":null,)"
                      R"("Memo":null,"Gone":null},"replacedBy":"o1","at":")" + at + R"(","who":1}] cursor -)")
      << "an unrestricted reader sees the entry whole";
}

}  // namespace
}  // namespace tabrix::api::dataset_history_test
