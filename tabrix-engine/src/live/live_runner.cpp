#include "tabrix-engine/live/live_runner.hpp"

#include <fmt/format.h>

#include <utility>

#include "tabrix-core/storage/manifest.hpp"

namespace tabrix::engine {

LiveRows add_live_temp_table(std::vector<core::Record> rows, std::uint64_t k, core::UtcDateTime now) {
  auto manifest = std::make_shared<core::DatasetManifest>(core::new_manifest(0, fmt::format("live-{}", k), now));
  manifest->version = k;
  manifest->record_count = rows.size();
  manifest->next_record_id = rows.size() + 1;
  manifest->last_import_at = now;
  // Filing the rows in list order with the later one replacing the earlier is what a stable sort
  // by id followed by a last-wins build gives; rows already in id order go in at the end at once.
  auto records = std::make_shared<DeltaMap>();
  for (auto& row : rows) {
    const std::uint64_t id = row.record_id;
    if (records->empty() || records->rbegin()->first < id)
      records->emplace_hint(records->end(), id, std::move(row));
    else
      records->insert_or_assign(id, std::move(row));
  }
  return LiveRows{std::move(manifest), std::move(records)};
}

std::shared_ptr<const LiveRows> build_live_rows(std::vector<core::Record> rows, std::uint64_t k,
                                                core::UtcDateTime now) {
  // Rows of a query have no stored ids: they are numbered in the order given, so that none can
  // hide another under a shared or unset id.
  std::uint64_t id = 0;
  for (auto& row : rows) row.record_id = ++id;
  return std::make_shared<const LiveRows>(add_live_temp_table(std::move(rows), k, now));
}

}  // namespace tabrix::engine
