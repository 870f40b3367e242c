#pragma once
// What the writer of a report file and the report export derive from a report document and its
// datasets: the manifest's summary of the report, the month files of the write-back audit, the
// document as a file carries it, and the check that refuses data kept in a printable report. Also
// the constructors of a new `ReportFile` and of a dataset that the file copies by reference.
//
// Everything here is pure (it reads its arguments and builds new values) and safe to call from
// any thread.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/source/dataset_ref.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-qvrr/manifest.hpp"
#include "tabrix-qvrr/report_file.hpp"

namespace qvr::platform {
class Clock;
}

namespace tabrix::qvrr {

/// The manifest's summary of a report document: its "reportName" when a text (else "Report"), its
/// "kind" when a text (else "dashboard"), the number of elements of "pages" when a list (else 0)
/// and the sum of the lengths of each page's "visuals" list (a page without one adds 0).
[[nodiscard]] ReportSummary summarize_report(const core::json::Value& report);

/// The month key that files a write-back audit entry: the first seven characters of its "at" text
/// when they read as four ASCII digits, "-" and two ASCII digits ("2024-05"); "0000-00" for any
/// other entry (no "at", not a text, another shape). Not a check of the date itself.
[[nodiscard]] std::string audit_month_key(const core::json::Value& entry);

/// The audit entries filed by `audit_month_key`, the keys in ascending order, each list keeping
/// the entries' order: one "writeback-audit/{key}.ndjson" member per key.
[[nodiscard]] std::map<std::string, std::vector<core::json::Value>> group_audit_by_month(
    std::span<const core::json::Value> entries);

/// The report document as a file carries it, made from a library's document and the file's
/// datasets. A document that is no object is returned as it is. Otherwise: "reportId" is 0, and
/// "kind" is "dashboard" unless it is a text; in each object element of a "datasets" list
/// "datasetId" is removed, "reportId" is 0, and "dataset" is the `DatasetRef` of the first dataset
/// whose name equals the element's "datasetName" (a non-text counts as "") when that is a reference
/// dataset, else removed. A member set anew goes last, one set again keeps its place, and a removed
/// member's place is taken by the object's last member (the document editor reads objects in
/// this order, so a file's document must be shaped exactly so).
[[nodiscard]] core::json::Value prepare_report_document(const core::json::Value& report,
                                                        std::span<const ReportFileDataset> datasets);

/// A dataset that a file cannot carry, and why, as `ReportFileError::DatasetNotSavable` names it.
struct UnsavableDataset {
  std::string dataset;
  std::string code;
  friend bool operator==(const UnsavableDataset&, const UnsavableDataset&) = default;
};

/// The first dataset that `core::document_issue_code` refuses as "keptInPrintableDocument" for a
/// report living in a document (a dataset kept in the file of a printable report); nothing when
/// every dataset may be saved.
[[nodiscard]] std::optional<UnsavableDataset> find_unsavable_dataset(const ReportFile& file);

/// A new file of `datasets` and `report`, saved by this library's own name and version, with no
/// summary calculations, connections, run log or thumbnail. `created_at` is the caller's RFC 3339
/// text of the current time (for a new file one in UTC ending in "+00:00").
[[nodiscard]] ReportFile new_report_file(std::vector<ReportFileDataset> datasets, core::json::Value report,
                                         std::string created_at);

/// As above, created now: `clock`'s wall clock read to 100 nanoseconds.
[[nodiscard]] ReportFile new_report_file(std::vector<ReportFileDataset> datasets, core::json::Value report,
                                         const qvr::platform::Clock& clock);

/// A dataset copied into a file by reference to `reference`: a schema of id 0 holding only the
/// name, a binding kept at the reference's place with nothing else set, the rows taken when
/// `as_of`, no audit entries and the default refresh state.
[[nodiscard]] ReportFileDataset new_reference_dataset(std::string name, const core::DatasetRef& reference,
                                                      std::vector<core::json::Value> rows, std::string as_of);

}  // namespace tabrix::qvrr
