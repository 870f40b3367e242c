// The connection's settings as establishment and the TLS layer read them: the encryption decision
// table, the service principal name, the TLS server name, the pin's normal form, the trust
// settings that exclude each other, and the certificate sources with their refusals.

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"
#include "tesmark/client/connection.hpp"
#include "client/tls_stream/tls_handshake.hpp"

namespace connection_settings_test {
using namespace tesmark;
using tabrix::core::test::TempFolder;
using tabrix::core::test::TestCertificates;
using M = EncryptionMode;

// A wrong cell here means a connection that is encrypted against its configuration, or refused
// without cause. Configured On or Required accepts the same answers and refuses Off and
// NotSupported; configured Strict stays Strict whatever the server answers.
TEST(ConnectionSettings, TheEncryptionDecisionFollowsTheTableForEveryPair) {
  // This order indexes both dimensions of the table, so a mode that is moved or added here needs
  // its row and its column changed too. Example: configured On is row 1, a server answering
  // NotSupported is column 2, and table[1][2] is empty, so the pair is refused.
  const M modes[] = {M::Off, M::On, M::NotSupported, M::Required, M::Strict};
  // Rows: configured; columns: the server's answer, in the order of `modes`. Nothing: refused.
  const std::optional<M> table[5][5] = {
      {M::Off, M::On, M::On, M::On, M::On},
      {std::nullopt, M::On, std::nullopt, M::On, M::On},
      {M::On, M::On, M::NotSupported, M::On, M::On},
      {std::nullopt, M::On, std::nullopt, M::On, M::On},
      {M::Strict, M::Strict, M::Strict, M::Strict, M::Strict},
  };
  for (int c = 0; c < 5; ++c) {
    for (int s = 0; s < 5; ++s) {
      // All 25 pairs share one assertion, so without the trace a failure would not tell which pair
      // broke.
      SCOPED_TRACE(std::string(encryption_mode_name(modes[c])) + " against " + std::string(encryption_mode_name(modes[s])));
      EXPECT_EQ(negotiate_encryption(modes[c], modes[s]), table[c][s]);
    }
  }
}

// An explicit port wins over an instance name: SQLEXPRESS alone gives 1434, SQLEXPRESS with port
// 2000 gives 2000. The instance name itself does not appear in the result; it only changes the
// default port. A host of "." counts as no host, and both become localhost.
TEST(ConnectionSettings, TheServicePrincipalNameTakesHostAndPortWithTheirDefaults) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> instance;
    const char* spn;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "MSSQLSvc/localhost:1433"},
      {".", std::nullopt, std::nullopt, "MSSQLSvc/localhost:1433"},
      {std::nullopt, std::nullopt, "SQLEXPRESS", "MSSQLSvc/localhost:1434"},
      {"db.example", 2000, "SQLEXPRESS", "MSSQLSvc/db.example:2000"},
  };
  for (const Case& c : cases) {
    Config config;
    config.host = c.host;
    config.port = c.port;
    config.instance_name = c.instance;
    EXPECT_EQ(service_principal_name(config), c.spn);
  }
}

TEST(ConnectionSettings, TheTlsServerNameIsADnsNameOrAnAddress) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> override_name;
    bool trust_cert;
    std::optional<TlsServerName> name;  // nothing: "invalid dns name"
  };
  const Case cases[] = {
      {"db.example", std::nullopt, false, TlsServerName{"db.example", false}},
      {".", std::nullopt, false, TlsServerName{"localhost", false}},
      {std::nullopt, std::nullopt, false, TlsServerName{"localhost", false}},
      {"127.0.0.1", std::nullopt, false, TlsServerName{"127.0.0.1", true}},
      {"::1", std::nullopt, false, TlsServerName{"::1", true}},
      {"127.0.0.1", "sql.example", false, TlsServerName{"sql.example", false}},
      {"bad host", std::nullopt, false, std::nullopt},
      {"bad host", std::nullopt, true, TlsServerName{"placeholder.invalid", false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("(none)"));
    Config config;
    config.host = c.host;
    config.tls.server_name_override = c.override_name;
    // The field is set directly because trust_cert() returns a result that would need checking,
    // and only the flag matters to the name.
    config.tls.trust_cert = c.trust_cert;
    const auto name = tls_server_name(config);
    if (c.name) {
      // The assertion has to stop the test here, since dereferencing a result that holds an error
      // is undefined behaviour.
      ASSERT_TRUE(name) << name.error().display();
      EXPECT_EQ(*name, *c.name);
    } else {
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error(), TdsError::tls("invalid dns name"));
    }
  }
}

TEST(ConnectionSettings, APinKeepsOnlyItsDigitsInLowerCaseAndTrustInAnythingExcludesCaSources) {
  Config config;
  // Separators and the x are dropped because they are not hexadecimal digits, and upper case is
  // folded, so pins written in different styles compare equal as strings.
  config.pin_server_certificate("AB:cd 0F-x9");
  EXPECT_EQ(config.tls.pinned_sha256, "abcd0f9");
  // These three bytes are no certificate and are still accepted: the bundle is only stored here,
  // and its content is parsed when build_root_store runs.
  ASSERT_TRUE(config.trust_cert_ca_bundle({1, 2, 3}));
  EXPECT_EQ(config.trust_cert(), std::unexpected(TdsError::io(IoErrorKind::InvalidInput,
                                                              std::string(kTrustCertWithCaSources))));
  // The same conflict in the opposite order, on a fresh configuration: whichever setting comes
  // second is refused, each with its own text.
  Config trusting;
  ASSERT_TRUE(trusting.trust_cert());
  EXPECT_EQ(trusting.trust_cert_ca_bundle({1}),
            std::unexpected(TdsError::io(IoErrorKind::InvalidInput, std::string(kCaBundleWithTrustCert))));
  // The refused call must leave nothing behind, otherwise both settings would be in force despite
  // the error.
  EXPECT_TRUE(trusting.tls.ca_sources.empty());
  // Parentheses make a vector of 1234 elements. The same description is quoted in the errors of
  // build_root_store, so a change of wording shows up there too.
  EXPECT_EQ(describe_ca_source(CaBundle{std::vector<std::uint8_t>(1234)}), "in-memory CA bundle (1234 bytes)");
}

/// SSL_CERT_FILE and SSL_CERT_DIR for one test, put back after it.
class RootsEnvironment {
 public:
  // Both variables belong to the whole process, so tests that read them must not run in parallel
  // threads while such an object lives.
  RootsEnvironment(const std::string& file, const std::string& dir) {
    for (const char* name : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      const char* value = std::getenv(name);
      // The value is copied into a string at once, because the pointer from getenv may become
      // invalid when setenv runs below. An empty optional records that the variable was not set,
      // which differs from being set to an empty text.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", dir.c_str(), 1);
  }
  ~RootsEnvironment() {
    // A variable that was absent is removed again; restoring it as an empty string would leave
    // later tests with a different environment.
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(ConnectionSettings, CertificateSourcesAreReadByExtensionAndRefusedWithTheirTexts) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl): skipped";
  const TestCertificates& certs = TestCertificates::get();
  TempFolder folder;
  // A byte order mark ahead of the first block must not hide that block: the expected count is
  // two, not one.
  const std::string two = "\xEF\xBB\xBF" + certs.ca().cert_pem + certs.server().cert_pem;
  struct Case {
    std::string name;
    std::string content;
    // Zero is a success here: a readable file with a supported extension but no certificate in it
    // loads as an empty list, and it is up to the caller to object.
    std::optional<std::size_t> count;  // nothing: refused with `text`
    std::string text;
  };
  // The upper-case PEM shows that the extension is matched without regard to case. The last two
  // rows hold a valid PEM certificate and are still refused, so the extension decides and not the
  // content.
  const std::vector<Case> cases = {
      {"two.PEM", two, 2, ""},
      {"key-only.pem", certs.ca().key_pem, 0, ""},
      {"empty.der", "", 0, ""},
      {"cert.cer", certs.ca().cert_pem, std::nullopt, "Certificate {} has an unsupported file-extension! Supported types are pem, crt and der."},
      {"noext", certs.ca().cert_pem, std::nullopt, "Certificate {} has an unsupported file-extension! Supported types are pem, crt and der."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder.write(c.name, c.content);
    const auto loaded = load_certificates(path);
    if (c.count) {
      ASSERT_TRUE(loaded) << loaded.error().display();
      EXPECT_EQ(loaded->size(), *c.count);
    } else {
      ASSERT_FALSE(loaded);
      std::string text = c.text;
      // The path is known only after the file is written, so it is filled in here. Only refused
      // cases reach this line, and their texts all contain the braces; without them find would
      // return npos and replace would throw.
      text.replace(text.find("{}"), 2, path.string());
      EXPECT_EQ(loaded.error(), TdsError::io(IoErrorKind::InvalidInput, text));
    }
  }
  const auto empty_der = folder.write("client.der", "");
  // The empty file loads as zero certificates, as in the table above, but an identity needs at
  // least one. The key is a valid one, so the error can only come from the certificate file.
  const auto identity = load_client_identity(empty_der, certs.ca().key_path);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error(), TdsError::io(IoErrorKind::InvalidInput, "Client certificate file " +
                                                                         empty_der.string() + " contains no certificates"));
  // A CERTIFICATE block before the key: the key is still found.
  const auto mixed = folder.write("mixed.pem", certs.ca().cert_pem + certs.ca().key_pem);
  EXPECT_TRUE(load_client_identity(certs.ca().cert_path, mixed));
}

TEST(ConnectionSettings, AKeyFileIsReadBeforeItsExtensionIsJudged) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl): skipped";
  const TestCertificates& certs = TestCertificates::get();
  TempFolder folder;
  // None of these files is created. The first two also have an unsupported extension or none, yet
  // the read failure is what gets reported, which proves the order of the two checks.
  for (const char* name : {"missing.cer", "missing", "missing.pem"}) {
    SCOPED_TRACE(name);
    const auto path = folder.path() / name;
    const auto identity = load_client_identity(certs.ca().cert_path, path);
    ASSERT_FALSE(identity);
    EXPECT_EQ(identity.error().io_kind(), IoErrorKind::InvalidData);
    EXPECT_TRUE(identity.error().text().starts_with("Could not read private key " + path.string() + ": "))
        << identity.error().text();
  }
  // Now the file exists with the same .cer extension, so reading succeeds and the extension check
  // is reached. The error kind changes with it, from InvalidData to InvalidInput.
  const auto present = folder.write("key.cer", certs.ca().key_pem);
  const auto refused = load_client_identity(certs.ca().cert_path, present);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            TdsError::io(IoErrorKind::InvalidInput, "Private key " + present.string() +
                                                        " has an unsupported file-extension! Supported types are pem, "
                                                        "key and der."));
}

TEST(ConnectionSettings, TheRootStoreAddsCaSourcesToThePlatformRootsAndRefusesEmptiness) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl): skipped";
  const TestCertificates& certs = TestCertificates::get();
  TempFolder folder;
  const auto empty = folder.write("empty.pem", "");
  // An empty file and a missing folder leave the platform without roots, so the results below
  // depend on the CA sources alone and not on the machine. The object needs a name: a temporary
  // would restore the environment at the end of this statement.
  const RootsEnvironment environment(empty.string(), (folder.path() / "no-such-dir").string());
  Config none;
  const auto nothing = build_root_store(none);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), TdsError::io(IoErrorKind::NotFound, "could not load platform certificates"));

  Config bundle;
  // Text outside the PEM blocks, such as this comment line, must be skipped and not taken for a
  // broken certificate.
  const std::string commented = "# roots\n" + certs.ca().cert_pem;
  ASSERT_TRUE(bundle.trust_cert_ca_bundle(std::vector<std::uint8_t>(commented.begin(), commented.end())));
  // The platform roots are still empty here, so their absence is an error only when no CA source
  // supplies a certificate.
  EXPECT_TRUE(build_root_store(bundle));

  Config broken;
  // The second block is well-formed PEM whose content is no certificate. One bad entry fails the
  // whole bundle even though the first is good, so a damaged bundle is not used in part.
  const std::string second_bad = certs.ca().cert_pem + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  ASSERT_TRUE(broken.trust_cert_ca_bundle(std::vector<std::uint8_t>(second_bad.begin(), second_bad.end())));
  const auto refused = build_root_store(broken);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(
      "the CA source `in-memory CA bundle (" + std::to_string(second_bad.size()) + " bytes)` contains an invalid certificate: "))
      << refused.error().text();

  Config keys_only;
  // A key is valid PEM but not a certificate, so it is passed over and not reported as invalid;
  // the source then fails for having contributed nothing.
  ASSERT_TRUE(keys_only.trust_cert_ca_bundle(std::vector<std::uint8_t>(certs.ca().key_pem.begin(), certs.ca().key_pem.end())));
  const auto no_certificates = build_root_store(keys_only);
  ASSERT_FALSE(no_certificates);
  EXPECT_EQ(no_certificates.error().text(),
            "the CA source `in-memory CA bundle (" + std::to_string(certs.ca().key_pem.size()) +
                " bytes)` contained no usable certificates");
}

}  // namespace connection_settings_test
