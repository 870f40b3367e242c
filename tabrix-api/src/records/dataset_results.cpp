/*
 * Tells the JSON layer how six answer records are written. Each record has a table pairing member
 * pointers with JSON names, a form joining that table to the struct's name, and a `json_form`
 * overload that returns the form. The forms are constants with static storage, so the returned
 * references stay valid for the whole program.
 */
#include "records/dataset_results.hpp"

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::api {
namespace {

using core::json::field;
using core::json::FieldForm;
using core::json::RecordForm;

// Neither optional is marked `skip_if_empty`, so a dataset without a snapshot field still writes
// `snapshotField`, as null.
constexpr FieldForm kSnapshotInfoFields[] = {
    field<&SnapshotInfo::snapshot_field>("snapshotField"),
    field<&SnapshotInfo::snapshot_field_stamped>("snapshotFieldStamped"),
    field<&SnapshotInfo::last_import_at>("lastImportAt"),
    field<&SnapshotInfo::snapshots>("snapshots"),
    field<&SnapshotInfo::blank_rows>("blankRows"),
};
constexpr RecordForm kSnapshotInfo{"struct SnapshotInfo", kSnapshotInfoFields};

// Also the element type of `remove` in both previews below, so a name changed here changes in both
// of those answers.
constexpr FieldForm kSnapshotCountFields[] = {
    field<&SnapshotCount::key>("key"),
    field<&SnapshotCount::count>("count"),
};
constexpr RecordForm kSnapshotCount{"struct SnapshotCount", kSnapshotCountFields};

constexpr FieldForm kRetentionPreviewFields[] = {
    field<&RetentionPreview::keep>("keep"),
    field<&RetentionPreview::remove>("remove"),
    field<&RetentionPreview::removed_rows>("removedRows"),
    field<&RetentionPreview::saved_versions_holding>("savedVersionsHolding"),
};
constexpr RecordForm kRetentionPreview{"struct RetentionPreview", kRetentionPreviewFields};

constexpr FieldForm kWindowDropPreviewFields[] = {
    field<&WindowDropPreview::drop_before>("dropBefore"),
    field<&WindowDropPreview::remove>("remove"),
    field<&WindowDropPreview::removed_rows>("removedRows"),
};
constexpr RecordForm kWindowDropPreview{"struct WindowDropPreview", kWindowDropPreviewFields};

constexpr FieldForm kSupportCopyResultFields[] = {
    field<&SupportCopyResult::report_id>("reportId"),
    field<&SupportCopyResult::dataset_count>("datasetCount"),
    field<&SupportCopyResult::row_count>("rowCount"),
};
constexpr RecordForm kSupportCopyResult{"struct SupportCopyResult", kSupportCopyResultFields};

// The summary's members are spliced in where `flatten` stands, not nested under a name. The two
// grant members use the outer optional for skipping: empty outside leaves `grantedBy` out, an
// outer one holding an empty inner one writes null, and a held 7 writes 7. `last_opened_at` has no
// skip, so its absence shows as null.
constexpr FieldForm kReportListEntryFields[] = {
    field<&ReportListEntry::owner_id>("ownerId"),
    core::json::flatten<&ReportListEntry::summary>(),
    field<&ReportListEntry::mode>("mode"),
    field<&ReportListEntry::via>("via").skip_if_empty(),
    field<&ReportListEntry::granted_by>("grantedBy").skip_if_empty(),
    field<&ReportListEntry::via_group_id>("viaGroupId").skip_if_empty(),
    field<&ReportListEntry::last_opened_at>("lastOpenedAt"),
    field<&ReportListEntry::public_blocked_by>("publicBlockedBy"),
};
// Only this form, whose table flattens another record, turns `array_form` off; the five above
// leave it at its default.
constexpr RecordForm kReportListEntry{
    .expecting = "struct ReportListEntry", .fields = kReportListEntryFields, .array_form = false};

}  // namespace

// The `std::type_identity` argument carries no data; its type alone picks the overload.
const RecordForm& json_form(std::type_identity<SnapshotInfo>) { return kSnapshotInfo; }
const RecordForm& json_form(std::type_identity<SnapshotCount>) { return kSnapshotCount; }
const RecordForm& json_form(std::type_identity<RetentionPreview>) { return kRetentionPreview; }
const RecordForm& json_form(std::type_identity<WindowDropPreview>) { return kWindowDropPreview; }
const RecordForm& json_form(std::type_identity<SupportCopyResult>) { return kSupportCopyResult; }
const RecordForm& json_form(std::type_identity<ReportListEntry>) { return kReportListEntry; }

}  // namespace tabrix::api
