/*
 * Changes a dataset's schema, refresh state and pins by reading the stored document, editing it
 * and writing it back. For the schema and the refresh state, the edit is compared with what was
 * read, and an edit without effect asks for no write. Filter edits go through the schema update,
 * and the reload start through the refresh state update. After a write, the jobs callback runs if
 * the dataset's query definition calls for it. Edits can run again on a retry, so they must not
 * rely on running once.
 */
#include "tabrix-engine/dataset_store/dataset_updates.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "tabrix-core/time/time_zone.hpp"
#include "tabrix-engine/dataset_store/dataset_checks.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/updates/document_update.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"

namespace tabrix::engine {
namespace {

namespace asio = boost::asio;

// Restates a time at offset 0, so that values naming one instant compare equal: 10:00 at +02:00
// and 08:00 at +00:00 both become 08:00 UTC.
std::optional<core::OffsetDateTime> as_utc_instant(const std::optional<core::OffsetDateTime>& t) {
  if (!t) return std::nullopt;
  return core::OffsetDateTime::from_utc(t->to_utc(), 0);
}

}  // namespace

// Gives the schema as it stands stored, whether or not this call wrote it. `edit` works on a
// freshly read schema at each attempt and may refuse it, which ends the update with its error. An
// empty `sync_jobs` skips the callback.
asio::awaitable<std::expected<core::DatasetSchema, EngineError>> update_dataset_schema(Engine& engine,
                                                                                      std::uint64_t tenant,
                                                                                      std::uint64_t dataset,
                                                                                      SchemaEdit edit,
                                                                                      DatasetJobsSync sync_jobs) {
  DocumentHooks<core::DatasetSchema> hooks;
  // Never the cached copy: the write must be conditional on what the store holds. Absence is
  // NotFound rather than a default schema, so an update never brings a dataset into being.
  hooks.read = [&]() -> asio::awaitable<
                         std::expected<std::optional<store::VersionedDocument<core::DatasetSchema>>, EngineError>> {
    auto read = co_await read_dataset_schema_doc(engine, tenant, dataset);
    if (!read) co_return std::unexpected(std::move(read.error()));
    co_return store::VersionedDocument<core::DatasetSchema>{std::move(read->value), std::move(read->version)};
  };
  // Tells a schema that was written from one that was kept, so the jobs are not synced for an edit
  // without effect.
  bool written = false;
  hooks.after_write = [&](const core::DatasetSchema& schema) {
    written = true;
    // A deleted schema is taken out of the cache, so the cache does not go on holding the dataset
    // as live.
    if (schema.deleted) {
      ttl_cache_remove(engine, tenant, dataset);
    } else {
      ttl_cache_put(engine, tenant, dataset, std::make_shared<const core::DatasetSchema>(schema));
    }
  };
  bool had_query = false;
  auto apply = [&](core::DatasetSchema& schema) -> std::expected<DocumentChange, EngineError> {
    // `edit` changes the schema in place, so the comparison below needs a copy taken first.
    const core::DatasetSchema as_read = schema;
    // Set afresh at each attempt, so it describes the schema that the last attempt read, not an
    // earlier one that lost to another writer.
    had_query = as_read.query_definition.has_value();
    if (auto edited = edit(schema); !edited) return std::unexpected(std::move(edited.error()));
    return dataset_schema_eq(schema, as_read) ? DocumentChange::Keep : DocumentChange::Write;
  };
  UpdateRetries retries(kSchemaUpdateAttempts, fmt::format("schema of dataset {}", dataset));
  auto stored = co_await update_json_document<core::DatasetSchema>(
      engine.store(), dataset_schema_path(tenant, dataset), std::move(retries), apply, std::move(hooks));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // Both sides are tested because an edit may remove the query definition: `had_query` is then
  // true while the stored schema has none, and the jobs still have to learn of it. The sync comes
  // after the write, so it can read the new schema.
  if (written && sync_jobs && (had_query || stored->query_definition)) co_await sync_jobs(engine, tenant, dataset);
  co_return std::move(*stored);
}

namespace {

// A filter edit through `update_dataset_schema`, answering whether the stored attempt changed a
// filter (which is whether it wrote).
asio::awaitable<std::expected<bool, EngineError>> edit_filters(Engine& engine, std::uint64_t tenant,
                                                               std::uint64_t dataset,
                                                               const std::function<bool(core::DatasetSchema&)>& change,
                                                               DatasetJobsSync sync_jobs) {
  bool changed = false;
  // Set afresh on every attempt: only the attempt that was stored answers.
  const SchemaEdit edit = [&](core::DatasetSchema& schema) -> std::expected<void, EngineError> {
    changed = change(schema);
    return {};
  };
  // The lambda refers to `changed` and `change` by reference; awaiting the update here keeps both
  // alive through its last attempt.
  auto stored = co_await update_dataset_schema(engine, tenant, dataset, edit, std::move(sync_jobs));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return changed;
}

}  // namespace

// Adds `source` to a filter on each named field in one schema update and answers whether any
// filter changed. The names are borrowed, so the caller must keep them alive until the coroutine
// ends.
asio::awaitable<std::expected<bool, EngineError>> add_index_source(Engine& engine, std::uint64_t tenant,
                                                                   std::uint64_t dataset,
                                                                   std::span<const std::string> field_names,
                                                                   core::FilterSource source,
                                                                   DatasetJobsSync sync_jobs,
                                                                   core::SourcelessFilter sourceless) {
  const std::function<bool(core::DatasetSchema&)> add = [&](core::DatasetSchema& schema) {
    bool added = false;
    // The call stands left of `||`, so later names are still handled after one has been added.
    for (const std::string& name : field_names)
      added = core::ensure_field_filter(schema, name, source, sourceless) || added;
    return added;
  };
  // Awaited here rather than passed on as an awaitable, because `edit_filters` holds `add` by
  // reference and this frame owns it.
  co_return co_await edit_filters(engine, tenant, dataset, add, std::move(sync_jobs));
}

// The wanted names are resolved to field ids inside the edit, so a retry uses the fields of the
// schema it has just read. `wanted` is borrowed until the coroutine ends.
asio::awaitable<std::expected<bool, EngineError>> prune_index_source(Engine& engine, std::uint64_t tenant,
                                                                     std::uint64_t dataset,
                                                                     std::span<const std::vector<std::string>> wanted,
                                                                     core::FilterSource source,
                                                                     DatasetJobsSync sync_jobs) {
  const std::function<bool(core::DatasetSchema&)> prune = [&](core::DatasetSchema& schema) {
    return prune_source_filters(schema, wanted, source);
  };
  co_return co_await edit_filters(engine, tenant, dataset, prune, std::move(sync_jobs));
}

// Compares the reload start as an instant and the rest by plain equality. A state that differs
// only in the offset its start is written with counts as unchanged.
bool refresh_state_eq(const core::RefreshState& a, const core::RefreshState& b) {
  if (as_utc_instant(a.reload_since_at) != as_utc_instant(b.reload_since_at)) return false;
  core::RefreshState a_rest = a;
  core::RefreshState b_rest = b;
  // Both copies lose the start, already compared above, so that a mere difference of offset cannot
  // fail the equality below.
  a_rest.reload_since_at.reset();
  b_rest.reload_since_at.reset();
  return a_rest == b_rest;
}

// Unlike a schema update, this one accepts an absent document and can create it. The edit returns
// nothing, so it has no way to refuse.
asio::awaitable<std::expected<core::RefreshState, EngineError>> update_refresh_state(Engine& engine,
                                                                                    std::uint64_t tenant,
                                                                                    std::uint64_t dataset,
                                                                                    RefreshStateEdit edit,
                                                                                    DatasetJobsSync sync_jobs) {
  // The read hook refers to `path`, and the update gets it too, so it must not be moved from: both
  // have to name the same document.
  std::string path = dataset_refresh_path(tenant, dataset);
  DocumentHooks<core::RefreshState> hooks;
  bool existed = false;
  hooks.read = [&]() -> asio::awaitable<
                         std::expected<std::optional<store::VersionedDocument<core::RefreshState>>, EngineError>> {
    auto read = co_await store::get_json<core::RefreshState>(engine.store(), path);
    if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
    // Recorded at each read, so a document that another writer creates between attempts counts as
    // existing on the next one.
    existed = read->has_value();
    co_return std::move(*read);
  };
  bool written = false;
  hooks.after_write = [&written](const core::RefreshState&) { written = true; };
  auto apply = [&](core::RefreshState& state) {
    const core::RefreshState as_read = state;
    edit(state);
    // An absent document is written even unchanged: its readers then see that the dataset was set up.
    return existed && refresh_state_eq(state, as_read) ? DocumentChange::Keep : DocumentChange::Write;
  };
  UpdateRetries retries(kRefreshStateUpdateAttempts,
                        fmt::format("the refresh state of dataset {} kept changing", dataset));
  auto stored = co_await update_json_document<core::RefreshState>(engine.store(), path, std::move(retries), apply,
                                                                   std::move(hooks));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (written && sync_jobs) {
    // The state is already stored at this point, so a schema that cannot be read only leaves the
    // jobs unsynced; it does not fail the update.
    auto schema = co_await dataset_schema(engine, tenant, dataset);
    if (schema && (*schema)->query_definition) co_await sync_jobs(engine, tenant, dataset);
  }
  co_return std::move(*stored);
}

// An absent document reads as a default state and nothing is written; only a store failure is an
// error.
asio::awaitable<std::expected<core::RefreshState, EngineError>> read_refresh_doc(const Engine& engine,
                                                                                std::uint64_t tenant,
                                                                                std::uint64_t dataset) {
  auto read = co_await store::get_json<core::RefreshState>(engine.store(), dataset_refresh_path(tenant, dataset));
  if (!read) co_return std::unexpected(EngineError::from_store(std::move(read.error())));
  if (!*read) co_return core::RefreshState{};
  co_return std::move((*read)->document);
}

// Any rule other than replace counts, so a kind of rule added later is a reload rule unless this
// test changes.
bool has_reload_rule(const core::DatasetBinding& binding) noexcept {
  return !std::holds_alternative<core::ReplaceRule>(binding.reload);
}

// Gives the offset that the source's query zone has at `now`, so daylight saving counts as of that
// moment. No source, a source that is not a query, no zone or an unknown zone all give 0.
std::int32_t source_zone_offset(const core::DatasetBinding& binding, const core::UtcDateTime& now) {
  if (!binding.source) return 0;
  const auto* query = std::get_if<core::QuerySource>(&*binding.source);
  if (query == nullptr || !query->query.time_zone) return 0;
  const auto zone = core::TimeZone::find(*query->query.time_zone);
  if (!zone) return 0;
  const std::int32_t offset = zone->offset_at(now);
  // Only offsets in whole multiples of 60 are kept: 7200 is returned as it is, while 1172 leaves a
  // remainder of 32 and gives 0.
  return offset % 60 == 0 ? offset : 0;
}

// Acts only when the dataset gains or loses its reload rule. `had_reload` is the answer from
// before the change and `schema` the state after it. Gaining a rule stamps the current time;
// losing it clears the stamp, since `since` then stays empty. Going from one reload rule to
// another leaves the recorded start alone.
asio::awaitable<std::expected<void, EngineError>> sync_reload_start(Engine& engine, std::uint64_t tenant,
                                                                   std::uint64_t dataset,
                                                                   const core::DatasetSchema& schema, bool had_reload,
                                                                   DatasetJobsSync sync_jobs) {
  const bool has_reload = has_reload_rule(schema.binding);
  if (has_reload == had_reload) co_return std::expected<void, EngineError>{};
  std::optional<core::OffsetDateTime> since;
  if (has_reload) {
    const core::UtcDateTime now = utc_now(engine);
    since = core::OffsetDateTime::from_utc(now, source_zone_offset(schema.binding, now));
    // The zone's offset may not give a writable date-time; offset 0 names the same instant, and
    // `refresh_state_eq` sees no difference between the two.
    if (!since) since = core::OffsetDateTime::from_utc(now, 0);
    if (!since) co_return std::unexpected(EngineError::invalid("the clock's time cannot be written as a date-time"));
  }
  // `since` is computed once, before the update, so each retry stores the same start. The lambda
  // refers to it in this frame, which lives until the await below ends.
  RefreshStateEdit set = [&since](core::RefreshState& state) { state.reload_since_at = since; };
  auto updated = co_await update_refresh_state(engine, tenant, dataset, std::move(set), std::move(sync_jobs));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return std::expected<void, EngineError>{};
}

// Clears the latest pin and all share pins in a single change, so no stored state lies between the
// two. A failure of the pins update is returned to the caller.
asio::awaitable<std::expected<void, EngineError>> clear_share_pins(Engine& engine, std::uint64_t tenant,
                                                                  std::uint64_t dataset) {
  PinsChange drop = [](core::Pins& pins) {
    pins.latest.reset();
    pins.shares.clear();
  };
  auto updated = co_await update_dataset_pins(engine, tenant, dataset, std::move(drop));
  if (!updated) co_return std::unexpected(std::move(updated.error()));
  co_return std::expected<void, EngineError>{};
}

}  // namespace tabrix::engine
