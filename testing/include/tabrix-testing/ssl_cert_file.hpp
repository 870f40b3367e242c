#pragma once
// A test's own trust anchors for the TLS clients of the process: OpenSSL's default verify paths
// read SSL_CERT_FILE, which this sets for the object's life.

#include <cstdlib>
#include <optional>
#include <string>

namespace tabrix::core::test {

/// Sets SSL_CERT_FILE to a file of the test's and puts back what was there when it goes.
class SslCertFile {
 public:
  explicit SslCertFile(const std::string& path) {
    if (const char* before = std::getenv("SSL_CERT_FILE")) before_ = before;
    ::setenv("SSL_CERT_FILE", path.c_str(), 1);
  }
  ~SslCertFile() {
    if (before_) ::setenv("SSL_CERT_FILE", before_->c_str(), 1);
    else ::unsetenv("SSL_CERT_FILE");
  }
  SslCertFile(const SslCertFile&) = delete;
  SslCertFile& operator=(const SslCertFile&) = delete;

 private:
  std::optional<std::string> before_;
};

}  // namespace tabrix::core::test
