// The report edit lock routes of one program heard on a socket of another that shares its Redis
// and its documents: the lock taken over HTTP, released, and a socket's own lock broken by force,
// each as the follower on the other program is told of it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tabrix-testing/http_client.hpp"
#include "two_programs.hpp"

namespace tabrix::server::report_lock_program_test {
namespace {

using test::ProgramSocket;
using test::Started;

class ReportLockPrograms : public test::TwoProgramsTest {
 protected:
  /// The lock route of report 1 on the program that printed `started`, with its launch key.
  core::test::HttpAnswer ask(const Started& started, std::string method, std::string query = {}) {
    core::test::HttpClient client(started.port);
    auto answer = client.exchange({std::move(method), "/v1/reports/1/lock?owner=9000000000000" + query,
                                   {{"authorization", "Bearer " + started.key}}, {}});
    return answer.value_or(core::test::HttpAnswer{});
  }
};

TEST_F(ReportLockPrograms, EachChangeOverHttpOnOneProgramReachesTheOthersFollowerTheBrokenSocketNamed) {
  ProgramSocket watcher;
  follow_report(watcher, *on_b);
  const std::string held = R"({"lockChanged":{"ownerId":9000000000000,"reportId":1,"holder":{"userId":1,"name":"You"}}})";
  const std::string free = R"({"lockChanged":{"ownerId":9000000000000,"reportId":1,"holder":null}})";

  const core::test::HttpAnswer taken = ask(*on_a, "POST");
  ASSERT_EQ(taken.status, 200) << taken.body << a->errors();
  EXPECT_TRUE(taken.body.starts_with(R"({"holder":{"userId":1,"name":"You","connectionId":"http","expiresAt":")"))
      << taken.body;
  EXPECT_EQ(watcher.heard(), held) << "relayed from A through Redis";

  const core::test::HttpAnswer released = ask(*on_a, "DELETE");
  EXPECT_EQ(released.body, R"({"released":true})");
  EXPECT_EQ(watcher.heard(), free);

  // The watcher takes the lock itself; A's forced break names its connection, which B tells it.
  watcher.send_text(R"({"lockRequest":{"reportId":1,"ownerId":9000000000000}})");
  EXPECT_EQ(watcher.heard(), held);
  const core::test::HttpAnswer broken = ask(*on_a, "DELETE", "&force=true");
  EXPECT_TRUE(broken.body.starts_with(R"({"broken":{"userId":1,"name":"You","connectionId":")" +
                                      watcher.connection_id + "\""))
      << broken.body;
  EXPECT_EQ(watcher.heard(), R"({"lockChanged":{"ownerId":9000000000000,"reportId":1,"holder":null,"broken":true}})")
      << b->errors();
}

}  // namespace
}  // namespace tabrix::server::report_lock_program_test
