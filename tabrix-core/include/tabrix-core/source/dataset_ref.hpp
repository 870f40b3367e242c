#pragma once
// Where a dataset lives, and how a report names a dataset that lives somewhere else.
//
// A dataset lives in a report file ("document"), in a library on this computer ("local") or in a
// cloud workspace ("web"). A report's dataset entry names a dataset of its own workspace by
// `datasetId`, or one in another place by a `DatasetRef`; `parse_dataset_ref` tells which.
//
// JSON form of a `DatasetRef`: {"home":"web","workspaceId":7,"datasetId":9}, members in that
// order. Read from such an object (members in any order, all three required, none twice, others
// skipped) or from the array ["web",7,9] of exactly three elements. Ids are JSON integers from 0
// to 2^64 - 1. `home` is read from its word, or from an object whose one member is named by the
// word and holds null; other words, and other shapes, are refused.
//
// Everything here is pure and safe to call from any thread.

#include <cstdint>
#include <expected>
#include <string_view>
#include <type_traits>
#include <variant>

#include "tabrix-core/json/value.hpp"

namespace tabrix::core {

namespace json {
struct EnumForm;
struct RecordForm;
}  // namespace json

/// Where a dataset lives (or where a check is made): "document", "local", "web".
enum class BindingHome : std::uint8_t { Document, Local, Web };

/// How a dataset keeps its rows: "kept" (it stores them) or "readThrough" (it reads them from its
/// source when needed).
enum class BindingMode : std::uint8_t { Kept, ReadThrough };

/// A dataset in a place.
struct DatasetRef {
  BindingHome home = BindingHome::Document;
  std::uint64_t workspace_id = 0;
  std::uint64_t dataset_id = 0;
  friend bool operator==(const DatasetRef&, const DatasetRef&) = default;
};

const json::EnumForm& json_form(std::type_identity<BindingHome>);
const json::EnumForm& json_form(std::type_identity<BindingMode>);
const json::RecordForm& json_form(std::type_identity<DatasetRef>);

/// A report's dataset entry that names no dataset.
struct NoDataset {
  friend bool operator==(const NoDataset&, const NoDataset&) = default;
};

/// A dataset of the workspace in which the report is read.
struct WorkspaceDataset {
  std::uint64_t dataset_id = 0;
  friend bool operator==(const WorkspaceDataset&, const WorkspaceDataset&) = default;
};

/// What a report's dataset entry points at: nothing, a dataset of the current workspace, or a
/// dataset in another place.
struct ReportDataset : std::variant<NoDataset, WorkspaceDataset, DatasetRef> {
  using variant::variant;
};

/// Reads the dataset of a report's dataset entry (a JSON object), for a report read in `home`
/// (the place of the store reading it) and workspace `workspace_id`:
/// - a "dataset" member that is not null is a `DatasetRef`: "invalidReference" when it does not
///   read, names id 0 or lives in a document; the current workspace's dataset when its home is
///   `home` and its workspace is `workspace_id`, "unknownDataset" when only its home is;
///   "localReferenceOnWeb" for a dataset of a library read in a cloud workspace; else the
///   reference itself;
/// - otherwise a "datasetId" that is a positive JSON integer is the current workspace's dataset;
/// - otherwise the entry names no dataset (a "datasetId" that is 0, negative, fractional or no
///   number, and an entry that is no object, included).
/// The refusal is one of the three codes; reading errors are not passed on.
[[nodiscard]] std::expected<ReportDataset, std::string_view> parse_dataset_ref(const json::Value& entry,
                                                                               BindingHome home,
                                                                               std::uint64_t workspace_id);

}  // namespace tabrix::core
