/*
 * Switches a dataset's date-time cells between texts with a zone offset and plain wall-clock
 * texts, and records the chosen mode in the schema. The whole change runs under the dataset's
 * lease: an empty dataset just gets the mode stored, while one with rows has colliding snapshot
 * dates checked, its rows rewritten and then the mode stored. The text converters return nothing
 * for a text they cannot or need not change, and such cells stay as they are. After the lease is
 * released, a rewrite of rows is traced and announced.
 */
#include "datasets/date_time_mode.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <utility>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/facade.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "imports/row_rewrite.hpp"
#include "tabrix-engine/views/views.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, EngineError>;

// The values passed to the trace call at the end of the file follow this order, so a field added
// or moved here needs the same change there.
constexpr std::string_view kRewrittenFields[] = {"tenant", "dataset", "rows", "mode", "zone", "by"};
constexpr core::trace::EventDef kDateTimeModeRewritten{core::trace::Level::Info, "tabrix_engine::zones",
                                                       "date-time mode rewritten", kRewrittenFields,
                                                       __FILE__, __LINE__};

std::string_view mode_word(core::DateTimeMode mode) {
  return mode == core::DateTimeMode::Zoned ? "Zoned" : "WallClock";
}

// A reading in one of the accepted shapes, and not a leap second: no zone database says where a
// zone's leap seconds fall, so their offset is unknown.
std::optional<core::NaiveDateTime> read_reading(std::string_view text) {
  auto reading = core::read_date_time(text);
  if (!reading || reading->is_leap_second()) return std::nullopt;
  return reading;
}

// `reading` in the precision that a text of `length` bytes had: minutes (16), seconds (19), else
// always three fraction digits, however many the text had. A year beyond four digits has no text
// of the shapes that cells hold, so it stays unconverted.
std::optional<std::string> print_reading(const core::NaiveDateTime& reading, std::size_t length) {
  if (reading.year() < 0 || reading.year() > 9999) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}", reading.year(), reading.month(), reading.day(),
                                reading.hour(), reading.minute());
  if (length == 16) return out;
  out += fmt::format(":{:02}", reading.second());
  if (length == 19) return out;
  // Integer division cuts the fraction instead of rounding it: 999999999 nanoseconds print as
  // .999, so no carry into the seconds can arise. A text ending in .5 comes out as .500.
  out += fmt::format(".{:03}", reading.nanosecond() / 1'000'000);
  return out;
}

std::vector<std::uint32_t> date_field_ids(const core::DatasetSchema& schema) {
  std::vector<std::uint32_t> out;
  for (const core::FieldDef& field : schema.fields)
    if (field.type == core::FieldType::Date) out.push_back(field.field_id);
  return out;
}

// The mode first, so that whatever else the caller stores with it can never leave it out.
SchemaEdit storing_mode(core::DateTimeMode mode, SchemaEdit policy) {
  return [mode, policy = std::move(policy)](core::DatasetSchema& schema) -> Result<void> {
    schema.rows.date_time_mode = mode;
    // An empty policy means that the mode is all there is to store; otherwise the policy's error
    // becomes the result of the whole edit.
    if (policy) return policy(schema);
    return {};
  };
}

EngineError lost_lease(std::uint64_t dataset) {
  return EngineError::concurrent_update(fmt::format("lost the lease on dataset {}", dataset));
}

// Stores the mode, unless the lease ran out: a writer that took it over may have committed rows in
// the old form since, and only a rewrite under a lease of our own can bring those over.
asio::awaitable<Result<core::DatasetSchema>> store_mode(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                                        const store::Lease& lease, core::DateTimeMode mode,
                                                        SchemaEdit policy, DatasetJobsSync sync_jobs) {
  if (!lease.is_valid()) co_return std::unexpected(lost_lease(dataset));
  co_return co_await update_dataset_schema(engine, tenant, dataset, storing_mode(mode, std::move(policy)),
                                           std::move(sync_jobs));
}

// Refuses the rewrite when snapshot dates of the new snapshot column would fall together.
asio::awaitable<Result<void>> check_snapshot_merges(std::shared_ptr<Engine> engine, std::uint64_t tenant,
                                                    std::uint64_t dataset,
                                                    std::shared_ptr<const core::DatasetSchema> schema,
                                                    const DateTimeRewrite& rewrite) {
  // Only the change to wall clock is checked, because dropping offsets can make different texts
  // equal. Without a snapshot field, or when the schema no longer has it, there is nothing to
  // compare.
  if (rewrite.mode != core::DateTimeMode::WallClock || !rewrite.snapshot_field) co_return Result<void>();
  const core::FieldDef* column = core::find_field(*schema, *rewrite.snapshot_field);
  if (column == nullptr) co_return Result<void>();
  // Copied because `column` points into the schema, and this function's hold on that schema is
  // handed to the view below.
  const core::FieldDef snapshot_column = *column;
  auto current = co_await read_current_state(*engine, tenant, dataset);
  if (!current) co_return std::unexpected(std::move(current.error()));
  auto view = co_await view_for_generation(engine, std::move(schema), tenant, dataset, current->manifest);
  if (!view) co_return std::unexpected(std::move(view.error()));
  auto dates = co_await collect_snapshot_dates(**view, snapshot_column);
  if (!dates) co_return std::unexpected(std::move(dates.error()));
  std::vector<EngineError::SnapshotCollision> merges = snapshot_merges(*dates, rewrite.zone);
  // When merging is allowed the collisions are ignored; otherwise all of them go back in one
  // error, so the caller can show the full list.
  if (!merges.empty() && !rewrite.allow_snapshot_merge)
    co_return std::unexpected(EngineError::snapshot_collisions(std::move(merges)));
  co_return Result<void>();
}

// What `rewrite_date_time_mode` does while it holds the lease; the generation is set only when
// rows were rewritten.
struct ModeChangedUnderLease {
  DateTimeModeChanged changed;
  std::optional<std::uint32_t> generation;
  std::string zone;
};

asio::awaitable<Result<ModeChangedUnderLease>> change_mode_under_lease(std::shared_ptr<Engine> engine,
                                                                      std::uint64_t tenant, std::uint64_t dataset,
                                                                      const store::Lease& lease,
                                                                      DateTimeModeChange change, SchemaEdit policy,
                                                                      DatasetJobsSync sync_jobs) {
  // Decided under the lease: a commit that lands before it is counted (and converted), one after
  // it finds the new mode stored.
  auto current = co_await read_current_state(*engine, tenant, dataset);
  if (!current) co_return std::unexpected(std::move(current.error()));
  // With no rows there is no text to convert, so no time zone is asked for. The result then
  // carries neither a row count nor a generation, which tells the caller to skip the announcement.
  if (current->manifest.record_count == 0) {
    auto stored = co_await store_mode(*engine, tenant, dataset, lease, change.mode, std::move(policy),
                                      std::move(sync_jobs));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    co_return ModeChangedUnderLease{DateTimeModeChanged{std::nullopt, std::move(*stored)}, std::nullopt, {}};
  }
  if (!change.time_zone)
    co_return std::unexpected(EngineError::invalid(
        "timeZone (an IANA name) is required to change the date-time mode of a dataset with rows"));
  const std::optional<core::TimeZone> zone = core::TimeZone::find(*change.time_zone);
  if (!zone) co_return std::unexpected(EngineError::invalid(fmt::format("unknown time zone '{}'", *change.time_zone)));

  // The zone is copied into the rewrite, so its name can still be read for the result afterwards.
  DateTimeRewrite rewrite{change.mode, std::move(change.snapshot_field), *zone, change.allow_snapshot_merge,
                          change.who};
  auto done = co_await rewrite_date_time_rows(engine, tenant, dataset, lease, std::move(rewrite), std::move(policy),
                                              std::move(sync_jobs));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return ModeChangedUnderLease{DateTimeModeChanged{done->rows, std::move(done->schema)}, done->generation,
                                  std::string(zone->name())};
}

}  // namespace

// Goes through UTC: for 2024-03-01T12:00:00+02:00 and a zone five hours behind UTC, 120 minutes
// come off to give 10:00:00, then 18000 seconds come off to give 2024-03-01T05:00:00. Text without
// a zone suffix gives nothing, so a text already converted is not shifted twice.
std::optional<std::string> zoned_to_wall_clock(std::string_view text, const core::TimeZone& zone) {
  const auto split = core::split_zone_suffix(text);
  if (!split) return std::nullopt;
  const auto reading = read_reading(split->base);
  if (!reading) return std::nullopt;
  const auto utc = reading->add_minutes(-split->offset_minutes);
  if (!utc) return std::nullopt;
  // The offset is looked up by the UTC instant, which has exactly one offset, whereas a local
  // reading can occur twice when clocks go back.
  const auto local = utc->add_seconds(zone.offset_at(core::UtcDateTime(*utc)));
  if (!local) return std::nullopt;
  // The length without the suffix decides the precision: 2024-03-01T12:00+02:00 has 22 characters,
  // but its base has 16 and so prints minutes only.
  return print_reading(*local, split->base.size());
}

std::optional<std::string> wall_clock_to_zoned(std::string_view text, const core::TimeZone& zone) {
  const auto reading = read_reading(text);
  if (!reading) return std::nullopt;
  const core::LocalTimeMapping mapped = zone.map_local(*reading);
  // In a gap no instant reads so; the offset of the instant whose UTC clock reads the same is the
  // one in force after the clocks went forward.
  const core::UtcDateTime at = mapped.kind == core::LocalTimeMapping::Kind::Missing ? core::UtcDateTime(*reading)
                                                                                     : mapped.earlier;
  const std::int32_t offset = zone.offset_at(at);
  const std::int32_t magnitude = std::abs(offset);
  // The original text is kept in front, so its precision survives. The sign is written separately
  // because the parts come from the magnitude: an offset of -12600 seconds gives 3 hours and 210 %
  // 60 = 30 minutes, written -03:30.
  return fmt::format("{}{}{:02}:{:02}", text, offset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
}

std::optional<std::string> rewrite_zone_text(std::string_view text, core::DateTimeMode mode,
                                             const core::TimeZone& zone) {
  if (mode == core::DateTimeMode::WallClock) return zoned_to_wall_clock(text, zone);
  // A text that already names its offset keeps it. Appending another would spoil it, and this also
  // lets a rewrite be repeated over rows that are partly converted.
  if (core::split_zone_suffix(text)) return std::nullopt;
  return wall_clock_to_zoned(text, zone);
}

// Returns nothing when no cell changed, so the row can be left alone. The record is copied once,
// at the first cell that converts, and later cells are changed in that copy. Fields that are
// missing, hold no text or do not convert are passed over, without failing the row.
std::optional<core::Record> convert_record_date_times(const core::Record& record,
                                                      std::span<const std::uint32_t> date_fields,
                                                      core::DateTimeMode mode, const core::TimeZone& zone) {
  std::optional<core::Record> changed;
  for (const std::uint32_t field : date_fields) {
    const core::Record& now = changed ? *changed : record;
    const auto found = now.fields.find(field);
    if (found == now.fields.end()) continue;
    const std::optional<std::string_view> text = found->second.if_text();
    if (!text) continue;
    std::optional<std::string> converted = rewrite_zone_text(*text, mode, zone);
    if (!converted) continue;
    if (!changed) changed = record;
    changed->fields.insert_or_assign(field, core::CellValue(*converted));
  }
  return changed;
}

// Groups the snapshot dates by the key they would have as wall-clock texts and returns the groups
// with more than one old key, in ascending order of the shared key. For example, 10:00Z and
// 12:00+02:00 on the same day name one instant and fall into one group.
std::vector<EngineError::SnapshotCollision> snapshot_merges(const SnapshotDates& dates, const core::TimeZone& zone) {
  std::map<std::string, EngineError::SnapshotCollision> groups;
  const core::TextMode date_keys = core::text_mode(core::FieldType::Date);
  for (const auto& [key, info] : dates) {
    if (key.empty()) continue;
    // A label that cannot be converted keeps its text in the rewrite too, so it is grouped under
    // that text and can still collide with a converted one.
    const std::string label = zoned_to_wall_clock(info.label, zone).value_or(info.label);
    std::string shared = core::text_by_mode(date_keys, label);
    EngineError::SnapshotCollision& group = groups[shared];
    // An empty key list marks a group just created by the lookup. Its first date gives the
    // existing count and later ones add up as incoming: dates with 10, 4 and 3 rows give existing
    // 10 and incoming 7.
    if (group.keys.empty()) {
      group.key = std::move(shared);
      group.existing = info.row_count;
    } else {
      group.incoming += info.row_count;
    }
    group.keys.push_back(key);
  }
  std::vector<EngineError::SnapshotCollision> merges;
  for (auto& [key, group] : groups)
    if (group.keys.size() > 1) merges.push_back(std::move(group));
  return merges;
}

// The caller must already hold the lease passed in. Collisions are checked before any row is
// touched, so a refusal leaves the dataset unchanged.
asio::awaitable<Result<DateTimeRewriteOutcome>> rewrite_date_time_rows(std::shared_ptr<Engine> engine,
                                                                       std::uint64_t tenant, std::uint64_t dataset,
                                                                       const store::Lease& lease,
                                                                       DateTimeRewrite rewrite, SchemaEdit policy,
                                                                       DatasetJobsSync sync_jobs) {
  auto loaded = co_await load_dataset_schema(*engine, tenant, dataset);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  auto schema = std::make_shared<const core::DatasetSchema>(std::move(*loaded));
  auto checked = co_await check_snapshot_merges(engine, tenant, dataset, schema, rewrite);
  if (!checked) co_return std::unexpected(std::move(checked.error()));

  // The transform owns its field ids, mode and zone, so it does not depend on the schema or the
  // rewrite request staying alive.
  RecordTransform transform = [fields = date_field_ids(*schema), mode = rewrite.mode,
                               zone = rewrite.zone](const core::Record& row) -> Result<std::optional<core::Record>> {
    return convert_record_date_times(row, fields, mode, zone);
  };
  RowRewrite purpose{"timezone", rewrite.who};
  auto rows = co_await rewrite_rows_under_lease(engine, tenant, dataset, lease, std::move(purpose),
                                                std::move(transform));
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  // Stored after the rows, so that a failed rewrite does not leave the new mode standing over rows
  // in the old form. If this step fails instead, a repeated call passes over the texts already
  // converted.
  auto stored = co_await store_mode(*engine, tenant, dataset, lease, rewrite.mode, std::move(policy),
                                    std::move(sync_jobs));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return DateTimeRewriteOutcome{rows->rewritten, rows->generation, std::move(*stored)};
}

asio::awaitable<Result<DateTimeModeChanged>> rewrite_date_time_mode(std::shared_ptr<Engine> engine,
                                                                    std::uint64_t tenant, std::uint64_t dataset,
                                                                    DateTimeModeChange change, SchemaEdit policy,
                                                                    DatasetJobsSync sync_jobs) {
  auto lease = co_await acquire_dataset_lease(*engine, tenant, dataset);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  // Mode and user are saved here because the change request is moved into the next call and both
  // are needed for the trace.
  const core::DateTimeMode mode = change.mode;
  const std::uint64_t who = change.who;
  auto done = co_await change_mode_under_lease(engine, tenant, dataset, *lease, std::move(change), std::move(policy),
                                               std::move(sync_jobs));
  // Released before the result is looked at, so a refused or failed change also gives the lease
  // back.
  co_await store::release_lease(std::move(*lease));
  if (!done) co_return std::unexpected(std::move(done.error()));
  // Set only when the dataset had rows, so storing the mode on an empty dataset sends no trace
  // event and no announcement.
  if (done->generation) {
    core::trace::emit_if_enabled(kDateTimeModeRewritten, tenant, dataset, done->changed.rows.value_or(0),
                                 mode_word(mode), std::string_view(done->zone), who);
    co_await announce_dataset_replaced(*engine, tenant, dataset, *done->generation);
  }
  co_return std::move(done->changed);
}

}  // namespace tabrix::engine
