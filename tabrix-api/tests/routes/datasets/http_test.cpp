// The dataset routes as the API serves them, through every layer of the application over a real
// API state: a dataset created, bound and filled by an import with the launch key (rows read back
// through the engine, and a chunked upload over a real socket), the refusals of each route with
// their exact answers, a request permit refused, a revoked person's token answered as stale; and
// the parts the handlers stand on: the access questions the operation kinds map onto, the
// held-back write actions, the default workspace and the byte permits of an import's body.
#include "routes/datasets/handlers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "credentials/credential_fixture.hpp"
#include "http/app_test_support.hpp"
#include "routes/api_routes_world.hpp"
#include "routes/datasets/state_services.hpp"
#include "routes/steps.hpp"
#include "tabrix-api/routes/api_routes.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-testing/async_test_support.hpp"
#include "tabrix-testing/http_client.hpp"

namespace tabrix::api::dataset_routes_http_test {
namespace {

namespace asio = boost::asio;
using test::kLaunchKeyHeader;
using test::make_request;
using test::serve;

constexpr std::uint64_t kWorkspace = 7;  // the test desktop person owns it
// The name Sales occurs once in this text, which put_sales relies on when it swaps in another
// name.
constexpr std::string_view kSalesBody =
    R"({"name":"Sales","fields":[{"name":"Region","type":"text"},{"name":"Amount","type":"number"}]})";
// One object per line, 89 bytes in all, with three different regions so that a wrong order or a
// lost row shows up in regions().
constexpr std::string_view kRows = "{\"Region\":\"North\",\"Amount\":3}\n{\"Region\":\"South\",\"Amount\":5}\n"
                                   "{\"Region\":\"East\",\"Amount\":8}\n";
constexpr std::pair<std::string_view, std::string_view> kJsonType{"content-type", "application/json"};

// Text that is not JSON fails the test but still yields a null value, which member and number turn
// into null and 0, so the test carries on without touching an absent result.
core::json::Value parsed(const std::string& text) {
  auto value = core::json::parse_value(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : core::json::Value();
}

/// The member `key` of an object; null when there is none.
core::json::Value member(const core::json::Value& value, std::string_view key) {
  // The result is a copy, which lets calls be nested over temporaries as in create_sales, where
  // the parsed document is gone once the expression ends.
  const core::json::Object* object = value.if_object();
  const core::json::Value* found = object ? object->find(key) : nullptr;
  return found ? *found : core::json::Value();
}

/// An unsigned number; 0 for any other value.
std::uint64_t number(const core::json::Value& value) {
  const std::uint64_t* n = value.if_unsigned();
  return n ? *n : 0;
}

std::string shown(const http::Response& r) { return std::to_string(r.status) + " " + r.body; }

/// A real API state over memory stores, its application with the launch key of the tests, and
/// the wall clock tokens are checked against.
class DatasetRoutesWorld : public test::ApiRoutesWorld {
 public:
  using ApiRoutesWorld::ApiRoutesWorld;

  /// A new dataset of workspace 7, "Sales" unless named otherwise.
  http::Response put_sales(std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {
                               kLaunchKeyHeader, kJsonType},
                           std::string_view name = "Sales") {
    // Replaces the five letters of Sales with the name as it stands, so the name must need no JSON
    // escaping.
    std::string body(kSalesBody);
    body.replace(body.find("Sales"), 5, name);
    // Dataset 0 in the path asks for a new dataset; the id it received is read from the answer's
    // schema.
    return serve(*app, make_request("PUT", "/v1/datasets/0?owner=7", fields), std::move(body));
  }

  /// The id of a new dataset "Sales" (or `name`) of workspace 7.
  std::uint64_t create_sales(std::string_view name = "Sales") {
    // A failed creation is reported here and then gives id 0, so later failures in the same test
    // may merely follow from this one.
    const http::Response created = put_sales({kLaunchKeyHeader, kJsonType}, name);
    EXPECT_EQ(created.status, 200) << created.body;
    return number(member(member(parsed(created.body), "schema"), "datasetId"));
  }

  http::Response import(std::uint64_t dataset, std::string body = std::string(kRows),
                        std::initializer_list<std::pair<std::string_view, std::string_view>> fields = {
                            kLaunchKeyHeader},
                        std::string import_id = "first") {
    // The import id goes into the query unescaped. It defaults to the same text for each call, so
    // a test that imports twice repeats the id unless it passes another.
    return serve(*app, make_request("POST", "/v1/datasets/" + std::to_string(dataset) + "/import?owner=7&importId=" + import_id, fields),
                 std::move(body));
  }

  /// The Region of every row of the dataset's current version, in record order.
  std::vector<std::string> regions(std::uint64_t dataset) {
    // The coroutine reaches the world and the dataset through the lambda's captures, so the lambda
    // must outlive the run; it does, being a local until run_on has returned.
    auto read = [&]() -> asio::awaitable<std::vector<std::string>> {
      auto schema = co_await engine::load_dataset_schema(*state.engine, kWorkspace, dataset);
      auto manifest = co_await engine::current_manifest(*state.engine, kWorkspace, dataset, std::nullopt);
      // An ASSERT would need a plain return, which a coroutine may not contain, so the check is an
      // EXPECT followed by an explicit co_return of an empty list.
      EXPECT_TRUE(schema && manifest);
      if (!schema || !manifest) co_return std::vector<std::string>{};
      // The field id is copied out before the next line moves the schema away; the pointer from
      // find_field must not be used after that.
      const std::uint32_t region = core::find_field(*schema, "Region")->field_id;
      auto shared = std::make_shared<const core::DatasetSchema>(std::move(*schema));
      auto view = co_await engine::view_for_generation(state.engine, shared, kWorkspace, dataset, std::move(*manifest));
      EXPECT_TRUE(view);
      std::vector<std::string> out;
      // Batches arrive one after another and are appended in that order. Values are kept as
      // compact JSON, so a text region carries its quotes: "North" and not North.
      const engine::RecordBatchStep step = [&](std::vector<core::Record> batch) {
        for (const core::Record& r : batch)
          out.push_back(core::json::to_compact(core::json::write_json_value(r.fields.at(region))));
        return std::expected<void, engine::EngineError>{};
      };
      auto walked = co_await engine::for_each_record_batch(**view, false, step);
      EXPECT_TRUE(walked);
      co_return out;
    };
    // Runs the coroutine on the world's own io context and gives back its result, so a test can
    // read the stored rows between two requests.
    return store::test::run_on(io, read());
  }
};

// Follows one dataset through create, bind, import and a repeated save. The order matters: the
// binding sent back is the one the creation stored, and the last save must find the three imported
// rows.
TEST(DatasetRoutes, TheLaunchKeyCreatesBindsAndImportsAndTheRowsAreStored) {
  DatasetRoutesWorld world;
  const http::Response created = world.put_sales();
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.fields.first("content-type"), "application/json");
  const core::json::Value answer = parsed(created.body);
  std::vector<std::string> keys;
  // Collects the names in the order the answer has them, so the comparison below fails on a
  // reordered member as well as on a missing one.
  for (const core::json::Member& m : *answer.if_object()) keys.emplace_back(m.name.view());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "generation", "manifestVersion", "recordCount"}));
  const std::uint64_t id = number(member(member(answer, "schema"), "datasetId"));
  EXPECT_NE(id, 0u);

  // The binding as stored, sent back: the answer is the schema as stored, in its own form.
  auto schema = store::test::run_on(world.io, engine::load_dataset_schema(*world.state.engine, kWorkspace, id));
  ASSERT_TRUE(schema);
  const http::Response bound =
      serve(*world.app, make_request("PUT", "/v1/datasets/" + std::to_string(id) + "/binding?owner=7",
                                     {kLaunchKeyHeader, kJsonType}),
            core::json::write_json_text(schema->binding));
  ASSERT_EQ(bound.status, 200) << bound.body;
  // The schema compared with was loaded before the request, so sending the stored binding back
  // must leave the schema as it was.
  EXPECT_EQ(bound.body, core::json::to_compact(held_back_schema_json(*schema)));

  const http::Response imported = world.import(id);
  ASSERT_EQ(imported.status, 200) << imported.body;
  // The count comes from the answer and the regions from the engine, so a correct answer over
  // wrongly stored rows would still fail.
  EXPECT_EQ(number(member(parsed(imported.body), "recordCount")), 3u) << imported.body;
  EXPECT_EQ(world.regions(id), (std::vector<std::string>{R"("North")", R"("South")", R"("East")"}));

  // A save of the same definition reads the version the import published.
  const http::Response again = serve(*world.app, make_request("PUT", "/v1/datasets/" + std::to_string(id) + "?owner=7",
                                                              {kLaunchKeyHeader, kJsonType}),
                                     std::string(kSalesBody));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(number(member(parsed(again.body), "recordCount")), 3u);
  // Available permits must equal the capacity once the requests are done; a permit kept by a
  // finished request would shrink the tenant's pool for later ones.
  const auto pool = world.state.limits->limit_entry(kWorkspace);
  EXPECT_EQ(pool->byte_pool.available(), pool->byte_pool.capacity()) << "the import gave its byte permits back";
  // The request permits are checked apart from the byte permits, since the two pools are counted
  // separately.
  EXPECT_EQ(pool->request_pool.available(), pool->request_pool.capacity());
}

TEST(DatasetRoutes, EachRefusalAnswersExactly) {
  DatasetRoutesWorld world;
  const std::uint64_t id = world.create_sales();
  const std::string dataset = "/v1/datasets/" + std::to_string(id);
  const std::string missing = R"(401 {"error":"missing","message":"no report session (cookie) or token"})";
  // The two flags decide whether the launch key and the JSON content type are sent; json also
  // selects the body, the dataset definition or the import rows.
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    bool key = true;
    bool json = true;
    std::string answer;
  };
  // Apart from its one fault a case is meant to be in order, so the exact answer shows which check
  // refused it. The id 18446744073709551616 is 2^64, one more than 64 bits hold. Dataset 0 means a
  // new dataset on a save but is not found on an import, and the unknown mode is quoted back in
  // the message.
  const Case cases[] = {
      {"create without a credential", "PUT", "/v1/datasets/0?owner=7", false, true, missing},
      {"bind without a credential", "PUT", dataset + "/binding?owner=7", false, true, missing},
      {"import without a credential", "POST", dataset + "/import?owner=7", false, false, missing},
      {"an id that is no number", "PUT", "/v1/datasets/x1", true, true,
       "400 Failed to deserialize the path: `id`: invalid digit found in string"},
      {"an id past 64 bits", "POST", "/v1/datasets/18446744073709551616/import", true, false,
       "400 Failed to deserialize the path: `id`: number too large to fit in target type"},
      {"a bad owner", "POST", dataset + "/import?owner=-1", true, false,
       "400 Failed to deserialize query string: owner: invalid digit found in string"},
      {"owner twice", "PUT", dataset + "/binding?owner=7&owner=7", true, true,
       "400 Failed to deserialize query string: duplicate field `owner`"},
      {"a body that is not JSON", "PUT", "/v1/datasets/0?owner=7", true, false,
       "415 Expected request with `Content-Type: application/json`"},
      {"import into dataset 0", "POST", "/v1/datasets/0/import?owner=7", true, false,
       R"(404 {"error":"notFound","message":"dataset 0"})"},
      {"an unknown import mode", "POST", dataset + "/import?owner=7&mode=merge", true, false,
       R"(400 {"error":"invalid","message":"mode must be 'replace', 'append' or 'incremental', not 'merge'"})"},
  };
  for (const Case& c : cases) {
    http::Request request = make_request(c.method, c.target);
    if (c.key) request.fields.add(kLaunchKeyHeader.first, std::string(kLaunchKeyHeader.second));
    if (c.json) request.fields.add(kJsonType.first, std::string(kJsonType.second));
    // The missing content type is what gives the 415: that case sends the import rows, and the
    // answer speaks of the header and not of the text.
    EXPECT_EQ(shown(serve(*world.app, request, std::string(c.json ? kSalesBody : kRows))), c.answer) << c.name;
  }
  EXPECT_EQ(world.regions(id), std::vector<std::string>{}) << "no refused import stored a row";

  // The same key acting as a viewer of the workspace may not create datasets.
  core::Principal viewer = test::desktop_person();
  // Exchanges the memberships of the person behind the launch key while the key itself stays the
  // same. This stands last because the requests after it act as a viewer.
  viewer.memberships = {{kWorkspace, core::AccountRole::Viewer, std::nullopt, false, std::nullopt}};
  world.desktop->set_desktop_principal(viewer);
  EXPECT_EQ(shown(world.put_sales()),
            R"(403 {"error":"forbidden","message":"only editors and above create or delete datasets"})");
}

TEST(DatasetRoutes, AHeavyRouteWithoutAFreeRequestPermitAnswers429) {
  ServerSettings settings = default_server_settings();
  // One permit and no waiting time make the outcome certain: while the test holds that permit, a
  // heavy request is refused at once instead of queueing.
  settings.tenant_request_permits = 1;
  settings.tenant_permit_wait = std::chrono::seconds(0);
  DatasetRoutesWorld world(settings);
  // The dataset is created before the permit is taken, so that the creation cannot be what gets
  // refused.
  const std::uint64_t id = world.create_sales();
  // Takes the tenant's sole permit in place of a running request and keeps it until the release
  // further down.
  auto held = store::test::run_on(world.io, world.state.limits->take_tenant_request_permit(kWorkspace));
  ASSERT_TRUE(held);

  const std::string refused =
      R"(429 {"error":"limit","message":"too many concurrent requests for this tenant"})";
  // This import uses the default import id, and so does the one after the release; the second can
  // succeed only if the refusal left no claim on the id.
  const http::Response import = world.import(id);
  EXPECT_EQ(shown(import), refused);
  EXPECT_EQ(import.fields.first("retry-after"), "1");
  auto schema = store::test::run_on(world.io, engine::load_dataset_schema(*world.state.engine, kWorkspace, id));
  ASSERT_TRUE(schema);
  // The binding sent is the stored one and would be accepted, so the refusal can come from the
  // permit alone.
  EXPECT_EQ(shown(serve(*world.app,
                        make_request("PUT", "/v1/datasets/" + std::to_string(id) + "/binding?owner=7",
                                     {kLaunchKeyHeader, kJsonType}),
                        core::json::write_json_text(schema->binding))),
            refused);
  EXPECT_EQ(world.regions(id), std::vector<std::string>{});

  held->release();
  EXPECT_EQ(world.import(id).status, 200) << "the refused imports left the id free";
  EXPECT_EQ(world.regions(id).size(), 3u);
}

TEST(DatasetRoutes, AChunkedUploadOverASocketStoresEveryRow) {
  if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
  DatasetRoutesWorld world;
  const std::uint64_t id = world.create_sales();
  std::string rows;
  // Region and Amount carry the row's number, r0 to r2999, so the first and last region together
  // with the count show that the order survived the chunks.
  for (int i = 0; i < 3000; ++i) rows += R"({"Region":"r)" + std::to_string(i) + R"(","Amount":)" + std::to_string(i) + "}\n";
  test::LoopbackServer server(world.app);
  // Describes the exchange for the Python client as JSON; the chunked member asks it to send the
  // body in chunks, so the server gets no length in advance.
  core::json::Object request{{"method", "POST"},
                             {"path", "/v1/datasets/" + std::to_string(id) + "/import?owner=7&importId=chunked"},
                             {"headers", core::json::Object{{std::string(kLaunchKeyHeader.first),
                                                             std::string(kLaunchKeyHeader.second)}}},
                             {"body", rows},
                             {"chunked", true}};
  const auto answers = test::python_exchanges({server.port()}, {core::json::to_compact(request)});
  // One request was passed in, so one answer must come back before it is indexed. The answer is an
  // array whose first element is the status.
  ASSERT_TRUE(answers && answers->size() == 1);
  const core::json::Value answer = parsed((*answers)[0]);
  ASSERT_TRUE(answer.if_array() && !answer.if_array()->empty());
  ASSERT_EQ(number((*answer.if_array())[0]), 200u) << (*answers)[0];
  const auto regions = world.regions(id);
  ASSERT_EQ(regions.size(), 3000u);
  EXPECT_EQ(regions.front(), R"("r0")");
  EXPECT_EQ(regions.back(), R"("r2999")");
  // A chunked body has no declared length to count by, so this checks that the permits taken along
  // the way were returned here too.
  const auto pool = world.state.limits->limit_entry(kWorkspace);
  EXPECT_EQ(pool->byte_pool.available(), pool->byte_pool.capacity());
}

/// The head of an import into `dataset` of workspace 7 with the launch key, declaring `length`,
/// followed by `more` fields.
std::string import_head(std::uint64_t dataset, std::string_view import_id, std::uint64_t length,
                        std::string_view more = "") {
  // Written by hand so that the declared length can differ from what is sent. The closing empty
  // line is added here, so the extra fields must each end with their own line break.
  return "POST /v1/datasets/" + std::to_string(dataset) + "/import?owner=7&importId=" + std::string(import_id) +
         " HTTP/1.1\r\nHost: x\r\nAuthorization: " + std::string(kLaunchKeyHeader.second) +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n" + std::string(more) + "\r\n";
}

TEST(DatasetRoutes, AnUploadThatStopsArrivingIsInterruptedAndStoresNothing) {
  ServerSettings settings = default_server_settings();
  // A short limit on the time without a new byte keeps the test quick.
  settings.body_progress_timeout = std::chrono::milliseconds(200);
  DatasetRoutesWorld world(settings);
  const std::uint64_t id = world.create_sales();
  test::LoopbackServer server(world.app);
  core::test::HttpClient client(server.port());
  // Declares 10,000 bytes and sends 89, then falls silent while the connection stays open, so the
  // server cannot take the end of the stream for the end of the body.
  ASSERT_TRUE(client.send(import_head(id, "stalled", 10'000) + std::string(kRows)));
  const auto answer = client.answer();
  ASSERT_TRUE(answer) << "no answer to the stalled upload: " << client.data;
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 400 ")) << *answer;
  EXPECT_TRUE(answer->ends_with(
      R"({"error":"invalid","message":"upload interrupted: no byte of the body arrived in time"})"))
      << *answer;
  EXPECT_TRUE(client.closed_within()) << "the rest of the body never comes: the connection ends";
  // Three complete lines had arrived before the stall and still none is stored: an interrupted
  // import leaves the dataset as it was.
  EXPECT_EQ(world.regions(id), std::vector<std::string>{});
  const auto pool = world.state.limits->limit_entry(kWorkspace);
  // The failing path has to return its permits as well as the successful one, or stalled uploads
  // would use up the pool one by one.
  EXPECT_EQ(pool->byte_pool.available(), pool->byte_pool.capacity());
}

TEST(DatasetRoutes, AStalledUploadDeclaringMoreThanTheBytePoolHoldsBackNoOtherImport) {
  DatasetRoutesWorld world;
  // Both datasets belong to workspace 7, so the two imports draw on the same byte pool; they
  // differ in name and import id.
  const std::uint64_t stalled_id = world.create_sales();
  const std::uint64_t small_id = world.create_sales("Small");
  test::LoopbackServer server(world.app);
  core::test::HttpClient stalled(server.port());
  // The server asks for the body once the import reads it, that is once it holds what the body
  // counts against the byte pool; only then does the small import start.
  ASSERT_TRUE(stalled.send(import_head(stalled_id, "stalled", 100'000'000, "Expect: 100-continue\r\n")));
  ASSERT_TRUE(stalled.received("HTTP/1.1 100 Continue\r\n\r\n")) << stalled.data;
  // Only 89 of the declared bytes follow, and the connection is left open, so this import stays
  // unfinished while the small one runs.
  ASSERT_TRUE(stalled.send(kRows));

  std::string rows;
  for (int i = 0; i < 50; ++i) rows += R"({"Region":"r)" + std::to_string(i) + R"(","Amount":)" + std::to_string(i) + "}\n";
  core::test::HttpClient small(server.port());
  // The small import is sent whole, head and rows together, with its true length, so a missing
  // answer can only mean that it is waiting for something else.
  ASSERT_TRUE(small.send(import_head(small_id, "small", rows.size()) + rows));
  const auto answer = small.answer();
  ASSERT_TRUE(answer) << "the small import waited behind the stalled one";
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 ")) << *answer;
  EXPECT_NE(answer->find(R"("recordCount":50)"), std::string::npos) << *answer;
  EXPECT_EQ(world.regions(small_id).size(), 50u);
}

class RevokedPerson : public test::CredentialTest {};

TEST_F(RevokedPerson, AReportTokenOfARevokedUserIsStaleOnTheDatasetRoutes) {
  DatasetRoutesWorld routes;
  // Stores a trust document with key k1 and the given revocations, then reloads it into the
  // running state. Both steps are needed: the write alone changes the stored object and not the
  // trust the routes check against.
  const auto write_blob = [&](std::string revocations) {
    const std::string blob = R"({"keys":[)" + core::test::trust_key_json("k1", test::CredentialWorld::tokens().pems.at("a")) +
                             R"(],"revocations":[)" + revocations + "]}";
    ASSERT_TRUE(store::test::run_on(routes.io, routes.trust_documents.put_object(routes.state.settings->trust_file, blob)));
    ASSERT_TRUE(store::test::run_on(routes.io, auth::reload_trust_blob(*routes.state.trust)));
  };
  // The same token is used before and after the revocation, so the changed answer can come only
  // from the trust document.
  const std::string bearer = "Bearer " + token("person");  // Ann, user 42, editor of workspace 7
  write_blob("");
  EXPECT_EQ(routes.put_sales({{"authorization", bearer}, kJsonType}).status, 200) << "Ann may create datasets";

  // Removed from the workspace: the issuer revokes what it issued her until now.
  write_blob(R"({"userId":42,"issuedBefore":"2030-03-17T17:46:40Z"})");
  // Compares the answers up to the start of the message, which leaves its wording free while
  // fixing the status and the error kind.
  const std::string stale = R"(401 {"error":"stale","message":)";
  EXPECT_TRUE(shown(routes.put_sales({{"authorization", bearer}, kJsonType}, "Sales 2")).starts_with(stale));
  EXPECT_TRUE(shown(routes.import(1, std::string(kRows), {{"authorization", bearer}})).starts_with(stale));
  EXPECT_EQ(routes.put_sales({kLaunchKeyHeader, kJsonType}, "Sales 3").status, 200) << "the launch key is not Ann";
}

// ---------------------------------------------------------------------------------------------
// What the handlers stand on

TEST(DatasetAccessQuestions, EachOperationKindAsksItsTarget) {
  using Kind = DatasetAccessKind;
  using access_target::Dataset;
  using access_target::Workspace;
  constexpr auto kEdit = core::AccessLevel::Edit;
  struct Case {
    const char* name;
    DatasetAccessRequest asked;
    AccessRequest question;
  };
  // The first part of a question names the dataset when a replacing import, a reload or a change
  // with the flag asks, and is empty for an append and for a change without the flag. Creating and
  // deleting ask the workspace even when the route has an id. With 6 named and 5 in the route, the
  // question is about 6.
  const Case cases[] = {
      {"create or delete", manage_datasets_request(0), {std::nullopt, Workspace{}}},
      {"create or delete naming a route id", manage_datasets_request(5), {std::nullopt, Workspace{}}},
      {"a replacing import", import_access_request(Kind::ManageDatasets, 5), {5, Dataset{5, kEdit}}},
      {"an incremental reload", import_access_request(Kind::ReloadRows, 5), {5, Dataset{5, kEdit}}},
      {"an append", import_access_request(Kind::AppendRows, 5), {std::nullopt, Dataset{5, kEdit}}},
      {"a change with the whole-rows flag", change_dataset_request(5), {5, Dataset{5, kEdit}}},
      {"a change without it", {Kind::ChangeDataset, 5, 5, false}, {std::nullopt, Dataset{5, kEdit}}},
      {"the named dataset counts over the route's", {Kind::AppendRows, 6, 5, false}, {std::nullopt, Dataset{6, kEdit}}},
  };
  for (const Case& c : cases) EXPECT_EQ(dataset_access_question(c.asked), c.question) << c.name;
}

TEST(DatasetAccessQuestions, CreatingNeedsARoleOfEditorOrAbove) {
  using Role = WorkspaceRole;
  // An absent role is tried along with Guest and Viewer, so a caller without a membership is
  // refused with the same sentence as one whose role is too low.
  for (const std::optional<Role> role : {std::optional<Role>(), std::optional(Role::Guest), std::optional(Role::Viewer)}) {
    const auto refused = require_dataset_creator(Access{kWorkspace, role, std::nullopt});
    // Stops the test if the gate passed, because reading the error of a result that holds a value
    // is undefined.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().body_text(), R"({"error":"forbidden","message":"only editors and above create or delete datasets"})");
  }
  for (const Role role : {Role::Editor, Role::Manager, Role::Admin, Role::Owner})
    EXPECT_TRUE(require_dataset_creator(Access{kWorkspace, role, std::nullopt})) << int(role);
}

TEST(DatasetAccessQuestions, TheDefaultWorkspaceIsTheLinksTheEmbedsOrTheFirstOwnedOne) {
  const auto member = [](std::uint64_t w, core::AccountRole role) {
    return core::Membership{w, role, std::nullopt, false, std::nullopt};
  };
  // One principal is built up step by step and nothing is removed, so each new result shows that
  // the source just added outranks those already there: 0, then 8, 11 and 12.
  core::Principal p;
  p.user_id = 4;
  EXPECT_EQ(request_workspace(p, std::nullopt), 0u);
  // The Admin membership of 3 comes first and is passed over; of the two owned ones the earlier,
  // 8, is taken.
  p.memberships = {member(3, core::AccountRole::Admin), member(8, core::AccountRole::Owner),
                   member(9, core::AccountRole::Owner)};
  EXPECT_EQ(request_workspace(p, std::nullopt), 8u);
  p.embed.emplace().tenant_id = 11;
  EXPECT_EQ(request_workspace(p, std::nullopt), 11u);
  p.link.emplace().tenant_id = 12;
  EXPECT_EQ(request_workspace(p, std::nullopt), 12u);
  // The caller made from the same principal must agree with request_workspace: it keeps user 4,
  // takes the link's workspace 12 although an embed is present, and is marked as a public link.
  const RequestCaller caller = request_caller_of(p);
  EXPECT_EQ(caller.person.user_id, 4u);
  EXPECT_EQ(caller.credential.workspace, 12u);
  EXPECT_TRUE(caller.credential.public_link);
}

TEST(HeldBackSchema, EveryWriteActionIsMarkedNotRunnable) {
  core::DatasetSchema schema;
  schema.dataset_id = 5;
  schema.name = "Sales";
  EXPECT_EQ(held_back_schema_json(schema), core::json::write_json_value(schema)) << "no actions: the schema as it is";
  schema.writeback.emplace();
  // The two actions start from different states, one approved by its author and one with a reason
  // already set, so the same marking on both shows that earlier values are overwritten.
  schema.writeback->actions.resize(2);
  schema.writeback->actions[0].author_ok = true;
  schema.writeback->actions[1].disabled_reason = "";
  const std::string shown = core::json::to_compact(held_back_schema_json(schema));
  const std::string marked = R"("authorOk":false,"disabledReason":"write actions can't be checked on this server yet")";
  std::size_t count = 0;
  // Counts the places where the two members stand next to each other with the expected values. The
  // search resumes one character after the last hit and ends at npos; two hits mean that both
  // actions were marked.
  for (std::size_t at = shown.find(marked); at != std::string::npos; at = shown.find(marked, at + 1)) ++count;
  EXPECT_EQ(count, 2u) << shown;
}

// ---------------------------------------------------------------------------------------------
// Byte permits of an import's body

/// An import body of `limits`' tenant 7 over a memory body, with its io.
struct MeteredWorld {
  // A permit stands for one KiB, so the default pool of 4 KiB has four permits, few enough for the
  // tests to follow one by one.
  explicit MeteredWorld(std::uint64_t pool_kib = 4) {
    settings.tenant_byte_pool_kib = pool_kib;
    limits = new_limits(settings, qvr::platform::real_clock());
  }
  std::size_t free_permits() const { return limits->limit_entry(kWorkspace)->byte_pool.available(); }

  ServerSettings settings = default_server_settings();
  std::shared_ptr<Limits> limits;
  asio::io_context io;
};

/// A body handing out the given chunks.
class Chunks final : public http::RequestBody {
 public:
  explicit Chunks(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Refuses to be read in one piece, so the test passes only while the metered body takes its data
  // chunk by chunk.
  asio::awaitable<std::expected<std::string, BodyRejection>> read_whole(std::uint64_t) override {
    co_return std::unexpected(http::body_too_large());
  }
  asio::awaitable<std::expected<std::optional<std::string>, std::string>> next_chunk() override {
    // An empty optional marks the end and is returned again on further calls, while an empty
    // string inside the list is an ordinary chunk; a reader must not take one for the other.
    if (next_ == chunks_.size()) co_return std::nullopt;
    co_return chunks_[next_++];
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
};

TEST(MeteredImportBody, HoldsOnlyTheChunkBeingStored) {
  MeteredWorld world;
  // The sizes cover the rounding: 1025 bytes are one more than a KiB and need two permits, an
  // empty chunk none, 10 bytes one. 9000 bytes would need nine and are held to the pool's four.
  Chunks chunks({std::string(1025, 'a'), "", std::string(10, 'b'), std::string(9000, 'c')});
  MeteredImportBody body(chunks, *world.limits, kWorkspace);
  EXPECT_EQ(world.free_permits(), 4u) << "nothing is taken before the body is read";
  std::vector<std::size_t> held;
  for (;;) {
    // Asking for the next chunk gives back the permits of the one before. The 9000-byte chunk
    // depends on this: it needs the whole pool while the 10-byte chunk had one permit, and would
    // otherwise wait for itself.
    auto chunk = store::test::run_on(world.io, body.next_chunk());
    ASSERT_TRUE(chunk);
    // Recorded before the end is looked at, so the list closes with the 0 that is held once the
    // body has run out.
    held.push_back(body.permits_held());
    EXPECT_EQ(world.free_permits(), 4u - held.back());
    if (!*chunk) break;
  }
  EXPECT_EQ(held, (std::vector<std::size_t>{2, 0, 1, 4, 0})) << "a chunk past the pool takes all of it";
}

TEST(MeteredImportBody, AnImportWaitsBehindTheTenantsEarlierImportsAndNotAnotherTenants) {
  MeteredWorld world;
  // Asks for 1 MiB against a pool of 4 KiB, which is cut down to the whole pool and leaves nothing
  // for the import below.
  auto whole = store::test::run_on(world.io, world.limits->take_byte_permits(kWorkspace, 1 << 20));
  http::MemoryBody other_memory{std::string(kRows)};
  // The neighbouring tenant reads while the pool of workspace 7 is exhausted and gets its chunk,
  // which shows that pools are kept per tenant.
  MeteredImportBody other(other_memory, *world.limits, kWorkspace + 1);
  ASSERT_TRUE(store::test::run_on(world.io, other.next_chunk())) << "another tenant's pool is its own";

  http::MemoryBody memory{std::string(kRows)};
  MeteredImportBody body(memory, *world.limits, kWorkspace);
  bool read = false;
  // Spawned rather than run to its end, because this read has to stay suspended while the test
  // looks at the queue; waiting for its result here would never return.
  asio::co_spawn(world.io, [&]() -> asio::awaitable<void> {
    auto chunk = co_await body.next_chunk();
    // Becomes true only when a chunk has arrived; an error or the end of the body would leave it
    // false.
    read = chunk && *chunk;
  }, asio::detached);
  // The earlier runs left the io context stopped, and a stopped context runs nothing until it is
  // restarted. Polling then runs what is ready and returns without blocking on the waiting read.
  world.io.restart();
  world.io.poll();
  EXPECT_FALSE(read) << "the pool is held";
  // One waiter shows that the read is queued for permits, and not failed or still to start.
  EXPECT_EQ(world.limits->limit_entry(kWorkspace)->byte_pool.waiting(), 1u);
  whole.release();
  // The release makes the waiter ready, but it continues only when the context runs again, hence
  // the second restart and poll.
  world.io.restart();
  world.io.poll();
  EXPECT_TRUE(read);
  // The 89 bytes of the rows round up to a single permit, which stays held because no further
  // chunk has been asked for.
  EXPECT_EQ(body.permits_held(), 1u);
}

}  // namespace
}  // namespace tabrix::api::dataset_routes_http_test
