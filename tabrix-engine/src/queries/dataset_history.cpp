#include "tabrix-engine/queries/dataset_history.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/bounded.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/storage/record_filter.hpp"
#include "tabrix-engine/views/row_scopes.hpp"
#include "views/view_loading.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

std::uint64_t history_page_size(std::uint64_t limit) { return std::max<std::uint64_t>(limit, 1); }

std::expected<void, EngineError> check_record_for_field(const HistoryRequest& request) {
  if (request.field && !request.record_id) return std::unexpected(EngineError::invalid("field history needs recordId"));
  return {};
}

/// The field the request names (null without one); both argument checks, before any history read.
std::expected<const core::FieldDef*, EngineError> requested_field(const GenerationView& view,
                                                                  const HistoryRequest& request) {
  if (auto checked = check_record_for_field(request); !checked) return std::unexpected(std::move(checked.error()));
  if (!request.field) return nullptr;
  const core::FieldDef* field = view.schema == nullptr ? nullptr : core::find_field(*view.schema, *request.field);
  if (field == nullptr)
    return std::unexpected(EngineError::invalid(fmt::format("unknown field '{}'", *request.field)));
  return field;
}

bool names_other_record(const HistoryRequest& request, const core::HistoryEntry& entry) {
  return request.record_id && *request.record_id != entry.record.record_id;
}
bool at_or_above_history_cursor(const HistoryRequest& request, std::uint64_t position) {
  return request.cursor && position >= *request.cursor;
}

const core::CellValue* record_cell(const core::Record& record, std::uint32_t field_id) {
  const auto cell = record.fields.find(field_id);
  return cell == record.fields.end() ? nullptr : &cell->second;
}

/// Fills a page newest first; `add` tells whether the page had room.
struct HistoryPageFill {
  std::uint64_t limit;
  HistoryPage page;
  std::optional<std::uint64_t> last_position;
  bool more = false;

  bool add(std::uint64_t position, const core::HistoryEntry& entry) {
    if (page.items.size() >= limit) {
      more = true;
      return false;
    }
    page.items.emplace_back(entry);
    last_position = position;
    return true;
  }
  HistoryPage finish() && {
    if (more && !page.items.empty()) page.next_cursor = last_position;
    return std::move(page);
  }
};

asio::awaitable<std::expected<HistoryPage, EngineError>> history_listing_page(const GenerationView& view,
                                                                    const HistoryRequest& request) {
  HistoryPageFill fill{history_page_size(request.limit), {}, std::nullopt};
  auto walked = co_await walk_history(view, request.cursor, [&](std::uint64_t position, const core::HistoryEntry& entry) {
    if (names_other_record(request, entry)) return HistoryWalk::GoOn;
    return fill.add(position, entry) ? HistoryWalk::GoOn : HistoryWalk::Stop;
  });
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return std::move(fill).finish();
}

asio::awaitable<std::expected<HistoryPage, EngineError>> field_history_page(const GenerationView& view,
                                                                  const HistoryRequest& request,
                                                                  const core::FieldDef& field) {
  const std::uint64_t record_id = *request.record_id;
  auto current = co_await find_record(view, record_id);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // The value the operation of the entry being looked at wrote: the next newer version's.
  std::optional<core::CellValue> tracked;
  if (*current)
    if (const core::CellValue* value = record_cell(**current, field.field_id)) tracked = *value;
  HistoryPageFill fill{history_page_size(request.limit), {}, std::nullopt};
  auto walked = co_await walk_history(view, std::nullopt, [&](std::uint64_t position, const core::HistoryEntry& entry) {
    if (entry.record.record_id != record_id) return HistoryWalk::GoOn;
    std::optional<core::CellValue> old;
    if (const core::CellValue* value = record_cell(entry.record, field.field_id)) old = *value;
    const bool unchanged = old == tracked;
    tracked = std::move(old);
    if (unchanged || at_or_above_history_cursor(request, position)) return HistoryWalk::GoOn;
    return fill.add(position, entry) ? HistoryWalk::GoOn : HistoryWalk::Stop;
  });
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return std::move(fill).finish();
}

bool same_history_cell(const core::CellValue* before, const core::CellValue* after, bool number_field) {
  static const core::CellValue null;
  const core::CellValue& a = before == nullptr ? null : *before;
  const core::CellValue& b = after == nullptr ? null : *after;
  // A number field holds numbers as 64-bit floats (they print and compare so everywhere else).
  if (number_field && a.is_number() && b.is_number()) return *a.as_f64() == *b.as_f64();
  return a == b;
}

/// What the operation that replaced `before` by `after` changed, in schema order; only `only`
/// when given.
std::vector<FieldChange> operation_field_changes(std::span<const core::FieldDef> fields, const core::FieldDef* only,
                                       const core::Record& before, const core::Record& after) {
  std::vector<FieldChange> changes;
  for (const core::FieldDef& field : fields) {
    if (only != nullptr && field.field_id != only->field_id) continue;
    const core::CellValue* from = record_cell(before, field.field_id);
    const core::CellValue* to = record_cell(after, field.field_id);
    if (same_history_cell(from, to, field.type == core::FieldType::Number)) continue;
    changes.push_back({field.name, from == nullptr ? core::CellValue() : *from, to == nullptr ? core::CellValue() : *to});
  }
  return changes;
}

/// An entry below the cursor that the reader's page looks at.
struct HistoryCandidate {
  std::uint64_t position = 0;
  const core::HistoryEntry* entry = nullptr;  ///< held by the view's history cell
};

/// History files read at once ahead of a walk that will visit all of them.
constexpr std::size_t kHistoryReadsInFlight = 4;

asio::awaitable<std::expected<std::shared_ptr<const HistoryCell::Entries>, EngineError>> load_held_history_file(
    std::shared_ptr<const GenerationView> view, std::size_t position) {
  co_return co_await load_history_file(*view, position);
}

/// Fills the view's cells of every history file holding a position at or above `from`, a few
/// files at once, for a walk that visits every entry down to `from` whatever it finds (the field
/// history and the reader's history below a cursor): one file after the other, it would wait for
/// each read in turn. Each read owns the view, so one still running after another failed touches
/// nothing the caller gave back.
asio::awaitable<std::expected<void, EngineError>> preload_history_from(std::shared_ptr<const GenerationView> view,
                                                                       std::uint64_t from) {
  const std::size_t files = std::min(view->manifest->history.size(), view->history_slots.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files; ++i) total += view->manifest->history[i].count;
  std::vector<std::size_t> wanted;
  for (std::size_t i = files; i-- > 0 && total > from;) {
    if (!view->history_slots[i].get()) wanted.push_back(i);
    const std::uint64_t count = view->manifest->history[i].count;
    total = total >= count ? total - count : 0;
  }
  auto loaded = co_await qvr::platform::run_bounded<std::shared_ptr<const HistoryCell::Entries>, EngineError>(
      wanted.size(), kHistoryReadsInFlight, [&](std::size_t k) { return load_held_history_file(view, wanted[k]); });
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  co_return std::expected<void, EngineError>{};
}

}  // namespace

asio::awaitable<std::expected<void, EngineError>> walk_history(const GenerationView& view,
                                                                std::optional<std::uint64_t> bound,
                                                                const HistoryVisit& visit) {
  // A live run's view has no history cells: nothing of it was ever stored, so it has no history.
  const std::size_t files = std::min(view.manifest->history.size(), view.history_slots.size());
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < files; ++i) total += view.manifest->history[i].count;
  for (std::size_t i = files; i-- > 0;) {
    const std::uint64_t count = view.manifest->history[i].count;
    const std::uint64_t first = total >= count ? total - count : 0;
    if (bound && first >= *bound) {
      total = first;
      continue;
    }
    auto entries = co_await load_history_file(view, i);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    const std::vector<core::HistoryEntry>& lines = **entries;
    const std::uint64_t n = lines.size();
    const std::uint64_t base = total >= n ? total - n : 0;
    for (std::uint64_t k = n; k-- > 0;) {
      const std::uint64_t position = base + k;
      if (bound && position >= *bound) continue;
      if (visit(position, lines[static_cast<std::size_t>(k)]) == HistoryWalk::Stop) co_return std::expected<void, EngineError>{};
    }
    total = base;
  }
  co_return std::expected<void, EngineError>{};
}

asio::awaitable<std::expected<HistoryPage, EngineError>> view_history(const GenerationView& view,
                                                                    const HistoryRequest& request) {
  auto field = requested_field(view, request);
  if (!field) co_return std::unexpected(std::move(field.error()));
  if (*field == nullptr) co_return co_await history_listing_page(view, request);
  co_return co_await field_history_page(view, request, **field);
}

asio::awaitable<std::expected<HistoryPage, EngineError>> reader_view_history(const GenerationView& view,
                                                                           const core::RowFilter& row_filter,
                                                                           std::uint64_t reader_user_id,
                                                                           const HistoryRequest& request) {
  auto field = requested_field(view, request);
  if (!field) co_return std::unexpected(std::move(field.error()));
  const core::FieldDef* only = *field;
  const std::uint64_t limit = history_page_size(request.limit);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::optional<std::uint64_t> cap =
      limit > kMax / 4 ? std::nullopt : std::optional<std::uint64_t>(std::max<std::uint64_t>(4 * limit, 256));

  // By record id: the version the operation of the next entry looked at wrote, i.e. the version
  // held by the newest entry seen so far. Entries above the cursor serve only to fill this.
  std::unordered_map<std::uint64_t, const core::Record*> newer;
  std::vector<HistoryCandidate> candidates;
  std::uint64_t counted = 0;
  bool exhausted = true;
  auto walked = co_await walk_history(view, std::nullopt, [&](std::uint64_t position, const core::HistoryEntry& entry) {
    if (names_other_record(request, entry)) return HistoryWalk::GoOn;
    if (at_or_above_history_cursor(request, position)) {
      newer.insert_or_assign(entry.record.record_id, &entry.record);
      return HistoryWalk::GoOn;
    }
    if (cap && ++counted > *cap) {
      exhausted = false;
      return HistoryWalk::Stop;
    }
    candidates.push_back({position, &entry});
    return HistoryWalk::GoOn;
  });
  if (!walked) co_return std::unexpected(std::move(walked.error()));

  const core::RowFilter open = without_all_values_entries(row_filter);
  const std::span<const core::FieldDef> fields = view_fields(view);
  HistoryPage page;
  std::optional<std::uint64_t> last_taken;
  bool full = false;
  for (const HistoryCandidate& candidate : candidates) {
    const core::HistoryEntry& entry = *candidate.entry;
    const std::uint64_t record_id = entry.record.record_id;
    // The record's current version is wanted only for its newest entry: every older one has a
    // newer entry by then.
    std::optional<core::Record> current;
    const core::Record* next = nullptr;
    if (auto seen = newer.find(record_id); seen != newer.end()) {
      next = seen->second;
    } else {
      auto read = co_await find_record(view, record_id);
      if (!read) co_return std::unexpected(std::move(read.error()));
      current = std::move(*read);
      next = current ? &*current : nullptr;
    }
    newer.insert_or_assign(record_id, &entry.record);
    if (next == nullptr) continue;
    std::vector<FieldChange> changes = operation_field_changes(fields, only, entry.record, *next);
    if (only != nullptr && changes.empty()) continue;
    if (page.items.size() >= limit) {
      full = true;
      break;
    }
    last_taken = candidate.position;
    // Visibility follows the version the entry holds: a record that moved into the reader's rows
    // later must not show what it held before, nor one that moved out hide what they could read.
    if (!entry.record.deleted && core::filter_matches(open, fields, entry.record)) {
      page.items.emplace_back(entry);
    } else if (entry.who == reader_user_id) {
      page.items.emplace_back(RestrictedChange{record_id, entry.replaced_by, entry.at, std::move(changes),
                                               next->deleted && !entry.record.deleted});
    }
  }
  if (full) page.next_cursor = last_taken;
  else if (!exhausted && !candidates.empty()) page.next_cursor = candidates.back().position;
  co_return page;
}

asio::awaitable<std::expected<HistoryPage, EngineError>> dataset_history(std::shared_ptr<Engine> engine,
                                                                       const ReadScope& scope, std::uint64_t tenant,
                                                                       std::uint64_t dataset,
                                                                       const HistoryRequest& request) {
  co_return co_await reader_dataset_history(std::move(engine), scope, tenant, dataset, std::nullopt, 0, request);
}

asio::awaitable<std::expected<HistoryPage, EngineError>> reader_dataset_history(
    std::shared_ptr<Engine> engine, const ReadScope& scope, std::uint64_t tenant, std::uint64_t dataset,
    const std::optional<core::RowFilter>& row_filter, std::uint64_t reader_user_id, const HistoryRequest& request) {
  if (auto checked = check_record_for_field(request); !checked) co_return std::unexpected(std::move(checked.error()));
  auto view = co_await open_dataset_view(scope, std::nullopt, std::move(engine), tenant, dataset);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto field = requested_field(**view, request);
  if (!field) co_return std::unexpected(std::move(field.error()));
  if (request.cursor && (row_filter || *field != nullptr))
    if (auto preloaded = co_await preload_history_from(*view, *request.cursor); !preloaded)
      co_return std::unexpected(std::move(preloaded.error()));
  if (!row_filter) co_return co_await view_history(**view, request);
  co_return co_await reader_view_history(**view, *row_filter, reader_user_id, request);
}

}  // namespace tabrix::engine
