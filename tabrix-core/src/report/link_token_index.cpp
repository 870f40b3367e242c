/*
 * Pairs the two ids of a link token's entry with their JSON keys in a constant table, which
 * `json_form` hands out by type.
 */
#include "report/link_token_index.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;

constexpr json::FieldForm kLinkTokenIndexFields[] = {
    field<&LinkTokenIndex::tenant_id>("tenantId"),
    field<&LinkTokenIndex::report_id>("reportId"),
};
constexpr json::RecordForm kLinkTokenIndex{"struct LinkTokenIndex", kLinkTokenIndexFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<LinkTokenIndex>) { return kLinkTokenIndex; }

}  // namespace tabrix::core
