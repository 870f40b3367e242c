// Any bytes as a server's certificate, and any text as a connection's CA text: the description
// never fails, its thumbprint is 64 lower-case digits, its PEM text reads back as the same bytes,
// its texts are valid UTF-8; a CA text either decides for its certificates, each a certificate, or
// is refused with one of the CA sentences; a decision's certificates all become anchors.

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_support.hpp"
#include "tls/certificate_description.hpp"
#include "qvr-connect/tls/tls_client_config.hpp"
#include "tabrix-core/text/utf8.hpp"

namespace {

using namespace tabrix;
using fuzz::check;

bool is_thumbprint(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const qvr::connect::CertificateInfo info = qvr::connect::describe_certificate(bytes);
  check(is_thumbprint(info.sha256_thumbprint));
  check(core::utf8::is_well_formed(info.subject) && core::utf8::is_well_formed(info.issuer));
  for (const std::string& name : info.names) check(core::utf8::is_well_formed(name));
  check(info.not_before.empty() || info.not_before.size() == 31);
  check(info.not_after.empty() || info.not_after.size() == 31);
  if (size > 0) {
    const auto back = qvr::connect::read_ca_certificates(info.pem);
    check(back.has_value() && back->size() == 1 &&
          std::equal(back->front().begin(), back->front().end(), bytes.begin(), bytes.end()));
  }

  core::TlsSettings settings;
  settings.ca_pem = std::string(fuzz::as_text(data, size));
  const auto decision = qvr::connect::tls_client_config(settings);
  if (decision) {
    if (const auto* roots = std::get_if<qvr::connect::CaRoots>(&*decision)) {
      check(!roots->certificates.empty());
      // What the decision let through, the context takes as anchors.
      check(qvr::connect::make_ssl_context(*decision).has_value());
    } else {
      check(std::holds_alternative<qvr::connect::SystemRoots>(*decision));
    }
  } else {
    const std::string& message = decision.error().message;
    check(message == "The CA file is not a PEM certificate." || message == "The CA file holds no certificate." ||
          message == "The CA certificate cannot be used.");
  }
  return 0;
}
