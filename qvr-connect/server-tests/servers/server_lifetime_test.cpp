// A test process killed mid-run leaves no server running: each kind of test server is started in
// a child test process that is then SIGKILLed; the server's process must end and its port close.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <sstream>
#include <string>

#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/fake_postgres_endpoint.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/postgresql_server.hpp"

namespace tabrix::core::test {
namespace {

bool lifetime_port_open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// What a started server tells the test: "pid port folder".
template <typename Server>
std::string lifetime_started(const Server& server) {
  return std::to_string(server.pid()) + " " + std::to_string(server.port()) + " " + server.folder().string() + "\n";
}

TEST(TestServers, DieWithAKilledTestProcess) {
  struct Kind {
    const char* name;
    bool installed;
    std::string missing;
    std::function<std::string()> start;  // runs in the child; what it reports
  };
  const Kind kinds[] = {
      {"postgres", PostgreSqlServer::installed(), PostgreSqlServer::missing_message(),
       [] {
         auto* server = new PostgreSqlServer();  // never dropped: the process is killed
         return lifetime_started(*server);
       }},
      {"mariadb", MariaDbServer::installed(), MariaDbServer::missing_message(),
       [] {
         auto* server = new MariaDbServer();
         return lifetime_started(*server);
       }},
      {"fake endpoint", FakePostgresEndpoint::installed(), FakePostgresEndpoint::missing_message(),
       [] {
         auto* endpoint = new FakePostgresEndpoint(TestCertificates::get().server());
         return std::to_string(endpoint->pid()) + " " + std::to_string(endpoint->port()) + " -\n";
       }},
  };
  for (const Kind& kind : kinds) {
    if (!kind.installed) {
      std::cout << kind.name << ": " << kind.missing << "\n";
      continue;
    }
    (void)TestCertificates::get();  // made here, so that the child does not make its own
    BytePipe report;
    BytePipe never;
    ChildProcess child([&] {
      report.close_reading();
      for (const char c : kind.start()) report.send(c);
      (void)never.receive();
      return 0;
    });
    report.close_writing();
    std::string line;
    for (std::optional<char> c; (c = report.receive()) && *c != '\n';) line += *c;
    std::istringstream fields(line);
    pid_t pid = -1;
    int port = 0;
    std::string folder;
    fields >> pid >> port >> folder;
    ASSERT_GT(pid, 0) << kind.name << ": " << line;
    EXPECT_TRUE(lifetime_port_open(static_cast<std::uint16_t>(port))) << kind.name;
    ::kill(child.pid(), SIGKILL);
    EXPECT_EQ(child.wait(), -SIGKILL) << kind.name;
    EXPECT_TRUE(wait_for_process_end(pid, std::chrono::seconds(20))) << kind.name;
    EXPECT_FALSE(lifetime_port_open(static_cast<std::uint16_t>(port)))
        << kind.name << " (pid " << pid << "):\n"
        << run_program("ss -ltnp 'sport = :" + std::to_string(port) + "' 2>&1").value_or("");
    std::error_code ignored;
    if (folder != "-") std::filesystem::remove_all(folder, ignored);
  }
}

}  // namespace
}  // namespace tabrix::core::test
