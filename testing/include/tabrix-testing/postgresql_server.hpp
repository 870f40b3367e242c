#pragma once
// A real PostgreSQL 15 server for tests, in a fresh temporary folder: `initdb` with SCRAM-SHA-256
// passwords (a random superuser password), UTF-8, no syncing; the server listens on 127.0.0.1 at
// a free port and on a unix socket in its folder, with fsync off. `PostgreSqlServer()` takes TLS
// only (ssl on with the test server certificate, or the certificate it is given, pg_hba `hostssl`
// lines); `plain()` takes plain connections only (ssl off, `host` lines). The unix socket takes
// the superuser's password for fixtures (`sql`, `create_user`).
//
// Each test process starts at most one of each (`tls()` and `plain()`, started on first use and
// kept until exit). A test that needs one asks `installed()` first and skips with
// `missing_message()` when it is not; a server that is installed but cannot start throws.
// As root (CI) the server runs as the `postgres` user; it dies with the test process either way
// (server_process.hpp).

#include <signal.h>

#include <algorithm>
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

class PostgreSqlServer {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

  [[nodiscard]] static bool installed() {
    return std::filesystem::exists(std::string(kBin) + "/postgres") &&
           std::filesystem::exists(std::string(kBin) + "/initdb") &&
           std::filesystem::exists(std::string(kBin) + "/pg_isready") &&
           std::filesystem::exists(std::string(kBin) + "/psql") && TestCertificates::installed();
  }
  [[nodiscard]] static std::string missing_message() {
    return "PostgreSQL 15 is not installed (packages postgresql-15 and openssl): skipped";
  }

  /// The process's TLS-only server, started at the first call.
  [[nodiscard]] static PostgreSqlServer& tls() {
    static PostgreSqlServer server(true);
    return server;
  }
  /// The process's plain server (no TLS), started at the first call.
  [[nodiscard]] static PostgreSqlServer& plain() {
    static PostgreSqlServer server(false);
    return server;
  }

  /// A server of the test's own (TLS-only, or plain with `tls` false), stopped when dropped.
  explicit PostgreSqlServer(bool tls = true)
      : PostgreSqlServer(tls ? &TestCertificates::get().server() : nullptr) {}
  /// A server of the test's own, TLS-only showing `certificate` (issued by the test CA or not),
  /// or plain when it is null.
  explicit PostgreSqlServer(const TestCertificate* certificate)
      : tls_(certificate != nullptr), as_(run_as_when_root("postgres")), folder_(as_), password_(random_hex(32)) {
    data_ = folder_.own_folder("data");
    socket_folder_ = folder_.own_folder("run");
    log_ = folder_.own_file("server.log", "", 0644);
    const std::filesystem::path password_file = folder_.own_file("password", password_ + "\n");
    initdb(password_file);
    std::filesystem::remove(password_file);

    // A plain server keeps the files too, as it always had them, though it never reads them.
    const TestCertificate& shown = certificate != nullptr ? *certificate : TestCertificates::get().server();
    folder_.own_file("data/server.crt", shown.cert_pem);
    folder_.own_file("data/server.key", shown.key_pem);
    std::string conf = file_text(data_ / "postgresql.conf");
    conf +=
        "\nlisten_addresses = '127.0.0.1'\n"
        "unix_socket_directories = '" + socket_folder_.string() + "'\n"
        "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
        "wal_level = minimal\nmax_wal_senders = 0\n"
        "shared_buffers = 16MB\nmax_connections = 40\n"
        "logging_collector = off\nlog_min_messages = warning\n"
        "ssl = " + std::string(tls_ ? "on" : "off") + "\n"
        "ssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\n";
    folder_.own_file("data/postgresql.conf", conf);
    folder_.own_file("data/pg_hba.conf",
                     "local all all scram-sha-256\n" + std::string(tls_ ? "hostssl" : "host") +
                         " all all 127.0.0.1/32 scram-sha-256\n");

    // The free port may be taken between finding it and the server's bind: then it exits at once,
    // and it tries another.
    for (int attempt = 0; attempt < 5 && !server_; ++attempt) start(free_loopback_port());
    if (!server_) throw std::runtime_error("postgres did not start:\n" + file_text(log_));
  }
  ~PostgreSqlServer() { stop(); }
  PostgreSqlServer(const PostgreSqlServer&) = delete;
  PostgreSqlServer& operator=(const PostgreSqlServer&) = delete;

  [[nodiscard]] bool with_tls() const { return tls_; }
  [[nodiscard]] std::string host() const { return "127.0.0.1"; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string superuser() const { return "postgres"; }
  [[nodiscard]] const std::string& password() const { return password_; }
  [[nodiscard]] std::string database() const { return "postgres"; }
  [[nodiscard]] pid_t pid() const { return server_ ? server_->pid() : -1; }
  /// The folder of its unix socket (a libpq `host` that starts with '/').
  [[nodiscard]] const std::filesystem::path& socket_folder() const { return socket_folder_; }
  /// The folder of all its files.
  [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }
  /// What the server logged (warnings and errors) so far.
  [[nodiscard]] std::string log() const { return file_text(log_); }

  /// What `psql` prints (unaligned, tuples only, fields split by '|') when it runs `script` as
  /// the superuser over the unix socket in `database` (default the superuser's); nothing when a
  /// statement fails (the error is in `last_error()`).
  std::optional<std::string> sql(const std::string& script, const std::string& database = "postgres") {
    const TempFolder scratch;  // of its own: fixtures may run statements from several threads
    const std::filesystem::path errors = scratch.path() / "errors";
    const std::string command = "PGPASSWORD=" + shell_quoted(password_) + " PGCONNECT_TIMEOUT=10 " + kBin +
                                "/psql -X -q -A -t -v ON_ERROR_STOP=1 -h " + shell_quoted(socket_folder_.string()) +
                                " -p " + std::to_string(port_) + " -U postgres -d " + shell_quoted(database) +
                                " 2>" + shell_quoted(errors.string());
    auto out = run_program(command, script);
    last_error_ = file_text(errors);
    return out;
  }
  [[nodiscard]] const std::string& last_error() const { return last_error_; }

  /// Runs `script` as `sql` does, throwing with psql's error when a statement fails.
  std::string sql_or_throw(const std::string& script, const std::string& database = "postgres") {
    auto out = sql(script, database);
    if (!out) throw std::runtime_error("psql failed: " + last_error() + "\nin:\n" + script);
    return *out;
  }

  /// The rows `sql_or_throw` prints for `script`, a row a line, each split at its '|'s: for
  /// comparing with what a reader of the same rows gives, on values that hold no '|' or line feed.
  std::vector<std::vector<std::string>> rows_or_throw(const std::string& script, const std::string& database = "postgres") {
    const std::string printed = sql_or_throw(script, database);
    std::vector<std::vector<std::string>> rows;
    for (std::size_t at = 0; at < printed.size();) {
      const std::size_t end = std::min(printed.find('\n', at), printed.size());
      std::vector<std::string> fields;
      for (std::size_t start = at;;) {
        const std::size_t bar = printed.find('|', start);
        if (bar == std::string::npos || bar >= end) {
          fields.push_back(printed.substr(start, end - start));
          break;
        }
        fields.push_back(printed.substr(start, bar - start));
        start = bar + 1;
      }
      rows.push_back(std::move(fields));
      at = end + 1;
    }
    return rows;
  }

  /// A role that may log in with `password` (made anew when it exists).
  void create_user(const std::string& name, const std::string& password) {
    sql_or_throw("DROP ROLE IF EXISTS " + identifier(name) + ";\nCREATE ROLE " + identifier(name) +
                 " LOGIN PASSWORD " + literal(password) + ";\n");
  }

  /// `text` as a double-quoted SQL identifier / single-quoted SQL literal.
  static std::string identifier(std::string_view text) { return quoted_sql(text, '"'); }
  static std::string literal(std::string_view text) { return quoted_sql(text, '\''); }

  /// Fast shutdown (SIGINT), then SIGKILL after a few seconds.
  void stop() {
    if (server_) server_->stop(SIGINT, std::chrono::seconds(10));
    server_.reset();
  }

 private:
  static std::string quoted_sql(std::string_view text, char quote) {
    std::string out(1, quote);
    for (const char c : text) {
      out += c;
      if (c == quote) out += c;
    }
    return out + quote;
  }

  void initdb(const std::filesystem::path& password_file) {
    ServerProcess run({std::string(kBin) + "/initdb", "-D", data_.string(), "-U", "postgres",
                       "--auth=scram-sha-256", "--pwfile=" + password_file.string(), "-E", "UTF8",
                       "--no-locale", "--no-sync", "--no-instructions"},
                      folder_.path(), as_, log_);
    if (run.wait() != 0) throw std::runtime_error("initdb failed:\n" + file_text(log_));
  }

  // Starts the server on `port` and waits until it answers; false when it ended first.
  void start(std::uint16_t port) {
    auto server = std::make_unique<ServerProcess>(
        std::vector<std::string>{std::string(kBin) + "/postgres", "-D", data_.string(), "-p", std::to_string(port)},
        folder_.path(), as_, log_);
    const std::string ready = std::string(kBin) + "/pg_isready -q -t 5 -h " + shell_quoted(socket_folder_.string()) +
                              " -p " + std::to_string(port);
    const bool answered = wait_until(
        [&] { return !server->running() || std::system(ready.c_str()) == 0; }, std::chrono::seconds(60));
    if (!server->running()) return;
    if (!answered) throw std::runtime_error("postgres did not answer:\n" + file_text(log_));
    server_ = std::move(server);
    port_ = port;
  }

  bool tls_;
  std::optional<RunAs> as_;
  ServerFolder folder_;
  std::string password_;
  std::filesystem::path data_, socket_folder_, log_;
  std::unique_ptr<ServerProcess> server_;
  std::uint16_t port_ = 0;
  std::string last_error_;
};

}  // namespace tabrix::core::test
