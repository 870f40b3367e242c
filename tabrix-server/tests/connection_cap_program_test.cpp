// The program under the default 1,024-file limit, which it cannot raise: connections that never
// send a request hold every place under its connection cap (half the limit) until their head
// deadline, 30 s away, yet a client that sends a request is served at once.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "tabrix-testing/http_client.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "program_process.hpp"

namespace tabrix::server::connection_cap_program_test {
namespace {

using namespace std::chrono_literals;

constexpr rlim_t kProgramFiles = 1024;
constexpr int kIdle = 1100;

TEST(ConnectionCapProgram, AThousandIdleConnectionsKeepNoRequestFromBeingServedWithinASecond) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // The test's own end of every connection, its program's pipes and the rest.
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kIdle + 200) GTEST_SKIP() << "too low an open-file limit";
  const rlim_t was = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  core::test::TempFolder folder;
  {
    test::ProgramProcess server({(folder.path() / "data").string()}, folder.path() / "cap.err", kProgramFiles, {}, true);
    const auto started = server.started();
    ASSERT_TRUE(started) << server.errors();
    ASSERT_NE(server.open_file_limits().find(" 1024 "), std::string::npos) << server.open_file_limits();

    std::vector<std::unique_ptr<core::test::HttpClient>> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<core::test::HttpClient>(started->port));
      ASSERT_TRUE(idle.back()->connected()) << i;
    }
    const auto asked = std::chrono::steady_clock::now();
    core::test::HttpClient client(started->port, 5s);
    ASSERT_TRUE(client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto answer = client.response();
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(answer) << "closed unanswered: " << client.data;
    EXPECT_TRUE(answer->head.starts_with("HTTP/1.1 200 OK\r\n")) << answer->head;
    EXPECT_EQ(answer->body, "ok");
    EXPECT_LE(waited, 1s);
  }
  files.rlim_cur = was;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace
}  // namespace tabrix::server::connection_cap_program_test
