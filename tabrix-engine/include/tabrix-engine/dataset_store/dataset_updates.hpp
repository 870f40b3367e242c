#pragma once
// Changing a dataset's settings documents: its schema ("schema.json"), its refresh state
// ("refresh.json"), the reload start that the refresh state keeps for a binding's reload rule, and
// the pins that live results and shares hold.
//
// Each is a read-modify-write through `update_json_document`: the edit runs on the document as
// read, the write is conditional on it, and a lost race runs the edit again on the fresh document.
// An edit must therefore depend only on the document it is given and on values captured before
// the call; it may run several times. Every writer of a schema goes through
// `update_dataset_schema` and every writer of a refresh state's fields through
// `update_refresh_state` (the refresh claim and the recording of a refresh run included), so that
// the skip of unchanged documents, the caches and the jobs document stay right for all of them.

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/desktop/refresh_state.hpp"
#include "tabrix-core/source/dataset_binding.hpp"
#include "tabrix-core/time/rfc3339.hpp"
#include "tabrix-engine/engine.hpp"
#include "tabrix-engine/engine_error.hpp"

namespace tabrix::engine {

/// Brings the workspace's jobs document ("u{tenant}/jobs.json") in step with one dataset's query
/// refresh. It reports its own failures in the log; its callers go on regardless. An empty value
/// means nobody keeps jobs (nothing is called).
using DatasetJobsSync =
    std::function<boost::asio::awaitable<void>(Engine& engine, std::uint64_t tenant, std::uint64_t dataset)>;

/// Reads and conditional writes of a schema before an update gives up on lost races.
inline constexpr int kSchemaUpdateAttempts = 20;
/// Reads and writes of a refresh state before an update gives up on lost races.
inline constexpr int kRefreshStateUpdateAttempts = 8;

/// An edit of a schema; it may refuse, and then nothing is written.
using SchemaEdit = std::function<std::expected<void, EngineError>(core::DatasetSchema&)>;
/// An edit of a refresh state.
using RefreshStateEdit = std::function<void(core::RefreshState&)>;

/// Applies `edit` to the dataset's schema read fresh (`read_dataset_schema_doc`; absent or deleted:
/// NotFound "dataset {dataset}") and writes it back conditionally on the version read. A schema the
/// edit leaves equal (`dataset_schema_eq`) is not written, and then neither the cache nor the jobs
/// are touched. A written schema replaces the cached one, or leaves the cache when the edit marked
/// it deleted; then, when the schema had a query definition before the edit or has one after it,
/// `sync_jobs` runs (its outcome changes nothing here). A lost race reads and edits again,
/// `kSchemaUpdateAttempts` writes in all, then ConcurrentUpdate "schema of dataset {dataset}". An
/// edit's refusal, read failures and other write failures are returned as they are. Gives the
/// schema as stored after the call.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> update_dataset_schema(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, SchemaEdit edit, DatasetJobsSync sync_jobs = {});

/// Registers `source`'s need for a single-field filter on each field named in `field_names`, in
/// order (`core::ensure_field_filter` on the schema read fresh, names the schema lacks passed
/// over), through `update_dataset_schema`: a field's filter that lists other sources gets `source`
/// too, a field without a single-field filter gets a new one (the schema's next filter id) listing
/// only `source`, and a filter listing no source at all stays as it is, or with
/// `SourcelessFilter::Claim` gets `source`. Nothing is written when every filter already lists it.
/// Errors, cache and `sync_jobs` as `prune_index_source`. Gives whether the schema was written.
///
/// `engine` and `field_names` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, EngineError>> add_index_source(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::span<const std::string> field_names,
    core::FilterSource source, DatasetJobsSync sync_jobs = {},
    core::SourcelessFilter sourceless = core::SourcelessFilter::Keep);

/// Takes `source` away from every filter of the dataset's schema that the source no longer wants,
/// deleting the filters left with no source, so a filter another source keeps stays
/// (`prune_source_filters` of dataset_checks.hpp on the schema read fresh), through
/// `update_dataset_schema`: nothing is written when no filter loses the source; 20 lost races are
/// ConcurrentUpdate "schema of dataset {dataset}"; an absent or deleted dataset is NotFound
/// "dataset {dataset}" and store failures come back as they are, with nothing written. After a
/// write the schema cache and `sync_jobs` follow as there. Wanted names are looked up again on
/// every attempt, against the fields as they then are. Gives whether a filter lost the source,
/// which is whether the schema was written.
///
/// `engine` and `wanted` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<bool, EngineError>> prune_index_source(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::span<const std::vector<std::string>> wanted,
    core::FilterSource source, DatasetJobsSync sync_jobs = {});

/// Whether two refresh states are equal, `reloadSinceAt` by its instant alone: the same instant
/// written with another offset is no change.
[[nodiscard]] bool refresh_state_eq(const core::RefreshState& a, const core::RefreshState& b);

/// Applies `edit` to the dataset's refresh state (the default state when "refresh.json" is absent)
/// and writes it: created when it was absent, even when the edit left the default; otherwise only
/// when `refresh_state_eq` sees a change, and conditionally on the version read. A lost race (a
/// changed document, or one created meanwhile) reads and edits again, `kRefreshStateUpdateAttempts`
/// times in all, then ConcurrentUpdate "the refresh state of dataset {dataset} kept changing". After
/// a write, when the dataset's schema (`dataset_schema`, the cache while fresh) has a query
/// definition, `sync_jobs` runs; neither that lookup nor the jobs change the result. Read and other
/// write failures are the Store kind. Gives the state as stored after the call.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::RefreshState, EngineError>> update_refresh_state(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, RefreshStateEdit edit, DatasetJobsSync sync_jobs = {});

/// A change of a refresh state that also answers something: who holds a claim, whether it was
/// taken. Like an edit it may run several times and must depend only on the state it is given and
/// on what it captured before the update.
template <class Change>
concept RefreshStateChange = std::invocable<Change&, core::RefreshState&> &&
                             !std::is_void_v<std::invoke_result_t<Change&, core::RefreshState&>>;

/// `update_refresh_state` above with a change that gives an output: the output of the attempt
/// whose state was stored (written, or kept unchanged), returned as it is. Attempts, writes, the
/// jobs sync and errors are the edit's.
///
/// `engine` is borrowed until the returned coroutine ends; `change` is kept in it.
template <RefreshStateChange Change>
[[nodiscard]] boost::asio::awaitable<
    std::expected<std::invoke_result_t<Change&, core::RefreshState&>, EngineError>>
update_refresh_state(Engine& engine, std::uint64_t tenant, std::uint64_t dataset, Change change,
                     DatasetJobsSync sync_jobs = {}) {
  std::optional<std::invoke_result_t<Change&, core::RefreshState&>> output;
  RefreshStateEdit edit = [&change, &output](core::RefreshState& state) { output.emplace(change(state)); };
  auto stored = co_await update_refresh_state(engine, tenant, dataset, std::move(edit), std::move(sync_jobs));
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  co_return std::move(*output);
}

/// The dataset's refresh state as stored, or the default state (nothing set) when "refresh.json"
/// is absent. Read and decoding failures are the Store kind.
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::RefreshState, EngineError>> read_refresh_doc(
    const Engine& engine, std::uint64_t tenant, std::uint64_t dataset);

/// Whether the binding reloads by a rule of its own: any rule but the replace rule, which is what a
/// binding without one holds.
[[nodiscard]] bool has_reload_rule(const core::DatasetBinding& binding) noexcept;

/// The seconds east of UTC that the zone of the binding's source has at `now`: the `timeZone` of a
/// query source, looked up by exact name in the tz database (links such as "GMT" and "PRC"
/// included). 0 for any other source, no zone, a name the database lacks, and an offset that is
/// not a whole number of minutes (which only historical local mean times have).
[[nodiscard]] std::int32_t source_zone_offset(const core::DatasetBinding& binding, const core::UtcDateTime& now);

/// Keeps the dataset's `reloadSinceAt` in step with its binding's reload rule once `schema` (the
/// schema just stored) is in place; `had_reload` tells whether the binding it replaced had a reload
/// rule (false for a new dataset). A rule gained sets `reloadSinceAt` to the engine clock's now at
/// `source_zone_offset`, taken once before the first attempt; a rule lost makes it absent (a
/// missing refresh state is then created in its default); otherwise nothing is read or written.
/// The update and its errors are `update_refresh_state`'s; nothing else changes.
///
/// `engine` and `schema` are borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> sync_reload_start(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, const core::DatasetSchema& schema, bool had_reload,
    DatasetJobsSync sync_jobs = {});

/// Drops the dataset's `latest` pin and every share pin, so that a replaced source's versions are
/// no longer kept on its account; versions that lose their last pin stay stored. Through
/// `update_dataset_pins`: nothing is written when there is nothing to drop, a version published
/// meanwhile stays current, 8 lost races are ConcurrentUpdate "the pins of dataset {dataset} kept
/// changing", absent pins NotFound "dataset {dataset}".
///
/// `engine` is borrowed until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<void, EngineError>> clear_share_pins(Engine& engine,
                                                                                       std::uint64_t tenant,
                                                                                       std::uint64_t dataset);

}  // namespace tabrix::engine
