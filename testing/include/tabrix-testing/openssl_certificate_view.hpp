#pragma once
// `openssl x509`'s reading of a certificate, as the outside oracle of certificate descriptions:
// names written as the connector writes them (", " between parts, " + " inside one, short type
// names), dates as `date -R` gives them in UTC, the SHA-256 fingerprint without colons in lower
// case, the subject alternative names (DNS names as they are, IP addresses as "[10, 0, 0, 5]")
// only when the certificate has that extension, and the PEM text `openssl x509` writes. A test
// that uses it checks `has_program("openssl")` and `has_program("date")` first.

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::core::test {

struct OpensslCertificateView {
  std::string subject, issuer, not_before, not_after, thumbprint, pem;
  std::optional<std::vector<std::string>> names;
};

/// openssl's SHA-256 fingerprint of the PEM certificate file `certificate`, lower-cased without
/// its colons, as a connection pins it; empty when openssl cannot read the file.
inline std::string openssl_thumbprint(const std::filesystem::path& certificate) {
  const auto printed = run_program("openssl x509 -noout -fingerprint -sha256 -in '" + certificate.string() + "'");
  if (!printed || printed->find('=') == std::string::npos) return "";
  std::string thumbprint;
  for (const char c : printed->substr(printed->find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) thumbprint.push_back(static_cast<char>(std::tolower(c)));
  }
  return thumbprint;
}

/// `openssl_date` ("Jan  1 00:00:00 2020 GMT") as "Wed, 01 Jan 2020 00:00:00 +0000".
inline std::string openssl_rfc2822_date(const std::string& openssl_date) {
  const auto out = run_program("LC_ALL=C date -u -R -d '" + openssl_date + "'");
  if (!out) throw std::runtime_error("date cannot read " + openssl_date);
  return out->substr(0, out->find('\n'));
}

/// "0:0:0:0:0:0:0:1" (openssl's IPv6 form) or "10.0.0.5" as the list of the address's bytes.
inline std::string openssl_address_bytes(const std::string& address) {
  std::vector<unsigned> bytes;
  if (address.find(':') == std::string::npos) {
    std::istringstream in(address);
    for (std::string part; std::getline(in, part, '.');) bytes.push_back(static_cast<unsigned>(std::stoul(part)));
  } else {
    std::istringstream in(address);
    for (std::string group; std::getline(in, group, ':');) {
      const auto value = static_cast<unsigned>(std::stoul(group, nullptr, 16));
      bytes.push_back(value >> 8);
      bytes.push_back(value & 0xff);
    }
  }
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) text += (i ? ", " : "") + std::to_string(bytes[i]);
  return text + "]";
}

/// `openssl x509`'s view of the DER certificate `der`; throws when openssl cannot read it.
inline OpensslCertificateView openssl_certificate_view(const std::vector<std::uint8_t>& der) {
  TempFolder folder;
  const auto file = folder.write("c.der", std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
  const auto out = run_program("openssl x509 -inform DER -in '" + file.string() +
                               "' -noout -subject -issuer -dates -ext subjectAltName -fingerprint -sha256"
                               " -nameopt sep_comma_plus_space,sname,utf8 2>/dev/null");
  const auto pem = run_program("openssl x509 -inform DER -in '" + file.string() + "' -outform PEM 2>/dev/null");
  if (!out || !pem) throw std::runtime_error("openssl x509 failed");
  OpensslCertificateView view;
  view.pem = *pem;
  std::istringstream lines(*out);
  const auto after = [](const std::string& line, std::string_view key) -> std::optional<std::string> {
    if (line.rfind(key, 0) != 0) return std::nullopt;
    return line.substr(key.size());
  };
  for (std::string line; std::getline(lines, line);) {
    if (auto v = after(line, "subject=")) view.subject = *v;
    if (auto v = after(line, "issuer=")) view.issuer = *v;
    if (auto v = after(line, "notBefore=")) view.not_before = openssl_rfc2822_date(*v);
    if (auto v = after(line, "notAfter=")) view.not_after = openssl_rfc2822_date(*v);
    if (auto v = after(line, "sha256 Fingerprint=")) {
      for (const char c : *v) {
        if (c != ':') view.thumbprint += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
    }
    if (line.find("X509v3 Subject Alternative Name") != std::string::npos && std::getline(lines, line)) {
      std::vector<std::string> names;
      std::istringstream entries(line);
      for (std::string entry; std::getline(entries, entry, ',');) {
        entry = entry.substr(entry.find_first_not_of(' '));
        if (auto dns = after(entry, "DNS:")) names.push_back(*dns);
        if (auto ip = after(entry, "IP Address:")) names.push_back(openssl_address_bytes(*ip));
      }
      view.names = names;
    }
  }
  return view;
}

}  // namespace tabrix::core::test
