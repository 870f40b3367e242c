/*
 * Static tables that tell the json module how to read and write three request bodies. Each field
 * table ties keys to members, and each record form pairs such a table with the name its refusals
 * give. The json_form overloads return references to these constants, the body type alone choosing
 * the table.
 */
#include "bodies/workspace_bodies.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::api {
namespace {

namespace json = core::json;
using json::field;
using json::FieldForm;
using json::RecordForm;

constexpr FieldForm kGrantRuleBodyFields[] = {
    field<&GrantRuleBody::grant_rule>("grantRule"),
};
constexpr RecordForm kGrantRuleBody{"struct GrantRuleBody", kGrantRuleBodyFields};

// Table order is also the order of the array form, so moving a line changes which element fills
// which member.
constexpr FieldForm kReportFolderBodyFields[] = {
    field<&FolderBody::name>("name"),
    field<&FolderBody::parent_id>("parentId").skip_if_empty().codec<read_folder_move, write_folder_move>(),
};
constexpr RecordForm kReportFolderBody{"struct FolderBody", kReportFolderBodyFields};

constexpr FieldForm kGroupBodyFields[] = {
    field<&GroupBody::name>("name"),
};
constexpr RecordForm kGroupBody{"struct GroupBody", kGroupBodyFields};

}  // namespace

const RecordForm& json_form(std::type_identity<GrantRuleBody>) { return kGrantRuleBody; }
const RecordForm& json_form(std::type_identity<FolderBody>) { return kReportFolderBody; }
const RecordForm& json_form(std::type_identity<GroupBody>) { return kGroupBody; }

}  // namespace tabrix::api
