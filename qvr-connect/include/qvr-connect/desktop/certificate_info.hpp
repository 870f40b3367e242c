#pragma once
// What a connection saw of a source server's certificate, for the web view to show when the
// connection did not trust it (the `certificate` of a command's error).
//
// JSON form, written only: {"subject":…,"issuer":…,"sha256Thumbprint":…,"notBefore":…,
// "notAfter":…,"names":[…],"pem":…,"selfSigned":false}, every member always, in that order.

#include <string>
#include <type_traits>
#include <vector>

namespace tabrix::core::json {
struct RecordForm;
}  // namespace tabrix::core::json

namespace qvr::connect {

struct CertificateInfo {
  std::string subject;
  std::string issuer;
  std::string sha256_thumbprint;
  std::string not_before;          ///< the start of its validity, as the certificate gives it
  std::string not_after;           ///< the end of its validity
  std::vector<std::string> names;  ///< the host names it is valid for
  std::string pem;                 ///< the certificate itself, in PEM form
  bool self_signed = false;
  friend bool operator==(const CertificateInfo&, const CertificateInfo&) = default;
};

const tabrix::core::json::RecordForm& json_form(std::type_identity<CertificateInfo>);

}  // namespace qvr::connect
