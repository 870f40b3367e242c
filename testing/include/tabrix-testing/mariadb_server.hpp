#pragma once
// A real MariaDB server for tests, in a fresh temporary folder: `mariadb-install-db` without any
// option files, then `mariadbd` listening on 127.0.0.1 at a free port and on a unix socket in its
// folder, TLS with the test server certificate, small InnoDB buffers, utf8mb4 as Debian's own
// configuration has it. Root logs in over the socket only, for fixtures (`sql`); a test user with
// a random password that must use TLS (`REQUIRE SSL`) logs in over TCP.
//
// Each test process starts at most one (`shared()`, started on first use and kept until exit).
// A test that needs one asks `installed()` first and skips with `missing_message()` when it is
// not; a server that is installed but cannot start throws. It dies with the test process
// (server_process.hpp).

#include <signal.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/redis_server.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace tabrix::core::test {

class MariaDbServer {
 public:
  [[nodiscard]] static bool installed() {
    return !server_program().empty() && has_program("mariadb-install-db") && has_program("mariadb") &&
           TestCertificates::installed();
  }
  /// The server program: on the PATH, or in /usr/sbin, which a user's PATH may lack.
  [[nodiscard]] static std::string server_program() {
    if (has_program("mariadbd")) return "mariadbd";
    return std::filesystem::exists("/usr/sbin/mariadbd") ? "/usr/sbin/mariadbd" : "";
  }
  [[nodiscard]] static std::string missing_message() {
    return "MariaDB is not installed (packages mariadb-server and openssl): skipped";
  }

  /// The process's server, started at the first call.
  [[nodiscard]] static MariaDbServer& shared() {
    static MariaDbServer server;
    return server;
  }

  /// A server of the test's own, stopped when dropped.
  MariaDbServer() : MariaDbServer(&TestCertificates::get().server()) {}
  /// A server of the test's own showing `certificate` (issued by the test CA or not), or without
  /// TLS when it is null; its test user then needs no TLS.
  explicit MariaDbServer(const TestCertificate* certificate) : folder_(std::nullopt), password_(random_hex(32)) {
    const TestCertificates& certs = TestCertificates::get();
    data_ = folder_.path() / "data";
    socket_ = folder_.path() / "mariadbd.sock";
    log_ = folder_.path() / "server.log";
    tmp_ = folder_.path() / "tmp";
    std::filesystem::create_directory(tmp_);
    std::vector<std::string> install{"mariadb-install-db", "--no-defaults", "--auth-root-authentication-method=normal",
                                     "--skip-test-db", "--datadir=" + data_.string()};
    add_common(install);
    ServerProcess run(install, folder_.path(), std::nullopt, log_);
    if (run.wait() != 0) throw std::runtime_error("mariadb-install-db failed:\n" + file_text(log_));

    server_args_ = {server_program(), "--no-defaults", "--datadir=" + data_.string(), "--bind-address=127.0.0.1",
                    "--socket=" + socket_.string(), "--pid-file=" + (folder_.path() / "mariadbd.pid").string(),
                    "--skip-name-resolve", "--skip-log-bin", "--innodb-flush-log-at-trx-commit=0",
                    "--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci"};
    if (certificate != nullptr) {
      server_args_.insert(server_args_.end(), {"--ssl-cert=" + certificate->cert_path.string(),
                                               "--ssl-key=" + certificate->key_path.string(),
                                               "--ssl-ca=" + certs.ca().cert_path.string()});
    }
    add_common(server_args_);
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) start(free_loopback_port());
    if (!server_) throw std::runtime_error("mariadbd did not start:\n" + file_text(log_));
    // Root without a password over TCP would be one more way in than fixtures need.
    sql_or_throw("DELETE FROM mysql.global_priv WHERE User = 'root' AND Host <> 'localhost';\nFLUSH PRIVILEGES;\n");
    create_user(user_, password_, certificate != nullptr);
  }
  ~MariaDbServer() { stop(); }
  MariaDbServer(const MariaDbServer&) = delete;
  MariaDbServer& operator=(const MariaDbServer&) = delete;

  [[nodiscard]] std::string host() const { return "127.0.0.1"; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// The test user (any host, TLS required) and its password.
  [[nodiscard]] const std::string& user() const { return user_; }
  [[nodiscard]] const std::string& password() const { return password_; }
  [[nodiscard]] pid_t pid() const { return server_ ? server_->pid() : -1; }
  [[nodiscard]] const std::filesystem::path& socket_path() const { return socket_; }
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }
  [[nodiscard]] std::string log() const { return file_text(log_); }

  /// What the `mariadb` client prints (tab-separated, no column names) when root runs `script`
  /// over the unix socket; nothing when a statement fails (the error is in `last_error()`).
  std::optional<std::string> sql(const std::string& script) {
    const TempFolder scratch;  // of its own: fixtures may run statements from several threads
    const std::filesystem::path errors = scratch.path() / "errors";
    auto out = run_program("mariadb --no-defaults --batch --skip-column-names -u root -S " +
                               shell_quoted(socket_.string()) + " 2>" + shell_quoted(errors.string()),
                           script);
    last_error_ = file_text(errors);
    return out;
  }
  [[nodiscard]] const std::string& last_error() const { return last_error_; }

  std::string sql_or_throw(const std::string& script) {
    auto out = sql(script);
    if (!out) throw std::runtime_error("mariadb failed: " + last_error() + "\nin:\n" + script);
    return *out;
  }

  /// A user of any host with all privileges, logging in with `password`, over TLS only unless
  /// `require_tls` is false (made anew when it exists).
  void create_user(const std::string& name, const std::string& password, bool require_tls = true) {
    const std::string account = literal(name) + "@'%'";
    sql_or_throw("DROP USER IF EXISTS " + account + ";\nCREATE USER " + account + " IDENTIFIED BY " +
                 literal(password) + (require_tls ? " REQUIRE SSL" : "") + ";\nGRANT ALL PRIVILEGES ON *.* TO " +
                 account + ";\n");
  }

  /// `text` as a single-quoted SQL literal (backslashes doubled, as MariaDB reads them).
  static std::string literal(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
      if (c == '\'' || c == '\\') out += c;
      out += c;
    }
    return out + "'";
  }

  /// SIGTERM (a clean shutdown), then SIGKILL after a few seconds.
  void stop() {
    if (server_) server_->stop(SIGTERM, std::chrono::seconds(10));
    server_.reset();
  }

 private:
  // Its temporary tables in its own folder: servers started side by side (parallel test slices)
  // would otherwise clash over the same names in /tmp.
  void add_common(std::vector<std::string>& args) const {
    args.insert(args.end(), {"--innodb-buffer-pool-size=16M", "--innodb-log-file-size=4M", "--tmpdir=" + tmp_.string()});
    if (::geteuid() == 0) args.emplace_back("--user=root");
  }

  // Starts the server on `port` and waits until root gets an answer over the socket; returns with
  // no server when it ended first (the port was taken meanwhile).
  void start(std::uint16_t port) {
    std::vector<std::string> argv = server_args_;
    argv.push_back("--port=" + std::to_string(port));
    auto server = std::make_unique<ServerProcess>(argv, folder_.path(), std::nullopt, log_);
    const std::string probe = "mariadb --no-defaults --connect-timeout=5 -u root -S " + shell_quoted(socket_.string()) +
                              " -e 'SELECT 1' >/dev/null 2>&1";
    const bool answered = wait_until(
        [&] {
          return !server->running() ||
                 (std::filesystem::exists(socket_) && std::system(probe.c_str()) == 0);
        },
        std::chrono::seconds(60));
    if (!server->running()) return;
    if (!answered) throw std::runtime_error("mariadbd did not answer:\n" + file_text(log_));
    server_ = std::move(server);
    port_ = port;
  }

  ServerFolder folder_;
  std::string user_ = "tabrix_test";
  std::string password_;
  std::filesystem::path data_, socket_, log_, tmp_;
  std::vector<std::string> server_args_;
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t port_ = 0;
  std::string last_error_;
};

}  // namespace tabrix::core::test
