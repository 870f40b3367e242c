/*
 * Ties the members of CertificateInfo to their JSON keys in a constant table, which the JSON layer
 * finds through the json_form overload for the type.
 */
#include "qvr-connect/desktop/certificate_info.hpp"

#include "tabrix-core/json/form.hpp"

namespace qvr::connect {

namespace core = tabrix::core;
namespace json = tabrix::core::json;

namespace {

using json::field;

constexpr json::FieldForm kCertificateInfoFields[] = {
    field<&CertificateInfo::subject>("subject"),
    field<&CertificateInfo::issuer>("issuer"),
    field<&CertificateInfo::sha256_thumbprint>("sha256Thumbprint"),
    field<&CertificateInfo::not_before>("notBefore"),
    field<&CertificateInfo::not_after>("notAfter"),
    field<&CertificateInfo::names>("names"),
    field<&CertificateInfo::pem>("pem"),
    field<&CertificateInfo::self_signed>("selfSigned"),
};
constexpr json::RecordForm kCertificateInfo{"struct CertificateInfo", kCertificateInfoFields};

}  // namespace

// The reference is to a constant with static storage, so it stays valid while the program runs.
const json::RecordForm& json_form(std::type_identity<CertificateInfo>) { return kCertificateInfo; }

}  // namespace qvr::connect
