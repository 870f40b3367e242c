/*
 * Compares describe_certificate with what the openssl program reports for the same bytes, and with
 * expectations written out by hand. Certificates come from the shared test set, as PEM turned into
 * DER, or from make_certificate where a row needs an unusual shape. The table-driven test feeds
 * both through one loop; the others pin exact strings and the result for bytes that cannot be
 * parsed. Tests that need an outside program skip themselves before they build any data.
 */
#include "tls/certificate_description.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "certificate_builder.hpp"
#include "qvr-connect/tls/tls_client_config.hpp"
#include "tabrix-testing/openssl_certificate_view.hpp"
#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"
#include "tabrix-testing/test_certificates.hpp"

namespace qvr::connect {
namespace certificate_description_test {

using Bytes = std::vector<std::uint8_t>;
using certificate_builder::CertificateShape;
using certificate_builder::make_certificate;
using certificate_builder::NameAttribute;
using qvr::connect::CertificateInfo;
using tabrix::core::test::has_program;
using tabrix::core::test::run_program;
using tabrix::core::test::TempFolder;
using tabrix::core::test::TestCertificates;

// The view borrows the bytes, so the vector has to outlive it.
std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Throws unless the text holds exactly one certificate, so a wrong fixture stops the test instead
// of comparing the wrong bytes.
Bytes der_of(const std::string& pem) {
  auto read = read_ca_certificates(pem);
  if (!read || read->size() != 1) throw std::runtime_error("not one certificate");
  return read->front();
}

using OpensslView = tabrix::core::test::OpensslCertificateView;
using tabrix::core::test::openssl_certificate_view;

NameAttribute cn(std::string value, int type = V_ASN1_UTF8STRING) { return {"CN", std::move(value), type}; }

struct DescriptionRow {
  DescriptionRow(std::string what_, Bytes der_, std::vector<std::string> names_, bool self_signed_, bool before_1900_ = false)
      : what(std::move(what_)), der(std::move(der_)), names(std::move(names_)), self_signed(self_signed_),
        before_1900(before_1900_) {}
  std::string what;
  Bytes der;
  // The expected names in order, with an address as its bytes in decimal: four numbers for IPv4,
  // sixteen for IPv6.
  std::vector<std::string> names;
  bool self_signed;
  // Set when the start of validity lies before 1900, where the description is expected to leave
  // not_before empty.
  bool before_1900;
};

// Certificates from make_certificate are all signed with the very key they carry, even when the
// issuer is another name. The self_signed value of those rows therefore follows from comparing
// issuer and subject, not from whether the signature fits the key.
std::vector<DescriptionRow> description_rows() {
  const TestCertificates& made = TestCertificates::get();
  const std::vector<std::string> localhost = {"localhost", "[127, 0, 0, 1]"};
  std::vector<DescriptionRow> rows = {
      {"issued by the CA", der_of(made.server().cert_pem), localhost, false},
      {"the CA, no alternative names", der_of(made.ca().cert_pem), {"Tabrix Test CA"}, true},
      {"self-signed", der_of(made.self_signed().cert_pem), localhost, true},
      {"another host", der_of(made.other_host().cert_pem), {"other.test"}, false},
      {"expired", der_of(made.expired().cert_pem), localhost, false},
  };
  rows.push_back({"server db1 of Acme",
                  make_certificate({cn("db1"), {"O", "Acme"}},
                                    {cn("Acme Root")},
                                    {"DNS:db1"}),
                  {"db1"},
                  false});
  // The list of issuer attributes is empty, so the subject is used as issuer and the row counts as
  // self-signed. Of the four alternative names the e-mail address is left out, and the rest keep
  // their order.
  rows.push_back({"several attributes in one name part, an unnamed type, both address kinds",
                  make_certificate({cn("a"), {"O", "b", V_ASN1_UTF8STRING, true}, {"C", "DE", V_ASN1_PRINTABLESTRING},
                                                {"1.2.3.4", "xyz"}},
                                    {}, {"IP:10.0.0.5,DNS:x.test,IP:::1,email:a@b.test"}),
                  {"[10, 0, 0, 5]", "x.test", "[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]"},
                  true});
  rows.push_back({"an e-mail-only alternative name falls back to the commonName",
                  make_certificate({cn("mail.test"), {"O", "Acme"}},
                                    {cn("Acme Root")},
                                    {"email:a@mail.test"}),
                  {"mail.test"},
                  false});
  // The builder writes one extension per string, so this certificate carries the alternative name
  // extension twice. Neither DNS name is taken. The words "two alternative" in the label are also
  // what the test searches for, so keep them when rewording.
  rows.push_back({"two alternative name extensions fall back to the commonName",
                  make_certificate({cn("fallback.test")},
                                    {cn("Acme Root")},
                                    {"DNS:one.test", "DNS:two.test"}),
                  {"fallback.test"},
                  false});
  // A first commonName that is a BMPString yields no name at all; the search does not move on to
  // second.test.
  rows.push_back({"the first of two commonNames is a BMPString",
                  make_certificate({cn("bmp.test", V_ASN1_BMPSTRING), cn("second.test")}),
                  {},
                  true});
  rows.push_back({"only the first of two commonNames counts",
                  make_certificate({{"O", "Acme"}, cn("first.test", V_ASN1_PRINTABLESTRING), cn("second.test")}),
                  {"first.test"},
                  true});
  rows.push_back({"a commonName beyond ASCII", make_certificate({cn("Zürich"), {"L", "Genève"}}),
                  {"Zürich"}, true});
  // Both names read "same", but one is a PrintableString and the other a UTF8String. The
  // comparison takes the string type into account, so self_signed is false.
  rows.push_back({"equal names in other string types are not one name",
                  make_certificate({cn("same", V_ASN1_PRINTABLESTRING)},
                                    {cn("same", V_ASN1_UTF8STRING)}),
                  {"same"},
                  false});
  // One second before 1900 begins, the closest time that falls under the before_1900 rule.
  rows.push_back({"valid from before 1900",
                  make_certificate({cn("old.test")}, {}, {}, "18991231235959Z"),
                  {"old.test"},
                  true,
                  true});
  return rows;
}

TEST(DescribeCertificate, AgreesWithOpensslX509) {
  if (!TestCertificates::installed() || !has_program("date")) GTEST_SKIP() << "openssl or date is not installed";
  // The rows are built after the skip above because building them already calls
  // TestCertificates::get().
  for (const DescriptionRow& row : description_rows()) {
    SCOPED_TRACE(row.what);
    const CertificateInfo info = describe_certificate(row.der);
    const OpensslView view = openssl_certificate_view(row.der);
    EXPECT_EQ(info.subject, view.subject);
    EXPECT_EQ(info.issuer, view.issuer);
    // Only the start is replaced for an early date; not_after is still compared with openssl's
    // answer.
    EXPECT_EQ(info.not_before, row.before_1900 ? "" : view.not_before);
    EXPECT_EQ(info.not_after, view.not_after);
    EXPECT_EQ(info.sha256_thumbprint, view.thumbprint);
    // openssl's list is compared only where it has entries. Rows that fall back to the commonName,
    // or expect nothing, rest on row.names below. The row with two extensions is left out because
    // its expected name is the commonName, not an alternative name.
    if (view.names && !view.names->empty() && row.what.find("two alternative") == std::string::npos) {
      EXPECT_EQ(info.names, *view.names);
    }
    EXPECT_EQ(info.names, row.names);
    EXPECT_EQ(info.self_signed, row.self_signed);
    EXPECT_EQ(info.pem, certificate_pem(row.der));
  }
}

TEST(DescribeCertificate, NamesAndPemOfKnownCertificates) {
  if (!TestCertificates::installed()) GTEST_SKIP() << "openssl is not installed";
  const TestCertificates& made = TestCertificates::get();
  // openssl writes its PEM files the way the record does.
  for (const auto* c : {&made.ca(), &made.server(), &made.expired()}) {
    EXPECT_EQ(certificate_pem(der_of(c->cert_pem)), c->cert_pem);
  }
  const Bytes der = make_certificate({cn("db1"), {"O", "Acme"}},
                                      {cn("Acme Root")},
                                      {"DNS:db1"});
  const CertificateInfo info = describe_certificate(der);
  EXPECT_EQ(info.subject, "CN=db1, O=Acme");
  EXPECT_EQ(info.issuer, "CN=Acme Root");
  // The builder's default times in readable form: 20240305140709Z becomes 5 March 2024, 14:07:09,
  // with the zone written as +0000.
  EXPECT_EQ(info.not_before, "Tue, 05 Mar 2024 14:07:09 +0000");
  EXPECT_EQ(info.not_after, "Sun, 05 Mar 2034 14:07:09 +0000");
  // Attributes that share one relative distinguished name are joined by " + ", separate ones by ",
  // ". A type without a known short name shows as its dotted number.
  const Bytes multi = make_certificate({cn("a"), {"O", "b", V_ASN1_UTF8STRING, true}, {"C", "DE"}, {"1.2.3.4", "xyz"}});
  EXPECT_EQ(describe_certificate(multi).subject, "CN=a + O=b, C=DE, 1.2.3.4=xyz");
  // The subject text does decode a BMPString, although the table above expects the same kind of
  // commonName to give no entry in names.
  const Bytes bmp = make_certificate({cn("bmp.test", V_ASN1_BMPSTRING)});
  EXPECT_EQ(describe_certificate(bmp).subject, "CN=bmp.test");
}

TEST(DescribeCertificate, BytesThatAreNoCertificateKeepThumbprintAndPem) {
  if (!has_program("openssl")) GTEST_SKIP() << "openssl is not installed";
  struct Row {
    Bytes bytes;
    std::vector<std::size_t> line_lengths;
  };
  // Base64 turns 3 bytes into 4 characters and a line holds 64, so 48 bytes fill one line exactly.
  // The 49th byte starts a second line of 4 characters, padding included.
  const std::vector<Row> rows = {
      {{0x30, 0x82, 0x7f}, {4}},
      {Bytes(48, 0xa5), {64}},
      {Bytes(49, 0x5a), {64, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes.size());
    const CertificateInfo info = describe_certificate(row.bytes);
    TempFolder folder;
    const auto file = folder.write("b", as_text(row.bytes));
    const auto base64 = run_program("openssl base64 -e -in '" + file.string() + "'");
    // With -r the digest comes first and the file name after it, so the first 64 characters are
    // the SHA-256 in hex.
    const auto digest = run_program("openssl dgst -sha256 -r '" + file.string() + "'");
    ASSERT_TRUE(base64 && digest);
    // The whole record is compared, so a field that picked up a value from unparsable bytes would
    // fail here as well.
    EXPECT_EQ(info, (CertificateInfo{.subject = "",
                                     .issuer = "",
                                     .sha256_thumbprint = digest->substr(0, 64),
                                     .not_before = "",
                                     .not_after = "",
                                     .names = {},
                                     .pem = "-----BEGIN CERTIFICATE-----\n" + *base64 + "-----END CERTIFICATE-----\n",
                                     .self_signed = false}));
    // Checks the line lengths of openssl's own output, which the expected PEM above is built from;
    // a full last line must not be followed by an empty one.
    std::vector<std::size_t> lengths;
    std::istringstream body(*base64);
    for (std::string line; std::getline(body, line);) lengths.push_back(line.size());
    EXPECT_EQ(lengths, row.line_lengths);
  }
  EXPECT_EQ(certificate_pem(Bytes(49, 0x5a)).substr(28 + 65, 5), "Wg==\n");
}

}  // namespace certificate_description_test
}  // namespace qvr::connect
