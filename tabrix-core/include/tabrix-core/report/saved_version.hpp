#pragma once
// Saved versions: a frozen copy of a report — its definition as it was, and for each dataset it
// shows the manifest version and storage generation that were current, pinned so that later imports
// and clean-ups leave them readable. One document per saved version,
// "u{tenant}/saved-versions/{id}.json", never replaced.
//
// JSON form of a `SavedVersionDoc`: members in the order declared below under their first names;
// `expiresAt`, `source` and `delivery` are left out when none, every other member is always written
// (`definition` as the JSON value it holds, null included). On reading the first eight members are
// required (`savedVersionId` is also accepted under its older name "snapshotId"; a null
// `definition` counts as present), and the last three read null or absent as none.
//
// JSON form of a `PinnedDataset`: {"datasetId":4,"generation":2,"manifestVersion":9} and
// "moreLive" as an array of [text, number] pairs when not empty; on reading it defaults to empty.
//
// Both records are also read from the array of their values in declaration order.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tabrix-core/report/delivery.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}

struct PinnedDataset {
  std::uint64_t dataset_id = 0;
  std::uint32_t generation = 0;      ///< the pinned storage generation
  std::uint64_t manifest_version = 0;  ///< the manifest version of that generation
  /// Live results pinned with the dataset: (run key, manifest version).
  std::vector<std::pair<std::string, std::uint64_t>> more_live;
  friend bool operator==(const PinnedDataset&, const PinnedDataset&) = default;
};

struct SavedVersionDoc {
  std::uint64_t saved_version_id = 0;
  std::uint64_t report_id = 0;
  std::string name;
  std::uint64_t definition_version = 0;  ///< the report definition version that was saved
  json::Value definition;                ///< that definition, whole
  std::vector<PinnedDataset> datasets;
  std::uint64_t created_by = 0;
  UtcDateTime created_at;
  std::optional<UtcDateTime> expires_at;
  std::optional<std::string> source;  ///< what made it: "delivery" for a delivery
  std::optional<DeliveryInfo> delivery;
  friend bool operator==(const SavedVersionDoc&, const SavedVersionDoc&) = default;
};

const json::RecordForm& json_form(std::type_identity<PinnedDataset>);
const json::RecordForm& json_form(std::type_identity<SavedVersionDoc>);

}  // namespace tabrix::core
