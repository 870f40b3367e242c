// The built program's query-dataset creation with its launch key. The program's library is a local
// one, where a dataset cannot have a QVQL source; the route refuses before it writes anything, so
// that no catalog entry is left behind (the route tests create query datasets on a web engine).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "program_process.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::server::query_datasets_program_test {
namespace {

namespace fs = std::filesystem;
using test::ProgramProcess;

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
  ProgramProcess server({data.string()}, folder.path() / "query-datasets.err");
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

}  // namespace
}  // namespace tabrix::server::query_datasets_program_test
