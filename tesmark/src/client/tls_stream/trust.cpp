// Certificate and key sources of the trust settings, and the root store made of them.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/secret_bytes.hpp"
#include "platform/system_roots.hpp"
#include "platform/tls_offer.hpp"
#include "platform/tls_trust.hpp"
#include "tabrix-core/trace.hpp"
#include "client/tls_stream/tls_handshake.hpp"

namespace tesmark {
namespace {

namespace trace = tabrix::core::trace;
using Der = std::vector<std::uint8_t>;
using qvr::platform::certificate_blocks;
using qvr::platform::openssl_reason;
using qvr::platform::PemBlock;
using qvr::platform::PemBlocks;
using qvr::platform::read_pem_blocks;

constexpr std::string_view kTrustTarget = "tesmark::client::tls_stream";
constexpr std::string_view kTextField[] = {"text"};
constexpr std::string_view kCountField[] = {"count"};
constexpr trace::EventDef kLoaderErrors{trace::Level::Debug, kTrustTarget, "loading platform certificates reported errors",
                                        kTextField, __FILE__, __LINE__};
constexpr trace::EventDef kSkippedPlatformCertificate{trace::Level::Debug, kTrustTarget,
                                                      "skipping invalid platform certificate", kTextField, __FILE__,
                                                      __LINE__};
constexpr trace::EventDef kPlatformCount{trace::Level::Trace, kTrustTarget, "native trust store added certs", kCountField,
                                         __FILE__, __LINE__};

// Gives the extension without its dot and in lower case, changing the ASCII letters A to Z only:
// "CA.PEM" gives "pem". A name without an extension gives an empty text, and so does a file called
// just ".pem", whose leading dot does not start an extension; the callers then refuse it as
// unsupported.
std::string lower_extension(const std::filesystem::path& path) {
  std::string ext = path.filename().extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext;
}

// The whole file as bytes, or the reason alone; callers put the path in front of it. An empty file
// is a success with an empty string, so each caller decides what empty means. `errno` is read
// straight after the failed open, before another call can change it.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  // In blocks: the system's roots are read for every handshake, a character at a time took long.
  std::string bytes;
  // A last, short block makes `read` fail while `gcount` is still above zero, which is why the
  // loop tests both. A file of 70000 bytes arrives as 65536, then 4464, then 0, which ends the
  // loop.
  char block[1 << 16];
  while (file.read(block, sizeof block) || file.gcount() > 0) bytes.append(block, static_cast<std::size_t>(file.gcount()));
  // Reaching the end sets the stream's eof and fail bits as a matter of course; only the bad bit
  // tells of a real read error.
  if (file.bad()) return std::unexpected(std::string("read error"));
  return bytes;
}

// The result is a view into the caller's bytes, so those must outlive it. Texts shorter than three
// bytes come back unchanged.
std::string_view without_bom(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return bytes;
}

/// Certificates decoded before, by their DER bytes. The roots are read anew for every handshake,
/// and decoding the system's few hundred cost more than the handshake itself; the same bytes
/// decode to the same certificate, so only the decoding is shared, never what a file holds.
struct DecodedCertificates {
  // The most entries held at once; `decode_certificate` empties the whole table when it is
  // reached.
  static constexpr std::size_t kMax = 4096;
  // Guards `by_der`. It is held for a lookup or an insertion but not while decoding, so threads
  // can decode different certificates at the same time.
  std::mutex mutex;
  std::unordered_map<std::string, X509*> by_der;  // by the DER bytes; one reference each
};

/// Never destroyed: at exit OpenSSL may be cleaned up before any static destructor runs.
DecodedCertificates& decoded_certificates() {
  static DecodedCertificates* const decoded = new DecodedCertificates;
  return *decoded;
}

/// The certificate of `der` with a reference for the caller; OpenSSL's reason when it refuses.
std::expected<X509*, std::string> decode_certificate(const Der& der) {
  DecodedCertificates& decoded = decoded_certificates();
  std::string bytes(der.begin(), der.end());
  {
    const std::lock_guard lock(decoded.mutex);
    if (const auto found = decoded.by_der.find(bytes); found != decoded.by_der.end()) {
      // The reference must be taken while the lock is held: another thread may empty the table
      // right afterwards and drop the table's own reference, which would leave this pointer
      // dangling.
      X509_up_ref(found->second);
      return found->second;
    }
  }
  const unsigned char* cursor = der.data();
  // `d2i_X509` moves `cursor` past what it consumed. The certificate must use up all of `der`, so
  // bytes after its end are refused as well as bytes that do not decode; `X509_free` accepts the
  // null of the second case.
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (certificate == nullptr || cursor != der.data() + der.size()) {
    X509_free(certificate);
    return std::unexpected(openssl_reason());
  }
  const std::lock_guard lock(decoded.mutex);
  // A full table is dropped as a whole instead of choosing entries to evict. Only the table's
  // references are given back, so certificates that root stores or callers still hold stay alive.
  if (decoded.by_der.size() >= DecodedCertificates::kMax) {
    for (const auto& [held_bytes, held] : decoded.by_der) X509_free(held);
    decoded.by_der.clear();
  }
  // The reference from `d2i_X509` belongs to the caller, and the table takes a second one only if
  // the entry went in. When two threads decoded the same bytes at once, the later one finds the
  // key present, keeps its own copy for its caller and adds no reference.
  if (decoded.by_der.emplace(std::move(bytes), certificate).second) X509_up_ref(certificate);
  return certificate;
}

/// Adds one DER certificate; OpenSSL's reason when it refuses.
std::optional<std::string> add_certificate(X509_STORE* store, const Der& der) {
  auto certificate = decode_certificate(der);
  if (!certificate) return std::move(certificate.error());
  const bool added = X509_STORE_add_cert(store, *certificate) == 1;
  // The store takes a reference of its own when it accepts the certificate, so the one from
  // `decode_certificate` is released whether the addition worked or not.
  X509_free(*certificate);
  if (!added) return openssl_reason();
  return std::nullopt;
}

struct PlatformRoots {
  std::vector<Der> certificates;
  std::vector<std::string> errors;
};

// Adds either all certificates of a file or one line of `errors`. Damage is looked at before the
// blocks are used, so a damaged file contributes nothing, not even the intact blocks ahead of the
// damage.
void read_root_file(const std::filesystem::path& path, PlatformRoots& roots) {
  auto bytes = read_file(path);
  if (!bytes) {
    roots.errors.push_back(fmt::format("{}: {}", path.string(), bytes.error()));
    return;
  }
  PemBlocks read = read_pem_blocks(without_bom(*bytes));
  if (read.damage) {
    roots.errors.push_back(fmt::format("{}: {}", path.string(), *read.damage));
    return;
  }
  for (Der& der : certificate_blocks(std::move(read.blocks))) roots.certificates.push_back(std::move(der));
}

/// The system's roots where the platform finds them, each file's failure kept to be logged.
PlatformRoots platform_roots() {
  PlatformRoots roots;
  qvr::platform::SystemRootFiles found =
      qvr::platform::system_root_files(qvr::platform::system_root_places(qvr::platform::process_environment()));
  roots.errors = std::move(found.errors);
  for (const auto& path : found.files) read_root_file(path, roots);
  return roots;
}

// A bundle has no file name to tell its format, so the content decides: a "-----BEGIN" at the very
// start or right after a line break means PEM, which allows explanatory text above the first
// block. Anything else is taken as one DER certificate without being decoded here; bytes that are
// no certificate are refused later by `add_certificate`.
std::expected<std::vector<Der>, TdsError> bundle_certificates(const CaBundle& bundle) {
  std::string_view bytes(reinterpret_cast<const char*>(bundle.bytes.data()), bundle.bytes.size());
  bytes = without_bom(bytes);
  const bool pem = bytes.starts_with("-----BEGIN") || bytes.find("\n-----BEGIN") != std::string_view::npos ||
                   bytes.find("\r-----BEGIN") != std::string_view::npos;
  if (!pem) {
    if (bytes.empty()) return std::vector<Der>{};
    return std::vector<Der>{Der(bytes.begin(), bytes.end())};
  }
  PemBlocks read = read_pem_blocks(bytes);
  if (read.damage) {
    return std::unexpected(
        TdsError::io(IoErrorKind::InvalidData, fmt::format("Failed to parse PEM CA bundle: {}", *read.damage)));
  }
  return certificate_blocks(std::move(read.blocks));
}

}  // namespace

// Names a source in error messages. For a bundle in memory only its size is told, never its
// content.
std::string describe_ca_source(const CaSource& source) {
  if (const auto* file = std::get_if<CaFile>(&source)) return file->path.string();
  return fmt::format("in-memory CA bundle ({} bytes)", std::get<CaBundle>(source).bytes.size());
}

// The file is read before its extension is judged, so a missing file is reported as unreadable
// whatever its name. The DER bytes are not decoded here, and a PEM file without CERTIFICATE blocks
// gives an empty list, which both `build_root_store` and `load_client_identity` turn into an
// error.
std::expected<std::vector<std::vector<std::uint8_t>>, TdsError> load_certificates(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) {
    return std::unexpected(TdsError::io(IoErrorKind::InvalidData,
                                        fmt::format("Could not read certificate {}: {}", path.string(), bytes.error())));
  }
  const std::string ext = lower_extension(path);
  if (ext == "pem" || ext == "crt") {
    PemBlocks read = read_pem_blocks(without_bom(*bytes));
    if (read.damage) {
      return std::unexpected(TdsError::io(
          IoErrorKind::InvalidData, fmt::format("Failed to parse PEM certificate {}: {}", path.string(), *read.damage)));
    }
    return certificate_blocks(std::move(read.blocks));
  }
  if (ext == "der") {
    if (bytes->empty()) return std::vector<Der>{};
    return std::vector<Der>{Der(bytes->begin(), bytes->end())};
  }
  return std::unexpected(TdsError::io(
      IoErrorKind::InvalidInput,
      fmt::format("Certificate {} has an unsupported file-extension! Supported types are pem, crt and der.",
                  path.string())));
}

std::expected<ClientIdentity, TdsError> load_client_identity(const std::filesystem::path& certificate,
                                                             const std::filesystem::path& key) {
  auto certificates = load_certificates(certificate);
  if (!certificates) return std::unexpected(std::move(certificates.error()));
  if (certificates->empty()) {
    return std::unexpected(TdsError::io(
        IoErrorKind::InvalidInput, fmt::format("Client certificate file {} contains no certificates", certificate.string())));
  }
  // The file is read before its extension is looked at: a key that is not there says so, whatever
  // its name.
  auto bytes = read_file(key);
  if (!bytes) {
    return std::unexpected(TdsError::io(IoErrorKind::InvalidData,
                                        fmt::format("Could not read private key {}: {}", key.string(), bytes.error())));
  }
  const std::string ext = lower_extension(key);
  // OpenSSL works out the key's type from the bytes themselves, so one call serves all the
  // accepted encodings. The pointer is null when it refuses.
  const auto parse = [](const Der& der) {
    const unsigned char* cursor = der.data();
    return PrivateKey(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(der.size())), EVP_PKEY_free);
  };
  // The key is the client's secret: its file's bytes and every decoded copy are wiped however
  // this ends.
  std::optional<std::vector<PemBlock>> decoded;
  Der der_copy;
  // Holds references, so it must be declared after the three things it wipes: locals are destroyed
  // in reverse order, and this destructor then runs while they still exist. It also runs after the
  // return value is built, so the parsed key has already left for the caller.
  struct WipeKey {
    std::string& text;
    std::optional<std::vector<PemBlock>>& blocks;
    Der& der;
    ~WipeKey() {
      qvr::platform::wipe_secret(text.data(), text.size());
      if (blocks)
        for (PemBlock& block : *blocks) qvr::platform::wipe_secret(block.der.data(), block.der.size());
      qvr::platform::wipe_secret(der.data(), der.size());
    }
  } wipe_key{*bytes, decoded, der_copy};
  if (ext == "der") {
    // `parse` takes a `Der`, so the bytes are copied once more; the copy lives in the guarded
    // variable and not in a temporary, which would escape the wiping.
    der_copy.assign(bytes->begin(), bytes->end());
    PrivateKey parsed = parse(der_copy);
    if (!parsed) {
      return std::unexpected(TdsError::io(
          IoErrorKind::InvalidData, fmt::format("Failed to parse DER private key {}: {}", key.string(), openssl_reason())));
    }
    return ClientIdentity{std::move(*certificates), std::move(parsed)};
  }
  if (ext != "pem" && ext != "key") {
    return std::unexpected(TdsError::io(
        IoErrorKind::InvalidInput,
        fmt::format("Private key {} has an unsupported file-extension! Supported types are pem, key and der.",
                    key.string())));
  }
  PemBlocks read = read_pem_blocks(*bytes);
  decoded = std::move(read.blocks);  // blocks before a damaged one are wiped too
  // The text for the final error: the damage if there was any, else the default, which is replaced
  // by OpenSSL's reason when a key block is found but refused.
  std::string reason = read.damage.value_or("no private key found");
  if (!read.damage) {
    for (const PemBlock& block : *decoded) {
      // Other blocks, such as certificates in the same file, are passed over. The first block with
      // one of these labels settles the matter: if it does not parse, later keys are not tried. An
      // "ENCRYPTED PRIVATE KEY" block matches none of them, so a file with only that ends in "no
      // private key found".
      if (block.label != "RSA PRIVATE KEY" && block.label != "PRIVATE KEY" && block.label != "EC PRIVATE KEY") continue;
      PrivateKey parsed = parse(block.der);
      if (parsed) return ClientIdentity{std::move(*certificates), std::move(parsed)};
      reason = openssl_reason();
      break;
    }
  }
  return std::unexpected(
      TdsError::io(IoErrorKind::InvalidData, fmt::format("Failed to parse PEM private key {}: {}", key.string(), reason)));
}

// The two kinds of source fail differently: trouble with the system's roots is logged and skipped,
// while any trouble with a configured CA source ends the build with an error. The store is owned
// from its first line, so each early return frees it.
std::expected<RootStore, TdsError> build_root_store(const Config& config) {
  RootStore store(X509_STORE_new(), X509_STORE_free);
  if (!store) return std::unexpected(TdsError::tls(openssl_reason()));
  PlatformRoots roots = platform_roots();
  // The level is asked first so that the messages are not joined when nobody listens.
  if (!roots.errors.empty() && trace::enabled(kLoaderErrors)) {
    trace::emit_values(kLoaderErrors, std::string_view(fmt::format("{}", fmt::join(roots.errors, "; "))));
  }
  // Counts the platform's certificates only; the check at the end relies on that.
  std::uint64_t added = 0;
  for (const Der& der : roots.certificates) {
    if (auto refused = add_certificate(store.get(), der)) {
      trace::emit_if_enabled(kSkippedPlatformCertificate, std::string_view(*refused));
    } else {
      ++added;
    }
  }
  trace::emit_if_enabled(kPlatformCount, added);
  for (const CaSource& source : config.tls.ca_sources) {
    std::expected<std::vector<Der>, TdsError> certificates =
        std::holds_alternative<CaFile>(source) ? load_certificates(std::get<CaFile>(source).path)
                                               : bundle_certificates(std::get<CaBundle>(source));
    if (!certificates) return std::unexpected(std::move(certificates.error()));
    if (certificates->empty()) {
      return std::unexpected(TdsError::io(
          IoErrorKind::InvalidData,
          fmt::format("the CA source `{}` contained no usable certificates", describe_ca_source(source))));
    }
    for (const Der& der : *certificates) {
      if (auto refused = add_certificate(store.get(), der)) {
        return std::unexpected(TdsError::io(
            IoErrorKind::InvalidData,
            fmt::format("the CA source `{}` contains an invalid certificate: {}", describe_ca_source(source), *refused)));
      }
    }
  }
  // Without CA sources an empty store could verify nothing, so it is refused here instead of
  // failing each handshake later. With sources no such check is needed, since each has added at
  // least one certificate by now. The text tells a system with no roots from one whose root files
  // gave errors.
  if (config.tls.ca_sources.empty() && added == 0) {
    return std::unexpected(TdsError::io(IoErrorKind::NotFound, roots.errors.empty()
                                                                   ? "no usable CA certificates found in the platform trust store"
                                                                   : "could not load platform certificates"));
  }
  return store;
}

}  // namespace tesmark
