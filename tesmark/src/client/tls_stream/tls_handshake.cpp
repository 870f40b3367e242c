// The client's TLS contexts, shared by the handshakes of one offer and verifier, the handshake
// itself and its failure texts.

#include "tesmark/client/tls_stream/tls_handshake.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "client/tls_stream/tls_channel.hpp"
#include "platform/tls_offer.hpp"
#include "tabrix-core/trace.hpp"

namespace tesmark {
namespace {

namespace trace = tabrix::core::trace;
using Der = std::vector<std::uint8_t>;

constexpr std::string_view kTarget = "tesmark::client::tls_stream";
constexpr trace::EventDef kPerforming{trace::Level::Debug, kTarget, "Performing a TLS handshake", {}, __FILE__, __LINE__};
constexpr trace::EventDef kInstalledProvider{trace::Level::Debug, kTarget,
                                             "Using the cryptography provider installed by the host program", {},
                                             __FILE__, __LINE__};
constexpr trace::EventDef kDefaultProvider{
    trace::Level::Debug, kTarget,
    "No cryptography provider is installed by the host program; using the default OpenSSL provider", {}, __FILE__,
    __LINE__};
constexpr trace::EventDef kPinned{trace::Level::Debug, kTarget, "Trusting only the pinned server certificate.", {},
                                  __FILE__, __LINE__};
constexpr trace::EventDef kTrustAny{trace::Level::Warn, kTarget, "Trusting the server certificate without validation.",
                                    {}, __FILE__, __LINE__};
constexpr trace::EventDef kClientCertificate{trace::Level::Debug, kTarget,
                                             "Presenting a client certificate for mutual TLS.", {}, __FILE__, __LINE__};

constexpr std::string_view kNotPinned = "the server certificate is not the pinned one";
/// Any valid name serves: under `trust_cert` nothing is matched against it.
constexpr std::string_view kPlaceholderName = "placeholder.invalid";
/// The signature schemes of trust in anything, in order.
constexpr const char* kAnySigalgs =
    "rsa_pkcs1_sha256:rsa_pkcs1_sha384:rsa_pkcs1_sha512:ecdsa_secp256r1_sha256:ecdsa_secp384r1_sha384:"
    "ecdsa_secp521r1_sha512:rsa_pss_rsae_sha256:rsa_pss_rsae_sha384:rsa_pss_rsae_sha512:ed25519:ed448";

std::mutex g_provider_mutex;
std::shared_ptr<const CryptoProvider> g_installed_provider;

std::string openssl_reason() {
  const unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

std::string sha256_hex(const Der& der) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(der.data(), der.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

Der certificate_der(X509* certificate) {
  if (certificate == nullptr) return {};
  const int size = i2d_X509(certificate, nullptr);
  if (size <= 0) return {};
  Der der(static_cast<std::size_t>(size));
  unsigned char* cursor = der.data();
  i2d_X509(certificate, &cursor);
  return der;
}

/// How the server's certificate is judged; a context serves one way only.
enum class Verifier { Roots, Pin, Any };

/// What a context is made from: the offer and the verifier. Roots, CA files and the client
/// identity are no part of it: they go on each handshake's SSL, read anew every time.
struct ContextKey {
  std::string tls13_suites;
  std::string tls12_suites;
  std::string groups;
  Verifier verifier = Verifier::Roots;
  std::string pin;
  friend bool operator==(const ContextKey&, const ContextKey&) = default;
};

/// A context and the pin its verifier reads, freed together.
struct HandshakeContext {
  ContextKey key;
  SSL_CTX* context = nullptr;
  ~HandshakeContext() { SSL_CTX_free(context); }
};

/// The shared contexts; a handshake keeps its own alive, so dropping them all is always safe.
struct SharedContexts {
  static constexpr std::size_t kMax = 16;
  std::mutex mutex;
  std::vector<std::shared_ptr<HandshakeContext>> held;
};

/// Never destroyed: at exit OpenSSL may be cleaned up before any static destructor runs.
SharedContexts& shared_contexts() {
  static SharedContexts* const contexts = new SharedContexts;
  return *contexts;
}

int verify_pinned(X509_STORE_CTX* store, void* argument) {
  const std::string& pin = *static_cast<const std::string*>(argument);
  if (sha256_hex(certificate_der(X509_STORE_CTX_get0_cert(store))) == pin) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

int verify_nothing(X509_STORE_CTX* store, void*) {
  X509_STORE_CTX_set_error(store, X509_V_OK);
  return 1;
}

bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.back() == '.') name.remove_suffix(1);
  std::size_t label = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63 || name[i - 1] == '-' || name[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  return true;
}

std::expected<std::shared_ptr<HandshakeContext>, TdsError> new_context(ContextKey key) {
  auto holder = std::make_shared<HandshakeContext>();
  holder->key = std::move(key);
  holder->context = SSL_CTX_new(TLS_client_method());
  SSL_CTX* context = holder->context;
  const ContextKey& made = holder->key;
  if (context == nullptr ||
      !qvr::platform::apply_tls_offer(context, made.tls13_suites, made.tls12_suites, made.groups)) {
    return std::unexpected(TdsError::tls(openssl_reason()));
  }
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
  switch (made.verifier) {
    case Verifier::Pin:
      SSL_CTX_set_cert_verify_callback(context, verify_pinned, const_cast<std::string*>(&made.pin));
      break;
    case Verifier::Any:
      SSL_CTX_set_cert_verify_callback(context, verify_nothing, nullptr);
      if (SSL_CTX_set1_sigalgs_list(context, kAnySigalgs) != 1) return std::unexpected(TdsError::tls(openssl_reason()));
      break;
    case Verifier::Roots: break;  // each handshake's SSL gets the store it verifies against
  }
  return holder;
}

/// The context of a handshake's offer and verifier: made once, then shared. Making one costs more
/// than the rest of a client's handshake, and nothing in it comes from a file.
std::expected<std::shared_ptr<HandshakeContext>, TdsError> shared_context(const Config& config) {
  qvr::platform::install_openssl();
  const std::shared_ptr<const CryptoProvider> provider = choose_crypto_provider();
  ContextKey key{provider->tls13_suites, provider->tls12_suites, provider->groups, Verifier::Roots, {}};
  const TrustSettings& tls = config.tls;
  if (tls.pinned_sha256) {
    trace::emit_if_enabled(kPinned);
    key.verifier = Verifier::Pin;
    key.pin = *tls.pinned_sha256;
  } else if (tls.trust_cert) {
    trace::emit_if_enabled(kTrustAny);
    key.verifier = Verifier::Any;
  }
  SharedContexts& shared = shared_contexts();
  const auto held_for = [&shared](const ContextKey& wanted) -> std::shared_ptr<HandshakeContext> {
    for (const std::shared_ptr<HandshakeContext>& held : shared.held) {
      if (held->key == wanted) return held;
    }
    return nullptr;
  };
  {
    const std::lock_guard lock(shared.mutex);
    if (auto held = held_for(key)) return held;
  }
  auto made = new_context(std::move(key));
  if (!made) return made;
  const std::lock_guard lock(shared.mutex);
  if (auto held = held_for((*made)->key)) return held;  // another thread made it meanwhile
  if (shared.held.size() >= SharedContexts::kMax) shared.held.erase(shared.held.begin());
  shared.held.push_back(*made);
  return made;
}

/// What a handshake reads from files, anew each time: the roots (under the `Roots` verifier) and
/// the client identity. Set on the handshake's own SSL.
std::optional<TdsError> add_files(const Config& config, Verifier verifier, SSL* ssl) {
  const TrustSettings& tls = config.tls;
  if (verifier == Verifier::Roots) {
    auto store = build_root_store(config);
    if (!store) return std::move(store.error());
    // The shared context holds no store, so the same roots must also be where OpenSSL completes
    // the client certificate's chain: a leaf-only client file relies on its intermediates there.
    if (SSL_set1_chain_cert_store(ssl, store->get()) != 1 || SSL_set0_verify_cert_store(ssl, store->get()) != 1) {
      return TdsError::tls(openssl_reason());
    }
    (void)store->release();  // the SSL owns it from here
  }
  if (tls.client_certificate) {
    trace::emit_if_enabled(kClientCertificate);
    auto identity = load_client_identity(tls.client_certificate->certificate, tls.client_certificate->key);
    if (!identity) return std::move(identity.error());
    for (std::size_t i = 0; i < identity->certificates.size(); ++i) {
      const Der& der = identity->certificates[i];
      const unsigned char* cursor = der.data();
      X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
      const bool ok = certificate != nullptr && (i == 0 ? SSL_use_certificate(ssl, certificate) == 1
                                                        : SSL_add1_chain_cert(ssl, certificate) == 1);
      X509_free(certificate);
      if (!ok) return TdsError::tls(openssl_reason());
    }
    if (SSL_use_PrivateKey(ssl, identity->key.get()) != 1 || SSL_check_private_key(ssl) != 1) {
      return TdsError::tls(openssl_reason());
    }
  }
  return std::nullopt;
}

/// The name asked for (SNI, DNS names only) and the one the certificate must hold.
bool set_server_name(SSL* ssl, const TlsServerName& name) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (name.ip_address) {
    unsigned char address[16];
    const bool v4 = inet_pton(AF_INET, name.name.c_str(), address) == 1;
    if (!v4 && inet_pton(AF_INET6, name.name.c_str(), address) != 1) return false;
    return X509_VERIFY_PARAM_set1_ip(param, address, v4 ? 4 : 16) == 1;
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  return SSL_set_tlsext_host_name(ssl, name.name.c_str()) == 1 && SSL_set1_host(ssl, name.name.c_str()) == 1;
}

IoFailure failure_of(const boost::system::error_code& ec) {
  if (ec.category() == boost::asio::error::get_ssl_category()) return {IoErrorKind::InvalidData, ec.message()};
  if (ec == boost::asio::ssl::error::stream_truncated) return {IoErrorKind::UnexpectedEof, "tls handshake eof"};
  return IoFailure::from_error_code(ec);
}

}  // namespace

void install_crypto_provider(std::shared_ptr<const CryptoProvider> provider) {
  const std::lock_guard lock(g_provider_mutex);
  g_installed_provider = std::move(provider);
}

std::shared_ptr<const CryptoProvider> choose_crypto_provider() {
  {
    const std::lock_guard lock(g_provider_mutex);
    if (g_installed_provider) {
      trace::emit_if_enabled(kInstalledProvider);
      return g_installed_provider;
    }
  }
  trace::emit_if_enabled(kDefaultProvider);
  return std::make_shared<const CryptoProvider>(CryptoProvider{std::string(qvr::platform::kTls13Suites),
                                                               std::string(qvr::platform::kTls12Suites),
                                                               std::string(qvr::platform::kTlsGroups)});
}

std::expected<TlsServerName, TdsError> tls_server_name(const Config& config) {
  std::string text = config.tls.server_name_override.value_or(config.host.value_or("localhost"));
  if (!config.tls.server_name_override && text == ".") text = "localhost";
  std::string bare = text;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  unsigned char address[16];
  if (inet_pton(AF_INET, bare.c_str(), address) == 1 || inet_pton(AF_INET6, bare.c_str(), address) == 1) {
    return TlsServerName{bare, true};
  }
  if (is_dns_name(text)) return TlsServerName{text, false};
  if (config.tls.trust_cert) return TlsServerName{std::string(kPlaceholderName), false};
  return std::unexpected(TdsError::tls("invalid dns name"));
}

TdsError explain_tls_failure(const IoFailure& failure, bool certificate_rejected, const Config& config) {
  if (certificate_rejected && !config.tls.trust_cert) {
    // Only the certificate's fault: advice to skip validation is no part of an error text.
    return TdsError::tls(fmt::format("the server's certificate was rejected during the TLS handshake: {}.",
                                     failure.message));
  }
  return tds_error_from_io(failure);
}

PreloginTlsStream& prelogin_stream(TlsChannel& channel) { return channel.stream().next_layer(); }

boost::asio::awaitable<std::expected<std::unique_ptr<TlsChannel>, TdsError>> open_tls_channel(
    const Config& config, PreloginTlsStream stream, bool strict) {
  trace::emit_if_enabled(kPerforming);
  auto holder = shared_context(config);
  if (!holder) co_return std::unexpected(std::move(holder.error()));
  SSL* ssl = SSL_new((*holder)->context);
  if (ssl == nullptr) co_return std::unexpected(TdsError::tls(openssl_reason()));
  auto channel = std::make_unique<TlsChannel>(std::move(stream), ssl);  // owns `ssl` from here
  if (auto failed = add_files(config, (*holder)->key.verifier, ssl)) co_return std::unexpected(std::move(*failed));
  auto name = tls_server_name(config);
  if (!name) co_return std::unexpected(std::move(name.error()));
  if (!set_server_name(ssl, *name)) {
    ERR_clear_error();
    co_return std::unexpected(TdsError::tls("invalid dns name"));
  }
  if (strict) {
    static constexpr unsigned char kAlpn[] = {7, 't', 'd', 's', '/', '8', '.', '0'};
    if (SSL_set_alpn_protos(ssl, kAlpn, sizeof kAlpn) != 0) co_return std::unexpected(TdsError::tls(openssl_reason()));
  }
  boost::system::error_code ec;
  co_await channel->stream().async_handshake(boost::asio::ssl::stream_base::client,
                                             boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (!ec) co_return std::move(channel);
  if (auto framing = channel->stream().next_layer().take_failure()) {
    ERR_clear_error();
    co_return std::unexpected(tds_error_from_io(*framing));
  }
  const long verified = SSL_get_verify_result(ssl);
  ERR_clear_error();
  if (verified == X509_V_ERR_APPLICATION_VERIFICATION) {
    // A TLS failure and not an I/O one: the server answered, and it is its certificate that is refused.
    co_return std::unexpected(TdsError::tls(std::string(kNotPinned)));
  }
  if (verified != X509_V_OK) {
    co_return std::unexpected(
        explain_tls_failure({IoErrorKind::InvalidData, X509_verify_cert_error_string(verified)}, true, config));
  }
  co_return std::unexpected(explain_tls_failure(failure_of(ec), false, config));
}

}  // namespace tesmark
