#pragma once
// A PostgreSQL look-alike (testing/scripts/fake_postgres_endpoint.py, Python's standard library)
// that shows what a client sends before it has checked the server: it takes the client's TLS
// request, completes TLS with a test certificate of the test's choice (or refuses TLS), reads the
// startup packet, asks for a cleartext password and tells, per connection, whether a password
// came and which. A real server cannot show a password handed to a server the client should not
// have trusted. It dies with the test process (server_process.hpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/source_root.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace tabrix::core::test {

/// What one connection to the endpoint sent.
struct FakePostgresVisit {
  bool tls = false;                          // TLS was completed
  std::string tls_error;                     // why TLS failed, when it did
  std::map<std::string, std::string> startup;  // the startup packet's parameters (user, database, …)
  std::optional<std::string> password;       // the PasswordMessage's text, when one came
};

class FakePostgresEndpoint {
 public:
  [[nodiscard]] static bool installed() { return has_program("python3"); }
  [[nodiscard]] static std::string missing_message() { return "python3 is not installed (package python3): skipped"; }

  /// The script, beside this header's folder in testing/.
  [[nodiscard]] static std::filesystem::path script() {
    return source_root() / "testing" / "scripts" /
           "fake_postgres_endpoint.py";
  }

  /// An endpoint doing TLS with `certificate` (e.g. `TestCertificates::get().server()`).
  explicit FakePostgresEndpoint(const TestCertificate& certificate)
      : FakePostgresEndpoint(std::vector<std::string>{"--cert", certificate.cert_path.string(), "--key",
                                                      certificate.key_path.string()}) {}
  /// An endpoint that answers a TLS request with "N" and goes on in plain text.
  [[nodiscard]] static FakePostgresEndpoint without_tls() { return FakePostgresEndpoint(std::vector<std::string>{"--no-tls"}); }

  [[nodiscard]] std::string host() const { return "127.0.0.1"; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] pid_t pid() const { return process_->pid(); }

  /// The next connection's report, once that connection has ended or the endpoint has sent its
  /// final error; nothing when none came within `limit`.
  std::optional<FakePostgresVisit> next_visit(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto line = process_->line(limit);
    if (!line) return std::nullopt;
    std::istringstream fields(*line);
    std::string word, tls, tls_error, startup, password;
    if (!(fields >> word >> tls >> tls_error >> startup >> password) || word != "visit")
      throw std::runtime_error("the fake endpoint said: " + *line);
    FakePostgresVisit visit;
    visit.tls = tls == "1";
    visit.tls_error = decoded(tls_error).value_or("");
    const std::string pairs = decoded(startup).value_or("");
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < pairs.size();) {
      const std::size_t end = pairs.find('\0', at);
      parts.push_back(pairs.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    for (std::size_t i = 0; i + 1 < parts.size(); i += 2) visit.startup[parts[i]] = parts[i + 1];
    visit.password = decoded(password);
    return visit;
  }

  FakePostgresEndpoint(FakePostgresEndpoint&&) noexcept = default;

 private:
  explicit FakePostgresEndpoint(const std::vector<std::string>& options) {
    std::vector<std::string> argv{"python3", "-u", script().string()};
    argv.insert(argv.end(), options.begin(), options.end());
    process_ = std::make_unique<ServerProcess>(argv, std::filesystem::temp_directory_path(), std::nullopt,
                                               std::filesystem::path(), true);
    const auto first = process_->line();
    if (!first || !first->starts_with("port "))
      throw std::runtime_error("the fake endpoint did not start: " + first.value_or("(no output)"));
    port_ = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
  }

  // A field as the script writes it: "-" none, "=" empty, else hexadecimal digits.
  static std::optional<std::string> decoded(const std::string& field) {
    if (field == "-") return std::nullopt;
    std::string out;
    if (field == "=") return out;
    for (std::size_t i = 0; i + 1 < field.size(); i += 2)
      out += static_cast<char>(std::stoi(field.substr(i, 2), nullptr, 16));
    return out;
  }

  std::unique_ptr<ServerProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace tabrix::core::test
