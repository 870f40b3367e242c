#pragma once
// The CERTIFICATE sections of a PEM text, read the way OpenSSL reads a CA file, for the CA text of
// a connection and the system's root files alike.

#include <cstdint>
#include <string_view>
#include <vector>

namespace qvr::connect {

struct PemCertificates {
  std::vector<std::vector<std::uint8_t>> certificates;  ///< DER bytes, in the order of the text
  bool damaged = false;  ///< a section could not be read; `certificates` holds those before it
};

/// The DER bytes of each CERTIFICATE section of `text`; other sections and text between sections
/// are skipped. Reading stops at the first section that cannot be read (damaged base64, no END
/// line).
[[nodiscard]] PemCertificates pem_certificates(std::string_view text);

}  // namespace qvr::connect
