#pragma once
// The client's connection settings: where the server is, how to sign in, how much to encrypt and
// on what grounds to trust the server's certificate. A `Config` is assembled by its owner and then
// handed whole to `establish_connection`, which reads it once; nothing in it is shared.
//
// Secrets (a password, a federated token) live only in `SecretBytes`, from here to the wiped
// login message: no other copy of them is made on the way.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/clock.hpp"
#include "platform/secret_bytes.hpp"
#include "tesmark/error.hpp"
#include "tesmark/tds/codec/prelogin.hpp"

namespace tesmark {

/// A SQL Server login: the login message carries the user name and the (scrambled) password.
struct SqlServerLogin {
  std::string user_name;
  qvr::platform::SecretBytes password;
};

/// The account the program runs under, through the platform's security package
/// (`Config::security_provider`).
struct Integrated {};

/// A federated-authentication token, announced in PRELOGIN and carried in the login message.
struct FederatedToken {
  qvr::platform::SecretBytes token;
};

using SignIn = std::variant<SqlServerLogin, Integrated, FederatedToken>;

/// A certificate file of extra trust roots (.pem, .crt or .der).
struct CaFile {
  std::filesystem::path path;
  friend bool operator==(const CaFile&, const CaFile&) = default;
};

/// Extra trust roots in memory: a PEM bundle or one DER certificate.
struct CaBundle {
  std::vector<std::uint8_t> bytes;
  friend bool operator==(const CaBundle&, const CaBundle&) = default;
};

using CaSource = std::variant<CaFile, CaBundle>;

/// "the path" or "in-memory CA bundle (1234 bytes)", as messages name a source.
[[nodiscard]] std::string describe_ca_source(const CaSource& source);

/// Certificate and key files presented to the server for mutual TLS.
struct ClientCertificate {
  std::filesystem::path certificate;
  std::filesystem::path key;
};

/// On what grounds the server's certificate is trusted, first match winning: a pin, then any
/// certificate at all, then the system's roots plus `ca_sources` (which add to the system roots,
/// never replace them).
struct TrustSettings {
  std::vector<CaSource> ca_sources;
  /// SHA-256 of the certificate's DER bytes as lower-case hexadecimal digits.
  std::optional<std::string> pinned_sha256;
  bool trust_cert = false;
  std::optional<ClientCertificate> client_certificate;
  /// The name presented and checked instead of the host.
  std::optional<std::string> server_name_override;
};

class SecurityContext;

/// Starts an integrated sign-in towards `target` (the service principal name). This platform has
/// no security package: a `Config` has none by default, and an integrated sign-in without one
/// fails before anything is sent.
using SecurityProvider =
    std::function<std::expected<std::unique_ptr<SecurityContext>, TdsError>(std::string_view target)>;

struct Config {
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> instance_name;
  std::optional<std::string> database;
  std::optional<std::string> app_name;
  std::optional<std::string> client_host_name;
  std::optional<std::uint32_t> packet_size;
  bool read_only_intent = false;
  /// Invalid UTF-16 in result texts becomes U+FFFD instead of failing the read.
  bool lossy_text = false;
  EncryptionMode encryption = EncryptionMode::Required;
  std::optional<SignIn> sign_in;
  /// Bounds each wait for the next part of an answer once the connection is ready.
  std::optional<std::chrono::nanoseconds> command_timeout = std::chrono::seconds(30);
  /// Not read by `establish_connection`: its caller's bound on the whole establishment.
  std::optional<std::chrono::nanoseconds> handshake_timeout = std::chrono::seconds(15);
  TrustSettings tls;
  /// What the command deadline is measured by.
  std::shared_ptr<qvr::platform::Clock> clock = qvr::platform::real_clock();
  SecurityProvider security_provider;

  /// Accept any server certificate. Refused (`Io` `InvalidInput`) once a CA source was added.
  [[nodiscard]] std::expected<void, TdsError> trust_cert();
  /// Adds an in-memory CA bundle. Refused (`Io` `InvalidInput`) when `trust_cert` is set.
  [[nodiscard]] std::expected<void, TdsError> trust_cert_ca_bundle(std::vector<std::uint8_t> bytes);
  /// Adds a CA file. Refused (`Io` `InvalidInput`) when `trust_cert` is set.
  [[nodiscard]] std::expected<void, TdsError> trust_cert_ca(std::filesystem::path path);
  /// Keeps only the hexadecimal digits of `thumbprint`, lower-cased; no length check, so a pin of
  /// the wrong length refuses every server.
  void pin_server_certificate(std::string_view thumbprint);
  void client_certificate(std::filesystem::path certificate, std::filesystem::path key);
};

/// "'trust_cert' and 'trust_cert_ca'/'trust_cert_ca_bundle' are mutual exclusive! Only use one."
inline constexpr std::string_view kTrustCertWithCaSources =
    "'trust_cert' and 'trust_cert_ca'/'trust_cert_ca_bundle' are mutual exclusive! Only use one.";
inline constexpr std::string_view kCaBundleWithTrustCert =
    "'trust_cert' and 'trust_cert_ca_bundle' are mutual exclusive! Only use one.";

}  // namespace tesmark
