#pragma once
// A dataset connection as the query catalog shows it from one of its two datasets: the other
// dataset's id, name and folder, and the matched field pairs with this dataset's field first, so
// that the Workbench can offer the join from either side.
//
// The entry, keys in this order:
//   {"datasetId": the other dataset, "name": its name, "folder": its folder or null,
//    "fields": [[this dataset's field, the other's field], ...]}  (pairs in the connection's order)
//
// A connection is not shown (nothing is returned) when
// - under an Ask scope, the other dataset is not among the scope's datasets (a scope of no
//   datasets lists none), or some pair names a field whose Unicode lower case the scope does not
//   list for its side (a dataset the scope does not list allows no field): one hidden field hides
//   the whole connection, since a join on it would reveal the field;
// - the other dataset is not in the catalog's summaries, or is marked deleted.
//
// Pure over its arguments; safe from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

/// The "fields" array: each pair (a, b) as the array [a, b] of two texts, in order.
[[nodiscard]] core::json::Value connection_field_pairs_json(
    std::span<const std::pair<std::string, std::string>> pairs);

/// The entry of `connection` seen from `dataset` (one of its two ends), or nothing when it is not
/// shown (see the header comment). `ask` is the request's Ask scope, none outside Ask.
[[nodiscard]] std::optional<core::json::Value> connection_catalog_entry(std::uint64_t dataset,
                                                                       const std::optional<core::AskScope>& ask,
                                                                       const core::Catalog& catalog,
                                                                       const core::DatasetConnectionSummary& connection);

}  // namespace tabrix::api
