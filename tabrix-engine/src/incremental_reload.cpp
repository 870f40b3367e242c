/*
 * Works out which stored rows an incremental reload takes out, and records and clears up once it
 * is done. collect_incoming_keys reads the upload in one pass, stops at the first refused row, and
 * keeps keys, row numbers and counts instead of rows. Its IncomingKeys feed either
 * removal_from_indexes, which answers from index postings, or removal_from_rows, which judges the
 * stored rows one at a time; an empty optional from the former means the indexes cannot tell. Both
 * finish in combine, so a row counts as replaced or as dropped, not both. finish_reload stores the
 * outcome before it deletes the upload.
 */
#include "tabrix-engine/incremental_reload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>
#include <variant>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/dataset/staged_columns.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/datasets.hpp"
#include "tabrix-engine/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/view_loading.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, EngineError>;

// In the order in which finish_reload passes the values to the trace.
constexpr std::string_view kTenantDatasetError[] = {"tenant", "dataset", "error"};
constexpr core::trace::EventDef kReloadUploadLeft{core::trace::Level::Warn, "tabrix_engine::reloads",
                                                  kReloadUploadLeftText, kTenantDatasetError, __FILE__, __LINE__};

EngineError not_a_reload_field(std::string_view name) {
  return EngineError::invalid(
      fmt::format("the reload names '{}', which is not a field of the dataset or of its rows", name));
}

/// The schema's field types by name, looked up once per key part of every row.
class FieldTypes {
 public:
  // Keeps its own copy of the names and types, so the schema is not needed after construction.
  explicit FieldTypes(const core::DatasetSchema& schema) {
    // The first field of a name wins, as `core::find_field` finds it.
    for (const core::FieldDef& field : schema.fields) types_.try_emplace(field.name, field.type);
  }
  // The returned function holds a pointer to this object, which must stay in place and outlive it.
  // A name that is not in the schema reads as Text rather than failing.
  [[nodiscard]] core::FieldTypeLookup lookup() const {
    return [this](std::string_view name) {
      const auto it = types_.find(name);
      return it == types_.end() ? core::FieldType::Text : it->second;
    };
  }

 private:
  // The transparent comparison lets a string_view be looked up without building a string for each
  // key part.
  std::map<std::string, core::FieldType, std::less<>> types_;
};

/// A refused upload row as the error the caller answers with.
struct RowRefusal {
  // Rows outside the window are reported with 2 and the other two refusals with 1, which keeps the
  // two cases apart for the caller.
  EngineError operator()(const core::verdict::Outside& v) const { return EngineError::reload_row(2, v.row, v.field); }
  EngineError operator()(const core::verdict::Unreadable& v) const {
    return EngineError::reload_row(1, v.row, v.field);
  }
  EngineError operator()(const core::verdict::KeyMissing& v) const {
    return EngineError::reload_row(1, v.row, v.field);
  }
  // std::visit needs an overload for this alternative too. collect_incoming_keys visits only after
  // ruling it out, so reaching it means an internal contradiction and not a bad upload.
  EngineError operator()(const core::verdict::Accepted&) const { return EngineError::corrupt("accepted row refused"); }
};

/// The "YYYY-MM-DD" text of a text's first ten bytes moved by `days`, or nothing when they are not
/// such a date (a text too short, or cut inside a character, never reads as one).
std::optional<std::string> reload_window_date(std::string_view text, int days) {
  if (text.size() < 10) return std::nullopt;
  const auto date = core::parse_instant(text.substr(0, 10), false, nullptr);
  if (!date) return std::nullopt;
  // Moves by whole days of 86,400 seconds, widened to 64 bits before multiplying: 2024-03-01 moved
  // by -1 gives 2024-02-29. A result out of range gives nothing, which removal_from_indexes treats
  // as having no bound to skip keys by.
  const auto moved = date->add_seconds(std::int64_t{days} * 86'400);
  if (!moved) return std::nullopt;
  return core::format_bound_date(*moved, false);
}

/// Whether the key's first ten bytes have the "YYYY-MM-DD" shape, within which bytes sort in date
/// order; keys of any other shape (signed or short years) sort elsewhere.
bool date_shaped(std::string_view key) {
  // Checks the shape and not the calendar, so 2024-99-99 passes while -2024-03-1 fails at its
  // first byte. That is enough for deciding whether text comparison may be used; the exact window
  // test comes later.
  if (key.size() < 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const char c = key[i];
    const bool digit = c >= '0' && c <= '9';
    if ((i == 4 || i == 7) ? c != '-' : !digit) return false;
  }
  return true;
}

/// The field ids a filter keys on, in its order.
std::vector<std::uint32_t> filter_field_ids(const core::FilterDef& filter) {
  // A filter without a field list keys on its single field_id, so the result is never empty.
  if (filter.fields.empty()) return {filter.field_id};
  std::vector<std::uint32_t> ids;
  ids.reserve(filter.fields.size());
  for (const core::FilterField& field : filter.fields) ids.push_back(field.field_id);
  return ids;
}

/// A filter whose index keys exactly as a reload keys `fields`: on those fields in that order,
/// each in its field's type, without case folding, and not retyped by the upload.
const core::FilterDef* usable_filter(const core::DatasetSchema& schema, std::span<const core::FieldDef> fields,
                                     std::span<const std::uint32_t> retyped_filters) {
  // Order matters: a reload keyed on fields 3 and 7 can use a filter on 3, 7 but not one on 7, 3,
  // whose keys are put together the other way round. The result points into the schema's filters,
  // so the schema must outlive it.
  std::vector<std::uint32_t> wanted;
  wanted.reserve(fields.size());
  for (const core::FieldDef& field : fields) wanted.push_back(field.field_id);
  for (const core::FilterDef& filter : schema.filters) {
    if (filter_field_ids(filter) != wanted) continue;
    // Such a filter is passed over even when its definition fits, and the search goes on to the
    // next one.
    if (std::ranges::find(retyped_filters, filter.filter_id) != retyped_filters.end()) continue;
    bool same = true;
    if (filter.fields.empty()) {
      // Reading fields[0] is sound because a filter without a field list yields one id, and that
      // list has just compared equal to the wanted one.
      same = !filter.case_fold && filter.value_type == fields[0].type;
    } else {
      for (std::size_t i = 0; i < fields.size(); ++i)
        same = same && !filter.fields[i].case_fold && filter.fields[i].value_type == fields[i].type;
      same = same && !filter.case_fold;
    }
    if (same) return &filter;
  }
  return nullptr;
}

/// The index of `filter` in the view's version, null when the version has none.
asio::awaitable<Result<std::shared_ptr<const core::IndexState>>> filter_index(const GenerationView& view,
                                                                              const core::FilterDef& filter) {
  for (const core::IndexRef& ref : view.manifest->indexes)
    if (ref.filter_id == filter.filter_id) co_return co_await load_index_cached(view, ref);
  // A null pointer inside a successful result, so callers can tell a lacking index from one that
  // failed to load.
  co_return std::shared_ptr<const core::IndexState>();
}

void add_all(core::RecordIdSet& into, const core::RecordIdSet& ids) {
  for (std::uint64_t id : ids.ids()) into.insert(id);
}

/// R together with D less R, as both paths hand it back.
ReloadRemoval combine(core::RecordIdSet replaced, const core::RecordIdSet& older) {
  // With replaced rows 1 and 2 and older rows 2 and 3, dropped becomes 3 and removed becomes 1, 2
  // and 3. Row 2 counts as replaced only, so dropped has to be worked out before `replaced` is
  // moved away.
  ReloadRemoval out;
  for (std::uint64_t id : older.ids())
    if (!replaced.contains(id)) out.dropped.insert(id);
  out.removed = std::move(replaced);
  add_all(out.removed, out.dropped);
  return out;
}

[[maybe_unused]] std::expected<void, EngineError> check_reloadable(const core::DatasetSchema& schema) {
  if (schema.rows.input)
    return std::unexpected(EngineError::invalid("only source datasets are reloaded; input rows are upserted by key"));
  if (schema.query_definition)
    return std::unexpected(EngineError::invalid("a query dataset's rows come from its query; it is not reloaded"));
  if (schema.binding.mode == core::BindingMode::ReadThrough)
    return std::unexpected(EngineError::invalid("a read-through dataset keeps no rows to reload"));
  if (schema.rows.snapshot) return std::unexpected(EngineError::binding_problem("reloadOnSnapshotDataset"));
  return {};
}

}  // namespace

// Stops at the first problem, the window before the keys. The window's field must exist and be a
// date; a key field need only exist, whatever its type.
std::expected<void, EngineError> check_reload_plan_fields(const core::DatasetSchema& schema,
                                                          const core::ResolvedIncrementalRule& rule) {
  if (rule.window) {
    const core::FieldDef* field = core::find_field(schema, rule.window->field);
    if (field == nullptr) return std::unexpected(not_a_reload_field(rule.window->field));
    if (field->type != core::FieldType::Date)
      return std::unexpected(
          EngineError::invalid(fmt::format("the window field '{}' is not a date field", rule.window->field)));
  }
  if (rule.keys)
    for (const std::string& name : *rule.keys)
      if (core::find_field(schema, name) == nullptr) return std::unexpected(not_a_reload_field(name));
  return {};
}

asio::awaitable<Result<IncomingKeys>> collect_incoming_keys(const core::DatasetSchema& schema,
                                                            const core::ResolvedIncrementalRule& rule, bool utc,
                                                            UploadChunkReader read_chunk, std::size_t chunk_count) {
  // The lookup points into this object, so both live in the coroutine's frame for the whole pass.
  const FieldTypes types(schema);
  const core::FieldTypeLookup type_of = types.lookup();
  // The tally keeps the rows it is given; rows are taken out again at once, as only their numbers
  // outlive the pass.
  core::ReloadTally tally;
  IncomingKeys out;
  std::uint64_t row_number = 0;
  for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) {
    auto rows = co_await read_chunk(chunk);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    for (core::json::Object& row : *rows) {
      // Counted from 1 and on through all chunks: after a first chunk of 2 rows, the first row of
      // the second chunk is number 3.
      ++row_number;
      const core::IncomingRowVerdict verdict = core::classify_incoming_row(rule, row, row_number, type_of, utc);
      const auto* accepted = std::get_if<core::verdict::Accepted>(&verdict);
      // The first refused row ends the pass, and what was gathered so far is discarded with it.
      if (accepted == nullptr) co_return std::unexpected(std::visit(RowRefusal{}, verdict));
      core::tally_incoming_row(tally, core::ReloadRow{}, *accepted);
      // The tally keeps a row only when it is to be added, so this test separates such rows from
      // those that leave nothing but keys or counts. Clearing at once keeps the test true to the
      // current row and memory free of rows.
      if (!tally.rows.empty()) {
        out.rows_to_add.insert(row_number);
        tally.rows.clear();
      }
    }
  }
  out.all_keys = std::move(tally.incoming_keys);
  out.added_keys = std::move(tally.written_keys);
  out.deletions = tally.deleted;
  out.repeated_keys = tally.repeated_keys;
  co_return out;
}

// Has three outcomes: an error when an index fails to load, an empty optional when the indexes
// cannot give an exact answer, and otherwise the removal. Giving up is possible at any point, even
// midway through the postings, because the sets are local and nothing has been changed.
asio::awaitable<Result<std::optional<ReloadRemoval>>> removal_from_indexes(
    const GenerationView& view, const core::DatasetSchema& schema, const core::ResolvedIncrementalRule& rule,
    std::span<const std::uint32_t> retyped_filters, const IncomingKeys& incoming, bool utc) {
  using Answer = std::optional<ReloadRemoval>;
  // Without a window and without keys no stored row is affected, which is a complete answer and
  // not an empty optional.
  if (!rule.window && !rule.keys) co_return Answer(ReloadRemoval{});

  std::shared_ptr<const core::IndexState> window_index;
  if (rule.window) {
    const core::FieldDef* field = core::find_field(schema, rule.window->field);
    if (field == nullptr) co_return Answer();
    const core::FilterDef* filter = usable_filter(schema, std::span(field, 1), retyped_filters);
    if (filter == nullptr) co_return Answer();
    auto index = co_await filter_index(view, *filter);
    if (!index) co_return std::unexpected(std::move(index.error()));
    // A usable filter may still have no index in this version, and the rows must then decide.
    if (!*index) co_return Answer();
    window_index = std::move(*index);
  }
  std::shared_ptr<const core::IndexState> key_index;
  if (rule.keys) {
    // Built in the order of the rule's key names, which usable_filter compares with the filter's
    // own order.
    std::vector<core::FieldDef> fields;
    for (const std::string& name : *rule.keys) {
      const core::FieldDef* field = core::find_field(schema, name);
      if (field == nullptr) co_return Answer();
      fields.push_back(*field);
    }
    const core::FilterDef* filter = usable_filter(schema, fields, retyped_filters);
    if (filter == nullptr) co_return Answer();
    auto index = co_await filter_index(view, *filter);
    if (!index) co_return std::unexpected(std::move(index.error()));
    if (!*index) co_return Answer();
    key_index = std::move(*index);
  }

  core::RecordIdSet replaced;
  core::RecordIdSet older;
  if (window_index) {
    const core::ResolvedWindow& window = *rule.window;
    // The bounds are widened by whole days so that they can only let too much through, as the
    // exact test follows. A window from 2024-03-10 to 2024-03-12 gives 2024-03-09 and 2024-03-14,
    // so keys dated the 9th through the 13th are tested and those dated the 14th are not taken as
    // inside.
    const auto lower = reload_window_date(window.from, -1);
    const auto upper = window.to ? reload_window_date(*window.to, 2) : std::nullopt;
    const auto drop_upper = window.drop_before ? reload_window_date(*window.drop_before, 2) : std::nullopt;
    for (const auto& [key, posting] : window_index->postings) {
      // The index keeps a zoned value brought to UTC; on the wall clock it is read as written, which
      // only the row itself still knows.
      if (!utc && core::split_zone_suffix(key)) co_return Answer();
      // Keys of another shape skip this shortcut and go straight to the exact test, since
      // comparing their text says nothing about their dates.
      if (date_shaped(key)) {
        const std::string_view day = std::string_view(key).substr(0, 10);
        // A bound that could not be worked out rules nothing out, so the key is tested exactly.
        const bool may_be_inside = (!lower || day >= *lower) && (!window.to || !upper || day < *upper);
        const bool may_be_older = window.drop_before && (!drop_upper || day < *drop_upper);
        // Skipped only when neither set could take the key; one far before the window may still be
        // older than the cutoff.
        if (!may_be_inside && !may_be_older) continue;
      }
      const core::CellValue value(key);
      // Inside is asked first, so a value that would pass both tests ends up as replaced and not
      // as dropped.
      if (core::window_test(window, &value, utc) == core::WindowTest::Inside)
        add_all(replaced, posting.ids);
      else if (core::older_than_drop_before(window, &value, utc))
        add_all(older, posting.ids);
    }
  }
  if (key_index) {
    // Keys of n fields are joined by n - 1 separators. The list is not empty here, as no filter
    // matches an empty one.
    const auto separators = static_cast<std::ptrdiff_t>(rule.keys->size()) - 1;
    for (const std::string& key : incoming.all_keys) {
      // A value holding the separator could make a kept row with an empty key part print the same
      // text, and such a row never matches.
      if (separators > 0 && std::ranges::count(key, core::kKeySeparator) > separators) co_return Answer();
      const auto it = key_index->postings.find(key);
      // An incoming key without a posting belongs to a new row and replaces nothing. Rows already
      // found through the window may come up again, which the set absorbs.
      if (it != key_index->postings.end()) add_all(replaced, it->second.ids);
    }
  }
  co_return Answer(combine(std::move(replaced), older));
}

// Needs no index, at the price of walking the stored rows, and so does not have an outcome that
// leaves the question open.
asio::awaitable<Result<ReloadRemoval>> removal_from_rows(const GenerationView& view,
                                                         const core::DatasetSchema& schema,
                                                         const core::ResolvedIncrementalRule& rule,
                                                         const IncomingKeys& incoming, bool utc) {
  if (!rule.window && !rule.keys) co_return ReloadRemoval{};
  // Only the fields the rule reads are copied into a row.
  std::vector<std::pair<std::string, std::uint32_t>> read_fields;
  // A field can be both the window's and a key; the name check keeps it from being listed, and
  // then inserted into a row, twice. A name the schema lacks is passed over here without an error.
  auto read_field = [&](const std::string& name) {
    const core::FieldDef* field = core::find_field(schema, name);
    if (field != nullptr && std::ranges::find(read_fields, name, &decltype(read_fields)::value_type::first) ==
                                read_fields.end())
      read_fields.emplace_back(name, field->field_id);
  };
  if (rule.window) read_field(rule.window->field);
  if (rule.keys)
    for (const std::string& name : *rule.keys) read_field(name);

  const FieldTypes types(schema);
  const core::FieldTypeLookup type_of = types.lookup();
  core::RecordIdSet replaced;
  core::RecordIdSet older;
  // Captures this frame's locals by reference, which holds because the walk is awaited before they
  // are used or go away.
  RecordBatchStep step = [&](std::vector<core::Record> records) -> std::expected<void, EngineError> {
    for (const core::Record& record : records) {
      core::ReloadRow row;
      // A field the record does not hold stays absent from the row, and stored_row_fate judges it
      // as such.
      for (const auto& [name, id] : read_fields)
        if (auto it = record.fields.find(id); it != record.fields.end()) row.insert(name, it->second);
      // The fate is decided from the window and the keys together, so a row lands in at most one
      // of the two sets.
      switch (core::stored_row_fate(rule, row, incoming.all_keys, type_of, utc)) {
        case core::StoredRowFate::Replaced:
          replaced.insert(record.record_id);
          break;
        case core::StoredRowFate::Dropped:
          older.insert(record.record_id);
          break;
        case core::StoredRowFate::Kept:
          break;
      }
    }
    return {};
  };
  auto walked = co_await for_each_record_batch(view, false, std::move(step));
  if (!walked) co_return std::unexpected(std::move(walked.error()));
  co_return combine(std::move(replaced), older);
}

// The steps run from what must be kept to what can be spared. A failure to note the state or store
// the result returns before the deletion, so the upload is still there.
asio::awaitable<Result<void>> finish_reload(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                            std::string_view import_id, const core::ReloadResult& result,
                                            std::optional<core::OffsetDateTime> reload_since,
                                            DatasetJobsSync sync_jobs) {
  // Without a new time the refresh state is left untouched and sync_jobs is not used.
  if (reload_since) {
    const core::OffsetDateTime since = *reload_since;
    // The time is captured by value, so the update function does not depend on the optional in
    // this frame.
    auto noted = co_await update_refresh_state(
        engine, tenant, dataset, [since](core::RefreshState& state) { state.reload_since_at = since; },
        std::move(sync_jobs));
    if (!noted) co_return std::unexpected(std::move(noted.error()));
  }
  auto recorded = co_await store_result_record(engine, tenant, result);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  auto removed = co_await engine.store().delete_prefix(dataset_append_dir_path(tenant, dataset, import_id));
  // By now the result is stored, so a failed deletion is traced as a warning and the reload still
  // succeeds. The error text is built only when that event is enabled.
  if (!removed && core::trace::enabled(kReloadUploadLeft))
    core::trace::emit_values(kReloadUploadLeft, tenant, dataset, EngineError::from_store(removed.error()).to_string());
  co_return Result<void>();
}

}  // namespace tabrix::engine
