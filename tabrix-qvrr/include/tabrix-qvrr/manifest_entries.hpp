#pragma once
// The manifest's dataset entries of a report file being written, and the rules that decide them:
// where a dataset's members lie in the package, whether the file holds its rows and which
// dataset outside the file it refers to. The writer of the package applies the same rules when it
// decides which members to write, so that an entry's `rowCount` is the number of lines of the
// dataset's "rows.ndjson" (0 when there is none).
//
// Everything here is pure and safe to call from any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-qvrr/manifest.hpp"
#include "tabrix-qvrr/report_file.hpp"

namespace tabrix::qvrr {

/// Whether a report document is printable: an object whose "kind" is the text "printable" exactly.
/// Any other kind, a kind of another type, no kind and a document that is no object are not.
[[nodiscard]] bool is_printable_report(const core::json::Value& report) noexcept;

/// The dataset outside the file that a binding names: its home, workspace and dataset when the
/// home is not "document" and both ids are set (not 0); nothing otherwise. A dataset with one is a
/// reference dataset.
[[nodiscard]] std::optional<core::DatasetRef> dataset_reference(const core::DatasetBinding& binding) noexcept;

/// Whether the file holds a dataset's rows: never in a printable report; otherwise when the
/// dataset is kept in the document, or is a reference dataset.
[[nodiscard]] bool dataset_rows_in_file(const core::DatasetBinding& binding, bool printable) noexcept;

/// A text fit to name a file or folder: letters and digits of any script (Unicode Alphabetic and
/// numeric characters, case kept) and "_" stay, every run of other characters (malformed bytes
/// included) becomes one "-", "-" is trimmed from both ends, then the text is cut to its first 80
/// characters (so it may end with "-" again), and an empty result is "item". Never empty.
[[nodiscard]] std::string file_name_slug(std::string_view name);

/// The folder of the dataset at 0-based `index`: "datasets/{index + 1}-{file_name_slug(name)}".
/// The number keeps folders apart when names repeat or slug alike.
[[nodiscard]] std::string dataset_dir(std::size_t index, std::string_view name);

/// One entry per dataset, in order, for a report document `report`: its folder, name and mode;
/// its row count when the file holds its rows (else 0); its own id as `sourceDatasetId` when not
/// 0; its reference when it is a reference dataset; its `asOf` only when it is a reference dataset
/// whose rows the file holds.
[[nodiscard]] std::vector<ManifestDataset> build_manifest_datasets(const core::json::Value& report,
                                                                   std::span<const ReportFileDataset> datasets);

}  // namespace tabrix::qvrr
