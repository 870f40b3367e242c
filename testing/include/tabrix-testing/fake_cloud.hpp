#pragma once
// The fake cloud (testing/scripts/fake_cloud.mjs, Node's HTTPS server and the `ws` package) as a
// test starts it: a CA and a server certificate made by `openssl` in a private temporary folder,
// the CA alone written as a bundle for `SSL_CERT_FILE`, the script started on 127.0.0.1 at a free
// port, and its record of every request read back as values. The script's head comment lists its
// routes and the query knobs of "/api/*" and "/v1/*". It dies with the test process
// (server_process.hpp).
//
// The certificate names "*.quorvia.localhost", "*.reports.quorvia.localhost", "quorvia.localhost",
// "reports.quorvia.localhost", "api.quorvia.localhost" and "www.quorvia.localhost", and no IP
// address: a client reaches these names through its loopback pins, and one that asks for
// 127.0.0.1 itself must refuse the certificate.
//
// A test asks `installed()` first and skips with `missing_message()` when node, openssl or `ws`
// (build/browser-node, from scripts/setup) is missing. Reading records parses JSON: the test
// program links Boost::json. Not safe across threads, except that `records` may be called from any
// thread while the fake runs.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/source_root.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::core::test {

/// One request the fake cloud received, as its record line holds it.
struct FakeCloudRecord {
  std::string kind;    ///< "http", or "ws" for a socket upgrade
  std::string method;  ///< as sent
  std::string url;     ///< the request target: path and query, as sent
  std::string host;    ///< the "host" header; "" without one
  std::vector<std::pair<std::string, std::string>> headers;  ///< in order, names as they came
  std::string cookie;  ///< the "cookie" header; "" without one
  std::string origin;  ///< the "origin" header; "" without one
  std::string server_name;  ///< the TLS server name the client sent; "" for none
  std::uint64_t body_length = 0;
  /// The body was read to its end (for a socket: the upgrade was accepted).
  bool complete = false;

  /// The value of the first header named `name` in any letter case; nothing when there is none.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    const auto lower = [](std::string_view text) {
      std::string out(text);
      for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
      return out;
    };
    for (const auto& [n, v] : headers) {
      if (lower(n) == lower(name)) return v;
    }
    return std::nullopt;
  }
};

class FakeCloud {
 public:
  /// The host names the certificate holds.
  static constexpr std::string_view kCertificateNames =
      "DNS:*.quorvia.localhost,DNS:*.reports.quorvia.localhost,DNS:quorvia.localhost,"
      "DNS:reports.quorvia.localhost,DNS:api.quorvia.localhost,DNS:www.quorvia.localhost";

  /// The script, in testing/scripts/.
  [[nodiscard]] static std::filesystem::path script() { return repository() / "testing" / "scripts" / "fake_cloud.mjs"; }
  /// The node_modules folder scripts/setup puts `ws` in.
  [[nodiscard]] static std::filesystem::path modules() { return repository() / "build" / "browser-node" / "node_modules"; }

  [[nodiscard]] static bool installed() {
    return has_program("node") && has_program("openssl") && std::filesystem::exists(modules() / "ws" / "package.json");
  }
  [[nodiscard]] static std::string missing_message() {
    return "the fake cloud needs node, openssl and ws (scripts/setup installs them): skipped";
  }

  /// Makes the certificates and starts the fake; `min_version` is what "/health" announces in
  /// "x-min-desktop-version". Throws when openssl fails or the fake does not start.
  explicit FakeCloud(std::string min_version = "0.1.0") {
    make_certificates();
    record_ = folder_.path() / "record.jsonl";
    std::ofstream(record_, std::ios::binary).flush();
    process_ = std::make_unique<ServerProcess>(
        std::vector<std::string>{"node", script().string(), "--cert", (folder_.path() / "server.pem").string(), "--key",
                                 (folder_.path() / "server.key").string(), "--record", record_.string(), "--modules",
                                 modules().string(), "--min-version", std::move(min_version)},
        folder_.path(), std::nullopt, std::filesystem::path(), true);
    const auto first = process_->line();
    if (!first || !first->starts_with("port "))
      throw std::runtime_error("the fake cloud did not start: " + first.value_or("(no output)") + process_->output());
    port_ = static_cast<std::uint16_t>(std::stoi(first->substr(5)));
  }
  ~FakeCloud() = default;
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  /// A file holding the CA's certificate alone, for `SSL_CERT_FILE`.
  [[nodiscard]] std::filesystem::path ca_bundle_path() const { return folder_.path() / "ca.pem"; }
  /// "https://{host}:{port}{path}".
  [[nodiscard]] std::string url(std::string_view host, std::string_view path) const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
  }

  /// Every request recorded so far, in the order the fake took them.
  [[nodiscard]] std::vector<FakeCloudRecord> records() const {
    std::vector<FakeCloudRecord> out;
    std::ifstream in(record_, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      const boost::json::object o = boost::json::parse(line).as_object();
      FakeCloudRecord r;
      r.kind = o.at("kind").as_string().c_str();
      r.method = o.at("method").as_string().c_str();
      r.url = o.at("url").as_string().c_str();
      r.host = o.at("host").as_string().c_str();
      for (const auto& pair : o.at("headers").as_array()) {
        const auto& both = pair.as_array();
        r.headers.emplace_back(both.at(0).as_string().c_str(), both.at(1).as_string().c_str());
      }
      r.cookie = o.at("cookie").as_string().c_str();
      r.origin = o.at("origin").as_string().c_str();
      r.server_name = o.at("serverName").as_string().c_str();
      r.body_length = static_cast<std::uint64_t>(o.at("bodyLength").to_number<double>());
      r.complete = o.at("complete").as_bool();
      out.push_back(std::move(r));
    }
    return out;
  }

  /// Empties the record, so that a test's next case reads its own requests only.
  void forget_records() const { std::ofstream(record_, std::ios::binary | std::ios::trunc).flush(); }

  /// Ends the fake; its port then refuses connections. Its record stays readable.
  void stop() {
    if (process_) process_->stop(SIGTERM, std::chrono::seconds(2));
  }

 private:
  static std::filesystem::path repository() { return source_root(); }

  void openssl(const std::string& arguments) const {
    const std::string command = "cd " + shell_quoted(folder_.path().string()) + " && openssl " + arguments + " 2>&1";
    if (!run_program(command)) throw std::runtime_error("openssl failed: openssl " + arguments);
  }

  void make_certificates() {
    static constexpr std::string_view kNewKey = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    openssl("req -x509 " + std::string(kNewKey) +
            " -keyout ca.key -out ca.pem -subj /CN=Quorvia\\ Fake\\ Cloud\\ CA -days 30"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    folder_.write("server.ext", "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                "extendedKeyUsage=serverAuth\nsubjectAltName=" + std::string(kCertificateNames) + "\n");
    openssl("req -new " + std::string(kNewKey) + " -keyout server.key -out server.csr -subj /CN=quorvia.localhost");
    openssl("x509 -req -in server.csr -CA ca.pem -CAkey ca.key -set_serial 0x" + random_hex(16) +
            " -days 30 -extfile server.ext -out server.pem");
  }

  TempFolder folder_;
  std::filesystem::path record_;
  std::unique_ptr<ServerProcess> process_;
  std::uint16_t port_ = 0;
};

}  // namespace tabrix::core::test
