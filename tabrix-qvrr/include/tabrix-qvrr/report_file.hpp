#pragma once
// A report file held in memory: the report document, its datasets with the rows that travel with
// them, their refresh state and write-back audit, and the library's summary calculations,
// connections and run log. One value owns all of it; opening a file gives one and writing takes one.
//
// The manifest's kind, its report summary and its dataset entries are not kept: the writer derives
// them again from this content each time it writes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-qvrr/document_refresh.hpp"
#include "tabrix-qvrr/manifest.hpp"
#include "tabrix-qvrr/report_file_error.hpp"

namespace tabrix::qvrr {

/// One dataset of a report file.
struct ReportFileDataset {
  core::DatasetSchema schema;  ///< its definition; the binding says how it is kept and where it lives
  std::vector<core::json::Value> rows;  ///< the carried rows, each a JSON object in its own member order
  std::vector<core::json::Value> writeback_audit;  ///< write-back audit entries, oldest month first
  std::optional<std::string> as_of;  ///< for a reference dataset: when its rows were taken
  DocumentRefresh refresh;
  friend bool operator==(const ReportFileDataset&, const ReportFileDataset&) = default;
};

struct ReportFile {
  std::string created_at;  ///< RFC 3339; a new file's ends in "+00:00"
  SavedBy saved_by;
  std::vector<ReportFileDataset> datasets;
  std::vector<core::json::Value> summary_calculations;
  std::vector<core::json::Value> connections;
  std::vector<core::json::Value> run_log;
  std::optional<std::string> thumbnail;  ///< the PNG bytes, passed through unchecked
  core::json::Value report;              ///< the report document
  std::uint32_t format_version = kFormatVersion;
  friend bool operator==(const ReportFile&, const ReportFile&) = default;
};

}  // namespace tabrix::qvrr
