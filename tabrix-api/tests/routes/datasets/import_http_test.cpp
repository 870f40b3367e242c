// The import and definition routes over every layer of the application on a file store: PUT of
// dataset 0 with fields=replace refused, bodies of the wrong type or shape refused before the
// operation reads anything, the import taking any content type and an empty body, and a dataset
// whose lease an import holds answering the next import and a commit busy once the engine's lease
// wait is over.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "routes/datasets/lease_wait.hpp"
#include "routes/route_world.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"

namespace tabrix::api::import_http_test {
namespace {

using test::Headers;
using test::RouteWorld;
using test::Seed;
using test::route_answers::shown;

constexpr std::string_view kSales =
    R"({"name":"Sales","fields":[{"name":"Region","type":"text"},{"name":"Amount","type":"number"}]})";


Headers typed(std::string_view type) {
  Headers headers = RouteWorld::launch_key();
  if (!type.empty()) headers.emplace_back("content-type", std::string(type));
  return headers;
}

TEST(DatasetImportRoutes, BodiesOfTheWrongTypeOrShapeAreRefusedBeforeTheOperationReadsAnything) {
  RouteWorld world;
  Seed(world).catalog([](core::Catalog& c) { c.next_dataset_id = 5; });
  ASSERT_EQ(Seed(world).dataset("Sales", {"Region:text", "Amount:number"}), 5u);
  const std::string binding = core::json::write_json_text(core::DatasetBinding{});
  struct Case {
    const char* what;
    const char* method;
    const char* target;
    std::string_view type;
    std::string body;
    std::string answer;
    bool reads = false;  ///< the operation ran and read the store
  };
  const Case cases[] = {
      {"a definition as text/plain", "PUT", "/v1/datasets/0?owner=7", "text/plain", std::string(kSales),
       "415 Expected request with `Content-Type: application/json`"},
      {"a definition without a type", "PUT", "/v1/datasets/5?owner=7", "", std::string(kSales),
       "415 Expected request with `Content-Type: application/json`"},
      {"a binding as text/plain", "PUT", "/v1/datasets/5/binding?owner=7", "text/plain", binding,
       "415 Expected request with `Content-Type: application/json`"},
      {"JSON that is no binding", "PUT", "/v1/datasets/5/binding?owner=7", "application/json", R"({"mode":"sideways"})",
       "422 Failed to deserialize the JSON body into the target type: mode: unknown variant `sideways`, expected "
       "`kept` or `readThrough` at line 1 column 18"},
      {"fields=replace of dataset 0", "PUT", "/v1/datasets/0?owner=7&fields=replace", "application/json",
       std::string(kSales),
       R"(400 {"error":"invalid","message":"fields=replace changes an existing dataset; id 0 creates one"})", true},
      {"another fields", "PUT", "/v1/datasets/5?owner=7&fields=Replace", "application/json", std::string(kSales),
       R"(400 {"error":"invalid","message":"fields must be 'replace' or 'merge', not 'Replace'"})"},
      {"an empty fields", "PUT", "/v1/datasets/5?owner=7&fields=", "application/json", std::string(kSales),
       R"(400 {"error":"invalid","message":"fields must be 'replace' or 'merge', not ''"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int before = world.reads();
    EXPECT_EQ(shown(world.serve(c.method, c.target, typed(c.type), c.body)), c.answer);
    if (!c.reads) {
      EXPECT_EQ(world.reads(), before);
    }
  }
  EXPECT_FALSE(world.file("u7/datasets/6/schema.json")) << "no refused definition created a dataset";
}

TEST(DatasetImportRoutes, AnImportTakesAnyContentTypeAndAnEmptyBodyPublishesNoRows) {
  RouteWorld world;
  const std::uint64_t id = Seed(world).dataset("Sales", {"Region:text"}, {R"({"Region":"North"})"});
  const std::string target = "/v1/datasets/" + std::to_string(id) + "/import?owner=7&importId=";
  struct Case {
    std::string_view type;
    std::string body;
    std::string count;
  };
  const Case cases[] = {
      {"text/plain", "{\"Region\":\"a\"}\n{\"Region\":\"b\"}\n", "\"recordCount\":2"},
      {"", "{\"Region\":\"a\"}", "\"recordCount\":1"},
      {"application/json", "", "\"recordCount\":0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const http::Response answer = world.serve("POST", target + std::to_string(++n), typed(c.type), c.body);
    EXPECT_EQ(answer.status, 200) << answer.body;
    EXPECT_NE(answer.body.find(c.count), std::string::npos) << answer.body;
  }
}

TEST(DatasetImportRoutes, AnImportHoldingTheDatasetsLeaseMakesTheNextImportAndACommitBusy) {
  RouteWorld world;
  const std::uint64_t id = Seed(world).dataset("Sales", {"Region:text"}, {R"({"Region":"North"})"});
  const std::string lease = engine::dataset_lease_path(7, id);
  auto held = world.run(engine::import_into_dataset(*world.state.engine, 7, id, "holder", 1));
  ASSERT_TRUE(held && std::holds_alternative<engine::PendingImport>(*held));

  http::Request request{"POST", "/v1/datasets/" + std::to_string(id) + "/import?owner=7&importId=next", 11, {}};
  for (const auto& [name, value] : RouteWorld::launch_key()) request.fields.add(name, value);
  const http::Response busy = test::served_past_the_lease_wait(world, lease, request, "{\"Region\":\"South\"}\n");
  EXPECT_EQ(shown(busy), R"(503 {"error":"busy","message":"busy: )" + lease + R"("})");
  EXPECT_EQ(busy.fields.first("retry-after"), "1");

  http::Request commit{"POST", "/v1/datasets/" + std::to_string(id) + "/commit?owner=7", 11, {}};
  for (const auto& [name, value] : RouteWorld::launch_key()) commit.fields.add(name, value);
  commit.fields.add("content-type", "application/json");
  const http::Response edit = test::served_past_the_lease_wait(
      world, lease, commit, R"({"operations":[{"operationId":"c1","recordId":1,"fields":{"Region":"x"}}]})");
  EXPECT_EQ(shown(edit), R"(503 {"error":"busy","message":"busy: )" + lease + R"("})");

  world.run(engine::abort_import(*world.state.engine, std::get<engine::PendingImport>(std::move(*held))));
  const http::Response next = world.serve("POST", request.target, RouteWorld::launch_key(), "{\"Region\":\"South\"}\n");
  EXPECT_EQ(next.status, 200) << "the busy import left its id free: " << next.body;
}

}  // namespace
}  // namespace tabrix::api::import_http_test
