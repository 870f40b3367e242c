#include "qvr-connect/tls/tls_client_config.hpp"

#include <sys/stat.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "platform/system_roots.hpp"
#include "tls/certificate_description.hpp"
#include "tabrix-core/text/text.hpp"

namespace qvr::connect {

namespace {

using K = ConnectorErrorKind;
using Der = std::vector<std::uint8_t>;

/// Whether `der` is exactly one X.509 certificate, nothing left over.
bool reads_as_certificate(const Der& der) {
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  const bool whole = certificate != nullptr && cursor == der.data() + der.size();
  X509_free(certificate);
  ERR_clear_error();
  return whole;
}

ConnectorError offer_refused() {
  ERR_clear_error();
  return connect_error_from_kind(K::tlsUntrusted);
}

/// Each certificate of the PEM file at `path` not yet in `seen`, appended to `out` as PEM. `seen`
/// holds the DER bytes as strings: g++ 12 at -O3 misreads the bounds of a set of byte vectors'
/// comparison and refuses to build it.
void append_file_certificates(const std::filesystem::path& path, std::set<std::string>& seen, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return;
  const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // A damaged section ends the file's certificates, as it ends OpenSSL's own reading of it.
  for (Der& der : platform::certificate_blocks(platform::read_pem_blocks(text).blocks)) {
    if (reads_as_certificate(der) && seen.insert(std::string(der.begin(), der.end())).second) {
      out += certificate_pem(der);
    }
  }
}

/// The path with its modification time and size, or with nothing where it cannot be read.
std::string file_stamp(const std::filesystem::path& path) {
  std::string stamp = path.string();
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) {
    stamp += '@' + std::to_string(status.st_mtim.tv_sec) + '.' + std::to_string(status.st_mtim.tv_nsec) + '+' +
             std::to_string(status.st_size);
  }
  return stamp + '\n';
}

}  // namespace

void install_default_provider() { qvr::platform::install_openssl(); }

std::string normalize_pin(std::string_view text) {
  std::string pin;
  for (const char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) {
      pin.push_back(c);
    } else if (c >= 'A' && c <= 'F') {
      pin.push_back(static_cast<char>(c - 'A' + 'a'));
    }
  }
  return pin;
}

std::expected<std::vector<std::vector<std::uint8_t>>, ConnectorError> read_ca_certificates(std::string_view text) {
  platform::PemBlocks read = platform::read_pem_blocks(text);
  if (read.damage) return std::unexpected(connect_error(K::invalidInput, "The CA file is not a PEM certificate."));
  std::vector<Der> certificates = platform::certificate_blocks(std::move(read.blocks));
  if (certificates.empty()) {
    return std::unexpected(connect_error(K::invalidInput, "The CA file holds no certificate."));
  }
  return certificates;
}

std::expected<std::vector<std::uint8_t>, ConnectorError> pinned_certificate(std::string_view pem,
                                                                          std::string_view thumbprint) {
  auto certificates = read_ca_certificates(pem);
  if (!certificates) return std::unexpected(std::move(certificates.error()));
  if (!platform::certificate_matches_pin(certificates->front(), normalize_pin(thumbprint))) {
    return std::unexpected(connect_error_from_kind(K::tlsUntrusted));
  }
  return std::move(certificates->front());
}

std::expected<TlsTrust, ConnectorError> tls_client_config(const tabrix::core::TlsSettings& settings) {
  if (settings.trust_server_certificate) return TrustAnyCertificate{};
  if (settings.pinned_thumbprint) {
    std::string pin = normalize_pin(*settings.pinned_thumbprint);
    if (pin.size() == 64) return PinnedCertificate{std::move(pin)};
  }
  if (settings.ca_pem && !tabrix::core::trim_white_space(*settings.ca_pem).empty()) {
    auto certificates = read_ca_certificates(*settings.ca_pem);
    if (!certificates) return std::unexpected(std::move(certificates.error()));
    for (const Der& der : *certificates) {
      if (!reads_as_certificate(der)) return std::unexpected(ca_certificate_unusable());
    }
    return CaRoots{std::move(*certificates)};
  }
  return SystemRoots{};
}

std::expected<SslContext, ConnectorError> make_ssl_context(const TlsTrust& trust) {
  install_default_provider();
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr) return std::unexpected(offer_refused());
  SslContext held(context, SSL_CTX_free);
  if (!qvr::platform::apply_tls_offer(context)) return std::unexpected(offer_refused());
  const platform::TlsTrust decision = std::visit([](const auto& made) -> platform::TlsTrust { return made; }, trust);
  if (auto trusted = platform::apply_tls_trust(context, decision); !trusted) {
    return std::unexpected(trusted.error().kind == platform::TlsTrustError::Kind::unusable_certificate
                               ? ca_certificate_unusable()
                               : offer_refused());
  }
  return held;
}

std::string tls_verify_failure_text(const ssl_st* ssl) {
  const long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return {};
  if (result == X509_V_ERR_APPLICATION_VERIFICATION) return std::string(kNotThePinnedCertificate);
  return X509_verify_cert_error_string(result);
}

std::vector<std::uint8_t> peer_certificate_der(const ssl_st* ssl) {
  if (X509* leaf = SSL_get0_peer_certificate(ssl)) return platform::certificate_der(leaf);
  // A handshake that failed its certificate check keeps the chain it was sent, not the leaf.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  if (chain == nullptr || sk_X509_num(chain) == 0) return {};
  return platform::certificate_der(sk_X509_value(chain, 0));
}

bool peer_matches_pin(const ssl_st* ssl, std::string_view pin) {
  return platform::certificate_matches_pin(peer_certificate_der(ssl), pin);
}

std::string roots_pem_text(const CaRoots& roots) {
  std::string text;
  for (const Der& der : roots.certificates) text += certificate_pem(der);
  return text;
}

std::string system_roots_pem() {
  const platform::SystemRootPlaces places = platform::system_root_places(platform::process_environment());
  // Reading the store costs tens of milliseconds; it is read again only when the file or a
  // folder has changed (a folder's time changes when its entries do).
  std::string stamp = file_stamp(places.file);
  for (const auto& folder : places.folders) stamp += file_stamp(folder);
  static std::mutex mutex;
  static std::string cached_stamp;
  static std::string cached;
  {
    const std::lock_guard lock(mutex);
    if (!cached_stamp.empty() && stamp == cached_stamp) return cached;
  }

  std::set<std::string> seen;
  std::string out;
  for (const auto& path : platform::system_root_files(places).files) append_file_certificates(path, seen, out);
  const std::lock_guard lock(mutex);
  cached_stamp = std::move(stamp);
  cached = out;
  return out;
}

}  // namespace qvr::connect
