#pragma once
// Certificates of any shape a test needs, made with OpenSSL's own API where the `openssl` command
// cannot make them: names whose attributes have chosen string types, several attributes in one
// relative distinguished name, repeated extensions, times before 1900.

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvr::connect::certificate_builder {

struct NameAttribute {
  NameAttribute(std::string type_, std::string value_, int string_type_ = V_ASN1_UTF8STRING, bool joins_previous_ = false)
      : type(std::move(type_)), value(std::move(value_)), string_type(string_type_), joins_previous(joins_previous_) {}
  std::string type;                  ///< a short name ("CN") or a dotted number
  std::string value;                 ///< UTF-8; a BMPString is written as UTF-16 of its ASCII
  int string_type = V_ASN1_UTF8STRING;
  bool joins_previous = false;       ///< in the same relative distinguished name as the one before
};

struct CertificateShape {
  std::vector<NameAttribute> subject;
  std::optional<std::vector<NameAttribute>> issuer;  ///< the subject when not given
  std::vector<std::string> alternative_names;        ///< each its own extension ("DNS:a,IP:10.0.0.5")
  std::string not_before = "20240305140709Z";
  std::string not_after = "20340305140709Z";
};

inline X509_NAME* make_name(const std::vector<NameAttribute>& attributes) {
  X509_NAME* name = X509_NAME_new();
  for (const NameAttribute& a : attributes) {
    ASN1_OBJECT* type = OBJ_txt2obj(a.type.c_str(), 0);
    std::string bytes = a.value;
    if (a.string_type == V_ASN1_BMPSTRING) {
      bytes.clear();
      for (const char c : a.value) {
        bytes.push_back('\0');
        bytes.push_back(c);
      }
    }
    const int added = X509_NAME_add_entry_by_OBJ(name, type, a.string_type,
                                                 reinterpret_cast<const unsigned char*>(bytes.data()),
                                                 static_cast<int>(bytes.size()), -1, a.joins_previous ? -1 : 0);
    ASN1_OBJECT_free(type);
    if (added != 1) throw std::runtime_error("bad name attribute " + a.type);
  }
  return name;
}

inline EVP_PKEY* signing_key() {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  return key;
}

/// The DER bytes of a certificate of `shape`, signed by a key of the process's own.
inline std::vector<std::uint8_t> make_certificate(const CertificateShape& shape);

/// A certificate for `subject`, issued by `issuer` (the subject itself when empty), with one
/// alternative name extension for each of `alternative_names`.
inline std::vector<std::uint8_t> make_certificate(std::vector<NameAttribute> subject,
                                                  std::vector<NameAttribute> issuer = {},
                                                  std::vector<std::string> alternative_names = {},
                                                  std::string not_before = "20240305140709Z") {
  CertificateShape shape;
  shape.subject = std::move(subject);
  if (!issuer.empty()) shape.issuer = std::move(issuer);
  shape.alternative_names = std::move(alternative_names);
  shape.not_before = std::move(not_before);
  return make_certificate(shape);
}

inline std::vector<std::uint8_t> make_certificate(const CertificateShape& shape) {
  X509* certificate = X509_new();
  X509_set_version(certificate, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 4242);
  X509_NAME* subject = make_name(shape.subject);
  X509_NAME* issuer = make_name(shape.issuer.value_or(shape.subject));
  const bool named = X509_set_subject_name(certificate, subject) == 1 && X509_set_issuer_name(certificate, issuer) == 1;
  X509_NAME_free(subject);
  X509_NAME_free(issuer);
  if (!named) throw std::runtime_error("OpenSSL does not take the names");
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(certificate), shape.not_before.c_str()) != 1 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(certificate), shape.not_after.c_str()) != 1) {
    throw std::runtime_error("bad certificate time");
  }
  X509_set_pubkey(certificate, signing_key());
  for (const std::string& names : shape.alternative_names) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, names.c_str());
    if (extension == nullptr) throw std::runtime_error("bad alternative names " + names);
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
  X509_sign(certificate, signing_key(), EVP_sha256());
  const int size = i2d_X509(certificate, nullptr);
  std::vector<std::uint8_t> der(static_cast<std::size_t>(size));
  unsigned char* cursor = der.data();
  i2d_X509(certificate, &cursor);
  X509_free(certificate);
  return der;
}

}  // namespace qvr::connect::certificate_builder
