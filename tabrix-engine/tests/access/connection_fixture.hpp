#pragma once
// Builders of the records that connection tests start from, and a reader of the row-access
// notices an engine sent.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/broadcast.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/workspace/catalog.hpp"
#include "tabrix-core/workspace/engine_event.hpp"

namespace tabrix::engine::test {

/// A schema with `fields` in their order, its counters past them, and `snapshot_column` as the
/// dataset's snapshot column when given.
inline core::DatasetSchema schema_of(std::uint64_t id, std::string name,
                                                  std::vector<core::FieldDef> fields,
                                                  std::optional<std::string> snapshot_column = std::nullopt) {
  core::DatasetSchema s;
  s.dataset_id = id;
  s.name = std::move(name);
  s.fields = std::move(fields);
  s.next_field_id = static_cast<std::uint32_t>(s.fields.size() + 1);
  s.next_filter_id = 1;
  if (snapshot_column) s.rows.snapshot = core::SnapshotSettings{*snapshot_column, false, false, std::nullopt};
  return s;
}

/// A stored connection as the catalog holds it.
inline core::DatasetConnectionSummary connection(std::uint64_t id, std::uint64_t from, std::uint64_t to,
                                                 core::ConnectionKind kind,
                                                 std::vector<core::ConnectionField> fields = {{"Id", "Id"}}) {
  core::DatasetConnectionSummary c;
  c.connection_id = id;
  c.from_dataset_id = from;
  c.to_dataset_id = to;
  c.kind = kind;
  c.fields = std::move(fields);
  return c;
}

/// The datasets told `rowAccessChanged` since the last read, in order; other notices are passed
/// over.
inline std::vector<std::uint64_t> row_access_told(qvr::platform::BroadcastReceiver<core::EngineEvent>& listener) {
  std::vector<std::uint64_t> ids;
  while (auto got = listener.try_recv())
    if (got->has_value())
      if (const auto* notice = std::get_if<core::events::RowAccessChanged>(&got->value()))
        ids.push_back(notice->dataset_id);
  return ids;
}

}  // namespace tabrix::engine::test
