#pragma once
// Writing a report file: a `ReportFile` becomes the ordered list of its members, each a name and
// its bytes, for the caller's ZIP writer (readers find members by name, so the caller may reorder).

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-qvrr/manifest.hpp"
#include "tabrix-qvrr/report_file.hpp"
#include "tabrix-qvrr/report_file_error.hpp"

namespace tabrix::qvrr {

/// One member of the package: its path and its bytes.
struct ReportFileMember {
  std::string name;
  std::string bytes;
  friend bool operator==(const ReportFileMember&, const ReportFileMember&) = default;
};

/// The members in the file's order: manifest, report, each dataset's schema, refresh state, rows and
/// audit months, the library's lists, run log and thumbnail. A printable report with a dataset kept
/// in the document is refused (`DatasetNotSavable`) before anything is made.
[[nodiscard]] std::expected<std::vector<ReportFileMember>, ReportFileError> write_report_file(const ReportFile& file);

/// A member as the package's layout places it: its bytes, or, for a dataset's "rows.ndjson", the
/// index of the dataset whose rows fill it (one compact JSON line per row), which the writer of
/// the package supplies, at once or while the file goes out.
struct PlannedMember {
  std::string name;
  std::string bytes;
  std::optional<std::size_t> rows_of;
};

/// The package's layout: its manifest (each entry's `rowCount` counting the file's rows as held),
/// and every other member in file order. `write_report_file` and the streamed export both write
/// from it, so the two give the same members under the same names.
struct ReportFilePlan {
  Manifest manifest;
  std::vector<PlannedMember> members;  ///< "report.json" first; "manifest.json" is not among them
};

/// The layout of `file`, or `DatasetNotSavable` as `write_report_file` refuses.
[[nodiscard]] std::expected<ReportFilePlan, ReportFileError> plan_report_file(const ReportFile& file);

/// Format 6, kind "report", the file's `createdAt` and `savedBy`, the report's summary and one entry
/// per dataset.
[[nodiscard]] Manifest build_manifest(const ReportFile& file);

}  // namespace tabrix::qvrr
