#pragma once
// The answers of the dataset, report and support-copy routes that are records of the API's own:
// snapshot listings, retention and reload-window previews, a support copy's outcome and one entry
// of the report listing. The reload's result (`core::ReloadResult`) and a rows-policy change
// (`engine::RowsPolicyChange`) are described beside their own types.
//
// All are written in the member order declared; none fails to write.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "records/result_records.hpp"
#include "tabrix-auth/access_decisions.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

/// A dataset's stored snapshots. Every member is written; a dataset without a snapshot field
/// still lists its snapshots (then usually none) and its blank rows.
struct SnapshotInfo {
  std::optional<std::string> snapshot_field;  ///< the field holding each row's snapshot date
  bool snapshot_field_stamped = false;
  std::optional<core::UtcDateTime> last_import_at;  ///< null when rows were never imported
  std::vector<DistinctValue> snapshots;             ///< one per stored snapshot date
  std::uint64_t blank_rows = 0;                     ///< rows whose snapshot field is blank
  friend bool operator==(const SnapshotInfo&, const SnapshotInfo&) = default;
};

/// The rows stored under one snapshot key.
struct SnapshotCount {
  std::string key;
  std::uint64_t count = 0;
  friend bool operator==(const SnapshotCount&, const SnapshotCount&) = default;
};

/// What a snapshot retention rule would keep and remove.
struct RetentionPreview {
  std::vector<std::string> keep;
  std::vector<SnapshotCount> remove;
  std::uint64_t removed_rows = 0;
  std::uint64_t saved_versions_holding = 0;  ///< saved report versions still holding removed rows
  friend bool operator==(const RetentionPreview&, const RetentionPreview&) = default;
};

/// What an incremental reload window would drop: the rows before `drop_before`.
struct WindowDropPreview {
  std::string drop_before;
  std::vector<SnapshotCount> remove;
  std::uint64_t removed_rows = 0;
  friend bool operator==(const WindowDropPreview&, const WindowDropPreview&) = default;
};

/// The report a support copy made in the target workspace, and what it copied.
struct SupportCopyResult {
  std::uint64_t report_id = 0;
  std::uint64_t dataset_count = 0;
  std::uint64_t row_count = 0;
  friend bool operator==(const SupportCopyResult&, const SupportCopyResult&) = default;
};

/// One report as the listing shows it to a person: its summary's members stand in place between
/// `ownerId` and `mode`.
struct ReportListEntry {
  std::uint64_t owner_id = 0;
  core::ReportSummary summary;
  core::AccessLevel mode = core::AccessLevel::View;
  std::optional<auth::AccessVia> via;  ///< left out when absent
  /// Outer: whether the entry carries grant information (left out when not); inner: the granter,
  /// null when the grant names none.
  std::optional<std::optional<std::uint64_t>> granted_by;
  /// As `granted_by`, for the group through which the access came.
  std::optional<std::optional<std::uint64_t>> via_group_id;
  std::optional<core::UtcDateTime> last_opened_at;  ///< null when no opening is recorded
  std::vector<std::uint64_t> public_blocked_by;     ///< what keeps the report from a public link
  friend bool operator==(const ReportListEntry&, const ReportListEntry&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<SnapshotInfo>);
const core::json::RecordForm& json_form(std::type_identity<SnapshotCount>);
const core::json::RecordForm& json_form(std::type_identity<RetentionPreview>);
const core::json::RecordForm& json_form(std::type_identity<WindowDropPreview>);
const core::json::RecordForm& json_form(std::type_identity<SupportCopyResult>);
const core::json::RecordForm& json_form(std::type_identity<ReportListEntry>);

}  // namespace tabrix::api
