#pragma once
// How a TLS client of the program decides to trust a server, written once for every client: the
// SQL Server client, the database connectors and any HTTPS client. A client makes its context
// with the offer (tls_offer.hpp), puts one `TlsTrust` decision on it with `apply_tls_trust`, and
// names the server on each connection with `set_tls_server_name`. The pieces the decisions are
// made of (the DNS-name test, a certificate's DER bytes and fingerprint, PEM blocks, OpenSSL's
// reason for a failure) are here too, for the callers that read trust files or show a
// certificate.
//
// Errors are values: `TlsTrustError`, or plain text, which each caller turns into its own error.
// Nothing here throws. Everything is safe to call from any thread; a context is changed only by
// the one caller that sets it up, before its first connection.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// OpenSSL's own names for SSL_CTX, SSL and X509, so that this header needs none of OpenSSL's.
struct ssl_ctx_st;
struct ssl_st;
struct x509_st;

namespace qvr::platform {

using CertificateDer = std::vector<std::uint8_t>;

// ----------------------------------------------------------------------------- names

/// Whether a DNS name may end in the root's ".", as in "db.example.com.".
enum class TrailingDot : bool { refused, allowed };

/// Whether `name` is a DNS name a client may ask a server for: at most 253 characters in all (a
/// trailing "." counted), labels of 1 to 63 ASCII letters, digits, "-" or "_", none starting or
/// ending with "-", joined by "."; one trailing "." only where `trailing_dot` allows it. A dotted
/// IPv4 address is such a name; an IPv6 one, an empty text or "." is not.
[[nodiscard]] bool is_dns_name(std::string_view name, TrailingDot trailing_dot);

/// Whether `text` is an IPv4 address in dotted form or an IPv6 address, as `inet_pton` reads
/// them: no brackets, no zone, no zero byte.
[[nodiscard]] bool is_ip_literal(std::string_view text);

/// Names the server on `ssl`, before its handshake: "[…]" brackets around `host` are dropped; an
/// IP literal is sent no server name indication and the certificate must hold it as an IP
/// address alternative name; anything else is sent as the server name indication and must be a
/// DNS alternative name of the certificate (wildcards only as a whole first label, the subject's
/// commonName never read). The name is checked only where the chain is verified (`CaCertificates`,
/// `SystemRoots`, `RootsOfEachConnection`). False, with OpenSSL's error queue emptied, when the
/// name is empty, holds a zero byte, or OpenSSL refuses it.
[[nodiscard]] bool set_tls_server_name(ssl_st* ssl, std::string_view host);

// ----------------------------------------------------------------------------- certificates

/// The DER bytes of `certificate`; empty for none or one OpenSSL cannot encode.
[[nodiscard]] CertificateDer certificate_der(const x509_st* certificate);

/// The pin check: whether `der` is a certificate's bytes (not empty) whose `sha256_hex`
/// (sha256.hpp) is `pin`, 64 lower-case hexadecimal digits. Nothing else of the certificate
/// (issuer, names, dates) is looked at.
[[nodiscard]] bool certificate_matches_pin(std::span<const std::uint8_t> der, std::string_view pin);

/// Which of the errors OpenSSL queued on this thread a reason is read from: the first is the
/// failure deepest down, the last the one the failed call itself reported.
enum class QueuedError : bool { first, last };

/// OpenSSL's reason text for the `which` error it queued on this thread; none when it queued none
/// or has no text for it. The thread's queue is emptied either way, so no later call reads a
/// stale error.
[[nodiscard]] std::optional<std::string> openssl_queued_reason(QueuedError which);

/// OpenSSL's reason for the last error it queued on this thread, "unknown error" when there is
/// none; the queue is emptied as by `openssl_queued_reason`.
[[nodiscard]] std::string openssl_reason();

/// One block of a PEM text: the label of its BEGIN line and its base64 decoded.
struct PemBlock {
  std::string label;  ///< "CERTIFICATE", "PRIVATE KEY", …
  std::vector<std::uint8_t> der;
};

/// What a PEM text holds, read as OpenSSL reads a CA file: block after block, text between blocks
/// skipped, up to the end or the first block that cannot be read.
struct PemBlocks {
  std::vector<PemBlock> blocks;  ///< in the order of the text; those before a damaged block
  /// Why the block after `blocks` could not be read (OpenSSL's reason: damaged base64, no END
  /// line, …); none when the text was read to its end.
  std::optional<std::string> damage;
};

/// The blocks of `text` (an empty text holds none). A text longer than OpenSSL reads at once
/// (2 GiB) is damaged from its start. The decoded bytes OpenSSL held are wiped before they are
/// freed, since a block may be a private key; wiping the copies in the result is the caller's.
[[nodiscard]] PemBlocks read_pem_blocks(std::string_view text);

/// The DER bytes of the "CERTIFICATE" blocks of `blocks`, in order; the bytes are not checked to
/// be a certificate.
[[nodiscard]] std::vector<CertificateDer> certificate_blocks(std::vector<PemBlock> blocks);

// ----------------------------------------------------------------------------- the decision

/// Accept whatever certificate chain the server sends. The handshake's signatures are still
/// verified with the key of the certificate the server shows.
struct TrustAnyCertificate {
  /// The signature schemes the client accepts (OpenSSL's list form), in order; empty: OpenSSL's
  /// own list.
  std::string_view signature_schemes;
  friend bool operator==(const TrustAnyCertificate&, const TrustAnyCertificate&) = default;
};

/// The signature schemes of the SQL Server client's trust in anything, in order.
inline constexpr std::string_view kTrustAnySignatureSchemes =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:"
    "ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";

/// Accept only the server certificate that passes the pin check (`certificate_matches_pin`)
/// with `pin`; its issuer, names and dates are not looked at.
struct PinnedCertificate {
  std::string pin;  ///< 64 lower-case hexadecimal digits, as `sha256_hex` writes them
  friend bool operator==(const PinnedCertificate&, const PinnedCertificate&) = default;
};

/// The server's chain must end at one of these certificates, and at no other root. Each is an
/// anchor, whether a self-signed root, an intermediate or the server's own certificate.
struct CaCertificates {
  std::vector<CertificateDer> certificates;  ///< DER bytes, each one X.509 certificate; never empty
  friend bool operator==(const CaCertificates&, const CaCertificates&) = default;
};

/// The server's chain must end at one of the system's trust anchors: OpenSSL's default file and
/// folder, which SSL_CERT_FILE and SSL_CERT_DIR replace, as the environment names them when the
/// decision is applied (the file read then, the folders searched at each verification; a path
/// that cannot be read leaves fewer anchors, and no error). No anchors are compiled in.
struct SystemRoots {
  friend bool operator==(const SystemRoots&, const SystemRoots&) = default;
};

/// The chain is verified against the store the caller puts on each connection
/// (`SSL_set0_verify_cert_store`) before its handshake: for a client that reads its roots anew
/// for every connection. The context itself holds no roots, so a connection given none fails.
struct RootsOfEachConnection {
  friend bool operator==(const RootsOfEachConnection&, const RootsOfEachConnection&) = default;
};

/// One decision of how to trust a server.
using TlsTrust = std::variant<TrustAnyCertificate, PinnedCertificate, CaCertificates, SystemRoots,
                              RootsOfEachConnection>;

/// Why `apply_tls_trust` failed.
struct TlsTrustError {
  enum class Kind : std::uint8_t {
    refused,             ///< OpenSSL refused a setting of the decision (a signature scheme list, a store)
    unusable_certificate ///< a `CaCertificates` certificate is no X.509 certificate, or its store refused it
  };
  Kind kind = Kind::refused;
  std::string reason;  ///< `openssl_reason()` at the failure
  friend bool operator==(const TlsTrustError&, const TlsTrustError&) = default;
};

/// Puts `trust` on the client context `context`, which must be new (no verifier, no store of its
/// own yet): the server's certificate is required, then judged as the decision says. A pin and
/// trust in anything replace OpenSSL's chain verification by their own check; the pin's mismatch
/// fails the handshake with the verify result X509_V_ERR_APPLICATION_VERIFICATION, which a
/// caller reads (`SSL_get_verify_result`) to say that the certificate is not the pinned one. The
/// context keeps its own copy of the pin (and of the `CaCertificates` store) until it is freed.
/// On an error the context is not to be used; OpenSSL's error queue is left empty either way.
[[nodiscard]] std::expected<void, TlsTrustError> apply_tls_trust(ssl_ctx_st* context, const TlsTrust& trust);

}  // namespace qvr::platform
