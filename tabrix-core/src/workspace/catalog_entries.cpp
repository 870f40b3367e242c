/*
 * Derives smaller values from catalog records: a short reference from a calculation, and directed
 * edges from a dataset connection. edges_into and edges_from then select among such edges by
 * target or source, keeping their order and returning copies.
 */
#include "tabrix-core/workspace/catalog_entries.hpp"

#include <algorithm>
#include <iterator>

namespace tabrix::core {

SummaryCalcRef summary_calc_ref(const SummaryCalcSummary& calc) {
  // Filled by position, so the order must follow the member order of SummaryCalcRef.
  return SummaryCalcRef{calc.summary_calc_id, calc.name,       calc.primary_dataset_id,
                        calc.dataset_ids,     calc.created_by, calc.updated_at};
}

// A one-to-one connection can be followed both ways and gives two edges; the other kind gives only
// the forward one. Connection 5 from dataset 1 to 2 on a = b yields 1 to 2 with a, b, then 2 to 1
// with b, a.
std::vector<ConnectionEdge> connection_edges(const DatasetConnectionSummary& connection) {
  ConnectionEdge forward;
  forward.connection_id = connection.connection_id;
  forward.source_dataset = connection.from_dataset_id;
  forward.target_dataset = connection.to_dataset_id;
  forward.source_fields.reserve(connection.fields.size());
  forward.target_fields.reserve(connection.fields.size());
  for (const ConnectionField& f : connection.fields) {
    forward.source_fields.push_back(f.from_field);
    forward.target_fields.push_back(f.to_field);
  }
  std::vector<ConnectionEdge> edges;
  if (connection.kind == ConnectionKind::OneToOne) {
    ConnectionEdge reverse;
    // Must run before forward is moved into edges, which would leave its field lists unspecified.
    reverse.source_fields = forward.target_fields;
    reverse.target_fields = forward.source_fields;
    reverse.connection_id = connection.connection_id;
    reverse.source_dataset = connection.to_dataset_id;
    reverse.target_dataset = connection.from_dataset_id;
    edges.push_back(std::move(forward));
    edges.push_back(std::move(reverse));
  } else {
    edges.push_back(std::move(forward));
  }
  return edges;
}

std::vector<ConnectionEdge> edges_into(std::span<const ConnectionEdge> edges,
                                       std::uint64_t dataset_id) {
  std::vector<ConnectionEdge> kept;
  std::ranges::copy_if(edges, std::back_inserter(kept), [dataset_id](const ConnectionEdge& e) {
    return e.target_dataset == dataset_id;
  });
  return kept;
}

std::vector<ConnectionEdge> edges_from(std::span<const ConnectionEdge> edges,
                                       std::uint64_t dataset_id) {
  std::vector<ConnectionEdge> kept;
  std::ranges::copy_if(edges, std::back_inserter(kept), [dataset_id](const ConnectionEdge& e) {
    return e.source_dataset == dataset_id;
  });
  return kept;
}

}  // namespace tabrix::core
