// A test process killed mid-run leaves no server running: each kind of test server is started in
// a child test process that is then SIGKILLed; the server's process must end and its port close.
// A server started by a thread that ended before must live on until then.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "tabrix-testing/child_process.hpp"
#include "tabrix-testing/fake_postgres_endpoint.hpp"
#include "tabrix-testing/mariadb_server.hpp"
#include "tabrix-testing/postgresql_server.hpp"

namespace tabrix::core::test {
namespace {

bool lifetime_port_open(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

// Whether the server's own code answers on `port`, not only the kernel's listen queue: MariaDB
// greets first; PostgreSQL and the fake endpoint answer a TLS request with one byte. A process
// with a SIGKILL pending runs no code of its own again, so a server already told to die fails.
bool lifetime_server_answers(std::uint16_t port, bool greets_first) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  static constexpr unsigned char kTlsRequest[] = {0, 0, 0, 8, 0x04, 0xd2, 0x16, 0x2f};
  bool answered = greets_first || ::send(fd, kTlsRequest, sizeof kTlsRequest, MSG_NOSIGNAL) == sizeof kTlsRequest;
  pollfd readable{fd, POLLIN, 0};
  char byte = 0;
  answered = answered && ::poll(&readable, 1, 20000) == 1 && ::recv(fd, &byte, 1, 0) == 1;
  ::close(fd);
  return answered;
}


// What a started server tells the test: "pid port folder".
template <typename Server>
std::string lifetime_started(const Server& server) {
  return std::to_string(server.pid()) + " " + std::to_string(server.port()) + " " + server.folder().string() + "\n";
}

TEST(TestServers, DieWithAKilledTestProcess) {
  struct Kind {
    const char* name;
    bool greets_first;
    bool installed;
    std::string missing;
    std::function<std::string()> start;  // runs in the child; what it reports
  };
  const Kind kinds[] = {
      {"postgres", false, PostgreSqlServer::installed(), PostgreSqlServer::missing_message(),
       [] {
         auto* server = new PostgreSqlServer();  // never dropped: the process is killed
         return lifetime_started(*server);
       }},
      {"postgres started by a thread that has ended", false, PostgreSqlServer::installed(),
       PostgreSqlServer::missing_message(),
       [] {
         PostgreSqlServer* server = nullptr;
         pid_t thread = 0;
         std::thread([&] {
           thread = ::gettid();
           server = new PostgreSqlServer();
         }).join();
         // Joined is not yet gone: the kernel signals a thread's children after that.
         const std::filesystem::path task = "/proc/self/task/" + std::to_string(thread);
         (void)wait_until([&] { return !std::filesystem::exists(task); }, std::chrono::seconds(10));
         return lifetime_started(*server);
       }},
      {"mariadb", true, MariaDbServer::installed(), MariaDbServer::missing_message(),
       [] {
         auto* server = new MariaDbServer();
         return lifetime_started(*server);
       }},
      {"fake endpoint", false, FakePostgresEndpoint::installed(), FakePostgresEndpoint::missing_message(),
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
    EXPECT_TRUE(lifetime_server_answers(static_cast<std::uint16_t>(port), kind.greets_first)) << kind.name;
    ::kill(child.pid(), SIGKILL);
    EXPECT_EQ(child.wait(), -SIGKILL) << kind.name;
    EXPECT_TRUE(wait_for_process_end(pid, std::chrono::seconds(20))) << kind.name;
    // A child the server forked a moment before it died may hold its listening socket a little
    // longer (until it closes its copy), so the port is closed soon rather than at once.
    EXPECT_TRUE(wait_until([&] { return !lifetime_port_open(static_cast<std::uint16_t>(port)); },
                           std::chrono::seconds(20)))
        << kind.name << " (pid " << pid << "):\n"
        << run_program("ss -ltnp 'sport = :" + std::to_string(port) + "' 2>&1").value_or("");
    std::error_code ignored;
    if (folder != "-") std::filesystem::remove_all(folder, ignored);
  }
}

}  // namespace
}  // namespace tabrix::core::test
