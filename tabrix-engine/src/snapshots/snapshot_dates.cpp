#include "tabrix-engine/snapshots/snapshot_dates.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "tabrix-engine/views/view_loading.hpp"

namespace tabrix::engine {
namespace {

constexpr std::size_t kRemovalPage = 8192;

const core::CellValue* snapshot_cell(const core::FieldDef& column, const core::Record& record) {
  const auto it = record.fields.find(column.field_id);
  return it == record.fields.end() ? nullptr : &it->second;
}

// The index of the column, when its keys are the snapshot keys. An index written for a filter of
// another type (a retyped field keeps its filters and their index) holds keys in that type's text
// mode: a zoned date-time would not be brought to UTC, so one instant would show up as several
// dates, and rows of a date would go unmatched. Such an index is passed over for a walk.
boost::asio::awaitable<std::expected<std::shared_ptr<const core::IndexState>, EngineError>> snapshot_index(
    const GenerationView& view, const core::FieldDef& column) {
  auto index = co_await load_index_for_version(view, column.field_id);
  if (!index || *index == nullptr) co_return index;
  const std::uint32_t filter_id = (*index)->filter_id;
  const bool same_type =
      view.schema != nullptr &&
      std::any_of(view.schema->filters.begin(), view.schema->filters.end(), [&](const core::FilterDef& f) {
        return f.filter_id == filter_id && f.fields.empty() && f.value_type == column.type;
      });
  if (!same_type) co_return std::shared_ptr<const core::IndexState>();
  co_return index;
}

}  // namespace

std::string snapshot_key(const core::FieldDef& column, const core::Record& record) {
  return core::cell_text(core::text_mode(column.type), snapshot_cell(column, record));
}

boost::asio::awaitable<std::expected<SnapshotDates, EngineError>> collect_snapshot_dates(
    const GenerationView& view, const core::FieldDef& column) {
  auto index = co_await snapshot_index(view, column);
  if (!index) co_return std::unexpected(std::move(index.error()));
  SnapshotDates dates;
  if (*index != nullptr) {
    for (const auto& [key, posting] : (*index)->postings)
      if (!posting.ids.empty()) dates.emplace(key, SnapshotDateInfo{posting.label, posting.ids.size()});
    co_return dates;
  }
  auto walked = co_await for_each_record_batch(
      view, false, [&dates, &column](std::vector<core::Record> batch) -> std::expected<void, EngineError> {
        for (const core::Record& record : batch) {
          const core::CellValue* cell = snapshot_cell(column, record);
          auto [at, fresh] = dates.try_emplace(core::cell_text(core::text_mode(column.type), cell));
          if (fresh) at->second.label = core::value_text(cell);
          ++at->second.row_count;
        }
        return {};
      });
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return dates;
}

boost::asio::awaitable<std::expected<core::RecordIdSet, EngineError>> record_ids_for_snapshot_keys(
    const GenerationView& view, const core::FieldDef& column, const SnapshotKeys& keys) {
  auto index = co_await snapshot_index(view, column);
  if (!index) co_return std::unexpected(std::move(index.error()));
  core::RecordIdSet ids;
  if (*index != nullptr) {
    const auto& postings = (*index)->postings;
    for (const std::string& key : keys) {
      const auto posting = postings.find(key);
      if (posting == postings.end()) continue;
      for (std::uint64_t id : posting->second.ids.ids()) ids.insert(id);
    }
    co_return ids;
  }
  auto walked = co_await for_each_record_batch(
      view, false, [&ids, &column, &keys](std::vector<core::Record> batch) -> std::expected<void, EngineError> {
        for (const core::Record& record : batch)
          if (keys.contains(snapshot_key(column, record))) ids.insert(record.record_id);
        return {};
      });
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return ids;
}

boost::asio::awaitable<std::expected<RowRemoval, EngineError>> prepare_row_removal(
    const GenerationView& view, const core::RecordIdSet& ids, std::span<const core::FilterDef> indexes,
    std::string operation_id, std::uint64_t who, core::UtcDateTime at) {
  RowRemoval removal;
  const RecordPredicate accept_all = [](const core::Record&) { return true; };
  std::uint64_t cursor = 0;
  for (;;) {
    auto page = co_await scan_version_rows(view, cursor, kRemovalPage, &ids, false, accept_all);
    if (!page) co_return std::unexpected(std::move(page.error()));
    for (core::Record& row : page->rows) {
      // The scan gives live rows only; the test keeps a deleted row from gaining a second tombstone
      // should that ever change.
      if (row.deleted) continue;
      for (const core::FilterDef& index : indexes)
        if (auto entry = core::index_delta_entry(&row, nullptr, row.record_id, index))
          removal.index_delta_entries.push_back(std::move(*entry));
      core::Record tombstone = row;
      tombstone.version = row.version + 1;
      tombstone.deleted = true;
      removal.history_entries.push_back(core::HistoryEntry{row, operation_id, at, who});
      removal.delta_entries.push_back(core::DeltaEntry{operation_id, std::move(tombstone)});
      removal.removed_records.push_back(std::move(row));
    }
    if (!page->next) break;
    cursor = *page->next;
  }
  co_return removal;
}

}  // namespace tabrix::engine
