// The client contexts of every trust decision against `openssl s_server` presenting each test
// certificate, and what the client offers as `s_server -trace` shows it.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/sha256.hpp"
#include "qvr-connect/tls/tls_client_config.hpp"
#include "tabrix-testing/redis_server.hpp"
#include "tabrix-testing/server_process.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"
#include "tls/roots_environment.hpp"

namespace qvr::connect {
namespace tls_matrix_test {

using qvr::platform::sha256_hex;

using Bytes = std::vector<std::uint8_t>;
using tabrix::core::TlsSettings;
using tabrix::core::test::ProcessSetup;
using tabrix::core::test::ServerProcess;
using tabrix::core::test::TempFolder;
using tabrix::core::test::TestCertificate;
using tabrix::core::test::TestCertificates;

/// `openssl s_server` on a free loopback port with one certificate, echoing each line reversed
/// (`-rev`), its output read on a thread of its own so that it never blocks on a full pipe.
class TlsMatrixServer {
 public:
  TlsMatrixServer(const TestCertificate& certificate, const std::string& options)
      : child_({"/bin/sh", "-c",
                "exec openssl s_server -accept 127.0.0.1:0 -cert '" + certificate.cert_path.string() + "' -key '" +
                    certificate.key_path.string() + "' -ign_eof -rev " + options + " < /dev/null"},
               ProcessSetup{.piped = true}) {
    while (const auto line = child_.line()) {
      lines_.push_back(*line);
      if (line->rfind("ACCEPT 127.0.0.1:", 0) == 0) {
        port_ = static_cast<std::uint16_t>(std::stoi(line->substr(17)));
        break;
      }
    }
    if (port_ == 0) throw std::runtime_error("s_server did not start: " + (lines_.empty() ? "" : lines_.back()));
    reader_ = std::thread([this] {
      while (const auto line = child_.line()) {
        const std::lock_guard lock(mutex_);
        lines_.push_back(*line);
      }
      const std::lock_guard lock(mutex_);
      ended_ = true;
      ended_changed_.notify_all();
    });
  }
  ~TlsMatrixServer() {
    ::kill(child_.pid(), SIGKILL);
    reader_.join();
  }
  TlsMatrixServer(const TlsMatrixServer&) = delete;
  TlsMatrixServer& operator=(const TlsMatrixServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  /// Everything it printed, once it has ended by itself (`-naccept`).
  std::vector<std::string> output_at_end() {
    std::unique_lock lock(mutex_);
    ended_changed_.wait(lock, [this] { return ended_; });
    return lines_;
  }

 private:
  ServerProcess child_;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable ended_changed_;
  bool ended_ = false;
  std::vector<std::string> lines_;
  std::thread reader_;
};

struct Handshake {
  bool accepted = false;
  std::string failure;  ///< `tls_verify_failure_text`, or OpenSSL's reason when the check passed
  Bytes peer;           ///< the certificate the server sent
  int version = 0;
  std::string suite;
};

/// A socket connected to 127.0.0.1 at `port`.
int tls_matrix_connect(std::uint16_t port) {
  const int fd = tabrix::core::test::connect_loopback(port);
  if (fd < 0) throw std::runtime_error("cannot connect to s_server");
  return fd;
}

/// A TLS handshake with `context` to the server on `port` as `host`, then one line sent and its
/// echo read back, so that the server has finished its side too.
Handshake tls_matrix_handshake(const SslContext& context, std::uint16_t port, const std::string& host) {
  Handshake out;
  const int fd = tls_matrix_connect(port);
  const std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(context.get()), &SSL_free);
  if (!set_tls_server_name(ssl.get(), host)) throw std::runtime_error("server name refused: " + host);
  SSL_set_fd(ssl.get(), fd);
  ERR_clear_error();
  if (SSL_connect(ssl.get()) == 1) {
    char echo[16];
    out.accepted = SSL_write(ssl.get(), "ping\n", 5) == 5 && SSL_read(ssl.get(), echo, sizeof echo) > 0;
    out.version = SSL_version(ssl.get());
    out.suite = SSL_CIPHER_standard_name(SSL_get_current_cipher(ssl.get()));
    SSL_shutdown(ssl.get());
  } else {
    out.failure = tls_verify_failure_text(ssl.get());
    if (out.failure.empty()) {
      const char* reason = ERR_reason_error_string(ERR_peek_error());
      out.failure = reason != nullptr ? reason : "handshake failed";
    }
    ERR_clear_error();
  }
  out.peer = peer_certificate_der(ssl.get());
  ::close(fd);
  return out;
}

Bytes tls_matrix_der(const std::string& pem) { return read_ca_certificates(pem).value().at(0); }

constexpr std::string_view kAccepted = "accepted";

TEST(TlsMatrix, EachDecisionAgainstEachCertificate) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl)";
  const TestCertificates& made = TestCertificates::get();
  // One server for each certificate, in this order.
  const std::vector<const TestCertificate*> certificates = {&made.server(), &made.self_signed(), &made.other_host(),
                                                            &made.expired()};
  std::vector<std::unique_ptr<TlsMatrixServer>> servers;
  for (const TestCertificate* c : certificates) servers.push_back(std::make_unique<TlsMatrixServer>(*c, ""));

  const TempFolder empty_folder;  // a system folder of roots that holds none
  const std::string ca_file = made.ca().cert_path.string();
  const std::string pinned = "the server's certificate is not the pinned one";
  const std::string unknown_issuer = "unable to get local issuer certificate";
  const std::string self_signed = "self-signed certificate";
  const std::string mismatch = "hostname mismatch";
  const std::string address_mismatch = "IP address mismatch";
  const std::string expired = "certificate has expired";

  struct Row {
    std::string what;
    // The settings for the certificate at that place; the pin is that certificate's own where
    // `pin` says "right".
    std::string pin;  // "", "right", "wrong", "63"
    std::optional<std::string> ca_pem;
    bool trust_any;
    std::optional<std::string> roots_file;  // SSL_CERT_FILE
    std::string host;
    std::vector<std::string> outcomes;  // one for each certificate
  };
  const std::string key_and_self_signed = made.server().key_pem + made.self_signed().cert_pem;
  const std::vector<Row> rows = {
      {"trust any", "", std::nullopt, true, std::nullopt, "localhost",
       {std::string(kAccepted), std::string(kAccepted), std::string(kAccepted), std::string(kAccepted)}},
      {"trust any wins over a wrong pin and a CA", "wrong", made.ca().cert_pem, true, std::nullopt, "localhost",
       {std::string(kAccepted), std::string(kAccepted), std::string(kAccepted), std::string(kAccepted)}},
      {"the right pin", "right", std::nullopt, false, std::nullopt, "localhost",
       {std::string(kAccepted), std::string(kAccepted), std::string(kAccepted), std::string(kAccepted)}},
      {"the right pin, another host name", "right", std::nullopt, false, std::nullopt, "db.example.test",
       {std::string(kAccepted), std::string(kAccepted), std::string(kAccepted), std::string(kAccepted)}},
      {"a wrong pin", "wrong", std::nullopt, false, std::nullopt, "localhost", {pinned, pinned, pinned, pinned}},
      {"a wrong pin wins over the CA", "wrong", made.ca().cert_pem, false, ca_file, "localhost",
       {pinned, pinned, pinned, pinned}},
      {"a 63-digit pin is ignored: the system's roots, which hold the CA", "63", std::nullopt, false, ca_file,
       "localhost", {std::string(kAccepted), self_signed, mismatch, expired}},
      {"the CA", "", made.ca().cert_pem, false, std::nullopt, "localhost",
       {std::string(kAccepted), self_signed, mismatch, expired}},
      {"the CA, by address", "", made.ca().cert_pem, false, std::nullopt, "127.0.0.1",
       {std::string(kAccepted), self_signed, address_mismatch, expired}},
      {"the CA alone, not the system's roots beside it", "", made.ca().cert_pem, false,
       made.self_signed().cert_path.string(), "localhost", {std::string(kAccepted), self_signed, mismatch, expired}},
      {"a certificate the CA issued is an anchor itself", "", made.server().cert_pem, false, ca_file, "localhost",
       {std::string(kAccepted), self_signed, unknown_issuer, unknown_issuer}},
      {"a key and one certificate trust that certificate only", "", key_and_self_signed, false, ca_file, "localhost",
       {unknown_issuer, std::string(kAccepted), unknown_issuer, unknown_issuer}},
      {"the system's roots named by SSL_CERT_FILE", "", std::nullopt, false, ca_file, "localhost",
       {std::string(kAccepted), self_signed, mismatch, expired}},
      {"the system's roots, without the test CA", "", std::nullopt, false, empty_folder.path() / "none.pem",
       "localhost", {unknown_issuer, self_signed, unknown_issuer, unknown_issuer}},
  };
  const std::string wrong_pin = sha256_hex(tls_matrix_der(made.ca().cert_pem));
  for (const Row& row : rows) {
    const ScopedRootsEnvironment environment(row.roots_file, empty_folder.path().string());
    for (std::size_t i = 0; i < certificates.size(); ++i) {
      SCOPED_TRACE(row.what + ", certificate " + certificates[i]->cert_path.filename().string());
      const Bytes der = tls_matrix_der(certificates[i]->cert_pem);
      TlsSettings settings{.mode = "strict", .ca_pem = row.ca_pem, .pinned_thumbprint = std::nullopt,
                           .pinned_pem = std::nullopt, .trust_server_certificate = row.trust_any};
      if (row.pin == "right") settings.pinned_thumbprint = sha256_hex(der);
      if (row.pin == "wrong") settings.pinned_thumbprint = wrong_pin;
      if (row.pin == "63") settings.pinned_thumbprint = sha256_hex(der).substr(1);
      const auto trust = tls_client_config(settings);
      ASSERT_TRUE(trust.has_value());
      const auto context = make_ssl_context(*trust);
      ASSERT_TRUE(context.has_value());
      const Handshake handshake = tls_matrix_handshake(*context, servers[i]->port(), row.host);
      EXPECT_EQ(handshake.accepted ? std::string(kAccepted) : handshake.failure, row.outcomes[i]);
      EXPECT_EQ(handshake.peer, der);
      EXPECT_EQ(handshake.accepted, !handshake.peer.empty() && row.outcomes[i] == kAccepted);
    }
  }
}

TEST(TlsMatrix, PeerMatchesPinAfterTheHandshake) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl)";
  const TestCertificates& made = TestCertificates::get();
  TlsMatrixServer server(made.self_signed(), "");
  const auto context = make_ssl_context(TrustAnyCertificate{});
  ASSERT_TRUE(context.has_value());
  const int fd = tls_matrix_connect(server.port());
  SSL* ssl = SSL_new(context->get());
  SSL_set_fd(ssl, fd);
  ASSERT_EQ(SSL_connect(ssl), 1);
  EXPECT_TRUE(peer_matches_pin(ssl, sha256_hex(tls_matrix_der(made.self_signed().cert_pem))));
  EXPECT_FALSE(peer_matches_pin(ssl, sha256_hex(tls_matrix_der(made.server().cert_pem))));
  EXPECT_FALSE(peer_matches_pin(ssl, ""));
  SSL_free(ssl);
  ::close(fd);
}

/// The entries listed under `heading` in the ClientHello of an `s_server -trace` output: the
/// indented lines after it, each without its indentation.
std::vector<std::string> client_hello_entries(const std::vector<std::string>& lines, const std::string& heading) {
  std::vector<std::string> entries;
  bool in_hello = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find("ClientHello") != std::string::npos) in_hello = true;
    if (lines[i].find("ServerHello") != std::string::npos) in_hello = false;
    if (!in_hello || lines[i].find(heading) == std::string::npos) continue;
    const std::size_t depth = lines[i].find_first_not_of(' ');
    for (std::size_t j = i + 1; j < lines.size(); ++j) {
      const std::size_t inner = lines[j].find_first_not_of(' ');
      if (inner == std::string::npos || inner <= depth) break;
      entries.push_back(lines[j].substr(inner));
    }
    break;
  }
  return entries;
}

TEST(TlsMatrix, TheClientHelloOffersOnlyTheListedVersionsSuitesAndGroups) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl)";
  const TestCertificates& made = TestCertificates::get();
  TlsMatrixServer server(made.server(), "-trace -naccept 1");
  const auto context = make_ssl_context(CaRoots{{tls_matrix_der(made.ca().cert_pem)}});
  ASSERT_TRUE(context.has_value());
  const Handshake handshake = tls_matrix_handshake(*context, server.port(), "localhost");
  EXPECT_TRUE(handshake.accepted);
  EXPECT_EQ(handshake.version, TLS1_3_VERSION);
  EXPECT_EQ(handshake.suite, "TLS_AES_256_GCM_SHA384");
  const std::vector<std::string> lines = server.output_at_end();
  EXPECT_EQ(client_hello_entries(lines, "supported_versions"),
            (std::vector<std::string>{"TLS 1.3 (772)", "TLS 1.2 (771)"}));
  EXPECT_EQ(client_hello_entries(lines, "supported_groups"),
            (std::vector<std::string>{"ecdh_x25519 (29)", "secp256r1 (P-256) (23)", "secp384r1 (P-384) (24)"}));
  // OpenSSL adds the signalling value of RFC 5746 to every TLS 1.2 offer; it is no suite.
  EXPECT_EQ(client_hello_entries(lines, "cipher_suites"),
            (std::vector<std::string>{"{0x13, 0x02} TLS_AES_256_GCM_SHA384",
                                      "{0x13, 0x01} TLS_AES_128_GCM_SHA256",
                                      "{0x13, 0x03} TLS_CHACHA20_POLY1305_SHA256",
                                      "{0xC0, 0x2C} TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
                                      "{0xC0, 0x2B} TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
                                      "{0xCC, 0xA9} TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
                                      "{0xC0, 0x30} TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
                                      "{0xC0, 0x2F} TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
                                      "{0xCC, 0xA8} TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
                                      "{0x00, 0xFF} TLS_EMPTY_RENEGOTIATION_INFO_SCSV"}));
  const std::vector<std::string> shares = client_hello_entries(lines, "key_share");
  ASSERT_FALSE(shares.empty());
  EXPECT_EQ(shares.front(), "NamedGroup: ecdh_x25519 (29)");
}

TEST(TlsMatrix, Tls12ServersAreReachedAndOlderOnesRefused) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl)";
  const TestCertificates& made = TestCertificates::get();
  const auto context = make_ssl_context(CaRoots{{tls_matrix_der(made.ca().cert_pem)}});
  ASSERT_TRUE(context.has_value());
  {
    TlsMatrixServer server(made.server(), "-tls1_2");
    const Handshake handshake = tls_matrix_handshake(*context, server.port(), "localhost");
    EXPECT_TRUE(handshake.accepted);
    EXPECT_EQ(handshake.version, TLS1_2_VERSION);
    EXPECT_EQ(handshake.suite, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384");
  }
  {
    TlsMatrixServer server(made.server(), "-tls1_1 -cipher DEFAULT@SECLEVEL=0");
    const Handshake handshake = tls_matrix_handshake(*context, server.port(), "localhost");
    EXPECT_FALSE(handshake.accepted);
    // The server finds no version it speaks in the offer.
    EXPECT_EQ(handshake.failure, "tlsv1 alert protocol version");
  }
}

}  // namespace tls_matrix_test
}  // namespace qvr::connect
