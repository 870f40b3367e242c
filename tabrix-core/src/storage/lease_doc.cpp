/*
 * Gives the JSON layer the member table of a lease document: a holder and an expiry time, neither
 * marked as defaulted or skipped.
 */
#include "tabrix-core/storage/lease_doc.hpp"

#include "tabrix-core/json/date_time_form.hpp"

namespace tabrix::core {
namespace {

constexpr json::FieldForm kLeaseDocFields[] = {
    json::field<&LeaseDoc::holder>("holder"),
    json::field<&LeaseDoc::expires_at>("expiresAt"),
};
constexpr json::RecordForm kLeaseDoc{"struct LeaseDoc", kLeaseDocFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<LeaseDoc>) { return kLeaseDoc; }

}  // namespace tabrix::core
