#include "tabrix-engine/snapshots/snapshot_dates.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "tabrix-core/cell/field_type.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/index_frame.hpp"
#include "tabrix-engine/views/chunk_columns.hpp"
#include "views/view_loading.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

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

// Hands `visit(record_id, cell)` the snapshot cell (null for none) of every live row of the
// generation once, ascending by id, as `for_each_record_batch` meets the rows: a record of the
// overlay stands in place of the chunk's record of its id, and one between chunks in its own place.
// A chunk's cells come from the column cache in the stored-cells form a row filter of the
// Workbench reads, so that one cached column serves both and no record is decoded whole; the
// chunks come as the Workbench's read takes them (`for_each_chunk_columns`).
template <class Visit>
asio::awaitable<std::expected<void, EngineError>> for_each_snapshot_cell(const GenerationView& view,
                                                                         std::uint32_t field_id, Visit visit) {
  const std::array<ColumnRequest, 1> requests{ColumnRequest{field_id, formula::FormulaType::Text, true}};
  const RecordOverlay& overlay = *view.overlay;
  const std::vector<core::ChunkRef>& chunks = view.manifest->chunks;
  const auto visit_record = [&](const core::Record& record) {
    if (record.deleted) return;
    const auto cell = record.fields.find(field_id);
    visit(record.record_id, cell == record.fields.end() ? nullptr : &cell->second);
  };
  // Where each chunk's walk starts (the last id an earlier chunk covered); a chunk whose range ends
  // there or before adds nothing.
  std::vector<std::uint64_t> starts(chunks.size());
  std::vector<std::uint8_t> wanted(chunks.size());
  std::uint64_t cursor = 0;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    starts[k] = cursor;
    if (chunks[k].max_record_id <= cursor) continue;
    wanted[k] = 1;
    cursor = chunks[k].max_record_id;
  }
  std::vector<std::size_t> positions;
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    if (wanted[k]) positions.push_back(k);
  }
  const ChunkColumnsStep take = [&](std::size_t k, ChunkColumns chunk) {
    const std::uint64_t after = starts[k];
    const ChunkMarks& marks = *chunk.marks->marks();
    const CellColumn& cells = *chunk.columns.front()->cells();
    auto delta = overlay.upper_bound(after);
    const auto delta_end = overlay.upper_bound(chunks[k].max_record_id);
    const std::size_t count = marks.ids.size();
    for (auto at = static_cast<std::size_t>(std::ranges::upper_bound(marks.ids, after) - marks.ids.begin());
         at < count; ++at) {
      const std::uint64_t id = marks.ids[at];
      bool replaced = false;
      for (; delta != delta_end && delta->first <= id; ++delta) {
        replaced = delta->first == id;
        visit_record(delta->second);
      }
      if (replaced || marks.deleted[at] != 0) continue;
      visit(id, cells.present[at] != 0 ? &cells.cells[at] : nullptr);
    }
    for (; delta != delta_end; ++delta) visit_record(delta->second);
    return true;
  };
  if (auto walked = co_await for_each_chunk_columns(view, positions, requests, take); !walked)
    co_return std::unexpected(std::move(walked.error()));
  for (auto delta = overlay.upper_bound(cursor); delta != overlay.end(); ++delta) visit_record(delta->second);
  co_return std::expected<void, EngineError>{};
}

// A cell's snapshot key, computed again only when the cell's text differs from the last one's:
// the rows of one date mostly lie together, so most rows cost a comparison of two short texts.
class SnapshotKeyOf {
 public:
  explicit SnapshotKeyOf(core::FieldType type) : mode_(core::text_mode(type)) {}

  // The key of `cell`; true in `fresh` when it was computed for this cell.
  const std::string& operator()(const core::CellValue* cell, bool& fresh) {
    const std::optional<std::string_view> text = cell == nullptr ? std::nullopt : cell->if_text();
    fresh = !(text && last_text_ && *text == *last_text_);
    if (fresh) {
      key_ = core::cell_text(mode_, cell);
      if (text) {
        last_text_.emplace(*text);
      } else {
        last_text_.reset();
      }
    }
    return key_;
  }

 private:
  core::TextMode mode_;
  std::optional<std::string> last_text_;
  std::string key_;
};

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
  SnapshotKeyOf key_of(column.type);
  SnapshotDateInfo* info = nullptr;
  const auto count = [&](std::uint64_t, const core::CellValue* cell) {
    bool fresh = false;
    const std::string& key = key_of(cell, fresh);
    if (fresh) {
      auto [at, added] = dates.try_emplace(key);
      if (added) at->second.label = core::value_text(cell);
      info = &at->second;
    }
    ++info->row_count;
  };
  auto walked = co_await for_each_snapshot_cell(view, column.field_id, count);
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
  SnapshotKeyOf key_of(column.type);
  bool wanted = false;
  std::vector<std::uint64_t> chosen;
  const auto choose = [&](std::uint64_t id, const core::CellValue* cell) {
    bool fresh = false;
    const std::string& key = key_of(cell, fresh);
    if (fresh) wanted = keys.contains(key);
    if (wanted) chosen.push_back(id);
  };
  auto walked = co_await for_each_snapshot_cell(view, column.field_id, choose);
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  ids.insert_many(chosen);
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
