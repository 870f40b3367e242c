#pragma once
// The steps of importing one copied dataset of a report file: its source connection, binding and
// refresh state before its rows; its rows; its later settings; its write-back history. Each step
// but the connection's read and the rows turns its failure into a note on the import.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-engine/engine_error.hpp"
#include "tabrix-qvrr/package_import.hpp"
#include "tabrix-qvrr/report_file.hpp"

namespace tabrix::qvrr {

/// Before the rows: the file's connection carried into the library (reused only when it names the
/// same server, else added under a free "{id}-N" without a credential and without an unattended
/// refresh), then `import_binding` set when it differs from a new dataset's plain binding, then the
/// refresh state. Fails only when the library's connection cannot be read.
[[nodiscard]] boost::asio::awaitable<std::expected<void, engine::EngineError>> carry_source_settings(
    PackageImport& import, const ReportFileDataset& dataset, core::DatasetBinding import_binding,
    std::uint64_t dataset_id, std::string_view unique_name);

/// The rows as the dataset's first generation, when the file carries them; its failure is the
/// import's. `position` is the dataset's place in the file (0 for the first).
[[nodiscard]] boost::asio::awaitable<std::expected<void, engine::EngineError>> import_dataset_rows(
    PackageImport& import, const ReportFileDataset& dataset, std::size_t position, std::uint64_t dataset_id);

/// After the rows: display, snapshot settings, Ask settings, key fields and write actions.
[[nodiscard]] boost::asio::awaitable<void> carry_dataset_settings(PackageImport& import,
                                                                  const ReportFileDataset& dataset,
                                                                  std::uint64_t dataset_id,
                                                                  std::string_view unique_name);

/// Last: the write-back history appended to the dataset's audit.
[[nodiscard]] boost::asio::awaitable<void> carry_writeback_history(PackageImport& import,
                                                                   const ReportFileDataset& dataset,
                                                                   std::uint64_t dataset_id,
                                                                   std::string_view unique_name);

}  // namespace tabrix::qvrr
