/*
 * Maps ConnectionApprovals to JSON: connectionId is read as a member of its own, and the other
 * members are kept together in body without being named here.
 */
#include "tabrix-core/connection_approvals.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

constexpr json::FieldForm kConnectionApprovalsFields[] = {
    json::field<&ConnectionApprovals::connection_id>("connectionId"),
    json::rest<&ConnectionApprovals::body>(),
};
constexpr json::RecordForm kConnectionApprovals{"struct ConnectionApprovals", kConnectionApprovalsFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<ConnectionApprovals>) { return kConnectionApprovals; }

}  // namespace tabrix::core
