#pragma once
// Records that the API's report, folder and dataset routes answer with, built as JSON values and
// sent as their compact text. Every member is written, in the order declared, unless its comment
// says when it is left out. A delivery answers as `engine::DeliveryView` and a snapshot collision
// as `engine::EngineError::SnapshotCollision`, each described beside its own type.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/report/saved_version.hpp"

namespace tabrix::core::json {
struct RecordForm;
}

namespace tabrix::api {

/// One distinct value of a dataset field, with how often it occurs.
struct DistinctValue {
  std::string key;
  std::string label;
  std::uint64_t count = 0;
  friend bool operator==(const DistinctValue&, const DistinctValue&) = default;
};

/// One saved version of a report in its list: the stored document's members exactly as the
/// document writes them (optional ones left out), then the datasets it can no longer show.
struct SavedVersionEntry {
  core::SavedVersionDoc doc;
  /// Ids of the saved version's datasets that are gone; written as [] when all are there.
  std::vector<std::uint64_t> unavailable_dataset_ids;
  friend bool operator==(const SavedVersionEntry&, const SavedVersionEntry&) = default;
};

/// What deleting a folder removed, the folder itself and everything below it included.
struct FolderRemoval {
  std::uint64_t removed_folders = 0;
  std::uint64_t removed_reports = 0;
  std::vector<std::uint64_t> folder_ids;
  std::vector<std::uint64_t> report_ids;
  friend bool operator==(const FolderRemoval&, const FolderRemoval&) = default;
};

const core::json::RecordForm& json_form(std::type_identity<DistinctValue>);
const core::json::RecordForm& json_form(std::type_identity<SavedVersionEntry>);
const core::json::RecordForm& json_form(std::type_identity<FolderRemoval>);

}  // namespace tabrix::api
