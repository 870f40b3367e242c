#pragma once
// Certificates for TLS tests, made by the `openssl` command the first time a test asks for them
// and kept for the rest of the process in a private temporary folder (0700, keys 0600): a CA; a
// server certificate it issued for "localhost" (DNS:localhost and IP:127.0.0.1 alternative
// names); a self-signed one for localhost; one the CA issued for "other.test"; and one the CA
// issued for localhost whose validity lies wholly in the past. Keys are EC P-256, so making all
// of them takes a few tens of milliseconds. A test that needs them asks
// `TestCertificates::installed()` first and skips when `openssl` is missing.
//
// A forked child that ends through `_exit` (see child_process.hpp) leaves the folder alone; the
// process that made it removes it at exit.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tabrix-testing/outside_program.hpp"
#include "tabrix-testing/temp_folder.hpp"

namespace tabrix::core::test {

/// One certificate and its private key, as PEM text and as files.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
  std::filesystem::path cert_path;
  std::filesystem::path key_path;
};

class TestCertificates {
 public:
  [[nodiscard]] static bool installed() { return has_program("openssl"); }

  /// The process's certificates, made at the first call.
  [[nodiscard]] static const TestCertificates& get() {
    static const std::unique_ptr<const TestCertificates> made(new TestCertificates());
    return *made;
  }

  /// The issuing CA (its certificate is what a client trusts).
  [[nodiscard]] const TestCertificate& ca() const { return ca_; }
  /// Issued by the CA for localhost and 127.0.0.1.
  [[nodiscard]] const TestCertificate& server() const { return server_; }
  /// Self-signed, for localhost and 127.0.0.1.
  [[nodiscard]] const TestCertificate& self_signed() const { return self_signed_; }
  /// Issued by the CA for "other.test" only.
  [[nodiscard]] const TestCertificate& other_host() const { return other_host_; }
  /// Issued by the CA for localhost, valid from 2020-01-01 to 2020-01-02 only.
  [[nodiscard]] const TestCertificate& expired() const { return expired_; }

  [[nodiscard]] const std::filesystem::path& folder() const { return folder_.path(); }

  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;

 private:
  TestCertificates() {
    const std::filesystem::path& dir = folder_.path();
    std::filesystem::create_directory(dir / "issued");
    folder_.write("index.txt", "");
    folder_.write("serial", "1000\n");
    config_ = folder_.write("openssl.cnf", config_text(dir));

    ca_ = paths("ca");
    openssl("req -x509 " + new_key(ca_) + " -subj /CN=Tabrix\\ Test\\ CA -days 3650 -extensions ca_ext");
    server_ = issue("server", "localhost", "localhost_ext");
    self_signed_ = paths("self-signed");
    openssl("req -x509 " + new_key(self_signed_) + " -subj /CN=localhost -days 825 -extensions self_ext");
    other_host_ = issue("other-host", "other.test", "other_ext");

    // `req -x509` takes no start date, so the expired one goes through `openssl ca`.
    expired_ = paths("expired");
    const std::string request = quoted(dir / "expired.csr");
    openssl("req -new " + new_key_only(expired_) + " -subj /CN=localhost -out " + request);
    openssl("ca -batch -notext -config " + quoted(config_) + " -in " + request + " -out " +
            quoted(expired_.cert_path) + " -startdate 20200101000000Z -enddate 20200102000000Z" +
            " -extensions localhost_ext");

    for (TestCertificate* c : {&ca_, &server_, &self_signed_, &other_host_, &expired_}) {
      ::chmod(c->key_path.c_str(), 0600);
      c->cert_pem = read(c->cert_path);
      c->key_pem = read(c->key_path);
    }
  }

  static std::string config_text(const std::filesystem::path& dir) {
    const std::string d = dir.string();
    const std::string leaf =
        "basicConstraints = critical,CA:FALSE\nkeyUsage = critical,digitalSignature,keyEncipherment\n"
        "extendedKeyUsage = serverAuth,clientAuth\nsubjectKeyIdentifier = hash\n";
    return "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\nCN = unused\n"
           "[ca]\ndefault_ca = test_ca\n"
           "[test_ca]\ndatabase = " + d + "/index.txt\nnew_certs_dir = " + d + "/issued\nserial = " + d +
           "/serial\ncertificate = " + d + "/ca.pem\nprivate_key = " + d + "/ca.key\n"
           "default_md = sha256\npolicy = policy_any\nunique_subject = no\nemail_in_dn = no\n"
           "[policy_any]\ncommonName = supplied\n"
           "[ca_ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
           "subjectKeyIdentifier = hash\n"
           "[localhost_ext]\n" + leaf + "authorityKeyIdentifier = keyid\nsubjectAltName = DNS:localhost,IP:127.0.0.1\n"
           "[self_ext]\n" + leaf + "subjectAltName = DNS:localhost,IP:127.0.0.1\n"
           "[other_ext]\n" + leaf + "authorityKeyIdentifier = keyid\nsubjectAltName = DNS:other.test\n";
  }

  [[nodiscard]] TestCertificate paths(const std::string& name) const {
    TestCertificate c;
    c.cert_path = folder_.path() / (name + ".pem");
    c.key_path = folder_.path() / (name + ".key");
    return c;
  }

  static std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

  [[nodiscard]] std::string new_key_only(const TestCertificate& c) const {
    return "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -sha256 -config " + quoted(config_) +
           " -keyout " + quoted(c.key_path);
  }
  [[nodiscard]] std::string new_key(const TestCertificate& c) const {
    return new_key_only(c) + " -out " + quoted(c.cert_path);
  }

  // A certificate the CA issues at once for `host`, a random serial number each.
  TestCertificate issue(const std::string& name, const std::string& host, const std::string& extensions) {
    TestCertificate c = paths(name);
    std::random_device random;
    std::ostringstream serial;
    serial << std::hex << "0x" << (random() | 0x10000000u) << random();
    openssl("req -x509 " + new_key(c) + " -subj /CN=" + host + " -days 825 -extensions " + extensions +
            " -CA " + quoted(ca_.cert_path) + " -CAkey " + quoted(ca_.key_path) + " -set_serial " +
            serial.str());
    return c;
  }

  static void openssl(const std::string& arguments) {
    if (!run_program("openssl " + arguments + " 2>/dev/null"))
      throw std::runtime_error("openssl failed: openssl " + arguments);
  }

  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (text.str().empty()) throw std::runtime_error("no certificate written at " + path.string());
    return text.str();
  }

  TempFolder folder_;
  std::filesystem::path config_;
  TestCertificate ca_, server_, self_signed_, other_host_, expired_;
};

}  // namespace tabrix::core::test
