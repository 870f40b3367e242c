#pragma once
// A psql session of a server test's own, for holding a lock on a table while the code under test
// reads it.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/server_process.hpp"

namespace qvr::shell::test {

using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::ServerProcess;

/// A psql session of the test's own on `pg`, its messages (`\warn`, errors) read line by line.
class PsqlSession {
 public:
  explicit PsqlSession(PostgreSqlServer& pg) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("no pipe");
    input_ = fds[1];
    tabrix::core::test::ProcessSetup setup;
    setup.piped = true;
    setup.input = fds[0];
    setup.environment = {"PGPASSWORD=" + pg.password()};
    // `\warn` and errors go to its standard error, which is not buffered: each line comes at once.
    process_.emplace(std::vector<std::string>{std::string(PostgreSqlServer::kBin) + "/psql", "-X", "-q", "-v",
                                              "ON_ERROR_STOP=1", "-h", pg.socket_folder().string(), "-p",
                                              std::to_string(pg.port()), "-U", pg.superuser(), "-d", pg.database()},
                     setup);
    ::close(fds[0]);
  }
  ~PsqlSession() {
    if (input_ >= 0) ::close(input_);
  }

  /// Runs `script`, then gives the next line it wrote (with a `\warn` at its end: that line).
  std::string run(std::string_view script) {
    const std::string text = std::string(script) + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "(not written)";
    return process_->line(std::chrono::seconds(30)).value_or("(no line)");
  }

 private:
  int input_ = -1;
  std::optional<ServerProcess> process_;
};

}  // namespace qvr::shell::test
