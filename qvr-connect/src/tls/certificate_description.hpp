#pragma once
// What the user is shown of a server's certificate before deciding to pin it or to trust the
// authority that issued it: the certificate's DER bytes turned into a `connect::CertificateInfo`.
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <span>
#include <string>

#include "qvr-connect/desktop/certificate_info.hpp"

namespace qvr::connect {

/// `der` as PEM: "-----BEGIN CERTIFICATE-----\n", its standard base64 ("=" padded) in lines of 64
/// characters joined by "\n", then "\n-----END CERTIFICATE-----\n". Any bytes are encoded, a
/// certificate or not; no carriage returns.
[[nodiscard]] std::string certificate_pem(std::span<const std::uint8_t> der);

/// The description of the certificate `der`; never fails. The thumbprint (`platform::sha256_hex`
/// of `der`, what a pin compares) and the PEM text are always filled; when `der` is no X.509
/// certificate every other member is empty or false.
/// - `subject`, `issuer`: the names' relative distinguished names in the certificate's order,
///   joined by ", ", several attributes of one joined by " + ", each "CN=value" with OpenSSL's
///   short name of the type or its dotted number; "<X509Error: Invalid X.509 name>" when a name
///   cannot be written.
/// - `not_before`, `not_after`: "Tue, 05 Mar 2024 14:07:09 +0000"; empty before the year 1900.
/// - `names`: the DNS names and IP addresses ("[10, 0, 0, 5]", the bytes in decimal) of the one
///   subject alternative name extension, in order; without such a name (no extension, two of them,
///   one that cannot be read, only other entries) the subject's first commonName when it is a
///   UTF8String, PrintableString, IA5String or NumericString of valid UTF-8, else nothing.
/// - `self_signed`: the issuer name's encoding equals the subject name's; no signature is checked.
[[nodiscard]] qvr::connect::CertificateInfo describe_certificate(std::span<const std::uint8_t> der);

}  // namespace qvr::connect
