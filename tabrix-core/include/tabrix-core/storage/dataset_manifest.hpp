#pragma once
// The manifest of one version of a dataset: the stored files of one storage generation (record
// chunks, delta, history, index and index-delta files), its counters and its times. A manifest is
// written once and never changed; the next version gets a manifest of its own.
//
// Members are declared in the order of the stored document.
//
// JSON forms (the manifest document, "manifests/" + the version in 20 digits + ".json"): compact,
// keys camelCase in declaration order; the five file lists are always written, also when empty,
// and read as empty when absent (null is refused); "importId", "lastImportAt", "expiresAt" and an
// `IndexRef`'s "fieldIds" are left out when absent or empty (null reads as absent for the first
// three, and is refused for "fieldIds"); a `FileRef`'s "seq" reads as 0 when absent; every other
// key is required. Date-times are RFC 3339 in UTC with "Z". Unknown keys are skipped; a key given
// twice is refused. Each record is also read from the array of its values in declaration order;
// an array may stop early only where every later member may be absent.
//
// `ManifestOrigin` is tagged by "kind", written first: {"kind":"stored"} or
// {"kind":"liveResult","runId":12,"queryHash":"…","valuesHash":"…"}; the tag is found anywhere in
// the object. A manifest's "origin" is left out when stored, and reads as stored when absent, so
// the two spellings of a stored origin are one value; any value but an object or array (null
// included) is refused as "invalid type: …, expected internally tagged enum ManifestOrigin".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
struct UnionForm;
}  // namespace json

/// One record chunk file.
struct ChunkRef {
  std::string path;
  std::uint32_t checksum = 0;
  std::uint64_t count = 0;  ///< records in the chunk
  std::uint64_t bytes = 0;  ///< stored size of the file
  std::uint64_t min_record_id = 0;
  std::uint64_t max_record_id = 0;
  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

/// One delta, history or index-delta file.
struct FileRef {
  std::string path;
  std::uint64_t seq = 0;  ///< the file's sequence number within the dataset
  std::uint32_t checksum = 0;
  std::uint64_t count = 0;  ///< entries (lines) in the file
  std::uint64_t bytes = 0;  ///< stored size of the file
  friend bool operator==(const FileRef&, const FileRef&) = default;
};

/// One built index of a field or filter.
struct IndexRef {
  std::uint32_t filter_id = 0;
  std::uint32_t field_id = 0;
  std::vector<std::uint32_t> field_ids;  ///< when the index covers more than one field
  std::uint32_t index_generation = 0;    ///< the generation in which the index files were built
  std::string path;
  std::uint32_t checksum = 0;
  std::uint64_t bytes = 0;  ///< stored size of the file
  std::uint64_t built_through_seq = 0;  ///< the last delta sequence number the index includes
  friend bool operator==(const IndexRef&, const IndexRef&) = default;
};

namespace manifest_origin {
/// Made from rows kept in the store.
struct Stored {
  friend bool operator==(const Stored&, const Stored&) = default;
};
/// The result of one run of a read-through dataset.
struct LiveResult {
  std::uint64_t run_id = 0;
  std::string query_hash;
  std::string values_hash;
  friend bool operator==(const LiveResult&, const LiveResult&) = default;
};
}  // namespace manifest_origin

/// How a version came to be; stored when default-made.
struct ManifestOrigin : std::variant<manifest_origin::Stored, manifest_origin::LiveResult> {
  using variant::variant;
};

/// Whether the version holds one run's live result rather than rows kept in the store.
[[nodiscard]] bool is_live_result(const ManifestOrigin& origin) noexcept;

/// One version of a dataset.
struct DatasetManifest {
  std::uint64_t version = 0;     ///< also names the manifest's stored document
  std::uint32_t generation = 0;  ///< the storage generation whose files it names
  std::vector<ChunkRef> chunks;
  std::vector<FileRef> deltas;  ///< written since the chunks
  std::vector<FileRef> history;
  std::vector<IndexRef> indexes;
  std::vector<FileRef> index_deltas;
  std::uint64_t record_count = 0;
  std::uint64_t next_record_id = 0;  ///< the id the next new record receives
  std::uint64_t next_seq = 0;        ///< the sequence number of the next delta file
  std::string commit_id;             ///< the commit that made the version
  std::optional<std::string> import_id;
  UtcDateTime created_at;
  std::optional<UtcDateTime> last_import_at;
  /// After this instant the version stays available only while pinned.
  std::optional<UtcDateTime> expires_at;
  /// Stored unless the version holds one run's live result.
  ManifestOrigin origin;
  friend bool operator==(const DatasetManifest&, const DatasetManifest&) = default;
};

/// Reads one whole JSON text as a manifest origin as the desktop's and the engine's own reader does:
/// by the form above, except that a live result's "queryHash" and "valuesHash" are the empty text
/// when missing (or when the array form stops before them), where the stored manifests' reader
/// refuses them as missing. Refusals carry their line and column.
[[nodiscard]] std::expected<ManifestOrigin, json::Error> read_manifest_origin_json(std::string_view text);

const json::RecordForm& json_form(std::type_identity<ChunkRef>);
const json::RecordForm& json_form(std::type_identity<FileRef>);
const json::RecordForm& json_form(std::type_identity<IndexRef>);
const json::UnionForm& json_form(std::type_identity<ManifestOrigin>);
const json::RecordForm& json_form(std::type_identity<DatasetManifest>);

}  // namespace tabrix::core
