#include "platform/tls_trust.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/sha256.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::platform {
namespace {

using tabrix::core::test::TestCertificates;

TEST(DnsName, LabelsOfLettersDigitsHyphensAndUnderscores) {
  struct Case {
    std::string name;
    bool refused_dot;  // with TrailingDot::refused
    bool allowed_dot;  // with TrailingDot::allowed
  };
  const std::string label63(63, 'a');
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  const std::vector<Case> cases = {
      {"localhost", true, true},
      {"db-1.example_net.COM", true, true},
      {"127.0.0.1", true, true},
      {"db.example.com.", false, true},
      {"db.example.com..", false, false},
      {".", false, false},
      {"", false, false},
      {"::1", false, false},
      {"[::1]", false, false},
      {"a..b", false, false},
      {".a", false, false},
      {"-a.b", false, false},
      {"a-.b", false, false},
      {"a.b-", false, false},
      {"a b", false, false},
      {std::string("a\0b", 3), false, false},
      {"\xC3\xA9t\xC3\xA9", false, false},
      {label63 + ".com", true, true},
      {std::string(64, 'a') + ".com", false, false},
      {name253, true, true},
      {name253 + "b", false, false},
      // The trailing dot counts towards the 253.
      {name253 + ".", false, false},
      {name253.substr(1) + ".", false, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_dns_name(c.name, TrailingDot::refused), c.refused_dot) << c.name;
    EXPECT_EQ(is_dns_name(c.name, TrailingDot::allowed), c.allowed_dot) << c.name;
  }
}

TEST(IpLiteral, DottedIpv4AndIpv6WithoutBrackets) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},   {"::1", true},          {"fe80::1:2", true}, {"::ffff:10.0.0.5", true},
      {"[::1]", false},      {"fe80::1%eth0", false}, {"1.2.3", false},    {"256.1.1.1", false},
      {"localhost", false},  {"", false},            {std::string("127.0.0.1\0x", 11), false},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(is_ip_literal(text), literal) << text;
}

// The fingerprint a user reads from `openssl x509 -fingerprint`, with its colons and upper case.
std::string openssl_fingerprint(const std::string& pem) {
  const auto printed = tabrix::core::test::run_program("openssl x509 -noout -fingerprint -sha256", pem);
  if (!printed) return {};
  std::string hex;
  for (const char c : printed->substr(printed->find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) hex.push_back(static_cast<char>(std::tolower(c)));
  }
  return hex;
}

TEST(Fingerprint, IsOpensslsSha256FingerprintOfTheCertificatesDer) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed";
  const TestCertificates& made = TestCertificates::get();
  for (const std::string* pem : {&made.server().cert_pem, &made.ca().cert_pem}) {
    const PemBlocks read = read_pem_blocks(*pem);
    ASSERT_EQ(read.blocks.size(), 1u);
    ASSERT_FALSE(read.damage);
    const CertificateDer& der = read.blocks[0].der;
    const std::string expected = openssl_fingerprint(*pem);
    ASSERT_EQ(expected.size(), 64u);
    EXPECT_EQ(sha256_hex(der), expected);
    EXPECT_TRUE(certificate_matches_pin(der, expected));
    EXPECT_FALSE(certificate_matches_pin(der, expected.substr(1) + "0"));

    // The certificate decoded and encoded again is the same bytes.
    const unsigned char* cursor = der.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    ASSERT_NE(certificate, nullptr);
    EXPECT_EQ(certificate_der(certificate), der);
    X509_free(certificate);
  }
  EXPECT_EQ(certificate_der(nullptr), CertificateDer{});
  // No bytes are no certificate, whatever the pin.
  EXPECT_FALSE(certificate_matches_pin({}, sha256_hex(std::string_view())));
}

TEST(OpensslReason, FirstOrLastQueuedErrorAndTheQueueEmptied) {
  const auto queue_two = [] {
    ERR_raise(ERR_LIB_PEM, PEM_R_NO_START_LINE);
    ERR_raise(ERR_LIB_PEM, PEM_R_BAD_BASE64_DECODE);
  };
  queue_two();
  EXPECT_EQ(openssl_queued_reason(QueuedError::first), "no start line");
  EXPECT_EQ(ERR_peek_error(), 0u);
  queue_two();
  EXPECT_EQ(openssl_queued_reason(QueuedError::last), "bad base64 decode");
  EXPECT_EQ(ERR_peek_error(), 0u);
  queue_two();
  EXPECT_EQ(openssl_reason(), "bad base64 decode");
  EXPECT_EQ(ERR_peek_error(), 0u);
  EXPECT_EQ(openssl_queued_reason(QueuedError::first), std::nullopt);
  EXPECT_EQ(openssl_reason(), "unknown error");
}

TEST(PemBlocks, ReadsBlocksInOrderUpToTheFirstDamagedOne) {
  const std::string one = "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n";
  const std::string key = "-----BEGIN PRIVATE KEY-----\nBAUG\n-----END PRIVATE KEY-----\n";
  const std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string no_end = "-----BEGIN CERTIFICATE-----\nAQID\n";
  struct Case {
    std::string what;
    std::string text;
    std::vector<std::string> labels;
    std::optional<std::string> damage;
  };
  const std::vector<Case> cases = {
      {"empty", "", {}, std::nullopt},
      {"no block", "just text\n", {}, std::nullopt},
      {"text between blocks", "a root\r\n" + one + "\nthe key\n" + key + one, {"CERTIFICATE", "PRIVATE KEY", "CERTIFICATE"}, std::nullopt},
      {"damaged base64 after a block", one + bad_base64 + key, {"CERTIFICATE"}, "bad base64 decode"},
      {"no END line", one + no_end, {"CERTIFICATE"}, "bad end line"},
  };
  for (const Case& c : cases) {
    const PemBlocks read = read_pem_blocks(c.text);
    std::vector<std::string> labels;
    for (const PemBlock& block : read.blocks) labels.push_back(block.label);
    EXPECT_EQ(labels, c.labels) << c.what;
    EXPECT_EQ(read.damage, c.damage) << c.what;
  }
  PemBlocks read = read_pem_blocks(key + one + one);
  EXPECT_EQ(read.blocks[0].der, (std::vector<std::uint8_t>{4, 5, 6}));
  EXPECT_EQ(certificate_blocks(std::move(read.blocks)),
            (std::vector<CertificateDer>{{1, 2, 3}, {1, 2, 3}}));
}

}  // namespace
}  // namespace qvr::platform
