#pragma once
// The listing of a dataset's indexes for their administration: one entry per filter of the
// schema, saying which fields it indexes, why it exists, whether the current version holds it
// built, and whether it serves row access with which starting access.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/dataset/row_access.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/dataset_manifest.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::core::json {
struct EnumForm;
struct RecordForm;
}  // namespace tabrix::core::json

namespace tabrix::engine {

class Engine;

/// Whether the current version holds an index built.
enum class IndexState : std::uint8_t { Built, Pending };

/// One filter of a dataset, as the listing shows it.
struct DatasetIndexEntry {
  std::uint32_t index_id = 0;  ///< the filter's id
  /// The indexed fields' names in filter order; an id that names no field shows as "#{id}".
  std::vector<std::string> fields;
  /// The filter's sources in stored order, neighbouring repeats once; a filter without sources
  /// shows the report source alone.
  std::vector<core::FilterSource> sources;
  /// For a single-field filter on a filter column of the rules: that column's starting access
  /// (NoAccess when the rules give it none). None for a filter on several fields or on a field the
  /// rules do not restrict.
  std::optional<core::StartingAccess> row_access;
  bool row_access_enabled = false;  ///< whether the dataset's rules are enabled; the same in every entry
  IndexState state = IndexState::Pending;
  std::optional<std::uint64_t> bytes;  ///< the stored size of a built index; none while pending
  friend bool operator==(const DatasetIndexEntry&, const DatasetIndexEntry&) = default;
};

/// `IndexState` as "built" or "pending".
const core::json::EnumForm& json_form(std::type_identity<IndexState>);
/// JSON form, keys in declaration order: "indexId", "fields", "sources" (source words),
/// "rowAccess" ("allValues", "noAccess" or null), "rowAccessEnabled", "state", and "bytes", left
/// out when none.
const core::json::RecordForm& json_form(std::type_identity<DatasetIndexEntry>);

/// The listing of `schema`'s filters, in their order, against the current `manifest` (an index is
/// built when one of its index references carries the filter's id; the first such gives `bytes`)
/// and the dataset's row-access document. Pure.
[[nodiscard]] std::vector<DatasetIndexEntry> dataset_index_entries(const core::DatasetSchema& schema,
                                                                   const core::DatasetManifest& manifest,
                                                                   const core::RowAccessDoc& rules);

/// `dataset_index_entries` over the dataset's schema read fresh (`load_dataset_schema`), then its
/// current manifest (`current_manifest`), then its row-access document (`read_row_access_doc`, the
/// Store kind on failure). The first error ends the listing; no partial list is given.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<DatasetIndexEntry>, EngineError>>
describe_dataset_indexes(Engine& engine, std::uint64_t tenant, std::uint64_t dataset);

}  // namespace tabrix::engine
