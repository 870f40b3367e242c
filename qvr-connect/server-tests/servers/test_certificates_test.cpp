// The test certificates checked by `openssl verify` and `openssl x509`, an oracle that shares no
// code with the TLS code they serve.

#include "tabrix-testing/test_certificates.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace tabrix::core::test {
namespace {

// What the command prints, its standard error included, and how it ended.
std::string certs_command_output(const std::string& command) {
  return run_program(command + " 2>&1; echo \"exit $?\"").value_or("did not run");
}

TEST(TestCertificates, OpensslVerifiesEachAsItsKindWants) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl): skipped";
  const TestCertificates& certs = TestCertificates::get();
  struct Case {
    const char* name;
    const TestCertificate& cert;
    std::string options;
    std::string expected_end;
  };
  const std::string ca = " -CAfile '" + certs.ca().cert_path.string() + "'";
  const Case cases[] = {
      {"server for localhost", certs.server(), ca + " -verify_hostname localhost", ": OK\nexit 0\n"},
      {"server for 127.0.0.1", certs.server(), ca + " -verify_ip 127.0.0.1", ": OK\nexit 0\n"},
      {"other host as itself", certs.other_host(), ca + " -verify_hostname other.test", ": OK\nexit 0\n"},
      {"other host as localhost", certs.other_host(), ca + " -verify_hostname localhost",
       "error 62 at 0 depth lookup: hostname mismatch\n"},
      {"expired", certs.expired(), ca, "error 10 at 0 depth lookup: certificate has expired\n"},
      {"self-signed against the CA", certs.self_signed(), ca,
       "error 18 at 0 depth lookup: self-signed certificate\n"},
      {"self-signed trusted itself", certs.self_signed(),
       " -CAfile '" + certs.self_signed().cert_path.string() + "' -verify_hostname localhost", ": OK\nexit 0\n"},
  };
  for (const Case& c : cases) {
    const std::string out = certs_command_output("openssl verify" + c.options + " '" + c.cert.cert_path.string() + "'");
    const std::string head = out.substr(0, out.rfind("exit"));
    if (c.expected_end.starts_with("error"))
      EXPECT_NE(head.find(c.expected_end), std::string::npos) << c.name << ":\n" << out;
    else
      EXPECT_TRUE(out.ends_with(c.expected_end)) << c.name << ":\n" << out;
  }
}

TEST(TestCertificates, NamesDatesKeysAndTextsAreThoseAsked) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl): skipped";
  const TestCertificates& certs = TestCertificates::get();
  struct Case {
    const TestCertificate& cert;
    std::string alternative_names;
  };
  const Case cases[] = {{certs.server(), "DNS:localhost, IP Address:127.0.0.1"},
                        {certs.self_signed(), "DNS:localhost, IP Address:127.0.0.1"},
                        {certs.other_host(), "DNS:other.test"},
                        {certs.expired(), "DNS:localhost, IP Address:127.0.0.1"}};
  for (const Case& c : cases) {
    EXPECT_EQ(certs_command_output("openssl x509 -noout -ext subjectAltName -in '" + c.cert.cert_path.string() + "'"),
              "X509v3 Subject Alternative Name: \n    " + c.alternative_names + "\nexit 0\n")
        << c.cert.cert_path;
    // The key is the certificate's own: both give the same public key.
    EXPECT_EQ(run_program("openssl x509 -noout -pubkey -in '" + c.cert.cert_path.string() + "'"),
              run_program("openssl pkey -pubout -in '" + c.cert.key_path.string() + "'"));
  }
  EXPECT_EQ(certs_command_output("openssl x509 -noout -dates -in '" + certs.expired().cert_path.string() + "'"),
            "notBefore=Jan  1 00:00:00 2020 GMT\nnotAfter=Jan  2 00:00:00 2020 GMT\nexit 0\n");
  for (const TestCertificate* c :
       {&certs.ca(), &certs.server(), &certs.self_signed(), &certs.other_host(), &certs.expired()}) {
    struct stat info {};
    ASSERT_EQ(::stat(c->key_path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << c->key_path;
    EXPECT_TRUE(c->cert_pem.starts_with("-----BEGIN CERTIFICATE-----\n")) << c->cert_path;
    EXPECT_TRUE(c->key_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << c->key_path;
    EXPECT_EQ(run_program("cat '" + c->cert_path.string() + "'"), c->cert_pem);
  }
  EXPECT_EQ(&TestCertificates::get(), &certs);
}

}  // namespace
}  // namespace tabrix::core::test
