#pragma once
// Opening a report file: its bytes become a `ReportFile`, or one sentence says why they cannot.
// The whole file is in memory; every member it needs is read whole and nothing stays open.

#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-qvrr/manifest.hpp"
#include "tabrix-qvrr/report_file.hpp"
#include "tabrix-qvrr/report_file_error.hpp"
#include "tabrix-qvrr/zip_reader.hpp"

namespace tabrix::qvrr {

/// The whole file: manifest (format 6 and kind "report" only), report document, every dataset's
/// schema, rows, write-back audit and refresh state, the library's lists, run log and thumbnail.
[[nodiscard]] std::expected<ReportFile, ReportFileError> open_report_file(std::string_view bytes,
                                                                          const ZipLimits& limits = {});

/// Only the manifest and each dataset's schema, in manifest order: the check of a document before
/// it is saved. Every member it reads must be there ("specified file not found in archive").
[[nodiscard]] std::expected<std::vector<core::DatasetSchema>, ReportFileError> read_report_file_schemas(
    std::string_view bytes, const ZipLimits& limits = {});

/// Each entry's "{dir}/schema.json", read as a required member; stops at the first that fails.
[[nodiscard]] std::expected<std::vector<core::DatasetSchema>, ReportFileError> read_dataset_schemas(
    ZipArchive& package, std::span<const ManifestDataset> entries);

}  // namespace tabrix::qvrr
