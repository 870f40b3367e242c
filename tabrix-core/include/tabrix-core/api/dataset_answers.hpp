#pragma once
// Answers of the HTTP API's dataset routes as the desktop's import reads them from its own API.
// Each member counts only when it reads as its type: another JSON value there reads as none (a
// member left out when written), and the answer's other members are skipped.
//
// - `DatasetPutAnswer`: the answer of a PUT of a dataset's definition ("/datasets/{id}", which
//   creates a dataset for id 0): {"schema","generation","manifestVersion","recordCount"}.
// - `DatasetManifestAnswer`: of the answer of GET "/datasets/{id}/manifest", the members the
//   import reads: "generation", "recordCount" and "schema".
//
// "schema" is the dataset's `DatasetSchema` in its own form (as the API marks its write actions
// for the caller); "generation", "manifestVersion" and "recordCount" non-negative integers.
// Read from objects only.

#include <cstdint>
#include <optional>
#include <type_traits>

#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}  // namespace json

/// The answer of a dataset's PUT.
struct DatasetPutAnswer {
  std::optional<DatasetSchema> schema;
  std::optional<std::uint64_t> generation;
  std::optional<std::uint64_t> manifest_version;
  std::optional<std::uint64_t> record_count;
  friend bool operator==(const DatasetPutAnswer&, const DatasetPutAnswer&) = default;
};

/// What the import reads of a dataset's manifest answer.
struct DatasetManifestAnswer {
  std::optional<std::uint64_t> generation;
  std::optional<std::uint64_t> record_count;
  std::optional<DatasetSchema> schema;
  friend bool operator==(const DatasetManifestAnswer&, const DatasetManifestAnswer&) = default;
};

const json::RecordForm& json_form(std::type_identity<DatasetPutAnswer>);
const json::RecordForm& json_form(std::type_identity<DatasetManifestAnswer>);

}  // namespace tabrix::core
