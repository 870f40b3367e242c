/*
 * Describes a dataset connection as seen from one of its two ends. The field pairs are first
 * turned so that this dataset's field leads, then checked against the optional ask scope, and last
 * the other dataset is looked up in the catalog. A failed check gives no entry at all, never a
 * partial one.
 */
#include "routes/connection_entries.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tabrix-core/text/unicode.hpp"

namespace tabrix::api {
namespace {

using core::json::Array;
using core::json::Object;
using core::json::Value;

using FieldPair = std::pair<std::string, std::string>;

// Whether the scope lets its reader see `field` of `dataset`.
bool ask_shows_field(const core::AskScope& ask, std::uint64_t dataset, const std::string& field) {
  // Only the requested name is lowered, so a granted set has to hold lower-case names for a match.
  const auto granted = ask.datasets.find(dataset);
  return granted != ask.datasets.end() && granted->second.contains(core::lower_case(field));
}

}  // namespace

Value connection_field_pairs_json(std::span<const FieldPair> pairs) {
  Array fields;
  fields.reserve(pairs.size());
  for (const auto& [mine, theirs] : pairs) fields.push_back(Value(Array{Value(mine), Value(theirs)}));
  return Value(std::move(fields));
}

std::optional<Value> connection_catalog_entry(std::uint64_t dataset, const std::optional<core::AskScope>& ask,
                                              const core::Catalog& catalog,
                                              const core::DatasetConnectionSummary& connection) {
  // A dataset that is neither end would be treated as the `to` end, so the caller must pass one of
  // the two. A connection from a dataset to itself is read from its `from` side.
  const bool from_here = connection.from_dataset_id == dataset;
  const std::uint64_t other = from_here ? connection.to_dataset_id : connection.from_dataset_id;
  std::vector<FieldPair> pairs;
  pairs.reserve(connection.fields.size());
  for (const core::ConnectionField& field : connection.fields) {
    // For `from_field` "customer" and `to_field` "id", the `from` end sees ["customer", "id"] and
    // the `to` end sees ["id", "customer"].
    if (from_here) {
      pairs.emplace_back(field.from_field, field.to_field);
    } else {
      pairs.emplace_back(field.to_field, field.from_field);
    }
  }
  // Without a scope nothing is filtered. With one, a single hidden field on either side drops the
  // whole connection. The dataset test stands apart because `all_of` is true for a connection
  // without fields.
  if (ask) {
    if (!ask->datasets.contains(other)) return std::nullopt;
    const bool all_shown = std::ranges::all_of(pairs, [&](const FieldPair& pair) {
      return ask_shows_field(*ask, dataset, pair.first) && ask_shows_field(*ask, other, pair.second);
    });
    if (!all_shown) return std::nullopt;
  }
  const auto found = catalog.datasets.find(other);
  if (found == catalog.datasets.end() || found->second.deleted) return std::nullopt;
  const core::DatasetSummary& summary = found->second;
  Object entry;
  entry.reserve(4);
  // The four names are distinct literals, so the unchecked appends cannot repeat one.
  entry.push_back_unchecked("datasetId", Value(other));
  entry.push_back_unchecked("name", Value(summary.name));
  entry.push_back_unchecked("folder", summary.folder ? Value(*summary.folder) : Value());
  entry.push_back_unchecked("fields", connection_field_pairs_json(pairs));
  return Value(std::move(entry));
}

}  // namespace tabrix::api
