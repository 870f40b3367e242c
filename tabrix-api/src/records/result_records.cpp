/*
 * Supplies the JSON forms of three answer records. A table of member pointers and JSON names is
 * wrapped with the record's name, and the `json_form` overload for the record's type returns it by
 * reference to a constant that lives as long as the program.
 */
#include "records/result_records.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::api {
namespace {

using core::json::field;
using core::json::FieldForm;
using core::json::RecordForm;

constexpr FieldForm kDistinctValueFields[] = {
    field<&DistinctValue::key>("key"),
    field<&DistinctValue::label>("label"),
    field<&DistinctValue::count>("count"),
};
constexpr RecordForm kDistinctValue{"struct DistinctValue", kDistinctValueFields};

// The document's members come first, without a wrapping name, and the ids follow them. The id list
// has no skip rule, so an empty one still appears.
constexpr FieldForm kSavedVersionEntryFields[] = {
    core::json::flatten<&SavedVersionEntry::doc>(),
    field<&SavedVersionEntry::unavailable_dataset_ids>("unavailableDatasetIds"),
};
constexpr RecordForm kSavedVersionEntry{
    .expecting = "struct SavedVersionEntry", .fields = kSavedVersionEntryFields, .array_form = false};

constexpr FieldForm kFolderRemovalFields[] = {
    field<&FolderRemoval::removed_folders>("removedFolders"),
    field<&FolderRemoval::removed_reports>("removedReports"),
    field<&FolderRemoval::folder_ids>("folderIds"),
    field<&FolderRemoval::report_ids>("reportIds"),
};
constexpr RecordForm kFolderRemoval{"struct FolderRemoval", kFolderRemovalFields};

}  // namespace

const RecordForm& json_form(std::type_identity<DistinctValue>) { return kDistinctValue; }
const RecordForm& json_form(std::type_identity<SavedVersionEntry>) { return kSavedVersionEntry; }
const RecordForm& json_form(std::type_identity<FolderRemoval>) { return kFolderRemoval; }

}  // namespace tabrix::api
