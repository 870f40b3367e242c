// The route steps as a client meets them, through every layer of the application over a
// file store: dataset 0 refused before the store is read on every mounted route of a dataset, the extractors' refusals in their order,
// the body limit at its edge, the request permit's 429 with its retry header beside a 409 without
// one, and the workspace a person's request acts in without `owner`.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/route_world.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "routes/route_check.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-api/state/limits.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::api::dataset_frame_http_test {
namespace {

using test::Headers;
using test::with_json;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

// A schema body that creates a dataset when sent to dataset 0; the body-limit test also pads it
// with blanks up to the size it needs.
constexpr std::string_view kSales =
    R"({"name":"Sales","fields":[{"name":"Region","type":"text"},{"name":"Amount","type":"number"}]})";
// The message has no `not found: ` in front, unlike the 404 the folder route gives for an id
// missing from the catalog, so the text alone tells the two refusals apart.
constexpr std::string_view kNotFound0 = R"(404 {"error":"notFound","message":"dataset 0"})";


// A second name for creates in a tenant that already has Sales, so that a name collision can't be
// what decides the answer.
constexpr std::string_view kCosts = R"({"name":"Costs","fields":[{"name":"Region","type":"text"}]})";

/// A well-formed binding body: the binding a new dataset has.
std::string own_rows() { return core::json::write_json_text(core::DatasetBinding{}); }

// Sends well-formed input to each route, since a bad query or body would be refused first and hide
// the 404. Comparing the world's read count before and after each request then shows that the
// refusal came without the store.
TEST(DatasetFrame, DatasetZeroIsRefusedBeforeAnyStoreRead) {
  RouteWorld world;
  struct Case {
    const char* method;
    const char* target;
    std::string body;
  };
  // One binding row leaves `owner` out and expects the same 404. Routes with a `preview` switch
  // appear with and without it, so both ways through them are held to the rule.
  const Case cases[] = {
      {"GET", "/v1/datasets/0?owner=7", ""},
      {"GET", "/v1/datasets/0/export?owner=7", ""},
      {"GET", "/v1/datasets/0/records?owner=7", ""},
      {"GET", "/v1/datasets/0/distinct?owner=7&field=Region", ""},
      {"GET", "/v1/datasets/0/profile?owner=7&fields=Region", ""},
      {"PUT", "/v1/datasets/0/binding?owner=7", own_rows()},
      {"POST", "/v1/datasets/0/import?owner=7", "{\"Region\":\"North\"}\n"},
      {"PUT", "/v1/datasets/0/binding", own_rows()},
      {"GET", "/v1/datasets/0/manifest?owner=7", ""},
      {"PUT", "/v1/datasets/0/keep?owner=7", R"({"keep":true})"},
      {"PUT", "/v1/datasets/0/replay?owner=7", R"({"replayQueryId":1})"},
      {"PUT", "/v1/datasets/0/replay?owner=7&preview=true", R"({"replayQueryId":1})"},
      {"POST", "/v1/datasets/0/commit?owner=7", "[]"},
      {"GET", "/v1/datasets/0/history?owner=7&limit=2", ""},
      {"GET", "/v1/datasets/0/row-access?owner=7", ""},
      {"PUT", "/v1/datasets/0/row-access?owner=7", R"({"enabled":true})"},
      {"POST", "/v1/datasets/0/row-access/count?owner=7", R"({"fieldNames":[],"rule":{}})"},
      {"PUT", "/v1/datasets/0/row-access/values?owner=7", "{}"},
      {"GET", "/v1/datasets/0/live-access?owner=7", ""},
      {"PUT", "/v1/datasets/0/rows-policy?owner=7", "{}"},
      {"PUT", "/v1/datasets/0/rows-policy?owner=7&preview=true", "{}"},
      {"GET", "/v1/datasets/0/indexes?owner=7", ""},
      {"PUT", "/v1/datasets/0/indexes?owner=7", R"({"indexes":[]})"},
      {"GET", "/v1/datasets/0/snapshots?owner=7", ""},
      {"DELETE", "/v1/datasets/0/snapshots/2024-03-03?owner=7", ""},
      {"GET", "/v1/datasets/0/refresh?owner=7", ""},
      {"DELETE", "/v1/datasets/0?owner=7", ""},
      {"GET", "/v1/datasets/0/query-editors?owner=7", ""},
      {"PUT", "/v1/datasets/0/query-editors?owner=7", R"({"queryEditors":[1]})"},
      {"PUT", "/v1/datasets/0/display?owner=7", "{}"},
      {"PUT", "/v1/datasets/0/ask?owner=7", "{}"},
      {"PUT", "/v1/datasets/0/folder?owner=7", R"({"folder":"Q1"})"},
      {"POST", "/v1/datasets/0/copy?owner=7", R"({"name":"Copy"})"},
  };
  for (const Case& c : cases) {
    // Taken anew for each row, so a read is blamed on the route that made it and doesn't fail the
    // rows after it.
    const int before = world.reads();
    EXPECT_EQ(shown(world.serve(c.method, c.target, with_json(RouteWorld::launch_key()), c.body)),
              kNotFound0)
        << c.method << " " << c.target;
    EXPECT_EQ(world.reads(), before) << c.method << " " << c.target;
  }
  // The control for the loop above: if the counter never moved, the equal counts would prove
  // nothing. PUT on dataset 0 itself isn't refused, because there 0 asks for a new dataset.
  const int before = world.reads();
  const http::Response created =
      world.serve("PUT", "/v1/datasets/0?owner=7", with_json(RouteWorld::launch_key()), std::string(kSales));
  EXPECT_EQ(created.status, 200) << created.body;
  EXPECT_GT(world.reads(), before) << "the count sees the reads of a route that reads";
  EXPECT_TRUE(world.file("u7/datasets/1/schema.json")) << "PUT of dataset 0 creates dataset 1";
}

// The write-back routes take their own callers: the person's save the launch key, the service's
// routes "x-requested-with: qzd" beside it.
TEST(DatasetFrame, TheWritebackRoutesRefuseDatasetZeroBeforeAnyStoreRead) {
  RouteWorld world;
  // Starts from the launch key because the service's routes want both headers; the extra one is
  // added to this copy alone.
  Headers service = RouteWorld::launch_key();
  service.emplace_back("x-requested-with", "qzd");
  struct Case {
    const char* method;
    const char* target;
    Headers headers;
    std::string body;
  };
  // The external row carries a complete delete action, with its key `id` bound to the parameter
  // `id`, so that its body gives no other ground for a refusal.
  const Case cases[] = {
      {"PUT", "/v1/datasets/0/writeback?owner=7", RouteWorld::launch_key(), "{}"},
      {"PUT", "/v1/datasets/0/writeback/external?owner=7", service,
       R"({"action":{"name":"Push","operation":"delete","target":{"kind":"table","connectionId":"c1",)"
       R"("object":{"name":"orders","type":"table"}},"keys":["id"],)"
       R"("bindings":[{"parameter":"id","source":"key","field":"id"}]}})"},
      {"GET", "/v1/datasets/0/writeback/audit?owner=7", RouteWorld::launch_key(), ""},
      {"POST", "/v1/datasets/0/writeback/audit?owner=7", service, R"({"entries":[]})"},
  };
  for (const Case& c : cases) {
    const int before = world.reads();
    EXPECT_EQ(shown(world.serve(c.method, c.target, with_json(c.headers), c.body)), kNotFound0)
        << c.method << " " << c.target;
    EXPECT_EQ(world.reads(), before) << c.method << " " << c.target;
  }

  // The run route: no local claim names dataset 0 and a claim for another dataset is refused on
  // the path; a signed delegation for dataset 0 (which only the internal listener reads, so handed
  // to the route layer here as that listener makes it) meets the 404. None reads the store.
  const std::string run = R"({"rows":[{"rowIndex":1,"kind":"update","key":{"Region":"North"}}]})";
  // The answer to a claim made for dataset 0: it is turned down as a claim, before it is compared
  // with the path.
  const std::string unread =
      R"(403 {"error":"writeback","message":"the local write-back claim doesn't read","code":"writeback"})";
  // The answer to a claim that does read, for dataset 5, but is used on the path of dataset 0.
  const std::string other =
      R"(403 {"error":"writeback","message":"a local write-back claim runs only its own dataset's write action",)"
      R"("code":"writeback"})";
  // One count spans both refused claims, so neither of them may read the store.
  int before = world.reads();
  EXPECT_EQ(shown(world.serve("POST", "/v1/datasets/0/writeback/run?owner=7",
                              with_json(RouteWorld::local_writeback(7, 0)), run)),
            unread);
  EXPECT_EQ(shown(world.serve("POST", "/v1/datasets/0/writeback/run?owner=7",
                              with_json(RouteWorld::local_writeback(7, 5)), run)),
            other);
  EXPECT_EQ(world.reads(), before);

  // A route table built from the same handlers and state as the world's, so the registered handler
  // can be called directly with a credential chosen here.
  const auto router = build_route_table(api_route_handlers(world.state), kOrdinaryBodyLimit);
  ASSERT_TRUE(router) << router.error();
  // The table is searched with the path below `/v1` and without the query, while the request's
  // target carries both.
  const std::string path = "/datasets/0/writeback/run";
  http::Request request{"POST", "/v1" + path + "?owner=7", 11, {}};
  request.fields.add("content-type", "application/json");
  const auto match = router->find(path);
  ASSERT_TRUE(match);
  // An endpoint holds its routes by method, so finding the path isn't enough. The pointer is null
  // when the method has no route, and it is dereferenced below.
  const RegisteredRoute* registered = match->endpoint->route_for("POST");
  ASSERT_NE(registered, nullptr);
  http::MemoryBody body(run);
  // The policy is taken from the registration, so the admission below judges the request by this
  // route's own rule.
  RouteRequest routed{request, path, match->captures, body, 16'777'216, *registered->policy,
                      engine::ReadScope::for_request(), std::nullopt, &world.app->credentials()};
  // The user, the tenant and the dataset agree across the principal, the claims and the target:
  // user 1, tenant 7, dataset 0. With no mismatch left to refuse, the zero id alone decides the
  // answer.
  core::Principal you;
  you.user_id = 1;
  you.memberships = {test::member_of(7, core::AccountRole::Owner)};
  core::WritebackDelegation claims;
  claims.run_id = 1;
  claims.tenant_id = 7;
  claims.dataset_id = 0;
  claims.action_id = "0123456789abcdef0123456789abcdef";
  claims.invoker_user_id = 1;
  // An empty result means admitted. This has to pass first, or the 404 below couldn't be credited
  // to the handler.
  const std::optional<ApiError> refused = admit_route_request(
      world.app->credentials(), routed, RequestCredential(credential::WritebackDelegation{you, claims, false}));
  ASSERT_FALSE(refused) << refused->message;
  // Counted again after admission, so the comparison covers the handler's own reads and nothing
  // before them.
  before = world.reads();
  EXPECT_EQ(shown(world.run(registered->route.handler(routed))), kNotFound0);
  EXPECT_EQ(world.reads(), before);
}

// The order shown is the path, the query, the content type, the JSON syntax, the JSON shape and
// then dataset 0. Many rows carry faults at two or more of these steps and expect the answer of
// the earliest, so swapping two steps changes an answer here.
TEST(DatasetFrame, EachExtractorRefusesInItsOrder) {
  RouteWorld world;
  const Headers key = RouteWorld::launch_key();
  const Headers json = with_json(key);
  // Copied from the bare key and not from `json`, so that the request has a single content type.
  // The bare key serves rows without a body, and one row where a missing content type must lose to
  // the query fault.
  Headers plain = key;
  plain.emplace_back("content-type", "text/plain");
  struct Case {
    const char* what;
    const char* method;
    std::string target;
    Headers headers;
    std::string body;
    std::string answer;
  };
  // Columns count from 1. In `{"name":5}` the wrong value stands at column 9 and the error points
  // at it, while `{"args":[]}` is reported at column 11, its closing brace, since a missing field
  // is known only at the end. The commit body fits neither accepted shape and is likewise reported
  // at its end, column 16.
  const Case cases[] = {
      {"a bad id", "GET", "/v1/datasets/abc", key, "",
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"owner twice on a read", "GET", "/v1/datasets/5?owner=1&owner=2", key, "",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"a bad id, before the query", "PUT", "/v1/datasets/abc?owner=1&owner=2", json, std::string(kSales),
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"owner twice", "PUT", "/v1/datasets/0?owner=1&owner=2", json, std::string(kSales),
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"owner twice, before the body", "PUT", "/v1/datasets/0/binding?owner=1&owner=2", key, "{",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"text/plain", "PUT", "/v1/datasets/0?owner=7", plain, std::string(kSales), "415 Expected request with `Content-Type: application/json`"},
      {"a body that is not JSON", "PUT", "/v1/datasets/0?owner=7", json, "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"JSON of the wrong shape", "PUT", "/v1/datasets/0?owner=7", json, R"({"name":5})",
       "422 Failed to deserialize the JSON body into the target type: name: invalid type: integer `5`, expected a "
       "string at line 1 column 9"},
      {"the body before dataset 0", "PUT", "/v1/datasets/0/binding?owner=7", json, "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"a commit body that is not JSON, before dataset 0", "POST", "/v1/datasets/0/commit?owner=7", json, "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"a commit body as text/plain", "POST", "/v1/datasets/0/commit?owner=7", plain, "[]",
       "415 Expected request with `Content-Type: application/json`"},
      {"a commit body of neither shape", "POST", "/v1/datasets/0/commit?owner=7", json, R"({"operations":5})",
       "422 Failed to deserialize the JSON body into the target type: data did not match any variant of untagged "
       "enum CommitBody at line 1 column 16"},
      {"a query dataset's owner twice, before the body", "POST", "/v1/query-datasets?owner=1&owner=2", json, "{",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"a query dataset body as text/plain", "POST", "/v1/query-datasets?owner=7", plain, "{}",
       "415 Expected request with `Content-Type: application/json`"},
      {"a query dataset body that is not JSON", "POST", "/v1/query-datasets?owner=7", json, "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"a query dataset body of the wrong shape", "POST", "/v1/query-datasets?owner=7", json, R"({"name":5})",
       "422 Failed to deserialize the JSON body into the target type: name: invalid type: integer `5`, expected a "
       "string at line 1 column 9"},
      {"a replay's bad id, before the query", "PUT", "/v1/datasets/abc/replay?owner=1&owner=2", json, "{",
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"a replay's owner twice, before the body", "PUT", "/v1/datasets/0/replay?owner=1&owner=2", json, "{",
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"a replay as text/plain", "PUT", "/v1/datasets/0/replay?owner=7", plain, R"({"replayQueryId":1})",
       "415 Expected request with `Content-Type: application/json`"},
      {"a replay body that is not JSON, before dataset 0", "PUT", "/v1/datasets/0/replay?owner=7", json, "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"a replay body without its replay", "PUT", "/v1/datasets/0/replay?owner=7", json, R"({"args":[]})",
       "422 Failed to deserialize the JSON body into the target type: missing field `replayQueryId` at line 1 "
       "column 11"},
      {"a query dataset change's bad id, before the query", "PUT", "/v1/query-datasets/abc?owner=1&owner=2", json, "{",
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"a query dataset change's owner twice, before the body", "PUT", "/v1/query-datasets/2?owner=1&owner=2", json,
       "{", "400 Failed to deserialize query string: duplicate field `owner`"},
      {"a query dataset change as text/plain", "PUT", "/v1/query-datasets/2?owner=7", plain, "{}",
       "415 Expected request with `Content-Type: application/json`"},
      {"a query dataset change that is not JSON", "PUT", "/v1/query-datasets/2?owner=7", json, "{",
       "400 Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {"a query dataset change of the wrong shape", "PUT", "/v1/query-datasets/2?owner=7", json, R"({"text":5})",
       "422 Failed to deserialize the JSON body into the target type: text: invalid type: integer `5`, expected a "
       "string at line 1 column 9"},
      {"a take-over's bad id, before the query", "POST", "/v1/query-datasets/abc/take-over?owner=1&owner=2", key, "",
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"a take-over's owner twice", "POST", "/v1/query-datasets/2/take-over?owner=1&owner=2", key, "",
       "400 Failed to deserialize query string: duplicate field `owner`"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, as several rows share a method and target and differ in headers
    // or body alone.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(shown(world.serve(c.method, c.target, c.headers, c.body)), c.answer);
  }
}

// Tests both sides of the limit with valid JSON, so size is the one thing that differs between the
// accepted and the refused body. The create shows a full-size body being used, the commit shows
// where the size check stands relative to the dataset check.
TEST(DatasetFrame, ABodyOfTheOrdinaryLimitIsReadAndOneByteMoreIsRefused) {
  RouteWorld world;
  constexpr std::size_t kLimit = 2'097'152;
  std::string body(kSales);
  // Puts the padding just before the closing brace, where JSON allows blanks, so the document
  // means the same. Both arguments use the size before the insert, which makes the result exactly
  // `kLimit` bytes long.
  body.insert(body.size() - 1, kLimit - body.size(), ' ');
  ASSERT_EQ(body.size(), kLimit);
  const http::Response read = world.serve("PUT", "/v1/datasets/0?owner=7", with_json(RouteWorld::launch_key()), body);
  // Cuts the body in the failure message, which could otherwise be very long.
  EXPECT_EQ(read.status, 200) << read.body.substr(0, 200);
  // Brings the body to 2,097,153 bytes, one over the limit and still valid JSON.
  body.insert(body.size() - 1, " ");
  EXPECT_EQ(shown(world.serve("PUT", "/v1/datasets/0?owner=7", with_json(RouteWorld::launch_key()), body)),
            "413 Failed to buffer the request body: length limit exceeded");
  // A commit body is read before its dataset id is looked at: read whole at the limit, it reaches
  // the refusal of dataset 0.
  std::string commit(kLimit, ' ');
  // With brackets at both ends the blanks become an empty array, the same commit as `[]`.
  commit.front() = '[';
  commit.back() = ']';
  EXPECT_EQ(shown(world.serve("POST", "/v1/datasets/0/commit?owner=7", with_json(RouteWorld::launch_key()), commit)),
            kNotFound0);
  // The same array one byte longer gets the 413 and not the 404, so the size refusal comes before
  // the dataset is looked at.
  commit.insert(commit.size() - 1, " ");
  EXPECT_EQ(shown(world.serve("POST", "/v1/datasets/0/commit?owner=7", with_json(RouteWorld::launch_key()), commit)),
            "413 Failed to buffer the request body: length limit exceeded");
}

// Holds the tenant's single permit to force the 429, then gives it back and makes a catalog write
// fail to get the 409. The two answers differ in whether `retry-after` is sent.
TEST(DatasetFrame, ATenantWithoutAFreePermitIs429WithRetryAfterAndAConflictCarriesNone) {
  ServerSettings settings = test::route_world_settings();
  settings.tenant_request_permits = 1;
  // With no waiting time, a request that finds no permit is refused at once; otherwise the test
  // would sit out the wait.
  settings.tenant_permit_wait = std::chrono::seconds(0);
  RouteWorld world(settings);
  // Sets the next id to 5, so the dataset seeded below gets the number that the paths use; the
  // assertion after it guards this.
  Seed(world).catalog([](core::Catalog& c) { c.next_dataset_id = 5; });
  ASSERT_EQ(Seed(world).dataset("Sales", {"Region:text"}), 5u);

  // The binding is sent back just as it was loaded, so the request is valid and the missing permit
  // is the reason for its refusal.
  auto schema = world.run(engine::load_dataset_schema(*world.state.engine, 7, 5));
  ASSERT_TRUE(schema);
  // Takes the tenant's one permit and keeps it in `held`, so the request below finds none left.
  auto held = world.run(world.state.limits->take_tenant_request_permit(7));
  ASSERT_TRUE(held);
  const http::Response limited =
      world.serve("PUT", "/v1/datasets/5/binding?owner=7", with_json(RouteWorld::launch_key()),
                  core::json::write_json_text(schema->binding));
  EXPECT_EQ(shown(limited), R"(429 {"error":"limit","message":"too many concurrent requests for this tenant"})");
  EXPECT_EQ(limited.fields.first("retry-after"), "1");
  // The permit has to be free again before the create, or that request too would end in the 429
  // and never reach the catalog.
  held->release();

  // The create keeps losing its write of the tenant's catalog until it gives up with the conflict.
  // Fewer lost races could let a later try succeed and answer 200.
  world.lose_races("u7/catalog.json", 40);
  const http::Response conflict =
      world.serve("PUT", "/v1/datasets/0?owner=7", with_json(RouteWorld::launch_key()), std::string(kCosts));
  EXPECT_EQ(shown(conflict), R"(409 {"error":"concurrent","message":"concurrent update: catalog for tenant 7"})");
  EXPECT_FALSE(conflict.fields.contains("retry-after"));
}

// Covers a person who owns two workspaces and one who owns none. The second may still write to a
// workspace by naming it in `owner`, so the 403 comes from the missing choice and not from a lack
// of rights.
TEST(DatasetFrame, APersonWithoutOwnerActsInTheFirstWorkspaceTheyOwnElseInNone) {
  // Without token minting, no request can be made as a person, so the test is skipped and not
  // failed.
  if (!RouteWorld::can_mint()) GTEST_SKIP() << "minting tokens needs node";
  RouteWorld world;
  using core::AccountRole;
  // The order is the point: 9 comes first but as Admin, 7 is the first one owned, and 4 is owned
  // too with a lower number. Taking the first membership would pick 9, and taking the lowest owned
  // id would pick 4.
  const Headers owns_7_then_4 = world.person(
      21, {test::member_of(9, AccountRole::Admin), test::member_of(7, AccountRole::Owner),
           test::member_of(4, AccountRole::Owner)});
  const http::Response created = world.serve("PUT", "/v1/datasets/0", with_json(owns_7_then_4), std::string(kSales));
  EXPECT_EQ(created.status, 200) << created.body;
  // The dataset landed in tenant 7, and tenant 4 has no catalog, so nothing was written there.
  EXPECT_TRUE(world.file("u7/datasets/1/schema.json"));
  EXPECT_FALSE(world.file("u4/catalog.json"));

  // An Editor of 7 and an owner nowhere, so there is no workspace to fall back on when `owner` is
  // left out.
  const Headers owns_none = world.person(22, {test::member_of(7, AccountRole::Editor)}, {7});
  EXPECT_EQ(shown(world.serve("PUT", "/v1/datasets/0", with_json(owns_none), std::string(kSales))),
            R"(403 {"error":"forbidden","message":"not a member of this tenant"})");
  // The same person and tenant with `owner` given. It uses Costs because tenant 7 already has the
  // Sales created at the start of this test.
  EXPECT_EQ(world.serve("PUT", "/v1/datasets/0?owner=7", with_json(owns_none), std::string(kCosts)).status, 200);
}

}  // namespace
}  // namespace tabrix::api::dataset_frame_http_test
