// The built program's query-dataset creation with its launch key: a copy of a query over a
// dataset made and filled through the program's own routes, its answer and the files it wrote
// (the definition in the schema, the refresh state, the first rows) read back from the data folder.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server_process.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::server::query_datasets_program_test {
namespace {

namespace fs = std::filesystem;
using test::ServerProcess;

constexpr std::string_view kWorkspace = "9000000000000";  // the desktop person's own workspace

/// The member `key` of the JSON object in the file, as compact JSON ("absent" when missing).
std::string file_member(const fs::path& path, std::string_view key) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "no file " + path.string();
  auto doc = core::json::parse_value(std::string(std::istreambuf_iterator<char>(in), {}));
  const core::json::Object* object = doc ? doc->if_object() : nullptr;
  const core::json::Value* found = object == nullptr ? nullptr : object->find(key);
  return found == nullptr ? "absent" : core::json::to_compact(*found);
}

TEST(QueryDatasetsProgram, TheLocalHomeRefusesAQueryDatasetBeforeAnythingIsWritten) {
  core::test::TempFolder folder;
  const fs::path data = folder.path() / "data";
  ServerProcess server({data.string()}, folder.path() / "query-datasets.err");
  const auto started = server.started();
  ASSERT_TRUE(started) << server.errors();
  std::vector<std::pair<std::string, std::string>> fields{{"authorization", "Bearer " + started->key},
                                                          {"content-type", "application/json"}};
  core::test::HttpClient client(started->port);
  const auto answer = client.exchange({"POST", "/v1/query-datasets?owner=" + std::string(kWorkspace), fields,
                                       R"({"name":"Totals","text":"SELECT 1 AS [n]"})"});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 409) << answer->body << server.errors();
  EXPECT_EQ(answer->body, R"({"error":"bindingProblem","message":"bindingProblem: qvqlOutsideWeb","code":"qvqlOutsideWeb"})");
  const fs::path catalog = data / "documents" / ("u" + std::string(kWorkspace)) / "catalog.json";
  EXPECT_EQ(file_member(catalog, "datasets").find("Totals"), std::string::npos) << "no catalog entry was drawn";
}

// Disabled: the program's engine serves the local home, where a dataset's QVQL source is refused
// ("bindingProblem: qvqlOutsideWeb"), so the program cannot hold a query dataset yet; the route
// tests run on an engine whose home is the web.
TEST(QueryDatasetsProgram, DISABLED_ACopyIsCreatedWithTheLaunchKeyAndItsFilesReadBack) {
  core::test::TempFolder folder;
  const fs::path data = folder.path() / "data";
  ServerProcess server({data.string()}, folder.path() / "query-datasets.err");
  const auto started = server.started();
  ASSERT_TRUE(started) << server.errors();
  const auto ask = [&](std::string method, std::string path, std::string type, std::string body,
                       std::string query = {}) {
    std::vector<std::pair<std::string, std::string>> fields{{"authorization", "Bearer " + started->key},
                                                            {"content-type", std::move(type)}};
    core::test::HttpClient client(started->port);
    auto answer = client.exchange({std::move(method), "/v1" + path + "?owner=" + std::string(kWorkspace) + query,
                                   fields, std::move(body)});
    return answer.value_or(core::test::HttpAnswer{});
  };

  const core::test::HttpAnswer sales = ask("PUT", "/datasets/0", "application/json",
                                           R"({"name":"Sales","fields":[{"name":"Region","type":"text"},)"
                                           R"({"name":"Amount","type":"number"}]})");
  ASSERT_EQ(sales.status, 200) << sales.body << server.errors();
  const core::test::HttpAnswer filled =
      ask("POST", "/datasets/1/import", "application/x-ndjson",
          "{\"Region\":\"North\",\"Amount\":5}\n{\"Region\":\"East\",\"Amount\":2}\n", "&importId=seed");
  ASSERT_EQ(filled.status, 200) << filled.body << server.errors();

  const core::test::HttpAnswer made =
      ask("POST", "/query-datasets", "application/json",
          R"({"name":"Totals","text":"SELECT [Region], [Amount] FROM [Sales] ORDER BY [Region]"})");
  EXPECT_EQ(made.status, 200) << made.body << server.errors();
  EXPECT_EQ(made.body,
            R"({"datasetId":2,"rows":2,"columns":[{"name":"Region","type":"text","source":{"datasetId":1,)"
            R"("field":"Region"}},{"name":"Amount","type":"number","source":{"datasetId":1,"field":"Amount"}}],)"
            R"("sources":[1],"storage":"copy"})");

  const fs::path dataset = data / "documents" / ("u" + std::string(kWorkspace)) / "datasets" / "2";
  EXPECT_EQ(file_member(dataset / "schema.json", "queryDefinition"),
            R"({"text":"SELECT [Region], [Amount] FROM [Sales] ORDER BY [Region]","resultSet":1,"ownerUserId":1,)"
            R"("refresh":{"mode":"manual"},"sources":[1]})");
  EXPECT_EQ(file_member(dataset / "refresh.json", "lastStatus"), R"("ok")");
  EXPECT_EQ(file_member(dataset / "refresh.json", "lastRows"), "2");
  const std::string current = file_member(dataset / "pins.json", "current");
  EXPECT_EQ(file_member(dataset / "manifests" / (current + ".json"), "recordCount"), "2") << current;
}

}  // namespace
}  // namespace tabrix::server::query_datasets_program_test
