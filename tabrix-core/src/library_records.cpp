/*
 * Ties the library's list entry and the import target to their JSON keys through constant tables,
 * which the `json_form` overloads hand out by type. The import target is a union: its tag selects
 * a variant, and the variant's own record table then describes the remaining members.
 */
#include "tabrix-core/library_records.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;

constexpr json::FieldForm kLibraryListEntryFields[] = {
    field<&LibraryListEntry::workspace_id>("workspaceId"),
    field<&LibraryListEntry::workspace_name>("workspaceName"),
    field<&LibraryListEntry::folder>("folder"),
    field<&LibraryListEntry::mounted>("mounted"),
    field<&LibraryListEntry::shared>("shared"),
    field<&LibraryListEntry::exists>("exists"),
};
constexpr json::RecordForm kLibraryListEntry{"struct LibraryListEntry", kLibraryListEntryFields};

constexpr json::FieldForm kNewFields[] = {
    field<&import_target::New::name>("name"),
    field<&import_target::New::columns_only>("columnsOnly").defaulted(),
};
// Only the dataset's id lacks `defaulted`, so {"kind":"existing","datasetId":5} is enough to name
// an existing target.
constexpr json::FieldForm kExistingFields[] = {
    field<&import_target::Existing::dataset_id>("datasetId"),
    field<&import_target::Existing::reload>("reload").defaulted(),
    field<&import_target::Existing::columns_only>("columnsOnly").defaulted(),
};
constexpr json::RecordForm kNew{"struct variant ImportTarget::New", kNewFields};
constexpr json::RecordForm kExisting{"struct variant ImportTarget::Existing", kExistingFields};
// A tag is matched to its position in this table, so the order of the entries carries meaning and
// must not be changed alone.
constexpr json::VariantForm kImportTargetVariants[] = {
    json::variant("new", "New", kNew),
    json::variant("existing", "Existing", kExisting),
};
// With the internal style the tag "kind" sits in the same object as the variant's members, so no
// variant may have a member key of that name.
constexpr json::UnionForm kImportTarget =
    json::union_form<ImportTarget>("ImportTarget", json::UnionStyle::Internal, "kind", kImportTargetVariants);

}  // namespace

const json::RecordForm& json_form(std::type_identity<LibraryListEntry>) { return kLibraryListEntry; }
const json::UnionForm& json_form(std::type_identity<ImportTarget>) { return kImportTarget; }

}  // namespace tabrix::core
