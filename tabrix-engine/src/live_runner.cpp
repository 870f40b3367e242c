#include "tabrix-engine/live_runner.hpp"

#include <fmt/format.h>

#include <utility>

namespace tabrix::engine {

std::shared_ptr<const LiveRows> build_live_rows(std::vector<core::Record> rows, std::uint64_t k,
                                                core::UtcDateTime now) {
  auto records = std::make_shared<DeltaMap>();
  for (auto& row : rows) {
    const std::uint64_t id = row.record_id;
    records->insert_or_assign(id, std::move(row));
  }
  auto manifest = std::make_shared<core::DatasetManifest>();
  manifest->version = k;
  manifest->generation = 0;
  manifest->commit_id = fmt::format("live-{}", k);
  manifest->record_count = records->size();
  // Past the highest id rather than past the count, so that a run whose ids have gaps still
  // names an id that no row of it holds.
  manifest->next_record_id = (records->empty() ? 0 : records->rbegin()->first) + 1;
  manifest->next_seq = 1;
  manifest->created_at = now;
  manifest->last_import_at = now;
  return std::make_shared<const LiveRows>(LiveRows{std::move(manifest), std::move(records)});
}

}  // namespace tabrix::engine
