#pragma once
// Writing a report file: a `ReportFile` becomes the ordered list of its members, each a name and
// its bytes, for the caller's ZIP writer (readers find members by name, so the caller may reorder).

#include <expected>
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

/// Format 6, kind "report", the file's `createdAt` and `savedBy`, the report's summary and one entry
/// per dataset.
[[nodiscard]] Manifest build_manifest(const ReportFile& file);

}  // namespace tabrix::qvrr
