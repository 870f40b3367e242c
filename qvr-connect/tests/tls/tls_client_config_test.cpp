/*
 * Follows TLS settings from their stored form to an OpenSSL context. The first tests cover how a
 * pin is normalised and how tls_client_config picks one kind of trust or an error. The next ones
 * build contexts with make_ssl_context and read protocol versions, suites, anchors and server name
 * back through OpenSSL's own getters. The last one points the process environment at temporary
 * folders to check which system roots are collected, and in what order.
 */
#include "qvr-connect/tls/tls_client_config.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/sha256.hpp"
#include "tls/certificate_description.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"
#include "tls/roots_environment.hpp"

namespace qvr::connect {
namespace tls_client_config_test {

using qvr::platform::sha256_hex;

using Bytes = std::vector<std::uint8_t>;
using K = ConnectorErrorKind;
using tabrix::core::TlsSettings;
using tabrix::core::test::TempFolder;
using tabrix::core::test::TestCertificates;

// Returns the first certificate of the text; value() throws if the PEM cannot be read and at(0) if
// it holds none.
Bytes tls_config_der(const std::string& pem) { return read_ca_certificates(pem).value().at(0); }

TEST(NormalizePin, KeepsHexDigitsLowerCased) {
  // Whatever is not a hex digit is dropped, with no special case for a prefix: in "AB:cd 0x1" the
  // x goes but its 0 stays, giving "abcd01". Neither byte of "é" counts as a digit.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"AB:cd 0x1", "abcd01"},
      {"", ""},
      {"ghij-GHIJ", ""},
      {"FF:ff\t\n00", "ffff00"},
      {"é9", "9"},
  };
  for (const auto& [text, pin] : rows) EXPECT_EQ(normalize_pin(text), pin) << text;
}

// The order is: trust any certificate, then a pin of 64 digits, then the CA text, then the
// system's roots. A damaged CA is reported only when the decision gets as far as the CA.
TEST(TlsClientConfig, FirstRuleThatAppliesDecides) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed";
  const TestCertificates& made = TestCertificates::get();
  const Bytes server = tls_config_der(made.server().cert_pem);
  const Bytes ca = tls_config_der(made.ca().cert_pem);
  const std::string pin = sha256_hex(server);
  std::string colon_pin;  // upper case, a colon between byte pairs: 95 characters
  // 64 digits make 32 pairs with 31 colons between them, hence 95 characters.
  for (std::size_t i = 0; i < pin.size(); i += 2) {
    if (i > 0) colon_pin += ':';
    colon_pin += static_cast<char>(std::toupper(pin[i]));
    colon_pin += static_cast<char>(std::toupper(pin[i + 1]));
  }
  ASSERT_EQ(colon_pin.size(), 95u);
  // One digit short. A pin that does not come to 64 digits raises no error; the decision goes on
  // to the next rule.
  const std::string pin63 = pin.substr(1);
  // The two texts fail at different stages and so give different errors: "!!!!" is not base64,
  // while "AAAA" decodes to bytes that are no certificate.
  const std::string broken = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string not_x509 = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const auto not_pem = connect_error(K::invalidInput, "The CA file is not a PEM certificate.");
  const auto no_certificate = connect_error(K::invalidInput, "The CA file holds no certificate.");

  struct Row {
    std::string what;
    TlsSettings settings;
    std::expected<TlsTrust, ConnectorError> decision;
  };
  // Inside the lambda `ca` is PEM text and hides the DER bytes of the same name outside.
  const auto settings = [](std::optional<std::string> ca, std::optional<std::string> pinned, bool trust) {
    return TlsSettings{.mode = "strict", .ca_pem = std::move(ca), .pinned_thumbprint = std::move(pinned),
                       .pinned_pem = std::nullopt, .trust_server_certificate = trust};
  };
  // Expected CaRoots hold DER in the order of the file, with keys and text between sections passed
  // over. One damaged section fails the whole file, even after a good certificate.
  const std::vector<Row> rows = {
      {"trust any wins over a pin and a CA", settings(made.ca().cert_pem, pin, true), TrustAnyCertificate{}},
      {"trust any wins over a broken CA", settings(broken, std::nullopt, true), TrustAnyCertificate{}},
      {"a pin of 64 digits", settings(std::nullopt, pin, false), PinnedCertificate{pin}},
      {"an upper-case pin with colons", settings(std::nullopt, colon_pin, false), PinnedCertificate{pin}},
      {"a pin wins over a broken CA", settings(broken, pin, false), PinnedCertificate{pin}},
      {"a 63-digit pin is ignored", settings(std::nullopt, pin63, false), SystemRoots{}},
      {"a 63-digit pin gives way to the CA", settings(made.ca().cert_pem, pin63, false), CaRoots{{ca}}},
      {"a 65-digit pin is ignored", settings(std::nullopt, pin + "0", false), SystemRoots{}},
      {"nothing set", settings(std::nullopt, std::nullopt, false), SystemRoots{}},
      {"a blank CA counts as absent", settings(" \n\t\r\n ", std::nullopt, false), SystemRoots{}},
      {"the CA", settings(made.ca().cert_pem, std::nullopt, false), CaRoots{{ca}}},
      {"a key and one certificate", settings(made.server().key_pem + "text between\n" + made.ca().cert_pem, std::nullopt, false),
       CaRoots{{ca}}},
      {"two certificates keep their order", settings(made.server().cert_pem + made.ca().cert_pem, std::nullopt, false),
       CaRoots{{server, ca}}},
      {"no PEM section", settings("hello", std::nullopt, false), std::unexpected(no_certificate)},
      {"only a key", settings(made.ca().key_pem, std::nullopt, false), std::unexpected(no_certificate)},
      {"damaged base64", settings(broken, std::nullopt, false), std::unexpected(not_pem)},
      {"no END line", settings(made.ca().cert_pem.substr(0, 200), std::nullopt, false), std::unexpected(not_pem)},
      {"a damaged section after a good one", settings(made.ca().cert_pem + broken, std::nullopt, false),
       std::unexpected(not_pem)},
      {"base64 that is no certificate", settings(not_x509, std::nullopt, false), std::unexpected(ca_certificate_unusable())},
      {"a certificate with bytes after it",
       settings(certificate_pem([&] {
                  // A single zero byte after valid DER. The PEM around it is well formed, so the
                  // refusal has to come from requiring the certificate to use up all the bytes.
                  Bytes longer = ca;
                  longer.push_back(0);
                  return longer;
                }()),
                std::nullopt, false),
       std::unexpected(ca_certificate_unusable())},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(tls_client_config(row.settings), row.decision) << row.what;
  }
}

TEST(MakeSslContext, OffersTls12And13WithTheListedSuitesOnly) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed";
  const Bytes ca = tls_config_der(TestCertificates::get().ca().cert_pem);
  // The suites by their registered names, in order of preference.
  const std::vector<std::string> suites = {
      "TLS_AES_256_GCM_SHA384",
      "TLS_AES_128_GCM_SHA256",
      "TLS_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
      "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
      "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
      "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
  };
  // One value for each kind of trust, as versions and suites must not depend on it. The pin of 64
  // letters matches no real certificate, which does not matter because no connection is made.
  for (const TlsTrust& trust : std::vector<TlsTrust>{TrustAnyCertificate{}, PinnedCertificate{std::string(64, 'a')},
                                                      CaRoots{{ca}}, SystemRoots{}}) {
    SCOPED_TRACE(trust.index());
    const auto context = make_ssl_context(trust);
    ASSERT_TRUE(context.has_value());
    SSL_CTX* raw = context->get();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(raw), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(raw), TLS1_3_VERSION);
    std::vector<std::string> offered;
    // The list belongs to the context and is not freed here. It holds the TLS 1.3 suites as well
    // as the older ones, so comparing the full vector checks order and also that nothing else is
    // offered.
    STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(raw);
    for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
      offered.emplace_back(SSL_CIPHER_standard_name(sk_SSL_CIPHER_value(ciphers, i)));
    }
    EXPECT_EQ(offered, suites);
  }
}

TEST(MakeSslContext, CaRootsAreTheOnlyAnchors) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed";
  const TestCertificates& made = TestCertificates::get();
  // Two roots, so that the test notices if just one is loaded; a system root added to the store
  // would change the number held.
  const CaRoots roots{{tls_config_der(made.ca().cert_pem), tls_config_der(made.self_signed().cert_pem)}};
  const auto context = make_ssl_context(roots);
  ASSERT_TRUE(context.has_value());
  std::vector<std::string> held;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(context->get()));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    // Gives null for a store entry that is not a certificate, such as a revocation list.
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    ASSERT_NE(certificate, nullptr);
    // A null pointer makes i2d_X509 allocate the buffer itself, which is why OPENSSL_free has to
    // release it.
    unsigned char* der = nullptr;
    const int size = i2d_X509(certificate, &der);
    held.push_back(sha256_hex(std::span<const std::uint8_t>(der, static_cast<std::size_t>(size))));
    OPENSSL_free(der);
  }
  // The store does not promise to keep the order of insertion, so both lists are sorted before
  // they are compared.
  std::sort(held.begin(), held.end());
  std::vector<std::string> expected = {sha256_hex(roots.certificates[0]), sha256_hex(roots.certificates[1])};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(held, expected);
  // The PEM text, unlike the store, does keep the order in which the roots were given.
  EXPECT_EQ(roots_pem_text(roots), made.ca().cert_pem + made.self_signed().cert_pem);
}

TEST(SetTlsServerName, SendsOnlyDnsNames) {
  const auto context = make_ssl_context(SystemRoots{});
  ASSERT_TRUE(context.has_value());
  struct Row {
    std::string host;
    bool accepted;
    std::optional<std::string> sni;
  };
  // Addresses are accepted but send no server name, since the TLS extension carries DNS names
  // only; brackets around IPv6 make no difference. An empty host, also inside brackets, and one
  // with a zero byte are refused. The explicit length 3 keeps the literal from ending at that
  // byte.
  const std::vector<Row> rows = {
      {"localhost", true, "localhost"},
      {"db.example.test", true, "db.example.test"},
      {"127.0.0.1", true, std::nullopt},
      {"::1", true, std::nullopt},
      {"[::1]", true, std::nullopt},
      {"", false, std::nullopt},
      {"[]", false, std::nullopt},
      {std::string("a\0b", 3), false, std::nullopt},
  };
  for (const Row& row : rows) {
    // A new SSL object for each row, so a name set by an earlier row cannot show up in a later
    // one.
    SSL* ssl = SSL_new(context->get());
    EXPECT_EQ(set_tls_server_name(ssl, row.host), row.accepted) << row.host;
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    // The name belongs to the SSL object and is copied before SSL_free.
    EXPECT_EQ(sni ? std::optional<std::string>(sni) : std::nullopt, row.sni) << row.host;
    SSL_free(ssl);
  }
}

TEST(SystemRootsPem, ReadsTheFileThenHashedFilesOfEachFolderOnce) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed";
  const TestCertificates& made = TestCertificates::get();
  TempFolder first;
  TempFolder second;
  // The key between the two certificates must not appear in the result. This file also lies in a
  // folder searched later, where its name is not a hash name.
  const auto bundle = first.write("bundle.pem", made.ca().cert_pem + made.server().key_pem + made.server().cert_pem);
  second.write("0a1b2c3d.0", made.self_signed().cert_pem);
  second.write("0a1b2c3d.1", made.ca().cert_pem);  // already in the file
  second.write("other.pem", made.other_host().cert_pem);  // not named by hash: OpenSSL never reads it
  first.write("ffffffff.0", made.expired().cert_pem);
  // The second folder is listed before the first, so its certificates come earlier in the result.
  // The missing folder between them is passed over without ending the search.
  const ScopedRootsEnvironment roots(bundle.string(), second.path().string() + ":/no/such/folder:" + first.path().string());
  EXPECT_EQ(system_roots_pem(),
            made.ca().cert_pem + made.server().cert_pem + made.self_signed().cert_pem + made.expired().cert_pem);
  // A store that changes is read again.
  second.write("0a1b2c3d.2", made.other_host().cert_pem);
  // The new certificate lands after the self-signed one and before the expired one, because its
  // folder is read before the folder that holds ffffffff.0.
  EXPECT_EQ(system_roots_pem(), made.ca().cert_pem + made.server().cert_pem + made.self_signed().cert_pem +
                                    made.other_host().cert_pem + made.expired().cert_pem);
  // Takes the CA out of the bundle. Its copy in 0a1b2c3d.1 is then no longer a duplicate, so the
  // CA moves to that file's place, after the self-signed certificate.
  first.write("bundle.pem", made.server().cert_pem);
  EXPECT_EQ(system_roots_pem(), made.server().cert_pem + made.self_signed().cert_pem + made.ca().cert_pem +
                                    made.other_host().cert_pem + made.expired().cert_pem);
  // Nested in the scope above: it is destroyed first and puts back the folders set there, then the
  // outer object restores the values from before the test.
  const ScopedRootsEnvironment nothing("/no/such/file", "");
  EXPECT_EQ(system_roots_pem(), "");
}

}  // namespace tls_client_config_test
}  // namespace qvr::connect
