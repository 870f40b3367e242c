#pragma once
// How a database connection decides to trust the server's certificate, and the OpenSSL client
// context made from that decision.
//
// A connection's `TlsSettings` give one of four decisions, the first that applies winning:
//   1. `trust_server_certificate`: any certificate chain is accepted (`TrustAnyCertificate`);
//   2. a pinned thumbprint that normalizes to 64 digits: only the server certificate whose DER
//      bytes have that SHA-256 digest is accepted (`PinnedCertificate`); a pin of any other length
//      is ignored;
//   3. a `ca_pem` that is not blank: the server's chain must end at one of its certificates, and
//      at nothing else (`CaRoots`);
//   4. otherwise the system's trust anchors (`SystemRoots`): OpenSSL's default file and folder,
//      which the environment variables SSL_CERT_FILE and SSL_CERT_DIR replace. No anchors are
//      compiled into the program.
// In the last two the server name and the validity dates are verified as well; in the first two
// neither is. In all four the handshake's signatures are verified with the server certificate's
// key, so a server must hold the private key of the certificate it shows.
//
// The TLS offer is the same for every decision: TLS 1.3 and TLS 1.2, nothing older; the suites of
// `kTls13Suites` and `kTls12Suites` in that order; the groups x25519, P-256 and P-384; no client
// certificate, no application protocol.
//
// Drivers that drive OpenSSL themselves use `make_ssl_context` and `set_tls_server_name`. Drivers
// whose client library makes the TLS connection (libpq) map the decision to their own options:
// `roots_pem_text` and `system_roots_pem` give the root file's contents, and `peer_matches_pin`
// checks a pin on the connection after its handshake.
//
// Everything here is safe to call from any thread. A context, once made, is never changed and may
// serve handshakes on several threads at once.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/tls_offer.hpp"
#include "platform/tls_trust.hpp"
#include "qvr-connect/values/connector_error.hpp"
#include "tabrix-core/source/source_connection.hpp"

namespace qvr::connect {

/// The decisions are the platform's (platform/tls_trust.hpp), so that every TLS client of the
/// program judges a server the same way.
using TrustAnyCertificate = qvr::platform::TrustAnyCertificate;
using PinnedCertificate = qvr::platform::PinnedCertificate;
/// Each certificate of the CA text is an anchor, whether a self-signed root, an intermediate or
/// the server's own certificate (libpq, which reads them from a file, takes only self-signed roots
/// as anchors).
using CaRoots = qvr::platform::CaCertificates;
using SystemRoots = qvr::platform::SystemRoots;

/// The one decision of a connection's TLS settings.
using TlsTrust = std::variant<TrustAnyCertificate, PinnedCertificate, CaRoots, SystemRoots>;

/// The offer every TLS client of the program makes (platform/tls_offer.hpp).
inline constexpr std::string_view kTls13Suites = qvr::platform::kTls13Suites;
inline constexpr std::string_view kTls12Suites = qvr::platform::kTls12Suites;
inline constexpr std::string_view kTlsGroups = qvr::platform::kTlsGroups;

/// The text a handshake fails with when the server's certificate is not the pinned one.
inline constexpr std::string_view kNotThePinnedCertificate = "the server's certificate is not the pinned one";

/// OpenSSL 3's one-time library set-up (its error texts, its configuration file, the default
/// provider that holds every algorithm offered here). The first call does it; later calls, from
/// any thread, do nothing and report nothing. Every function here that needs OpenSSL calls it, so
/// a program's start-up may call it but need not.
void install_default_provider();

/// `text` with only its ASCII hexadecimal digits, lower-cased: colons, blanks and every other
/// character are dropped ("AB:cd 0x1" gives "abcd01"). A pin is used only when 64 digits remain.
[[nodiscard]] std::string normalize_pin(std::string_view text);

/// The DER bytes of the CERTIFICATE sections of the PEM text `text`, in order; other sections
/// (keys, parameters) and text between sections are skipped. Errors (`invalidInput`): a section
/// that cannot be read (damaged base64, no END line) "The CA file is not a PEM certificate."; no
/// certificate at all "The CA file holds no certificate.". The bytes are not checked to be a
/// certificate here.
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, ConnectorError> read_ca_certificates(
    std::string_view text);

/// The DER bytes of the first certificate of the pinned PEM text `pem`, when its SHA-256 digest is
/// the pin `thumbprint` normalizes to (`normalize_pin`): the check of a driver whose client library
/// is handed the pinned certificate itself, so that the certificate it trusts is the one the
/// thumbprint names. Errors: those of `read_ca_certificates` for a PEM text without a readable
/// certificate; `tlsUntrusted` with its standard sentence when the digest is not the pin (a pin
/// of any other length than 64 digits included).
[[nodiscard]] std::expected<std::vector<std::uint8_t>, ConnectorError> pinned_certificate(std::string_view pem,
                                                                                          std::string_view thumbprint);

/// The decision of `settings` (rules in the comment at the top). `mode` and `pinned_pem` are not
/// read. Errors, only from a `ca_pem` that decides: those of `read_ca_certificates`, and
/// `ca_certificate_unusable` when a section's bytes are no X.509 certificate.
[[nodiscard]] std::expected<TlsTrust, ConnectorError> tls_client_config(const tabrix::core::TlsSettings& settings);

/// An OpenSSL client context, owned jointly by those who hold it and freed with the last. It is
/// never changed after `make_ssl_context` returns; a caller makes its `SSL` objects from it and
/// must not change the context itself.
using SslContext = std::shared_ptr<ssl_ctx_st>;

/// The client context of `trust`, with the offer of the comment at the top. Pin and trust-any
/// replace OpenSSL's chain verification by their own check of the server certificate; the pin's
/// mismatch fails the handshake with the verify result X509_V_ERR_APPLICATION_VERIFICATION, which
/// `tls_verify_failure_text` turns into `kNotThePinnedCertificate`. `CaRoots` gives a store that
/// holds only its certificates; `SystemRoots` OpenSSL's default paths as the environment names
/// them when the context is made: the file read then, the folders searched by hash at each
/// verification (a path that cannot be read leaves fewer anchors, and no error). Error:
/// `tlsUntrusted` with its standard sentence when OpenSSL refuses the offer.
[[nodiscard]] std::expected<SslContext, ConnectorError> make_ssl_context(const TlsTrust& trust);

/// Sets on `ssl`, before its handshake, the name the server is asked for and the name its
/// certificate must hold (platform/tls_trust.hpp). The name is checked only where the context
/// verifies the chain (`CaRoots`, `SystemRoots`).
using qvr::platform::set_tls_server_name;

/// Why the handshake of `ssl` failed its certificate check, for the driver's error detail:
/// `kNotThePinnedCertificate` for a pin mismatch, else OpenSSL's text of its verify result
/// ("certificate has expired", "hostname mismatch", …); empty when the check passed.
[[nodiscard]] std::string tls_verify_failure_text(const ssl_st* ssl);

/// The DER bytes of the certificate the server of `ssl` sent (its end-entity one); empty when it
/// sent none.
[[nodiscard]] std::vector<std::uint8_t> peer_certificate_der(const ssl_st* ssl);

/// Whether the server of `ssl` sent a certificate whose SHA-256 digest is `pin` (64 lower-case
/// digits): the pin check of a client library that takes no verifier, run after its handshake.
[[nodiscard]] bool peer_matches_pin(const ssl_st* ssl, std::string_view pin);

/// `roots`' certificates as one PEM text, in order: the root file of a client library that reads
/// its roots from a file.
[[nodiscard]] std::string roots_pem_text(const CaRoots& roots);

/// The system's trust anchors as one PEM text, for a client library that reads its roots from a
/// file: the certificates of OpenSSL's default file (SSL_CERT_FILE when set), then those of each
/// default folder (SSL_CERT_DIR when set, folders separated by ":"; only the files named by hash,
/// "xxxxxxxx.N", which are what OpenSSL reads there), each certificate once. Files that cannot be
/// read are skipped; no anchor at all gives an empty text. The text is kept for the process and
/// read again when the file or a folder has another modification time or size (a folder's
/// changes when a file is added, removed or renamed in it).
[[nodiscard]] std::string system_roots_pem();

}  // namespace qvr::connect
