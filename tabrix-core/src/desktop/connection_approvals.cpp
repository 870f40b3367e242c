#include "tabrix-core/desktop/connection_approvals.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

constexpr json::FieldForm kApprovalsDocFields[] = {
    json::field<&ApprovalsDoc::connection_id>("connectionId"),
    json::rest<&ApprovalsDoc::body>(),
};
// A body of any members has no positions, so there is no array form.
constexpr json::RecordForm kApprovalsDoc{
    .expecting = "struct ApprovalsDoc", .fields = kApprovalsDocFields, .array_form = false};

}  // namespace

const json::RecordForm& json_form(std::type_identity<ApprovalsDoc>) { return kApprovalsDoc; }

}  // namespace tabrix::core
