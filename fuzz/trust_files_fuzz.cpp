// Any bytes as the trust files a database connection is given: a connection's CA text, a CA
// bundle in memory, a certificate file, and a client certificate with its key, each in the forms
// the readers take (PEM, CRT, DER, KEY). Every reading ends in a certificate list or one of the
// readers' refusals; a CA text that gives roots gives them again once written back as PEM, and a
// client context is made from them.
//
// The first byte picks the reader (low two bits) and the files' extensions (bits 2-5); the next two
// (little-endian) are how many of the bytes after them are the client certificate's, the rest
// being the key's.

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_support.hpp"
#include "qvr-connect/tls/tls_client_config.hpp"
#include "tesmark/client/config.hpp"
#include "client/tls_stream/tls_handshake.hpp"

namespace {

using tabrix::fuzz::check;
namespace fs = std::filesystem;

constexpr std::string_view kCertificateExtensions[] = {"pem", "crt", "der", "txt"};
constexpr std::string_view kKeyExtensions[] = {"pem", "key", "der", "crt"};

const fs::path& work_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "trust-files-fuzz.XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    return fs::path(pattern);
  }();
  return folder;
}

fs::path write_file(std::string_view name, std::span<const std::uint8_t> bytes) {
  const fs::path path = work_folder() / name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  check(static_cast<bool>(out));
  return path;
}

void connection_ca_text(std::string_view text) {
  tabrix::core::TlsSettings settings;
  settings.ca_pem = std::string(text);
  auto trust = qvr::connect::tls_client_config(settings);
  if (!trust) return;
  const auto* roots = std::get_if<qvr::connect::CaRoots>(&*trust);
  if (roots == nullptr) return;  // a blank text leaves the system's roots
  check(!roots->certificates.empty());
  auto again = qvr::connect::read_ca_certificates(qvr::connect::roots_pem_text(*roots));
  check(again.has_value() && *again == roots->certificates);
  check(qvr::connect::make_ssl_context(*trust).has_value());
}

void in_memory_bundle(std::span<const std::uint8_t> bytes) {
  tesmark::Config config;
  check(config.trust_cert_ca_bundle(std::vector<std::uint8_t>(bytes.begin(), bytes.end())).has_value());
  (void)tesmark::build_root_store(config);
}

void certificate_file(std::span<const std::uint8_t> bytes, std::string_view extension) {
  const fs::path path = write_file("certificate." + std::string(extension), bytes);
  auto read = tesmark::load_certificates(path);
  if (read && extension == "der") check(read->size() == (bytes.empty() ? 0u : 1u));
}

void client_identity(std::span<const std::uint8_t> certificate, std::span<const std::uint8_t> key,
                     std::string_view certificate_extension, std::string_view key_extension) {
  const fs::path certificate_path = write_file("client." + std::string(certificate_extension), certificate);
  const fs::path key_path = write_file("client-key." + std::string(key_extension), key);
  auto identity = tesmark::load_client_identity(certificate_path, key_path);
  if (identity) check(!identity->certificates.empty() && identity->key != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The system's roots are read by every root store; none at all keeps each run to its input.
  static const bool no_system_roots = ::setenv("SSL_CERT_FILE", "/dev/null", 1) == 0 && ::setenv("SSL_CERT_DIR", "", 1) == 0;
  check(no_system_roots);
  if (size < 3) return 0;
  const std::uint8_t mode = data[0];
  const std::span<const std::uint8_t> rest(data + 3, size - 3);
  const std::string_view certificate_extension = kCertificateExtensions[(mode >> 2) & 3];
  const std::string_view key_extension = kKeyExtensions[(mode >> 4) & 3];
  switch (mode & 3) {
    case 0:
      connection_ca_text(tabrix::fuzz::as_text(rest.data(), rest.size()));
      break;
    case 1:
      in_memory_bundle(rest);
      break;
    case 2:
      certificate_file(rest, certificate_extension);
      break;
    default: {
      const std::size_t cut = std::min<std::size_t>(rest.size(), data[1] | (std::size_t{data[2]} << 8));
      client_identity(rest.first(cut), rest.subspan(cut), certificate_extension, key_extension);
      break;
    }
  }
  return 0;
}
