#include "tabrix-engine/live/live_runner.hpp"

#include <fmt/format.h>

#include <utility>

namespace tabrix::engine {

std::shared_ptr<const LiveRows> build_live_rows(std::vector<core::Record> rows, std::uint64_t k,
                                                core::UtcDateTime now) {
  // Rows of a query have no stored ids: they are numbered in the order given, so that none can
  // hide another under a shared or unset id.
  auto records = std::make_shared<DeltaMap>();
  std::uint64_t id = 0;
  for (auto& row : rows) {
    row.record_id = ++id;
    records->emplace_hint(records->end(), id, std::move(row));
  }
  auto manifest = std::make_shared<core::DatasetManifest>();
  manifest->version = k;
  manifest->generation = 0;
  manifest->commit_id = fmt::format("live-{}", k);
  manifest->record_count = id;
  manifest->next_record_id = id + 1;
  manifest->next_seq = 1;
  manifest->created_at = now;
  manifest->last_import_at = now;
  return std::make_shared<const LiveRows>(LiveRows{std::move(manifest), std::move(records)});
}

}  // namespace tabrix::engine
