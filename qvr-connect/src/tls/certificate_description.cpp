/*
 * Turns a certificate's DER bytes into the texts a user reads. The thumbprint and PEM come
 * straight from the bytes, so they exist even when parsing fails; the rest is read from an X509
 * object that `describe_certificate` owns for the length of the call. The helpers borrow pointers
 * into that object and return copies, except the string views, which must not outlive it. A decode
 * that fails yields an empty or marker value and clears OpenSSL's per-thread error queue, so that
 * a later caller does not find a stale error there.
 */
#include "tls/certificate_description.hpp"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/sha256.hpp"
#include "tabrix-core/text/utf8.hpp"
#include "tabrix-core/time/civil_days.hpp"

namespace qvr::connect {

namespace {

constexpr std::string_view kInvalidName = "<X509Error: Invalid X.509 name>";

// Borrows the string's raw bytes without converting them: the view is valid only while `value`
// lives, and its explicit length keeps embedded NUL bytes.
std::string_view string_bytes(const ASN1_STRING* value) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), static_cast<std::size_t>(ASN1_STRING_length(value))};
}

/// An attribute's value as UTF-8, whatever string type it is encoded in; nothing for a value of
/// no string type or one that does not decode.
std::optional<std::string> attribute_text(const ASN1_STRING* value) {
  unsigned char* utf8 = nullptr;
  const int size = ASN1_STRING_to_UTF8(&utf8, value);
  if (size < 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
  // OpenSSL allocated this buffer, so its own free must release it; `text` already holds a copy.
  OPENSSL_free(utf8);
  if (!tabrix::core::utf8::is_well_formed(text)) return std::nullopt;
  return text;
}

// An empty result means the type cannot be written, which `name_text` turns into the invalid-name
// marker.
std::string attribute_type(const ASN1_OBJECT* type) {
  const int nid = OBJ_obj2nid(type);
  if (nid != NID_undef) {
    if (const char* short_name = OBJ_nid2sn(nid)) return short_name;
  }
  char dotted[128];
  const int size = OBJ_obj2txt(dotted, sizeof dotted, type, 1);
  // OBJ_obj2txt returns the length the whole text needs, so 128 or more means the buffer holds a
  // cut number; it is refused rather than shown shortened.
  if (size <= 0 || static_cast<std::size_t>(size) >= sizeof dotted) return {};
  return dotted;
}

// One unreadable attribute replaces the whole name, so a partial name is never shown. Entries
// CN=a, O=b, OU=c with set numbers 0, 1, 1 give "CN=a, O=b + OU=c"; a name without entries gives
// an empty text.
std::string name_text(const X509_NAME* name) {
  std::string text;
  int previous_set = -1;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    const std::string type = attribute_type(X509_NAME_ENTRY_get_object(entry));
    const std::optional<std::string> value = attribute_text(X509_NAME_ENTRY_get_data(entry));
    if (type.empty() || !value) return std::string(kInvalidName);
    // Attributes of one relative distinguished name share their set number.
    const int set = X509_NAME_ENTRY_set(entry);
    if (i > 0) text += set == previous_set ? " + " : ", ";
    previous_set = set;
    text += type;
    text += '=';
    text += *value;
  }
  return text;
}

std::string date_text(const ASN1_TIME* time) {
  static constexpr std::string_view kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm parts{};
  // The null test matters because ASN1_TIME_to_tm reads a null time as the current time, which
  // would then be shown as the certificate's date.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) {
    ERR_clear_error();
    return {};
  }
  const int year = parts.tm_year + 1900;
  // Keeps the index into `kMonths` in range and the year at four digits.
  if (year < 1900 || year > 9999 || parts.tm_mon < 0 || parts.tm_mon > 11) return {};
  // Days since 1970-01-01, negative before it. 5 March 2024 is day 19787, remainder 5, "Tue"; day
  // -1 has remainder -1, which the added 7 turns into 6, "Wed".
  const std::int64_t days = tabrix::core::days_from_civil(year, static_cast<unsigned>(parts.tm_mon + 1),
                                                          static_cast<unsigned>(parts.tm_mday));
  const std::string_view weekday = kDays[((days % 7) + 7) % 7];  // 1970-01-01 was a Thursday
  char text[40];
  std::snprintf(text, sizeof text, "%.*s, %02d %.*s %04d %02d:%02d:%02d +0000", static_cast<int>(weekday.size()),
                weekday.data(), parts.tm_mday, 3, kMonths[parts.tm_mon].data(), year, parts.tm_hour, parts.tm_min,
                parts.tm_sec);
  return text;
}

std::string address_text(const ASN1_OCTET_STRING* address) {
  std::string text = "[";
  for (const char byte : string_bytes(address)) {
    if (text.size() > 1) text += ", ";
    // Plain char may be signed: without the cast, byte 0xC0 could print as -64 instead of 192.
    text += std::to_string(static_cast<unsigned char>(byte));
  }
  return text + "]";
}

/// The DNS names and addresses of the certificate's one alternative name extension; nothing when
/// there is none, more than one, or one that does not read.
std::vector<std::string> alternative_names(const X509* certificate) {
  const int first = X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1);
  // The second search starts after the first hit, so any further hit means the extension is
  // repeated and neither copy is used.
  if (first < 0 || X509_get_ext_by_NID(certificate, NID_subject_alt_name, first) >= 0) return {};
  // The decoded list is a separate allocation, released by GENERAL_NAMES_free below once the texts
  // are copied out.
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509_get_ext(certificate, first)));
  if (names == nullptr) {
    ERR_clear_error();
    return {};
  }
  std::vector<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_DNS) {
      const std::string_view text = string_bytes(name->d.dNSName);
      // A malformed DNS name is left out alone; the entries around it are kept.
      if (tabrix::core::utf8::is_well_formed(text)) out.emplace_back(text);
    } else if (name->type == GEN_IPADD) {
      out.push_back(address_text(name->d.iPAddress));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

/// The subject's first commonName, when it is of a plain string type and valid UTF-8.
std::vector<std::string> common_name(const X509_NAME* subject) {
  const int count = X509_NAME_entry_count(subject);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    if (OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) != NID_commonName) continue;
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    // The bytes are used below without conversion, so only types whose bytes can be read directly
    // as UTF-8 pass. Any other type ends the search, and a later commonName is not tried.
    switch (ASN1_STRING_type(value)) {
      case V_ASN1_UTF8STRING:
      case V_ASN1_PRINTABLESTRING:
      case V_ASN1_IA5STRING:
      case V_ASN1_NUMERICSTRING:
        break;
      default:
        return {};
    }
    const std::string_view text = string_bytes(value);
    if (!tabrix::core::utf8::is_well_formed(text)) return {};
    return {std::string(text)};
  }
  return {};
}

std::string_view name_encoding(const X509_NAME* name) {
  const unsigned char* bytes = nullptr;
  std::size_t size = 0;
  if (X509_NAME_get0_der(const_cast<X509_NAME*>(name), &bytes, &size) != 1) {
    ERR_clear_error();
    return {};
  }
  return {reinterpret_cast<const char*>(bytes), size};
}

}  // namespace

std::string certificate_pem(std::span<const std::uint8_t> der) {
  // Four characters for each started group of three bytes: 100 bytes give 34 groups, 136
  // characters, written below as lines of 64, 64 and 8. EVP_EncodeBlock also writes a closing NUL,
  // which lands on the string's own terminator.
  std::string base64(4 * ((der.size() + 2) / 3), '\0');
  if (!der.empty()) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), der.data(), static_cast<int>(der.size()));
  }
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  for (std::size_t at = 0; at < base64.size(); at += 64) {
    // The break goes before every line but the first, since the END marker brings its own.
    if (at > 0) pem += '\n';
    pem.append(base64, at, 64);
  }
  pem += "\n-----END CERTIFICATE-----\n";
  return pem;
}

qvr::connect::CertificateInfo describe_certificate(std::span<const std::uint8_t> der) {
  qvr::connect::CertificateInfo info;
  info.sha256_thumbprint = platform::sha256_hex(der);
  info.pem = certificate_pem(der);
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* cursor = der.data();
  // The size limit keeps the cast in range where `long` has 32 bits; a longer input counts as no
  // certificate.
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(
      der.size() > 0x7fffffff ? nullptr : d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), &X509_free);
  if (!certificate) {
    ERR_clear_error();
    return info;
  }
  // Both names belong to `certificate` and must not be freed here.
  const X509_NAME* subject = X509_get_subject_name(certificate.get());
  const X509_NAME* issuer = X509_get_issuer_name(certificate.get());
  info.subject = name_text(subject);
  info.issuer = name_text(issuer);
  info.not_before = date_text(X509_get0_notBefore(certificate.get()));
  info.not_after = date_text(X509_get0_notAfter(certificate.get()));
  info.names = alternative_names(certificate.get());
  if (info.names.empty()) info.names = common_name(subject);
  const std::string_view subject_bytes = name_encoding(subject);
  // Without the empty test, two names whose encoding failed would compare equal and count as
  // self-signed.
  info.self_signed = !subject_bytes.empty() && subject_bytes == name_encoding(issuer);
  return info;
}

}  // namespace qvr::connect
