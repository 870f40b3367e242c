// The built program's saved-query routes with its launch key: a shared query saved, listed with
// the desktop person's rights, read back as the document in the data folder holds it, then
// deleted, after which the list is empty and the document gone.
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

#include "program_process.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::server::saved_queries_program_test {
namespace {

namespace fs = std::filesystem;
using test::ProgramProcess;

constexpr std::string_view kWorkspace = "9000000000000";  // the desktop person's own workspace

// A missing file gives nullopt and an empty one gives an empty string, so the test can tell a
// deleted document from a blank one. Binary mode keeps the bytes exact for the comparison with an
// answer's body.
std::optional<std::string> file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(SavedQueriesProgram, AQuerySavedIsListedReadAndDeletedWithTheLaunchKey) {
  core::test::TempFolder folder;
  const fs::path data = folder.path() / "data";
  ProgramProcess server({data.string()}, folder.path() / "saved.err");
  const auto started = server.started();
  // The launch key and the port are read from this result below, so the test can't go on without
  // it.
  ASSERT_TRUE(started) << server.errors();
  const std::vector<std::pair<std::string, std::string>> key{{"authorization", "Bearer " + started->key}};
  // Sends one request on a client of its own, with `path` placed between the route and the owner
  // query: "" addresses the list and "/1" a single query. The fields are copied on each call, so a
  // content type added for one body doesn't carry over to the next request. A failed exchange
  // becomes a default answer, which then fails the caller's checks instead of dereferencing an
  // empty optional.
  const auto ask = [&](std::string method, std::string path, std::string body = {}) {
    auto fields = key;
    if (!body.empty()) fields.emplace_back("content-type", "application/json");
    core::test::HttpClient client(started->port);
    auto answer = client.exchange(
        {std::move(method), "/v1/saved-queries" + path + "?owner=" + std::string(kWorkspace), fields, std::move(body)});
    return answer.value_or(core::test::HttpAnswer{});
  };

  // The query is put under id 0 and comes back as saved query 1, the first in this new data
  // folder.
  const core::test::HttpAnswer saved =
      ask("PUT", "/0", R"({"name":"Open orders","text":"FROM Sales SELECT Region","folder":"shared"})");
  ASSERT_EQ(saved.status, 200) << saved.body << server.errors();
  const auto doc = core::json::parse_value(saved.body);
  ASSERT_TRUE(doc && doc->if_object()) << saved.body;
  // This reference and the pointers taken from it below point into `doc`, which has to outlive
  // them.
  const core::json::Object& fields = *doc->if_object();
  const std::uint64_t* id = fields.find("savedQueryId") ? fields.find("savedQueryId")->if_unsigned() : nullptr;
  const std::uint64_t* by = fields.find("ownerUserId") ? fields.find("ownerUserId")->if_unsigned() : nullptr;
  const std::optional<std::string_view> at = fields.find_text("updatedAt");
  // The id must be 1 because the file name and the later paths rely on it. The owner and the time
  // are only required to be present; their values go into the expected list below.
  ASSERT_TRUE(id && *id == 1 && by && at) << saved.body;
  const std::string owner = std::to_string(*by);
  const std::string updated(*at);
  const fs::path stored = data / "documents" / ("u" + std::string(kWorkspace)) / "saved-queries" / "1.json";
  // An absent file compares unequal to any body, so this one check covers both that the document
  // exists and that it matches the answer byte for byte.
  EXPECT_EQ(file_text(stored), saved.body) << "the document as written";

  const core::test::HttpAnswer listed = ask("GET", "");
  EXPECT_EQ(listed.status, 200);
  // The list entry leaves out the query's text and adds the caller's rights, canSave and
  // canDelete. The body is compared as text, so the order of the members counts too.
  EXPECT_EQ(listed.body, R"({"savedQueries":[{"savedQueryId":1,"name":"Open orders","folder":"shared","ownerUserId":)" +
                             owner + R"(,"updatedAt":")" + updated + R"(","canSave":true,"canDelete":true}]})");
  const core::test::HttpAnswer read = ask("GET", "/1");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, saved.body);

  const core::test::HttpAnswer deleted = ask("DELETE", "/1");
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  // The deletion has to show in the list, in the data folder and in a read by id, since any one of
  // them could still hold the query.
  EXPECT_EQ(ask("GET", "").body, R"({"savedQueries":[]})");
  EXPECT_FALSE(file_text(stored)) << "the document is gone";
  EXPECT_EQ(ask("GET", "/1").body, R"({"error":"notFound","message":"saved query 1"})");
}

}  // namespace
}  // namespace tabrix::server::saved_queries_program_test
