#pragma once
// The datasets that a report definition shows, checked and written in one form before a version of
// the report is stored.
//
// A definition lists its datasets in "datasets", an array of objects, each naming a dataset by a
// "dataset" reference, by a bare "datasetId" or by "datasetName" (tried in that order; see
// `core::parse_dataset_ref` for the first two). An entry that names a dataset of the workspace is
// rewritten to carry both "datasetId" and the full "dataset" reference, so that later readers need
// neither the name nor the home it was saved in; an entry that names a dataset elsewhere keeps only
// its reference. The version's manifest records what is collected here.
//
// Pure and synchronous: no I/O, safe from any thread on values the caller does not share.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-core/source/dataset_ref.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

/// An item that can be looked up by name: its id and its name.
using NamedItem = std::pair<std::uint64_t, std::string>;

/// The id of the first item whose name equals `name` byte for byte; failing that, of the one item
/// whose name equals it ignoring ASCII letter case. None when nothing matches, and when two or more
/// items match only ignoring case (which one was meant cannot be told).
[[nodiscard]] std::optional<std::uint64_t> find_named_item(std::span<const NamedItem> items, std::string_view name);

/// The datasets a report may name, under the names it names them by: (dataset id, qualified
/// name) for each dataset of `datasets` in ascending id, the name "{folder}.{name}" or the name
/// alone without a folder (`core::qualified_name`). Deleted datasets, and entries whose id (the
/// key or the summary's `datasetId`) is 0, are left out.
[[nodiscard]] std::vector<NamedItem> dataset_name_index(const core::FlatMap<std::uint64_t, core::DatasetSummary>& datasets);

/// What a report uses: the workspace's own datasets, ascending and each once, and the datasets kept
/// elsewhere, each once in the order first named.
struct ReportDatasets {
  std::vector<std::uint64_t> dataset_ids;
  std::vector<core::DatasetRef> references;
  friend bool operator==(const ReportDatasets&, const ReportDatasets&) = default;
};

/// Checks and rewrites the entries of `definition`'s "datasets" array, for a report saved in `home`
/// by workspace `workspace_id`. `datasets` is the catalog's dataset map (only its keys are read);
/// `names` are the (id, name) pairs that "datasetName" is looked up in with `find_named_item`.
///
/// - An entry naming a dataset of the workspace (a reference to it, a positive "datasetId" that is
///   a key of `datasets`, or a found "datasetName") gets "datasetId" and "dataset" set to that id and
///   to {home, workspace_id, id}: a member already there keeps its place, a new one goes last.
/// - An entry referring to a dataset elsewhere loses "datasetId", whose place its last member takes
///   (the others stay where they are); its reference is collected.
/// - Entries that are no objects, and entries naming nothing that is found, stay as they are.
///
/// Refusals, BindingProblem with the code as text, for the first failing entry: "invalidReference",
/// "unknownDataset" (a reference to another workspace of this home, or an id that `datasets` lacks)
/// and "localReferenceOnWeb". Entries before the failing one stay rewritten. A definition that is
/// no object or has no "datasets" array gives two empty lists and is not touched.
[[nodiscard]] std::expected<ReportDatasets, EngineError> collect_report_datasets(
    core::json::Value& definition, core::BindingHome home, std::uint64_t workspace_id,
    const core::FlatMap<std::uint64_t, core::DatasetSummary>& datasets, std::span<const NamedItem> names);

}  // namespace tabrix::engine
