#pragma once
// A real Redis server for tests: `redis-server` on a free loopback port, persisting nothing
// (`--save ''`, no append-only file), its working folder a temporary one, stopped when the test
// ends. A test that needs one asks `RedisServer::installed()` first and skips with a message when
// it is not. `redis-cli` drives and observes the server as an outside program.
//
// The server and any watching `redis-cli` are children of the test process (server_process.hpp).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::core::test {

/// A loopback TCP port that was free a moment ago.
inline std::uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("no free loopback port");
  ::close(fd);
  return ntohs(address.sin_port);
}

class RedisServer {
 public:
  [[nodiscard]] static bool installed() { return has_program("redis-server") && has_program("redis-cli"); }

  /// Starts a server with `extra` arguments added (e.g. {"--requirepass", "secret"}).
  explicit RedisServer(std::vector<std::string> extra = {}) : extra_(std::move(extra)) {
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) start(free_loopback_port());
    if (!server_) throw std::runtime_error("redis-server did not start");
  }

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return server_->pid(); }
  [[nodiscard]] std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  /// What `redis-cli -p PORT args…` prints (raw form, as to a pipe); nothing when it fails.
  [[nodiscard]] std::optional<std::string> cli(const std::vector<std::string>& args) const {
    std::string command = "redis-cli -p " + std::to_string(port_);
    for (const std::string& a : args) command += " '" + a + "'";
    return run_program(command + " 2>&1");
  }

  /// A `redis-cli` of this server kept running with `args` (e.g. PSUBSCRIBE), read line by line.
  [[nodiscard]] ServerProcess watch(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"redis-cli", "-p", std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    return ServerProcess(argv, ProcessSetup{.piped = true});
  }

  /// `redis-cli shutdown nosave`, then waits until the server has ended.
  void shutdown_nosave() {
    (void)cli({"shutdown", "nosave"});
    server_->wait();
    server_.reset();
  }

  /// A new server on the same port, after `shutdown_nosave`.
  void restart() {
    if (!start(port_)) throw std::runtime_error("redis-server did not start again");
  }

  /// Freezes the server (SIGSTOP): connections stay open and nothing is answered.
  void pause() const { ::kill(server_->pid(), SIGSTOP); }
  void resume() const { ::kill(server_->pid(), SIGCONT); }

 private:
  // Starts the server on `port` and reads its log until it is ready; false when it ended first
  // (the port was taken meanwhile).
  bool start(std::uint16_t port) {
    std::vector<std::string> argv{"redis-server", "--port", std::to_string(port), "--bind", "127.0.0.1",
                                  "--save", "", "--appendonly", "no", "--dir", folder_.path().string(),
                                  "--daemonize", "no", "--loglevel", "notice"};
    argv.insert(argv.end(), extra_.begin(), extra_.end());
    auto server = std::make_unique<ServerProcess>(argv, ProcessSetup{.piped = true});
    while (auto line = server->line()) {
      if (line->find("Ready to accept connections") != std::string::npos) {
        server_ = std::move(server);
        port_ = port;
        return true;
      }
    }
    return false;
  }

  std::vector<std::string> extra_;
  TempFolder folder_;
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t port_ = 0;
};

}  // namespace tabrix::core::test
