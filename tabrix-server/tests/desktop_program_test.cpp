// The built program as the desktop's one start: the settings file's local profile served, its
// scheduled libraries opened at start in their folders, datasets of a library stored in that
// library's folder, other workspaces refused, this run's staging tenants only removed, and a
// SIGTERM that ends the program with 0 even while a client holds a request open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tabrix-testing/temp_folder.hpp"
#include "program_process.hpp"

namespace tabrix::server {
namespace {

namespace fs = std::filesystem;
using test::ProgramProcess;
using test::ask_over_http;
using test::json_text;

/// The status of one of `ask_over_http`'s answers.
std::string desktop_program_status(const std::string& answer) { return answer.substr(1, 3); }

/// The settings of a local profile signed in now, member of workspaces 7 "Sales" and 3, whose
/// libraries 3 and 7 refresh on a schedule.
std::string desktop_program_settings() {
  char now[32];
  const std::time_t t = std::time(nullptr);
  std::strftime(now, sizeof now, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return std::string(R"({
  "identity": {
    "userId": 42,
    "name": "Ann",
    "workspaces": [
      {"workspaceId": 7, "name": "Sales", "role": "owner", "ownerId": 42, "saveAsDataset": true},
      {"workspaceId": 3, "name": "Three", "role": "editor", "ownerId": null, "saveAsDataset": false}
    ]
  },
  "signedInAt": ")") + now + R"(",
  "scheduledLibraries": [3, 7]
})";
}

class DesktopProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::test::has_program("python3")) GTEST_SKIP() << "python3 is missing";
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << desktop_program_settings();
    // The libraries exist already: a scheduled library whose folder holds no marker is passed over.
    for (const auto& [id, name] : {std::pair{3, "Three"}, std::pair{7, "Sales"}}) {
      const fs::path library = data / "libraries" / std::to_string(id);
      fs::create_directories(library);
      std::ofstream(library / "library.json")
          << "{\"formatVersion\":1,\"workspaceId\":" << id << ",\"workspaceName\":\"" << name
          << "\",\"createdAt\":\"2026-01-02T03:04:05Z\"}";
    }
  }
  core::test::TempFolder folder;
  fs::path data = folder.path() / "data";
};

TEST_F(DesktopProgramTest, ScheduledLibrariesOpenAtStartAndTheirDatasetsLiveInTheirFolders) {
  // A staging tenant a killed run left, and a tenant that is not one.
  fs::create_directories(data / "documents" / "u9000000000001" / "catalog");
  fs::create_directories(data / "documents" / "u42");

  ProgramProcess server({data.string()}, folder.path() / "desktop.err");
  const auto started = server.started();
  ASSERT_TRUE(started) << server.errors();
  EXPECT_TRUE(std::regex_match(started->key, std::regex("[A-Za-z0-9_-]{43}"))) << started->key;
  EXPECT_FALSE(fs::exists(data / "documents" / "u9000000000001"));
  EXPECT_TRUE(fs::exists(data / "documents" / "u42"));

  const std::string key = "|authorization: Bearer " + started->key + "|content-type: application/json";
  const std::string sales = "\t" + json_text(R"({"name":"Sales","fields":[{"name":"Region","type":"text"}]})");
  const auto answers = ask_over_http(
      started->port, {"GET /health", "PUT /v1/datasets/0?owner=7" + key + sales,
                      "PUT /v1/datasets/0?owner=8" + key + sales,
                      "PUT /v1/datasets/0?owner=7|content-type: application/json" + sales,
                      "PUT /v1/datasets/0?owner=3" + key + sales});
  ASSERT_TRUE(answers);
  ASSERT_EQ(answers->size(), 5u);
  const std::vector<std::string> statuses{"200", "200", "403", "401", "200"};
  for (std::size_t i = 0; i < statuses.size(); ++i)
    EXPECT_EQ(desktop_program_status((*answers)[i]), statuses[i]) << (*answers)[i];

  // The dataset's documents went to library 7's folder, none to the documents folder.
  EXPECT_TRUE(fs::exists(data / "libraries" / "7" / "u7" / "catalog.json"));
  EXPECT_FALSE(fs::exists(data / "documents" / "u7"));
  EXPECT_TRUE(fs::exists(data / "libraries" / "3" / "u3" / "catalog.json"));

  server.send(SIGTERM);
  EXPECT_EQ(server.exit_within(std::chrono::seconds(5)), 0) << server.errors();

  ProgramProcess again({data.string()}, folder.path() / "again.err");
  const auto restarted = again.started();
  ASSERT_TRUE(restarted) << again.errors();
  EXPECT_NE(restarted->key, started->key) << "a new key at every start";
  again.send(SIGTERM);
  EXPECT_EQ(again.exit_within(std::chrono::seconds(5)), 0) << again.errors();
}

TEST_F(DesktopProgramTest, ASigtermEndsTheProgramWithZeroWhileAClientHoldsARequestOpen) {
  ProgramProcess server({data.string()}, folder.path() / "held.err");
  const auto started = server.started();
  ASSERT_TRUE(started) << server.errors();

  // A body announced and never finished: the request stays in progress for the body's minute.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(started->port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(held, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const std::string head = "PUT /v1/datasets/0?owner=7 HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: Bearer " +
                           started->key + "\r\ncontent-type: application/json\r\ncontent-length: 100000\r\n\r\n{\"na";
  ASSERT_EQ(::write(held, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  // Once a second request is answered, the first one's head has been read as well.
  ASSERT_TRUE(ask_over_http(started->port, {"GET /health"}));

  server.send(SIGTERM);
  EXPECT_EQ(server.exit_within(std::chrono::seconds(11)), 0) << server.errors();
  ::close(held);
}

}  // namespace
}  // namespace tabrix::server
