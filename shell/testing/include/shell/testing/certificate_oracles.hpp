#pragma once
// What openssl and Python read in a certificate file, written as the certificate's members are
// in the shell's answers, for tests that check those members against outside readers.

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/write.hpp"
#include "tabrix-testing/outside_program.hpp"

namespace qvr::shell::test {

/// The lines `openssl x509 -noout {options}` prints for `certificate`, without empty ones; none
/// when openssl fails.
inline std::vector<std::string> openssl_lines(const std::filesystem::path& certificate, std::string_view options) {
  const auto printed = tabrix::core::test::run_program("openssl x509 -noout " + std::string(options) + " -in '" +
                                                       certificate.string() + "'");
  std::vector<std::string> lines;
  if (!printed) return lines;
  for (std::size_t at = 0; at < printed->size();) {
    const std::size_t end = std::min(printed->find('\n', at), printed->size());
    if (end > at) lines.push_back(printed->substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

/// The certificate's SHA-256 fingerprint as openssl prints it, lower-cased without colons.
inline std::string openssl_thumbprint(const std::filesystem::path& certificate) {
  const std::vector<std::string> lines = openssl_lines(certificate, "-fingerprint -sha256");
  if (lines.empty()) return "(openssl failed)";
  std::string hex = lines.front().substr(lines.front().find('=') + 1);
  std::erase(hex, ':');
  std::ranges::transform(hex, hex.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return hex;
}

/// The certificate's "notBefore" and "notAfter" members as Python's email.utils writes the dates
/// openssl prints.
inline std::string python_validity(const std::filesystem::path& certificate) {
  const std::vector<std::string> lines = openssl_lines(certificate, "-dates");
  if (lines.empty()) return "(openssl failed)";
  const auto printed = tabrix::core::test::python_output(
      "import sys, datetime, email.utils\n"
      "out = []\n"
      "for line in open(sys.argv[1]).read().splitlines():\n"
      "    key, value = line.split('=', 1)\n"
      "    when = datetime.datetime.strptime(value, '%b %d %H:%M:%S %Y %Z').replace(tzinfo=datetime.timezone.utc)\n"
      "    out.append('\"%s\":\"%s\"' % (key, email.utils.format_datetime(when)))\n"
      "print(','.join(out))\n",
      lines);
  if (!printed) return "(python failed)";
  std::string line = *printed;
  std::erase(line, '\n');
  return line;
}

/// The certificate's subject (`which` "subject") or issuer ("issuer") as openssl prints it with
/// short names, ", " between names and " + " within one.
inline std::string openssl_name(const std::filesystem::path& certificate, std::string_view which) {
  const std::vector<std::string> lines =
      openssl_lines(certificate, "-" + std::string(which) + " -nameopt sep_comma_plus_space,sname");
  const std::string prefix = std::string(which) + "=";
  if (lines.size() != 1 || !lines.front().starts_with(prefix)) return "(openssl failed)";
  return lines.front().substr(prefix.size());
}

/// How `openssl_alternative_names` writes an IPv4 address: as the certificate's record holds it,
/// its bytes in decimal ("[127, 0, 0, 1]"), or as openssl prints it ("127.0.0.1"), as a screen
/// shows it.
enum class AddressForm { record, printed };

/// The certificate's "names" member from its subject-alternative names as openssl prints them:
/// a DNS name as it is, an IPv4 address in `form`; any other entry as openssl prints it.
inline std::string openssl_alternative_names(const std::filesystem::path& certificate,
                                             AddressForm form = AddressForm::record) {
  const std::vector<std::string> lines = openssl_lines(certificate, "-ext subjectAltName");
  if (lines.size() != 2) return "(openssl printed no alternative names)";
  std::string_view entries = lines[1];
  while (entries.starts_with(' ')) entries.remove_prefix(1);
  std::string names = "[";
  for (bool first = true; !entries.empty(); first = false) {
    const std::size_t end = std::min(entries.find(", "), entries.size());
    std::string_view entry = entries.substr(0, end);
    entries.remove_prefix(std::min(end + 2, entries.size()));
    std::string name(entry);
    if (entry.starts_with("DNS:")) {
      name = entry.substr(4);
    } else if (entry.starts_with("IP Address:") && entry.find(':', 11) == std::string_view::npos) {
      name = entry.substr(11);
      if (form == AddressForm::record) {
        name = "[" + name + "]";
        for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot))
          name.replace(dot, 1, ", ");
      }
    }
    if (!first) names += ',';
    tabrix::core::json::write_string(names, name);
  }
  return names + "]";
}

}  // namespace qvr::shell::test
