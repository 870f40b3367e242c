/*
 * Describes in JSON a saved version of a report and the datasets pinned with it. The constant
 * tables list each member's key and how it may be absent, and the `json_form` overloads return
 * references to them, so nothing is built or copied per call.
 */
#include "tabrix-core/report/saved_version.hpp"

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;

// A pin needs its dataset, generation and manifest version; "moreLive" may be missing and is not
// written when empty.
constexpr json::FieldForm kPinnedDatasetFields[] = {
    field<&PinnedDataset::dataset_id>("datasetId"),
    field<&PinnedDataset::generation>("generation"),
    field<&PinnedDataset::manifest_version>("manifestVersion"),
    field<&PinnedDataset::more_live>("moreLive").defaulted().skip_if_empty(),
};
constexpr json::RecordForm kPinnedDataset{"struct PinnedDataset", kPinnedDatasetFields};

// The id is also accepted under "snapshotId" but written as "savedVersionId". Expiry, source and
// delivery leave no key behind when they are empty.
constexpr json::FieldForm kSavedVersionFields[] = {
    field<&SavedVersionDoc::saved_version_id>("savedVersionId").alias("snapshotId"),
    field<&SavedVersionDoc::report_id>("reportId"),
    field<&SavedVersionDoc::name>("name"),
    field<&SavedVersionDoc::definition_version>("definitionVersion"),
    field<&SavedVersionDoc::definition>("definition"),
    field<&SavedVersionDoc::datasets>("datasets"),
    field<&SavedVersionDoc::created_by>("createdBy"),
    field<&SavedVersionDoc::created_at>("createdAt"),
    field<&SavedVersionDoc::expires_at>("expiresAt").skip_if_empty(),
    field<&SavedVersionDoc::source>("source").skip_if_empty(),
    field<&SavedVersionDoc::delivery>("delivery").skip_if_empty(),
};
constexpr json::RecordForm kSavedVersion{"struct SavedVersionDoc", kSavedVersionFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<PinnedDataset>) { return kPinnedDataset; }
const json::RecordForm& json_form(std::type_identity<SavedVersionDoc>) { return kSavedVersion; }

}  // namespace tabrix::core
