/*
 * Turns a trust decision into settings on an OpenSSL context and holds the certificate, host name
 * and error helpers around it. apply_tls_trust switches peer verification on, then the type held
 * by the variant picks an apply overload, which may install a callback in place of chain
 * verification or a set of anchors. The host that a connection must prove is set apart from this,
 * per connection, by set_tls_server_name. Failures carry a reason from OpenSSL's per-thread error
 * queue; fetching it empties the queue, so it is read right after the call that failed.
 */
#include "platform/tls_trust.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "platform/sha256.hpp"

namespace qvr::platform {
namespace {

bool is_dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

std::string_view without_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// The pin a context's verifier reads lives in the context itself, freed with it, so that no caller
// has to keep it alive beside the context.
void free_pin(void*, void* pin, CRYPTO_EX_DATA*, int, long, void*) { delete static_cast<std::string*>(pin); }

// The slot number is shared by the contexts of the whole process, so it is requested once, on
// first use. A failure is remembered as well: the negative value stays, and later pinned decisions
// are refused.
int pin_index() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_pin);
  return index;
}

// Called instead of OpenSSL's chain verification: a pin looks at the end-entity certificate only,
// whatever its issuer, names or dates.
int verify_pinned_certificate(X509_STORE_CTX* store, void* argument) {
  const std::string& pin = *static_cast<const std::string*>(argument);
  // A missing certificate gives empty DER, which matches no pin and so ends in the refusal below.
  if (certificate_matches_pin(certificate_der(X509_STORE_CTX_get0_cert(store)), pin)) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// This stands in for the whole verification, host name check included, so a name set by
// set_tls_server_name is not compared here.
int accept_any_certificate(X509_STORE_CTX* store, void*) {
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

std::unexpected<TlsTrustError> trust_failed(TlsTrustError::Kind kind) {
  return std::unexpected(TlsTrustError{kind, openssl_reason()});
}

std::expected<void, TlsTrustError> apply(SSL_CTX* context, const TrustAnyCertificate& any) {
  SSL_CTX_set_cert_verify_callback(context, accept_any_certificate, nullptr);
  if (!any.signature_schemes.empty() &&
      SSL_CTX_set1_sigalgs_list(context, std::string(any.signature_schemes).c_str()) != 1) {
    return trust_failed(TlsTrustError::Kind::refused);
  }
  return {};
}

std::expected<void, TlsTrustError> apply(SSL_CTX* context, const PinnedCertificate& pinned) {
  const int index = pin_index();
  if (index < 0) return trust_failed(TlsTrustError::Kind::refused);
  auto pin = std::make_unique<std::string>(pinned.pin);
  // Storing a new value does not free the one it replaces, so an earlier pin is deleted by hand,
  // and after the swap, so that the slot never points at freed memory. If storing fails, the
  // earlier pin stays in place and the unique_ptr frees the new one.
  void* earlier = SSL_CTX_get_ex_data(context, index);
  if (SSL_CTX_set_ex_data(context, index, pin.get()) != 1) return trust_failed(TlsTrustError::Kind::refused);
  delete static_cast<std::string*>(earlier);
  SSL_CTX_set_cert_verify_callback(context, verify_pinned_certificate, pin.release());  // the context owns it
  return {};
}

std::expected<void, TlsTrustError> apply(SSL_CTX* context, const CaCertificates& roots) {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return trust_failed(TlsTrustError::Kind::refused);
  SSL_CTX_set_cert_store(context, store);  // the context owns the store from here
  for (const CertificateDer& der : roots.certificates) {
    // d2i_X509 moves the pointer it is given, so it gets a copy.
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    const bool added = certificate != nullptr && X509_STORE_add_cert(store, certificate) == 1;
    // The store took its own reference when the certificate was added, so this one is released
    // either way.
    X509_free(certificate);
    if (!added) return trust_failed(TlsTrustError::Kind::unusable_certificate);
  }
  // Every certificate given is an anchor, an intermediate or the server's own as well as a
  // self-signed root.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(context), X509_V_FLAG_PARTIAL_CHAIN);
  return {};
}

std::expected<void, TlsTrustError> apply(SSL_CTX* context, const SystemRoots&) {
  // Paths that cannot be read leave fewer anchors: no error, and none left queued.
  SSL_CTX_set_default_verify_paths(context);
  ERR_clear_error();
  return {};
}

std::expected<void, TlsTrustError> apply(SSL_CTX*, const RootsOfEachConnection&) { return {}; }

}  // namespace

// Checks label by label. The loop also runs with start equal to the size, so a dot left at the end
// yields one last empty label and a refusal: "a.b." is cut to "a.b" and passes when the trailing
// dot is allowed, and otherwise fails at start 4. Underscores are accepted.
bool is_dns_name(std::string_view name, TrailingDot trailing_dot) {
  if (name.empty() || name.size() > 253) return false;
  if (trailing_dot == TrailingDot::allowed && name.back() == '.') name.remove_suffix(1);
  for (std::size_t start = 0; start <= name.size();) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    const std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (const char c : label) {
      if (!is_dns_label_char(c)) return false;
    }
    start = dot + 1;
  }
  return true;
}

bool is_ip_literal(std::string_view text) {
  // inet_pton stops at the first NUL, so without this check an address followed by a NUL and more
  // text would pass.
  if (text.find('\0') != std::string_view::npos) return false;
  const std::string literal(text);
  unsigned char address[16];
  return inet_pton(AF_INET, literal.c_str(), address) == 1 || inet_pton(AF_INET6, literal.c_str(), address) == 1;
}

// Must run before the handshake. An address, with or without brackets ("[::1]" becomes "::1"), is
// matched against the certificate's IP entries and sends no server name, since that TLS extension
// carries DNS names only. For a DNS name the flags rule out partial wildcards such as
// "w*.example.com" and any fallback to the subject's common name.
bool set_tls_server_name(ssl_st* ssl, std::string_view host) {
  host = without_brackets(host);
  if (host.empty() || host.find('\0') != std::string_view::npos) return false;
  const std::string name(host);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  unsigned char address[16];
  if (inet_pton(AF_INET, name.c_str(), address) == 1) return X509_VERIFY_PARAM_set1_ip(param, address, 4) == 1;
  if (inet_pton(AF_INET6, name.c_str(), address) == 1) return X509_VERIFY_PARAM_set1_ip(param, address, 16) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  const bool ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1 && SSL_set1_host(ssl, name.c_str()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

CertificateDer certificate_der(const x509_st* certificate) {
  if (certificate == nullptr) return {};
  // The first call only measures; the second writes through a cursor that it moves, which is why
  // der.data() is not passed directly.
  const int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return {};
  CertificateDer der(static_cast<std::size_t>(size));
  unsigned char* cursor = der.data();
  i2d_X509(certificate, &cursor);
  return der;
}

// The comparison is exact text, so a pin must be spelled just as sha256_hex writes a digest. Empty
// DER, the failure value of certificate_der, is refused before hashing.
bool certificate_matches_pin(std::span<const std::uint8_t> der, std::string_view pin) {
  return !der.empty() && sha256_hex(der) == pin;
}

std::optional<std::string> openssl_queued_reason(QueuedError which) {
  const unsigned long code = which == QueuedError::first ? ERR_peek_error() : ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  // Cleared whatever was found, so that a stale error is not blamed on a later call.
  ERR_clear_error();
  if (reason == nullptr) return std::nullopt;
  return std::string(reason);
}

std::string openssl_reason() { return openssl_queued_reason(QueuedError::last).value_or("unknown error"); }

// Blocks read before a damaged one are kept, so a caller has to look at damage as well as at
// blocks. Text without a single block gives neither.
PemBlocks read_pem_blocks(std::string_view text) {
  PemBlocks out;
  if (text.empty()) return out;
  if (text.size() > static_cast<std::size_t>(INT_MAX)) {
    out.damage = "the text is too long";
    return out;
  }
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                      &BIO_free);
  if (!bio) {
    out.damage = openssl_reason();
    return out;
  }
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    ERR_clear_error();
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) {
      // OpenSSL reports the end of the text as a block that has no start line.
      const unsigned long error = ERR_peek_last_error();
      if (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
      } else {
        out.damage = openssl_reason();
      }
      return out;
    }
    out.blocks.push_back({name, std::vector<std::uint8_t>(data, data + length)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    // The block may be a private key, so its bytes are wiped before the memory is released.
    OPENSSL_clear_free(data, static_cast<std::size_t>(length));
  }
}

// Keeps the order of the blocks and silently drops those with another label, such as keys.
std::vector<CertificateDer> certificate_blocks(std::vector<PemBlock> blocks) {
  std::vector<CertificateDer> out;
  for (PemBlock& block : blocks) {
    if (block.label == PEM_STRING_X509) out.push_back(std::move(block.der));
  }
  return out;
}

// On an error the context may already be partly changed.
std::expected<void, TlsTrustError> apply_tls_trust(ssl_ctx_st* context, const TlsTrust& trust) {
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  return std::visit([context](const auto& decision) { return apply(context, decision); }, trust);
}

}  // namespace qvr::platform
