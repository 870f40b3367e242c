#pragma once
// The engine's change notice: one workspace object has just changed (a dataset's rows, its whole
// content or its row access, a report definition, the workspace catalog, a source connection
// record), with the numbers a listener needs to tell whether its own copy is stale. The engine
// sends events on its broadcast channel; the API forwards each one on the message bus inside a
// bus message of kind "engine", and every process's WebSocket hub acts on it.
//
// JSON form: one object tagged by "event" (the tag first when written), the variant's members
// beside it in declaration order, keys in snake case, every member always written and never null.
// Readers find the tag anywhere, refuse it twice or missing, and skip unknown keys; every member
// is required. An event is read only from the content of a bus message, where the tag may also be
// the variant's index (0 to 5), and the positional form [tag, members…] is accepted.
//
// An event is a small value copied for every receiver; the rows of a records change are shared,
// never copied, and never changed once built. Safe to read from any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tabrix-core/json/value.hpp"

namespace tabrix::core {

namespace json {
struct UnionForm;
class Source;
class Sink;
struct Error;
}  // namespace json
struct Record;
struct FieldDef;

/// The row objects of a records change: each the JSON object of one record, members in the order
/// "__rowId", "__version", "__deleted" (only when true), then one member per schema field.
using RowObjects = std::vector<json::Object>;

namespace json {
/// The shared rows of a records change as a JSON array of objects, each row's members kept as they
/// come; an empty pointer is written as []. Found by the forms of every message that carries the
/// rows on (argument-dependent lookup through json::Object).
[[nodiscard]] std::expected<void, Error> read_json(Source& s, std::shared_ptr<const RowObjects>& out);
void write_json(Sink& k, const std::shared_ptr<const RowObjects>& in);
}  // namespace json

namespace events {

/// A commit published a new generation of a dataset and wrote these records.
struct RecordsChanged {
  std::uint64_t tenant = 0;
  std::uint64_t dataset_id = 0;
  std::uint32_t generation = 0;         ///< the published generation
  std::uint64_t manifest_version = 0;   ///< the manifest of that generation
  /// Each written record once, ascending "__rowId"; deleted records included. Built once and shared
  /// by every copy of the event; an empty pointer counts as no rows (written as []).
  std::shared_ptr<const RowObjects> records;
  /// Equal when the numbers and the rows are, wherever the rows are held.
  friend bool operator==(const RecordsChanged& a, const RecordsChanged& b);
};

/// A dataset's content was replaced outside a commit of queued edits (import, append, reload,
/// settings change, removal of snapshot dates). 0 in a number: the sender could not read it.
struct DatasetReplaced {
  std::uint64_t tenant = 0;
  std::uint64_t dataset_id = 0;
  std::uint32_t generation = 0;
  std::uint64_t manifest_version = 0;
  friend bool operator==(const DatasetReplaced&, const DatasetReplaced&) = default;
};

/// A dataset's row access changed, or its connections were brought up to date. The numbers are the
/// dataset's current ones; 0 when the sender could not read them.
struct RowAccessChanged {
  std::uint64_t tenant = 0;
  std::uint64_t dataset_id = 0;
  std::uint32_t generation = 0;
  std::uint64_t manifest_version = 0;
  friend bool operator==(const RowAccessChanged&, const RowAccessChanged&) = default;
};

/// A report's definition was stored in a new version.
struct DefinitionChanged {
  std::uint64_t tenant = 0;
  std::uint64_t report_id = 0;
  std::uint64_t version = 0;  ///< the definition's new version
  std::uint64_t by = 0;       ///< the user whose save made it
  friend bool operator==(const DefinitionChanged&, const DefinitionChanged&) = default;
};

/// The workspace catalog was rewritten.
struct CatalogChanged {
  std::uint64_t tenant = 0;
  friend bool operator==(const CatalogChanged&, const CatalogChanged&) = default;
};

/// A desktop source connection record, or its approvals, was saved or deleted.
struct ConnectionChanged {
  std::uint64_t tenant = 0;
  std::string connection_id;
  friend bool operator==(const ConnectionChanged&, const ConnectionChanged&) = default;
};

}  // namespace events

/// One change notice. Tags, in declaration (index) order: "recordsChanged", "datasetReplaced",
/// "rowAccessChanged", "definitionChanged", "catalogChanged", "connectionChanged".
struct EngineEvent : std::variant<events::RecordsChanged, events::DatasetReplaced, events::RowAccessChanged,
                                  events::DefinitionChanged, events::CatalogChanged, events::ConnectionChanged> {
  using variant::variant;
};

const json::UnionForm& json_form(std::type_identity<EngineEvent>);

/// The row object of `record` under a schema's `fields` (in schema order): "__rowId", "__version",
/// "__deleted": true only for a deleted record, then each field's name with the record's value
/// under the field's id, or null when the record holds none.
[[nodiscard]] json::Object row_object(const Record& record, std::span<const FieldDef> fields);

}  // namespace tabrix::core
