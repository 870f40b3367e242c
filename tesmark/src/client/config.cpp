/*
 * Records how a connection is to judge the server's certificate and which certificate it presents
 * itself. Blanket trust and CA sources exclude each other, whichever is set first: the later call
 * returns InvalidInput and leaves the stored settings as they were. Pins and the client
 * certificate are stored without that check.
 */
#include "tesmark/client/config.hpp"

namespace tesmark {

std::expected<void, TdsError> Config::trust_cert() {
  if (!tls.ca_sources.empty()) {
    return std::unexpected(TdsError::io(IoErrorKind::InvalidInput, std::string(kTrustCertWithCaSources)));
  }
  tls.trust_cert = true;
  return {};
}

std::expected<void, TdsError> Config::trust_cert_ca_bundle(std::vector<std::uint8_t> bytes) {
  if (tls.trust_cert) return std::unexpected(TdsError::io(IoErrorKind::InvalidInput, std::string(kCaBundleWithTrustCert)));
  tls.ca_sources.emplace_back(CaBundle{std::move(bytes)});
  return {};
}

std::expected<void, TdsError> Config::trust_cert_ca(std::filesystem::path path) {
  // A CA file beside trust in anything is as contradictory as a bundle there.
  if (tls.trust_cert) return std::unexpected(TdsError::io(IoErrorKind::InvalidInput, std::string(kTrustCertWithCaSources)));
  tls.ca_sources.emplace_back(CaFile{std::move(path)});
  return {};
}

void Config::pin_server_certificate(std::string_view thumbprint) {
  std::string pin;
  // Keeps hex digits alone, in lower case, so "AB:cd 0F" is stored as "abcd0f".
  for (const char c : thumbprint) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) pin.push_back(c);
    else if (c >= 'A' && c <= 'F') pin.push_back(static_cast<char>(c - 'A' + 'a'));
  }
  tls.pinned_sha256 = std::move(pin);
}

void Config::client_certificate(std::filesystem::path certificate, std::filesystem::path key) {
  tls.client_certificate = ClientCertificate{std::move(certificate), std::move(key)};
}

}  // namespace tesmark
