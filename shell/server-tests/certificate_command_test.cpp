// The certificate command in the test host against the real PostgreSQL with TLS: the answer is
// the certificate's eight members, its thumbprint the one openssl computes from the server's file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "shell/testing/certificate_oracles.hpp"
#include "shell/testing/host_process.hpp"
#include "tabrix-core/json/parse.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/postgresql_server.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::shell::certificate_command_test {
namespace {

using tabrix::core::test::PostgreSqlServer;
using tabrix::core::test::TempFolder;
using tabrix::core::test::TestCertificates;

TEST(CertificateCommandServer, PostgreSqlWithTlsAnswersItsCertificate) {
  if (!PostgreSqlServer::installed()) GTEST_SKIP() << PostgreSqlServer::missing_message();
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed (package openssl): skipped";
  PostgreSqlServer& pg = PostgreSqlServer::tls();
  const std::string expected = test::openssl_thumbprint(TestCertificates::get().server().cert_path);
  ASSERT_EQ(expected.size(), 64u) << expected;

  TempFolder folder;
  test::HostProcess host(folder, folder.path() / "data");
  // The host as stored, blanks and a trailing dot included; no credential is needed or read.
  const std::string line = host.call(
      "1", R"({"id":1,"cmd":"connection_certificate","args":{"connection":{"sourceType":"postgresql",)"
           R"("host":" localhost. ","port":)" + std::to_string(pg.port()) + "}}}");
  constexpr std::string_view kSuccess = R"({"id":1,"status":200,"json":)";
  ASSERT_TRUE(line.starts_with(kSuccess)) << line;
  auto answer = tabrix::core::json::parse_value(std::string_view(line).substr(kSuccess.size(),
                                                                              line.size() - kSuccess.size() - 1));
  ASSERT_TRUE(answer) << line;
  const auto* certificate = answer->if_object();
  ASSERT_NE(certificate, nullptr) << line;
  std::vector<std::string> members;
  for (const auto& member : *certificate) members.emplace_back(member.name.view());
  EXPECT_EQ(members, (std::vector<std::string>{"subject", "issuer", "sha256Thumbprint", "notBefore", "notAfter",
                                               "names", "pem", "selfSigned"}));
  EXPECT_EQ(certificate->find_text("sha256Thumbprint"), std::optional<std::string_view>(expected));
  EXPECT_EQ(host.finish(), 0);
}

}  // namespace
}  // namespace qvr::shell::certificate_command_test
