// The client's TLS contexts, shared by the handshakes of one offer and verifier, the handshake
// itself and its failure texts.

#include "client/tls_stream/tls_handshake.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "client/tls_stream/tls_channel.hpp"
#include "platform/tls_offer.hpp"
#include "platform/tls_trust.hpp"
#include "tabrix-core/trace.hpp"

namespace tesmark {
namespace {

namespace trace = tabrix::core::trace;
using Der = std::vector<std::uint8_t>;
using qvr::platform::openssl_reason;

constexpr std::string_view kHandshakeTarget = "tesmark::client::tls_stream";
constexpr trace::EventDef kPerforming{trace::Level::Debug, kHandshakeTarget, "Performing a TLS handshake", {}, __FILE__, __LINE__};
constexpr trace::EventDef kInstalledProvider{trace::Level::Debug, kHandshakeTarget,
                                             "Using the cryptography provider installed by the host program", {},
                                             __FILE__, __LINE__};
constexpr trace::EventDef kDefaultProvider{
    trace::Level::Debug, kHandshakeTarget,
    "No cryptography provider is installed by the host program; using the default OpenSSL provider", {}, __FILE__,
    __LINE__};
constexpr trace::EventDef kPinned{trace::Level::Debug, kHandshakeTarget, "Trusting only the pinned server certificate.", {},
                                  __FILE__, __LINE__};
constexpr trace::EventDef kTrustAny{trace::Level::Warn, kHandshakeTarget, "Trusting the server certificate without validation.",
                                    {}, __FILE__, __LINE__};
constexpr trace::EventDef kClientCertificate{trace::Level::Debug, kHandshakeTarget,
                                             "Presenting a client certificate for mutual TLS.", {}, __FILE__, __LINE__};

constexpr std::string_view kNotPinned = "the server certificate is not the pinned one";
/// Any valid name serves: under `trust_cert` nothing is matched against it.
constexpr std::string_view kPlaceholderName = "placeholder.invalid";

std::mutex g_provider_mutex;
std::shared_ptr<const CryptoProvider> g_installed_provider;

/// What a context is made from: the offer and the verifier. Roots, CA files and the client
/// identity are no part of it: they go on each handshake's SSL, read anew every time.
struct ContextKey {
  std::string tls13_suites;
  std::string tls12_suites;
  std::string groups;
  /// A context serves one way of judging the server's certificate only.
  qvr::platform::TlsTrust trust = qvr::platform::RootsOfEachConnection{};
  friend bool operator==(const ContextKey&, const ContextKey&) = default;
};

/// A context and what it was made from.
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
  if (auto trusted = qvr::platform::apply_tls_trust(context, made.trust); !trusted) {
    return std::unexpected(TdsError::tls(std::move(trusted.error().reason)));
  }
  return holder;
}

/// The context of a handshake's offer and verifier: made once, then shared. Making one costs more
/// than the rest of a client's handshake, and nothing in it comes from a file.
std::expected<std::shared_ptr<HandshakeContext>, TdsError> shared_context(const Config& config) {
  qvr::platform::install_openssl();
  const std::shared_ptr<const CryptoProvider> provider = choose_crypto_provider();
  ContextKey key{provider->tls13_suites, provider->tls12_suites, provider->groups,
                 qvr::platform::RootsOfEachConnection{}};
  const TrustSettings& tls = config.tls;
  if (tls.pinned_sha256) {
    trace::emit_if_enabled(kPinned);
    key.trust = qvr::platform::PinnedCertificate{*tls.pinned_sha256};
  } else if (tls.trust_cert) {
    trace::emit_if_enabled(kTrustAny);
    key.trust = qvr::platform::TrustAnyCertificate{qvr::platform::kTrustAnySignatureSchemes};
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

/// What a handshake reads from files, anew each time: the roots (unless a pin or trust in anything
/// decides) and the client identity. Set on the handshake's own SSL.
std::optional<TdsError> add_files(const Config& config, const qvr::platform::TlsTrust& trust, SSL* ssl) {
  const TrustSettings& tls = config.tls;
  if (std::holds_alternative<qvr::platform::RootsOfEachConnection>(trust)) {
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
  if (qvr::platform::is_ip_literal(bare)) return TlsServerName{bare, true};
  if (qvr::platform::is_dns_name(text, qvr::platform::TrailingDot::allowed)) return TlsServerName{text, false};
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
  if (auto failed = add_files(config, (*holder)->key.trust, ssl)) co_return std::unexpected(std::move(*failed));
  auto name = tls_server_name(config);
  if (!name) co_return std::unexpected(std::move(name.error()));
  if (!qvr::platform::set_tls_server_name(ssl, name->name)) {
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
