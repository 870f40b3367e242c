// Dropping a staging tenant in the test host: the tenant handed out by "staging_new" holds
// datasets written over the local API's HTTP, and the drop over POST "/ipc/staging_drop" leaves
// none of its stored files in the documents folder, keeps a tenant whose number only begins with
// the same digits, and ends the launch key's access to it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "shell/testing/host_process.hpp"
#include "tabrix-store/shared_file_store.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace qvr::shell::staging_drop_test {
namespace {

namespace fs = std::filesystem;
using test::ask_over_http;
using test::HostProcess;
using test::http_request;

/// The files under `folder` that are stored objects (the store's own lock and temporary files
/// left out), as paths relative to it.
std::vector<std::string> stored_files_under(const fs::path& folder) {
  std::vector<std::string> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && !tabrix::store::is_internal_file_name(entry.path().filename().string()))
      files.push_back(fs::relative(entry.path(), folder).string());
  return files;
}

TEST(StagingDrop, DeletesTheTenantsStoredFilesOnlyAndTheLaunchKeyLosesIt) {
  if (!tabrix::core::test::has_program("python3")) GTEST_SKIP() << "python3 is not installed";
  tabrix::core::test::TempFolder folder;
  const fs::path documents = folder.path() / "data" / "documents";
  HostProcess host(folder, folder.path() / "data");
  EXPECT_EQ(host.call("1", R"({"id":1,"cmd":"staging_new"})"), R"({"id":1,"status":200,"json":9000000000001})");

  // As the front end writes: from the pages' origin, with the launch key.
  const IpcHeaders key = host.page_headers({{"content-type", "application/json"}});
  auto dataset = [&](std::string_view name) {
    return http_request("PUT", "/v1/datasets/0?owner=9000000000001", key,
                        fmt::format(R"({{"name":"{}","fields":[{{"name":"Region","type":"text"}}]}})", name));
  };
  const auto written = ask_over_http(host.api().port, {dataset("Sales"), dataset("Costs"),
                                                       http_request("GET", "/v1/datasets?owner=9000000000001", key, "")});
  ASSERT_TRUE(written);
  ASSERT_EQ(written->size(), 3u);
  for (const auto& answer : *written) EXPECT_EQ(answer.status, 200) << answer.body;
  ASSERT_FALSE(stored_files_under(documents / "u9000000000001").empty());
  // A tenant whose number begins with the staging tenant's digits.
  fs::create_directories(documents / "u90000000000010");
  std::ofstream(documents / "u90000000000010" / "catalog.json") << "{}";

  const auto dropped = ask_over_http(host.pages_port(), {http_request("POST", "/ipc/staging_drop", key, R"({"tenant":9000000000000})"),
                                                         http_request("POST", "/ipc/staging_drop", key, R"({"tenant":9000000000001})"),
                                                         http_request("POST", "/ipc/staging_drop", key, R"({"tenant":9000000000002})")});
  ASSERT_TRUE(dropped);
  ASSERT_EQ(dropped->size(), 3u);
  EXPECT_EQ((*dropped)[0].status, 400);
  EXPECT_EQ((*dropped)[0].body, R"({"code":"failed","message":"tenant 9000000000000 is not a staging tenant"})");
  EXPECT_EQ((*dropped)[1].status, 200);
  EXPECT_EQ((*dropped)[1].body, "null");
  EXPECT_EQ((*dropped)[2].status, 200) << "a number never handed out";
  EXPECT_EQ((*dropped)[2].body, "null");

  EXPECT_EQ(stored_files_under(documents / "u9000000000001"), std::vector<std::string>{});
  EXPECT_EQ(stored_files_under(documents / "u90000000000010"), std::vector<std::string>{"catalog.json"});
  const auto refused = ask_over_http(host.api().port, {http_request("GET", "/v1/datasets?owner=9000000000001", key, "")});
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->size(), 1u);
  EXPECT_EQ((*refused)[0].status, 403);
  EXPECT_EQ((*refused)[0].body, R"({"error":"forbidden","message":"not a member of this tenant"})");
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::staging_drop_test
