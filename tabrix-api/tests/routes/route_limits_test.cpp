// The request limits of the route table's rows against what their routes answer over real HTTP,
// in one world: with workspace 7's only request permit held, every route whose row takes one
// answers the permit's 429 once its request has passed the steps before the permit, and routes
// whose rows take none are not refused; with the workspace's byte pool held, an import waits for
// it before it reads a row. The cases name their rows, so a row that gains or loses a limit, or a
// handler that skips the permit step, fails here.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "routes/query/replay_worlds.hpp"
#include "routes/route_world.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/dataset_store/dataset_updates.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::api::route_limits_test {
namespace {

namespace asio = boost::asio;
using core::AccountRole;
using test::Headers;
using test::member_of;
using test::RouteWorld;
using test::Seed;
using test::with_json;
using test::route_answers::shown;

// Status and body as `shown` joins them, so a case is compared whole: a 429 with another message,
// from some other limit, does not pass for the permit's.
constexpr std::string_view kBusy = R"(429 {"error":"limit","message":"too many concurrent requests for this tenant"})";
// One row as a JSON object ending in a newline, with a value for each of the two fields the write
// action binds. Both the refused import and the waiting import send it.
constexpr std::string_view kRows = "{\"Region\":\"West\",\"Amount\":9}\n";
/// The action id of `RouteWorld::local_writeback` claims.
constexpr std::string_view kAction = "0123456789abcdef0123456789abcdef";

/// One request of a route, by its row's method and path.
struct RouteCase {
  Method method;
  // The row's path as the table spells it, with its placeholders and without "/v1", because it is
  // compared as text with `RouteSpec::path`. The address really sent is `target`, and the two have
  // to be kept in step by hand.
  std::string_view route;
  std::string target;
  Headers headers;
  std::string body = {};
};

using RowKey = std::pair<Method, std::string_view>;

std::string row_name(const RowKey& key) { return fmt::format("{} {}", method_name(key.first), key.second); }

/// An update of Sales' Amount by Region, written by the desktop person.
core::WriteAction fix_action() {
  core::WriteAction action;
  action.action_id = std::string(kAction);
  action.name = "Fix";
  action.operation = core::WriteOperation::Update;
  // The statement's two parameters come from different parts of a submitted row. For the run
  // case's row, key {"Region":"North"} and new {"Amount":9}, @region takes North from the key and
  // @amount takes 9 from the new values.
  action.target = core::QvqlTarget{"UPDATE Sales SET Amount = @amount WHERE Region = @region"};
  action.bindings = {core::Binding{"@region", core::BindingValueSource::Key, "Region", {}, {}, {}, {}},
                     core::Binding{"@amount", core::BindingValueSource::New, "Amount", {}, {}, {}, {}}};
  action.keys = {"Region"};
  action.author_user_id = 1;
  return action;
}

/// Workspace 7 of the replay routes' world (Sales 1, the replay dataset 2 and the query dataset 5,
/// both user 21's) with one request permit, a report "Board" reading Sales and a write action on
/// Sales; user 21 here is the workspace's owner who may save query results.
class RouteLimitsOverHttp : public ::testing::Test {
 protected:
  // The skip returns before the world is built, and GoogleTest then does not run the test body, so
  // nothing reaches for the empty `w`. The world comes first, then the report and the action,
  // since both are written through its engine.
  void SetUp() override {
    if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
    w.emplace(test::replay_worlds::one_permit_settings());
    board = Seed(world(), 7, 21).report("Board", {sales});
    // The lambda edits the stored schema in place and accepts it by returning an empty result.
    // Sales then holds an action under the id that the write-back run case's claims carry.
    auto saved = world().run(engine::update_dataset_schema(
        *world().state.engine, 7, sales, [](core::DatasetSchema& schema) -> std::expected<void, engine::EngineError> {
          schema.writeback = core::WritebackSettings{{"Region"}, {fix_action()}};
          return {};
        }));
    // The streamed text is evaluated only when the assertion fails, so `error()` is not read from
    // a successful result.
    ASSERT_TRUE(saved) << saved.error().to_string();
  }

  // Valid only once SetUp has filled `w`; it dereferences the optional without a check.
  RouteWorld& world() { return w->world; }
  // The `true` is the membership's SaveAsDataset claim. Signing is cached by claims, so calling
  // this in each test does not start Node again for the same person.
  Headers owner() { return world().person(21, {member_of(7, AccountRole::Owner, true)}); }

  // Optional so that the world is built in SetUp, after the check for Node, and not when the
  // fixture is constructed.
  std::optional<test::replay_worlds::ReplayRouteWorld> w;
  // The request targets below spell this id out as "/v1/datasets/1/", so changing the constant
  // alone would leave them on the old dataset.
  const std::uint64_t sales = 1;
  const std::uint64_t replay_dataset = test::replay_worlds::kReplayDataset;
  const std::uint64_t query_dataset = test::replay_worlds::kPlainDataset;
  std::uint64_t board = 0;
};

// Works in three stages whose order matters: it gathers what the requests need while the permit is
// free, compares the cases with the table's rows, then takes the permit and sends every case. A
// row with the wrong limit is therefore reported by name as well as by its answer.
TEST_F(RouteLimitsOverHttp, EveryRowThatTakesARequestPermitIsRefusedWithoutOneAndNoOtherIs) {
  const Headers owner = this->owner();
  const Headers json = with_json(owner);
  const std::string b = std::to_string(board);
  // Taken before the permit is held, because export is itself a limited route and would answer 429
  // later. Its body is what the report import case uploads.
  const core::test::HttpAnswer exported = world().http("GET", "/v1/reports/" + b + "/export?owner=7", owner);
  ASSERT_EQ(exported.status, 200) << exported.body;
  // The binding case sends the dataset's own stored binding back, so its body is one that the
  // dataset already has.
  auto schema = world().run(engine::load_dataset_schema(*world().state.engine, 7, sales));
  ASSERT_TRUE(schema);
  // `mint` adds the issue and expiry times and keeps the "jti" given here. The workspace and
  // report in the claims are repeated in the support copy request's body, so the two must be
  // changed together.
  const std::string grant = world().mint(core::json::Object{
      {"typ", "support-copy"}, {"jti", "g-limits"}, {"sub", "21"}, {"ticketId", "900"}, {"sourceTenantId", 7},
      {"reportId", board}, {"targetTenantId", "8"}});

  // Each request must be good enough to pass whatever its handler checks before the permit; a
  // malformed body or a wrong credential could bring another answer than the 429. The write-back
  // run carries a delegation's headers instead of the owner's cookie, and "/v1/reports/7/…" names
  // the workspace in its path instead of in "?owner=7".
  const std::vector<RouteCase> limited = {
      {Method::Get, "/reports/{id}", "/v1/reports/" + b + "?owner=7", owner},
      {Method::Put, "/reports/{id}", "/v1/reports/" + b + "?owner=7", json,
       R"({"definition":{"reportName":"Board","datasets":[]}})"},
      {Method::Post, "/reports/import", "/v1/reports/import?owner=7", owner, exported.body},
      {Method::Get, "/reports/{id}/export", "/v1/reports/" + b + "/export?owner=7", owner},
      {Method::Get, "/reports/{id}/{report}", "/v1/reports/7/" + b, owner},
      {Method::Post, "/datasets/{id}/import", "/v1/datasets/1/import?owner=7&importId=limits", owner,
       std::string(kRows)},
      {Method::Get, "/datasets/{id}/records", "/v1/datasets/1/records?owner=7", owner},
      {Method::Post, "/datasets/{id}/commit", "/v1/datasets/1/commit?owner=7", json, "[]"},
      {Method::Put, "/datasets/{id}/binding", "/v1/datasets/1/binding?owner=7", json,
       core::json::write_json_text(schema->binding)},
      {Method::Put, "/datasets/{id}/replay", fmt::format("/v1/datasets/{}/replay?owner=7", replay_dataset), json,
       R"({"replayQueryId":4})"},
      {Method::Put, "/datasets/{id}/rows-policy", "/v1/datasets/1/rows-policy?owner=7", json,
       R"({"snapshot":{"field":"Region"}})"},
      {Method::Post, "/datasets/{id}/copy", "/v1/datasets/1/copy?owner=7", json, R"({"name":"Sales copy"})"},
      {Method::Delete, "/datasets/{id}/snapshots/{key}", "/v1/datasets/1/snapshots/2030-03-01?owner=7", owner},
      {Method::Post, "/datasets/{id}/row-access/count", "/v1/datasets/1/row-access/count?owner=7", json,
       R"({"fieldNames":["Region"],"rule":{"Region":["South"]}})"},
      {Method::Post, "/datasets/{id}/writeback/run", "/v1/datasets/1/writeback/run?owner=7",
       with_json(RouteWorld::local_writeback(7, sales)),
       R"({"rows":[{"rowIndex":0,"kind":"update","key":{"Region":"North"},"new":{"Amount":9}}]})"},
      {Method::Post, "/support-copies", "/v1/support-copies", json,
       core::json::to_compact(core::json::Object{{"grant", grant}, {"sourceTenantId", 7}, {"reportId", board}})},
      {Method::Get, "/workspace/export", "/v1/workspace/export?owner=7", owner},
      {Method::Post, "/query-datasets", "/v1/query-datasets?owner=7", json,
       R"({"name":"Other","text":"SELECT [Region] FROM [Sales]"})"},
      {Method::Put, "/query-datasets/{id}", fmt::format("/v1/query-datasets/{}?owner=7", query_dataset), json,
       R"({"text":"SELECT [Amount] FROM [Sales]"})"},
      {Method::Post, "/query-datasets/{id}/refresh",
       fmt::format("/v1/query-datasets/{}/refresh?owner=7", query_dataset), owner},
  };
  // Neighbours of the limited routes, on the same records, that take no permit.
  const std::vector<RouteCase> unlimited = {
      {Method::Get, "/reports/{id}/meta", "/v1/reports/" + b + "/meta?owner=7", owner},
      {Method::Get, "/reports/{id}/versions", "/v1/reports/" + b + "/versions?owner=7", owner},
      {Method::Get, "/datasets/{id}/manifest", "/v1/datasets/1/manifest?owner=7", owner},
      {Method::Get, "/datasets/{id}/export", "/v1/datasets/1/export?owner=7", owner},
      {Method::Get, "/datasets/{id}/history", "/v1/datasets/1/history?owner=7", owner},
      {Method::Get, "/datasets/{id}/row-access", "/v1/datasets/1/row-access?owner=7", owner},
      {Method::Post, "/query-datasets/{id}/take-over",
       fmt::format("/v1/query-datasets/{}/take-over?owner=7", query_dataset), owner},
  };

  // The table is split in two by `request_permit`, so each row lands in exactly one set, keyed by
  // method and path.
  std::set<RowKey> rows_with_permit;
  std::set<RowKey> rows_without;
  for (const RouteSpec& row : route_table())
    (row.limits.request_permit ? rows_with_permit : rows_without).insert(RowKey{row.method, row.path});
  std::set<RowKey> cased;
  for (const RouteCase& c : limited) cased.insert(RowKey{c.method, c.route});
  // The comparison runs both ways: a row that gains a permit fails here until it has a case, and a
  // case whose row loses its permit fails in the next loop. These are EXPECTs, so one run lists
  // every mismatch.
  for (const RowKey& row : rows_with_permit)
    EXPECT_TRUE(cased.contains(row)) << row_name(row) << " takes a permit by its row: give it a case";
  for (const RowKey& row : cased)
    EXPECT_TRUE(rows_with_permit.contains(row)) << row_name(row) << " is meant to take a permit: its row takes none";
  // This check goes one way: the listed neighbours must be rows without a permit, but other such
  // rows need no case.
  for (const RouteCase& c : unlimited)
    EXPECT_TRUE(rows_without.contains(RowKey{c.method, c.route})) << row_name({c.method, c.route});

  // The world's settings give the workspace one permit, so holding it here leaves none for a
  // request. It has to stay held through both loops below.
  auto held = world().run(world().state.limits->take_tenant_request_permit(7));
  ASSERT_TRUE(held);
  for (const RouteCase& c : limited) {
    const core::test::HttpAnswer answer =
        world().http(std::string(method_name(c.method)), c.target, c.headers, c.body);
    EXPECT_EQ(shown(answer), kBusy) << row_name({c.method, c.route});
    EXPECT_EQ(answer.field("retry-after"), "1") << row_name({c.method, c.route});
  }
  // Sent while the permit is still held, so a 200 shows that the route did not need it. Take-over
  // is a POST that may change its dataset, and it comes last.
  for (const RouteCase& c : unlimited) {
    const core::test::HttpAnswer answer =
        world().http(std::string(method_name(c.method)), c.target, c.headers, c.body);
    EXPECT_EQ(answer.status, 200) << row_name({c.method, c.route}) << ": " << shown(answer);
  }
  held->release();
  // With a single permit, one refused request that kept hold of it would turn this answer into a
  // 429 too.
  EXPECT_EQ(world().http("GET", "/v1/reports/" + b + "?owner=7", owner).status, 200) << "the permit is free again";
}

// Runs the application in process on an `io_context` that the test steps by hand, so it can stop
// at the moment the import queues for bytes and look at the pool without sleeping.
TEST_F(RouteLimitsOverHttp, AnImportWaitsForTheWorkspacesBytePoolBeforeItStoresARow) {
  // Asks for 2^40 bytes, far more than the import's one short row, so that nothing is left in the
  // pool for the import until `pool` is released.
  auto pool = world().run(world().state.limits->take_byte_permits(7, std::uint64_t{1} << 40));
  http::Request request{"POST", "/v1/datasets/1/import?owner=7&importId=bytes", 11, {}};
  for (const auto& [name, value] : owner()) request.fields.add(name, value);
  http::MemoryBody body{std::string(kRows)};
  // Also serves as the finished flag: it stays empty until the coroutine has the whole response.
  std::optional<http::Response> answer;
  // Declared after the request, the body and the answer, which the coroutine uses by reference.
  // Locals are destroyed in reverse order, so an unfinished coroutine goes away with `io` while
  // they still exist.
  asio::io_context io;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { answer = co_await world().app->serve(request, body); }, asio::detached);
  // The loop runs one handler at a time and stops at whichever comes first, an answer or a waiter
  // in the pool. Testing `answer` as well lets an import that never waits end the loop and fail
  // below.
  const auto entry = world().state.limits->limit_entry(7);
  while (!answer && entry->byte_pool.waiting() == 0) io.run_one();
  EXPECT_FALSE(answer) << "the import went on without byte permits: " << (answer ? shown(*answer) : "");
  EXPECT_EQ(entry->byte_pool.waiting(), 1u);

  // Releasing the bytes lets the waiting import go on, but its coroutine moves only while `io`
  // runs, hence the second loop.
  pool.release();
  while (!answer) io.run_one();
  EXPECT_EQ(answer->status, 200) << shown(*answer);
}

}  // namespace
}  // namespace tabrix::api::route_limits_test
