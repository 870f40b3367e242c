#pragma once
// "manifest.json": what a report file holds, in which format version, who wrote it and when, a
// summary of its report and one entry per dataset naming the folder of its members.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/dataset/dataset_ref.hpp"

namespace tabrix::core::json {
struct RecordForm;
}

namespace tabrix::qvrr {

/// The program that wrote a file.
struct SavedBy {
  std::string app = "tabrix-qvrr";
  std::string version = "0.1.0";
  friend bool operator==(const SavedBy&, const SavedBy&) = default;
};

/// The report file's own summary of its report (not the catalog's summary of a report).
struct ReportSummary {
  std::string name;
  std::string kind = "dashboard";
  std::uint64_t pages = 0;
  std::uint64_t visuals = 0;
  friend bool operator==(const ReportSummary&, const ReportSummary&) = default;
};

struct ManifestDataset {
  std::string dir;  ///< "datasets/{position from 1}-{file_name_slug of the name}"
  std::string name;
  core::BindingMode mode = core::BindingMode::Kept;
  std::uint64_t row_count = 0;
  std::optional<std::uint64_t> source_dataset_id;
  std::optional<core::DatasetRef> reference;
  std::optional<std::string> as_of;
  friend bool operator==(const ManifestDataset&, const ManifestDataset&) = default;
};

struct Manifest {
  std::uint32_t format_version = 6;
  std::string kind = "report";
  std::string created_at;
  SavedBy saved_by;
  ReportSummary report;
  std::vector<ManifestDataset> datasets;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

}  // namespace tabrix::qvrr
