/*
 * Reloads part of a stored dataset from an upload: stored rows that a rule's date window or key
 * fields match are taken out, and the accepted upload rows are added, in one new version. The
 * upload is read twice, first to check each row and collect its key, then to write the records
 * that the first pass selected. Between the passes the removal is worked out from filter indexes
 * if they can answer exactly, or else by walking the stored records. Schema changes, removal
 * files, new records and indexes are written before the manifest is published, and `finish_reload`
 * does the bookkeeping for a finished result.
 */
#include "tabrix-engine/imports/incremental_reload.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <utility>
#include <variant>

#include "platform/random.hpp"
#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/storage/staged_columns.hpp"
#include "tabrix-core/time/date_time.hpp"
#include "tabrix-core/trace.hpp"
#include "imports/append_version.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "dataset_store/commit_files.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-engine/snapshots/snapshot_dates.hpp"
#include "views/view_loading.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, EngineError>;

// The names line up by position with the values `finish_reload` emits: tenant, dataset, then the
// store's error text.
constexpr std::string_view kReloadUploadLeftFields[] = {"tenant", "dataset", "error"};
constexpr core::trace::EventDef kReloadUploadLeft{core::trace::Level::Warn, "tabrix_engine::reloads",
                                                  kReloadUploadLeftText, kReloadUploadLeftFields, __FILE__, __LINE__};

EngineError not_a_reload_field(std::string_view name) {
  return EngineError::invalid(
      fmt::format("the reload names '{}', which is not a field of the dataset or of its rows", name));
}

/// The schema's field types by name, looked up once per key part of every row.
class ReloadFieldTypes {
 public:
  explicit ReloadFieldTypes(const core::DatasetSchema& schema) {
    // The first field of a name wins, as `core::find_field` finds it.
    for (const core::FieldDef& field : schema.fields) types_.try_emplace(field.name, field.type);
  }
  // The returned function holds `this`, so the object must outlive every lookup made from it. A
  // name the schema lacks reads as Text instead of failing.
  [[nodiscard]] core::FieldTypeLookup lookup() const {
    return [this](std::string_view name) {
      const auto it = types_.find(name);
      return it == types_.end() ? core::FieldType::Text : it->second;
    };
  }

 private:
  // `std::less<>` lets `find` take a `string_view` directly, so a lookup per key part of a row
  // builds no temporary string.
  std::map<std::string, core::FieldType, std::less<>> types_;
};

/// A refused upload row as the error the caller answers with.
struct ReloadRowRefusal {
  // A row outside the window passes 2, while unreadable and keyless rows pass 1, so the caller can
  // tell the two kinds of refusal apart. Row and field are handed on as the verdict gave them.
  EngineError operator()(const core::verdict::Outside& v) const { return EngineError::reload_row(2, v.row, v.field); }
  EngineError operator()(const core::verdict::Unreadable& v) const {
    return EngineError::reload_row(1, v.row, v.field);
  }
  EngineError operator()(const core::verdict::KeyMissing& v) const {
    return EngineError::reload_row(1, v.row, v.field);
  }
  // `std::visit` needs an overload for each alternative. `collect_incoming_keys` visits only after
  // ruling out Accepted, so reaching this one means the verdict contradicts itself.
  EngineError operator()(const core::verdict::Accepted&) const { return EngineError::corrupt("accepted row refused"); }
};

/// Whether the key's first ten bytes have the "YYYY-MM-DD" shape, within which bytes sort in date
/// order; keys of any other shape (signed or short years) sort elsewhere.
bool reload_date_shaped(std::string_view key) {
  if (key.size() < 10) return false;
  // Only the shape is tested, not the calendar: "2024-99-99" passes. That is enough for comparing
  // bytes, and the exact date test still follows for keys the range lets through.
  for (std::size_t i = 0; i < 10; ++i) {
    const char c = key[i];
    const bool digit = c >= '0' && c <= '9';
    if ((i == 4 || i == 7) ? c != '-' : !digit) return false;
  }
  return true;
}

/// A filter whose index keys exactly as a reload keys `fields`: on those fields in that order,
/// each in its field's type, without case folding, and not retyped by the upload.
const core::FilterDef* reload_usable_filter(const core::DatasetSchema& schema, std::span<const core::FieldDef> fields,
                                     std::span<const std::uint32_t> retyped_filters) {
  // The ids are compared as an ordered list, so a filter on fields 7, 3 does not serve a rule
  // keyed on 3, 7: its index joins the parts in the other order.
  std::vector<std::uint32_t> wanted;
  wanted.reserve(fields.size());
  for (const core::FieldDef& field : fields) wanted.push_back(field.field_id);
  for (const core::FilterDef& filter : schema.filters) {
    if (core::filter_key(filter) != wanted) continue;
    if (std::ranges::find(retyped_filters, filter.filter_id) != retyped_filters.end()) continue;
    bool same = true;
    // A filter without a field list carries its type and case folding itself; one with a list
    // carries them per field, and its own folding flag must be off as well.
    if (filter.fields.empty()) {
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
asio::awaitable<Result<std::shared_ptr<const core::IndexState>>> reload_filter_index(const GenerationView& view,
                                                                              const core::FilterDef& filter) {
  // A null pointer inside a successful result means that this version has no index for the filter.
  // The caller then walks the rows, whereas a load error ends the reload.
  for (const core::IndexRef& ref : view.manifest->indexes)
    if (ref.filter_id == filter.filter_id) co_return co_await load_index_cached(view, ref);
  co_return std::shared_ptr<const core::IndexState>();
}

/// Whether an index key of the window field misreads the rows posted under it: the index keeps a
/// zoned value brought to UTC, while the wall clock reads it as written, which only the row knows.
bool key_misreads_rows(std::string_view key, bool utc) { return !utc && core::split_zone_suffix(key); }

void add_record_ids(core::RecordIdSet& into, const core::RecordIdSet& ids) {
  for (std::uint64_t id : ids.ids()) into.insert(id);
}

/// R together with D less R, as both paths hand it back.
ReloadRemoval combine_removal(core::RecordIdSet replaced, const core::RecordIdSet& older) {
  // With R = {1, 2} and D = {2, 3}, `dropped` becomes {3} and `removed` {1, 2, 3}. The difference
  // has to be taken before `replaced` is moved from.
  ReloadRemoval out;
  for (std::uint64_t id : older.ids())
    if (!replaced.contains(id)) out.dropped.insert(id);
  out.removed = std::move(replaced);
  add_record_ids(out.removed, out.dropped);
  return out;
}

}  // namespace

// Reads the leading date of `text` and moves it by whole days, ignoring any time or zone after it:
// "2024-03-01T08:00" with -1 gives the date 2024-02-29. An empty result means no usable bound, and
// callers must then widen their range, not narrow it.
std::optional<std::string> reload_window_date(std::string_view text, std::int64_t days) {
  if (text.size() < 10) return std::nullopt;
  // Ten bytes that end inside a character are no date, whatever they hold.
  if (text.size() > 10 && (static_cast<unsigned char>(text[10]) & 0xC0) == 0x80) return std::nullopt;
  const auto date = core::parse_instant(text.substr(0, 10), false, nullptr);
  if (!date) return std::nullopt;
  constexpr std::int64_t kSecondsPerDay = 86'400;
  // Tested before multiplying, because overflow of a signed integer is undefined behaviour in C++.
  if (days > std::numeric_limits<std::int64_t>::max() / kSecondsPerDay ||
      days < std::numeric_limits<std::int64_t>::min() / kSecondsPerDay)
    return std::nullopt;
  const auto moved = date->add_seconds(days * kSecondsPerDay);
  if (!moved) return std::nullopt;
  return core::format_bound_date(*moved, false);
}

// Both answers are worked out independently. `removal_from_indexes` looks at `inside` first, so a
// value that satisfies both counts as replaced, not dropped.
KeptDateTest test_kept_date(const core::ResolvedWindow& window, const core::CellValue* value, bool utc) {
  return KeptDateTest{core::window_test(window, value, utc) == core::WindowTest::Inside,
                      core::older_than_drop_before(window, value, utc)};
}

// An empty result means the key alone cannot decide for its rows; the index path then gives up as
// a whole, since a partial answer would leave rows behind.
std::optional<KeptDateTest> test_kept_date_key(const core::ResolvedWindow& window, std::string_view key, bool utc) {
  if (key_misreads_rows(key, utc)) return std::nullopt;
  // A key is the value's cell text: the same reading unless it was brought to UTC, which the
  // zoned mode reads the same way and the wall clock was refused above.
  const core::CellValue value{std::string(key)};
  return test_kept_date(window, &value, utc);
}

// Runs right after the schema is loaded, so an unsuitable dataset is refused before any upload row
// is read or anything is stored. When several conditions hold, the first one tested names the
// error.
std::expected<void, EngineError> check_reloadable(const core::DatasetSchema& schema) {
  if (schema.rows.input)
    return std::unexpected(EngineError::invalid("only source datasets are reloaded; input rows are upserted by key"));
  if (schema.query_definition)
    return std::unexpected(EngineError::invalid("a query dataset's rows come from its query; it is not reloaded"));
  if (schema.binding.mode == core::BindingMode::ReadThrough)
    return std::unexpected(EngineError::invalid("a read-through dataset keeps no rows to reload"));
  if (schema.rows.snapshot) return std::unexpected(EngineError::binding_problem("reloadOnSnapshotDataset"));
  return {};
}

// Expects the schema with the upload's changes already applied, so a field the upload adds can be
// named by the rule, and the window field is judged by its new type.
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

// The first pass over the upload. It stores nothing and stops at the first refused row, so one bad
// row leaves the dataset unchanged.
asio::awaitable<Result<IncomingKeys>> collect_incoming_keys(const core::DatasetSchema& schema,
                                                            const core::ResolvedIncrementalRule& rule, bool utc,
                                                            UploadChunkReader read_chunk, std::size_t chunk_count) {
  const ReloadFieldTypes types(schema);
  const core::FieldTypeLookup type_of = types.lookup();
  // The tally keeps the rows it is given; rows are taken out again at once, as only their numbers
  // outlive the pass.
  core::ReloadTally tally;
  IncomingKeys out;
  // Counts on across chunks and starts at 1: after a first chunk of three rows, the second begins
  // at row 4. The second pass looks staged records up by these same numbers, so skipping or
  // restarting the count would add the wrong rows.
  std::uint64_t row_number = 0;
  for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) {
    auto rows = co_await read_chunk(chunk);
    if (!rows) co_return std::unexpected(std::move(rows.error()));
    for (core::json::Object& row : *rows) {
      ++row_number;
      const core::IncomingRowVerdict verdict = core::classify_incoming_row(rule, row, row_number, type_of, utc);
      const auto* accepted = std::get_if<core::verdict::Accepted>(&verdict);
      if (accepted == nullptr) co_return std::unexpected(std::visit(ReloadRowRefusal{}, verdict));
      // An empty row is enough here, because only whether the tally keeps it is of interest, not
      // its content.
      core::tally_incoming_row(tally, core::ReloadRow{}, *accepted);
      // A kept row means this upload row is to be added. Clearing at once makes the next test
      // speak for the next row alone and keeps memory from growing with the upload.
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

// Has three outcomes: an error, a removal, or an empty answer meaning the indexes cannot decide
// and the rows must be walked. Every doubt along the way gives the empty answer, so the index path
// only saves time and must not change the result.
asio::awaitable<Result<std::optional<ReloadRemoval>>> removal_from_indexes(
    const GenerationView& view, const core::DatasetSchema& schema, const core::ResolvedIncrementalRule& rule,
    std::span<const std::uint32_t> retyped_filters, const IncomingKeys& incoming, bool utc) {
  using Answer = std::optional<ReloadRemoval>;
  // With neither window nor keys nothing stored is matched, so the reload only adds rows. This is
  // a full answer, not the empty one that asks for a walk.
  if (!rule.window && !rule.keys) co_return Answer(ReloadRemoval{});

  std::shared_ptr<const core::IndexState> window_index;
  if (rule.window) {
    const core::FieldDef* field = core::find_field(schema, rule.window->field);
    if (field == nullptr) co_return Answer();
    const core::FilterDef* filter = reload_usable_filter(schema, std::span(field, 1), retyped_filters);
    if (filter == nullptr) co_return Answer();
    auto index = co_await reload_filter_index(view, *filter);
    if (!index) co_return std::unexpected(std::move(index.error()));
    // The filter can be defined in the schema while the version being read holds no index for it.
    if (!*index) co_return Answer();
    window_index = std::move(*index);
  }
  std::shared_ptr<const core::IndexState> key_index;
  if (rule.keys) {
    // Collected in the rule's own order, since the filter must join its key parts in the same
    // order for the texts to be equal.
    std::vector<core::FieldDef> fields;
    for (const std::string& name : *rule.keys) {
      const core::FieldDef* field = core::find_field(schema, name);
      if (field == nullptr) co_return Answer();
      fields.push_back(*field);
    }
    const core::FilterDef* filter = reload_usable_filter(schema, fields, retyped_filters);
    if (filter == nullptr) co_return Answer();
    auto index = co_await reload_filter_index(view, *filter);
    if (!index) co_return std::unexpected(std::move(index.error()));
    if (!*index) co_return Answer();
    key_index = std::move(*index);
  }

  core::RecordIdSet replaced;
  core::RecordIdSet older;
  if (window_index) {
    const core::ResolvedWindow& window = *rule.window;
    // The bounds are deliberately wider than the window and serve only to skip keys cheaply. For a
    // window from 2024-03-01 to 2024-03-10, days from 2024-02-29 up to and including 2024-03-11
    // still go to the exact test below.
    const auto lower = reload_window_date(window.from, -1);
    const auto upper = window.to ? reload_window_date(*window.to, 2) : std::nullopt;
    const auto drop_upper = window.drop_before ? reload_window_date(*window.drop_before, 2) : std::nullopt;
    for (const auto& [key, posting] : window_index->postings) {
      // Before the range test: a key passed over by its UTC day may stand for a row whose day, as
      // written, lies inside.
      if (key_misreads_rows(key, utc)) co_return Answer();
      if (reload_date_shaped(key)) {
        const std::string_view day = std::string_view(key).substr(0, 10);
        // A bound that is open or could not be worked out counts as met, so such keys are tested
        // instead of skipped. Days compare as text, which is date order for this shape.
        const bool may_be_inside = (!lower || day >= *lower) && (!window.to || !upper || day < *upper);
        const bool may_be_older = window.drop_before && (!drop_upper || day < *drop_upper);
        if (!may_be_inside && !may_be_older) continue;
      }
      // The exact test, also reached by keys without the date shape, because the day comparison
      // says nothing about them.
      const std::optional<KeptDateTest> test = test_kept_date_key(window, key, utc);
      if (!test) co_return Answer();
      if (test->inside)
        add_record_ids(replaced, posting.ids);
      else if (test->older)
        add_record_ids(older, posting.ids);
    }
  }
  // Key matches join the window's set: a row is replaced when either matches it. One that is also
  // older than the drop date stays replaced, as `combine_removal` leaves it out of `dropped`.
  if (key_index) {
    // A key of n parts is joined by n - 1 separators, so two parts allow one, and a second must
    // come from a value. A single-part key has nothing to confuse and skips the test.
    const auto separators = static_cast<std::ptrdiff_t>(rule.keys->size()) - 1;
    for (const std::string& key : incoming.all_keys) {
      // A value holding the separator could make a kept row with an empty key part print the same
      // text, and such a row never matches.
      if (separators > 0 && std::ranges::count(key, core::kKeySeparator) > separators) co_return Answer();
      // A key without a posting belongs to a row that is new to the dataset, so there is nothing
      // to remove for it.
      const auto it = key_index->postings.find(key);
      if (it != key_index->postings.end()) add_record_ids(replaced, it->second.ids);
    }
  }
  co_return Answer(combine_removal(std::move(replaced), older));
}

// Decides each stored record by its own values, so it needs no index and reads dates as they were
// written. It costs a pass over the records of the view.
asio::awaitable<Result<ReloadRemoval>> removal_from_rows(const GenerationView& view,
                                                         const core::DatasetSchema& schema,
                                                         const core::ResolvedIncrementalRule& rule,
                                                         const IncomingKeys& incoming, bool utc) {
  if (!rule.window && !rule.keys) co_return ReloadRemoval{};
  // Only the fields the rule reads are copied into a row.
  std::vector<std::pair<std::string, std::uint32_t>> read_fields;
  // A field named by both the window and the keys is copied once. A name the schema lacks is
  // passed over here; the reload has already refused such rules in `check_reload_plan_fields`.
  auto read_field = [&](const std::string& name) {
    const core::FieldDef* field = core::find_field(schema, name);
    if (field != nullptr && std::ranges::find(read_fields, name, &decltype(read_fields)::value_type::first) ==
                                read_fields.end())
      read_fields.emplace_back(name, field->field_id);
  };
  if (rule.window) read_field(rule.window->field);
  if (rule.keys)
    for (const std::string& name : *rule.keys) read_field(name);

  const ReloadFieldTypes types(schema);
  const core::FieldTypeLookup type_of = types.lookup();
  core::RecordIdSet replaced;
  core::RecordIdSet older;
  // Captures locals by reference, which holds because the walk is awaited below, before any of
  // them goes out of scope.
  RecordBatchStep step = [&](std::vector<core::Record> records) -> std::expected<void, EngineError> {
    for (const core::Record& record : records) {
      core::ReloadRow row;
      // A record that has no value for a field yields a row without that name, leaving
      // `stored_row_fate` to judge the absence.
      for (const auto& [name, id] : read_fields)
        if (auto it = record.fields.find(id); it != record.fields.end()) row.insert(name, it->second);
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
  co_return combine_removal(std::move(replaced), older);
}

// The order of steps carries the guarantees: the upload is checked and the removal known before
// anything is stored, and readers of the manifest see the outcome only through the publication at
// the end. An error in between returns at once and leaves the current version published.
asio::awaitable<Result<core::ReloadResult>> run_incremental_reload(std::shared_ptr<Engine> engine,
                                                                  AppendSession& session, const IncrementalPlan& plan,
                                                                  const store::Lease& lease,
                                                                  DatasetJobsSync sync_jobs,
                                                                  std::optional<StorageLimitScope> storage) {
  const core::ResolvedIncrementalRule& rule = plan.rule;
  auto schema = co_await load_dataset_schema(*engine, session.tenant, session.dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  if (auto reloadable = check_reloadable(*schema); !reloadable) co_return std::unexpected(std::move(reloadable.error()));
  const bool utc = schema->rows.date_time_mode == core::DateTimeMode::Zoned;
  auto fresh = co_await read_current_state(*engine, session.tenant, session.dataset);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // A reference into `fresh`, which must therefore stay alive and unmoved to the end; its pins are
  // needed again for the reservation.
  const core::DatasetManifest& current = fresh->manifest;

  // The upload's schema changes, worked out on a copy; the stored schema changes only once every
  // row has passed.
  core::AppendScratch scratch = session.scratch;
  const std::vector<core::NewField> new_fields =
      core::decide_published_fields(scratch, schema->fields, schema->filters, schema->rows.date_time_mode);
  core::DatasetSchema changed = *schema;
  if (auto applied = apply_upload_fields(changed, new_fields, scratch.type_changes); !applied)
    co_return std::unexpected(std::move(applied.error()));
  if (auto fields = check_reload_plan_fields(changed, rule); !fields)
    co_return std::unexpected(std::move(fields.error()));

  // Reads chunks through `session.scratch`, not the local copy, so the session's scratch must stay
  // as it is until the first pass has finished.
  UploadChunkReader read_chunk = [engine, &session](std::size_t chunk) {
    return read_upload_chunk(*engine, session.tenant, session.dataset, session.scratch, chunk);
  };
  auto incoming = co_await collect_incoming_keys(changed, rule, utc, std::move(read_chunk), scratch.chunks.size());
  if (!incoming) co_return std::unexpected(std::move(incoming.error()));

  // The current version's data is seen through the changed schema, so stored rows are compared
  // under the types the upload's keys were read with.
  auto view = co_await view_for_generation(engine, std::make_shared<const core::DatasetSchema>(changed),
                                           session.tenant, session.dataset, current);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto indexed = co_await removal_from_indexes(**view, changed, rule, scratch.retyped_filters, *incoming, utc);
  if (!indexed) co_return std::unexpected(std::move(indexed.error()));
  std::optional<ReloadRemoval> removal = std::move(*indexed);
  // No removal means the indexes could not decide, not that nothing is to be removed; that would
  // be a present but empty one.
  if (!removal) {
    auto walked = co_await removal_from_rows(**view, changed, rule, *incoming, utc);
    if (!walked) co_return std::unexpected(std::move(walked.error()));
    removal = std::move(*walked);
  }

  // A repeated attempt must see the schema changes even when this one stops before publishing.
  session.scratch = scratch;
  auto saved = co_await save_append_scratch(*engine, session.tenant, session.dataset, session.import_id, scratch);
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // Applies the same changes to the schema as the update hands it in, instead of writing `changed`
  // over it.
  const SchemaEdit edit = [&](core::DatasetSchema& stored) {
    return apply_upload_fields(stored, new_fields, scratch.type_changes);
  };
  auto written = co_await update_dataset_schema(*engine, session.tenant, session.dataset, edit, std::move(sync_jobs));
  if (!written) co_return std::unexpected(std::move(written.error()));

  const std::string commit_id = qvr::platform::random_uuid_hex(engine->random());
  const core::UtcDateTime at = utc_now(*engine);
  // Starts as a copy, so whatever this reload does not touch carries over from the current
  // version.
  core::DatasetManifest next = current;
  auto removed = co_await write_removal_files(*engine, **view, removal->removed, fmt::format("reload-{}", commit_id),
                                             session.by, at, commit_id, next);
  if (!removed) co_return std::unexpected(std::move(removed.error()));
  auto indexes = co_await load_append_indexes(**view, written->filters, scratch.retyped_filters, *removed);
  if (!indexes) co_return std::unexpected(std::move(indexes.error()));
  // The second pass; a staged record's id is its row number.
  const UploadFieldMap fields = upload_field_map(*written, scratch.columns);
  const StagedRowRecord make = [&](const core::Record& staged, std::uint64_t record_id) -> std::optional<core::Record> {
    // Returning nothing skips the staged row. This keeps out the rows the first pass passed but
    // did not select for adding.
    if (!incoming->rows_to_add.contains(staged.record_id)) return std::nullopt;
    return record_from_upload_row(staged, fields, record_id);
  };
  // Has to run between loading and storing the indexes, because it is given their postings while
  // it writes the records.
  auto added = co_await write_upload_records(*engine, session.tenant, session.dataset, current.generation, scratch,
                                             make, current.next_record_id, indexes->postings, lease);
  if (!added) co_return std::unexpected(std::move(added.error()));
  next.chunks.insert(next.chunks.end(), added->chunks.begin(), added->chunks.end());
  auto stored = co_await store_append_indexes(*engine, session.tenant, session.dataset, current, next,
                                              std::move(*indexes));
  if (!stored) co_return std::unexpected(std::move(stored.error()));

  // Added before subtracting, as the counts are unsigned: 100 stored, 20 added and 130 removed
  // give 120 - 130, which would wrap round to a huge number and is held at 0 instead. With 30
  // removed the count is 90.
  const std::uint64_t added_count = added->records;
  const std::uint64_t removed_count = removed->size();
  const std::uint64_t grown = current.record_count + added_count;
  next.record_count = grown > removed_count ? grown - removed_count : 0;
  // Grows by the added rows only; ids of removed records are not handed out again. From 500 with
  // 20 added, the next free id is 520.
  next.next_record_id = current.next_record_id + added_count;
  next.next_seq = current.next_seq + 1;
  next.commit_id = commit_id;
  next.import_id = session.import_id;
  next.created_at = at;
  next.last_import_at = at;

  // Reserved only once the files are written, so the steps before it can fail without leaving a
  // version open. The manifest and the result both take their version number from here.
  auto reserved = co_await reserve_version(*engine, session.tenant, session.dataset, lease, fresh->pins,
                                           NewGeneration::No);
  if (!reserved) co_return std::unexpected(std::move(reserved.error()));
  next.version = reserved->version;

  core::ReloadResult result;
  result.import = core::ImportResult{session.dataset, session.import_id, current.generation, next.version,
                                     current.next_record_id, added_count};
  result.removed = removed_count;
  result.added = added_count;
  // Already part of `removed`, so the two counts must not be added together.
  result.dropped = removal->dropped.size();
  result.deleted = incoming->deletions;
  result.duplicate_keys = incoming->repeated_keys;
  result.type_changes = scratch.type_changes;
  result.new_fields = scratch.new_fields;
  // Saved before the pins move: a process that stops right after the publication finds the result
  // here, and the pins tell whether it was published.
  scratch.reload_published = result;
  // Left empty when the binding has no reload rule, which makes `finish_reload` skip the refresh
  // state.
  scratch.reload_since = has_reload_rule(written->binding) ? std::optional(plan.read_started_at) : std::nullopt;
  auto recorded = co_await save_append_scratch(*engine, session.tenant, session.dataset, session.import_id, scratch);
  if (!recorded) {
    auto closed = co_await abandon_reservation(*engine, *reserved);
    (void)closed;  // a version left open is closed by the next writer's reservation
    co_return std::unexpected(std::move(recorded.error()));
  }
  // The session takes over the scratch only after it has been saved, so memory does not claim a
  // result that storage lacks.
  session.scratch = std::move(scratch);
  auto published = co_await publish_manifest(*engine, *reserved, next, lease, storage);
  if (!published) co_return std::unexpected(std::move(published.error()));
  co_return result;
}

// Deletes the upload last: if noting the refresh state or storing the result record fails, the
// function returns with the upload directory still in place.
asio::awaitable<Result<void>> finish_reload(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                            std::string_view import_id, const core::ReloadResult& result,
                                            std::optional<core::OffsetDateTime> reload_since,
                                            DatasetJobsSync sync_jobs) {
  // Copied to a plain value so that the callback owns what it writes.
  if (reload_since) {
    const core::OffsetDateTime since = *reload_since;
    auto noted = co_await update_refresh_state(
        engine, tenant, dataset, [since](core::RefreshState& state) { state.reload_since_at = since; },
        std::move(sync_jobs));
    if (!noted) co_return std::unexpected(std::move(noted.error()));
  }
  auto recorded = co_await store_result_record(engine, tenant, result);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  // A failed delete is only traced, because the result is recorded by now and leftover upload
  // files do not change it.
  auto removed = co_await engine.store().delete_prefix(dataset_append_dir_path(tenant, dataset, import_id));
  if (!removed && core::trace::enabled(kReloadUploadLeft))
    core::trace::emit_values(kReloadUploadLeft, tenant, dataset, EngineError::from_store(removed.error()).to_string());
  co_return Result<void>();
}

}  // namespace tabrix::engine
