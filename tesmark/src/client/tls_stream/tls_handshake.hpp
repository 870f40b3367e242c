#pragma once
// The TLS handshake of a connection and the trust it rests on. Every handshake reads its roots,
// CA sources and client identity anew from the `Config`, so a changed certificate file is read by
// the next connection; only the OpenSSL context of an offer and a verifier (the suites, groups and
// versions, and pin, trust in anything or chain verification) is made once and shared by the
// handshakes that use the same, from any thread. Events go to "tesmark::client::tls_stream".
//
// The server's certificate is judged by the first that applies: a pin (the SHA-256 of the
// end-entity certificate's DER bytes, as 64 lower-case digits, must equal the pin; issuer, names
// and dates are not looked at), then `trust_cert` (anything), then
// OpenSSL's chain verification against `build_root_store`: the system's roots (`SSL_CERT_FILE` and
// `SSL_CERT_DIR` when set, else OpenSSL's default file and folder) plus the CA sources, with the
// server name and validity dates checked. In every case the handshake signatures are verified
// against the certificate's key. The offer is the program's one (platform/tls_offer.hpp), and so
// are the three ways of judging the certificate and the server's name (platform/tls_trust.hpp); in
// strict mode the single application protocol "tds/8.0" is offered.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "tesmark/client/config.hpp"
#include "client/tls/prelogin_tls_stream.hpp"
#include "tesmark/client/transport.hpp"
#include "tesmark/error.hpp"

struct x509_store_st;
struct evp_pkey_st;

namespace tesmark {

/// The algorithms a handshake uses: the offer's suites and groups, in order.
struct CryptoProvider {
  std::string tls13_suites;
  std::string tls12_suites;
  std::string groups;
};

/// Makes `provider` the one every later handshake of the process uses (a host program's choice);
/// null puts the default back.
void install_crypto_provider(std::shared_ptr<const CryptoProvider> provider);
/// The installed provider, else a new default one (the program's offer); logs which.
[[nodiscard]] std::shared_ptr<const CryptoProvider> choose_crypto_provider();

/// An IP literal is matched against the certificate's IP addresses, anything else as a DNS name.
struct TlsServerName {
  std::string name;
  bool ip_address = false;
  friend bool operator==(const TlsServerName&, const TlsServerName&) = default;
};

/// The override, else the host ("." or none: "localhost"). A text that is neither a DNS name nor
/// an IP address is `Tls` "invalid dns name", unless `trust_cert` is set: then a placeholder name
/// that nothing is matched against.
[[nodiscard]] std::expected<TlsServerName, TdsError> tls_server_name(const Config& config);

/// DER certificates of a .pem/.crt (CERTIFICATE blocks, a leading byte-order mark skipped) or .der
/// file (the whole file, none when empty); other extensions are refused.
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, TdsError> load_certificates(
    const std::filesystem::path& path);

/// Owned OpenSSL objects.
using RootStore = std::unique_ptr<x509_store_st, void (*)(x509_store_st*)>;
using PrivateKey = std::unique_ptr<evp_pkey_st, void (*)(evp_pkey_st*)>;

struct ClientIdentity {
  std::vector<std::vector<std::uint8_t>> certificates;  ///< never empty
  PrivateKey key{nullptr, nullptr};
};

/// The certificates and the first private key (PKCS #1, PKCS #8 or SEC1) of the two files.
[[nodiscard]] std::expected<ClientIdentity, TdsError> load_client_identity(const std::filesystem::path& certificate,
                                                                           const std::filesystem::path& key);

/// The system's roots, then each CA source's certificates; they add up, never replace.
[[nodiscard]] std::expected<RootStore, TdsError> build_root_store(const Config& config);

/// The failure of a handshake, as users read it: a certificate the verification refused (with
/// `trust_cert` off) is `Tls` "the server's certificate was rejected during the TLS handshake:
/// {OpenSSL's reason}."; everything else, a pin mismatch and framing failures among it, `Io` with
/// the failure's kind and text.
[[nodiscard]] TdsError explain_tls_failure(const IoFailure& failure, bool certificate_rejected, const Config& config);

/// Runs the handshake over `stream` and gives the TLS channel, ready for TDS packets (the caller
/// ends the framing with `finish_handshake`). `strict` offers "tds/8.0".
boost::asio::awaitable<std::expected<std::unique_ptr<TlsChannel>, TdsError>> open_tls_channel(
    const Config& config, PreloginTlsStream stream, bool strict);

/// The framing stream under a channel.
[[nodiscard]] PreloginTlsStream& prelogin_stream(TlsChannel& channel);

}  // namespace tesmark
