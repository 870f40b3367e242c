#pragma once
// Small helpers around the catalog's summaries: the catalog entry of a summary calculation, and the
// directed edges of dataset connections that the engine follows to carry row access, schema
// changes and imports from one dataset to another. (A report's default kind is
// `default_report_kind` of the catalog.)
//
// Every function here is pure and safe to call from any thread.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/report/summary_calc.hpp"

namespace tabrix::core {

/// The catalog entry of a summary calculation: its id, name, primary dataset, dataset ids (in
/// their order, repeats kept), creator and last change.
[[nodiscard]] SummaryCalcRef summary_calc_ref(const SummaryCalcSummary& calc);

/// One direction in which a connection can be followed: from the source dataset's fields to the
/// matching fields of the target dataset (same order and length).
struct ConnectionEdge {
  std::vector<std::string> source_fields;
  std::vector<std::string> target_fields;
  std::uint64_t connection_id = 0;
  std::uint64_t source_dataset = 0;
  std::uint64_t target_dataset = 0;
  friend bool operator==(const ConnectionEdge&, const ConnectionEdge&) = default;
};

/// The edges of a connection: the forward edge from its `from` dataset to its `to` dataset, and
/// for a one-to-one connection the reverse edge after it.
[[nodiscard]] std::vector<ConnectionEdge> connection_edges(
    const DatasetConnectionSummary& connection);

/// The edges whose target dataset is `dataset_id`, in their order.
[[nodiscard]] std::vector<ConnectionEdge> edges_into(std::span<const ConnectionEdge> edges,
                                                     std::uint64_t dataset_id);

/// The edges whose source dataset is `dataset_id`, in their order.
[[nodiscard]] std::vector<ConnectionEdge> edges_from(std::span<const ConnectionEdge> edges,
                                                     std::uint64_t dataset_id);

}  // namespace tabrix::core
