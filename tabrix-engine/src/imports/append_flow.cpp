/*
 * Takes an append of uploaded rows from its first request to a published dataset version, keyed by
 * an import id so that a repeated request gets the earlier result instead of adding the rows
 * again. begin_append answers from what is recorded or opens a session. finish_append stores the
 * upload, takes the dataset's lease, looks again for a finished twin, and has append_into_dataset
 * decide and write the version. The result is recorded before the upload is deleted and before
 * anyone is told. Failures after that record are logged and do not fail the request.
 */
#include "tabrix-engine/imports/append_flow.hpp"

#include <utility>

#include "imports/append_version.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/row_access/connected_datasets.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/facade.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"

namespace tabrix::engine {

namespace log_events {
namespace {
using core::trace::EventDef;
using core::trace::Level;
constexpr std::string_view kAppends = "tabrix_engine::appends";
// The names stand in the order in which finish_append passes the values to emit_if_enabled; change
// both together.
constexpr std::string_view kAppendTenantDatasetError[] = {"tenant", "dataset", "error"};
// `rows` is filled from the result's import.record_count and `by` from the session.
constexpr std::string_view kAppendPublishedFields[] = {"tenant", "dataset", "rows", "by"};
}  // namespace

constexpr EventDef kRemovingAppendUploadFailed{Level::Warn, kAppends,
                                               "removing an append's stored upload failed; the worker will",
                                               kAppendTenantDatasetError, __FILE__, __LINE__};
constexpr EventDef kNotingAppendOnCatalogFailed{Level::Warn, kAppends, "noting the append on the catalog failed",
                                                kAppendTenantDatasetError, __FILE__, __LINE__};
constexpr EventDef kAppendPublished{Level::Info, kAppends, "append published", kAppendPublishedFields, __FILE__,
                                    __LINE__};
constexpr EventDef kTellingConnectedAboutAppendFailed{Level::Warn, kAppends,
                                                      "telling the connected datasets about the append failed",
                                                      kAppendTenantDatasetError, __FILE__, __LINE__};

}  // namespace log_events

namespace {

namespace asio = boost::asio;

template <class T>
using Result = std::expected<T, EngineError>;

// A result the upload's state says was published, when the pins and the manifest agree: the
// process stopped between the publication and the record. Nothing otherwise.
asio::awaitable<Result<std::optional<core::AppendResult>>> published_before(Engine& engine, std::uint64_t tenant,
                                                                           std::uint64_t dataset,
                                                                           const std::string& import_id,
                                                                           const core::AppendScratch& state) {
  if (!state.published) co_return std::nullopt;
  // The saved state is only a claim, so it is checked against the manifest version it names. If
  // that is not confirmed, the result is nothing rather than an error, and the caller goes on with
  // the append.
  auto confirmed =
      co_await append_already_published(engine, tenant, dataset, import_id, state.published->import.manifest_version);
  if (!confirmed) co_return std::unexpected(std::move(confirmed.error()));
  if (!*confirmed) co_return std::nullopt;
  co_return state.published;
}

// Records a result published by an earlier attempt and drops its upload. Like the rows, the notes
// and announcements belong to the attempt that published; none are made again here.
asio::awaitable<Result<core::AppendResult>> record_published(Engine& engine, std::uint64_t tenant,
                                                             std::uint64_t dataset, const std::string& import_id,
                                                             core::AppendResult published) {
  // The record has to be stored before the folder goes: if storing fails, the upload's state is
  // still there for the next request with this id to finish from.
  auto stored = co_await store_result_record(engine, tenant, published);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  // The record answers for the id from now on; a folder left behind is only clutter.
  auto removed = co_await engine.store().delete_prefix(dataset_append_dir_path(tenant, dataset, import_id));
  (void)removed;
  co_return published;
}

// Under the dataset's lease: what a twin request with the same id finished while this one waited
// for the lease, so that its stored rows are not appended a second time. Nothing when there is none.
asio::awaitable<Result<std::optional<core::AppendResult>>> appended_meanwhile(Engine& engine,
                                                                             const AppendSession& session) {
  // The record is looked up before the upload's state because a finished twin deletes its folder
  // after recording; the state alone would then look as if nothing had happened.
  auto recorded =
      co_await read_result_record<core::AppendResult>(engine, session.tenant, session.dataset, session.import_id);
  // Passes on both a read failure and a found record; only an empty answer leads to the state.
  if (!recorded || *recorded) co_return recorded;
  // Reads the state again rather than using session.scratch, which was loaded before the lease was
  // held and cannot show what a twin has saved since.
  auto state = co_await read_append_scratch(engine, session.tenant, session.dataset, session.import_id);
  if (!state) co_return std::unexpected(std::move(state.error()));
  if (!*state) co_return std::nullopt;
  co_return co_await published_before(engine, session.tenant, session.dataset, session.import_id, **state);
}

}  // namespace

// Holds no lease, so two requests with the same id can both get a session here; finish_append
// settles that once it has the lease. The id is checked first, before it is used to look up
// records and uploads.
asio::awaitable<Result<AppendStart>> begin_append(Engine& engine, std::uint64_t tenant, std::uint64_t dataset,
                                                  std::string import_id, std::uint64_t by) {
  if (!is_valid_import_id(import_id)) co_return std::unexpected(EngineError::invalid(std::string(kInvalidImportIdText)));
  auto schema = co_await load_dataset_schema(engine, tenant, dataset);
  if (!schema) co_return std::unexpected(std::move(schema.error()));
  // Checked before the record, so that an input dataset never answers with what an id recorded.
  if (schema->rows.input)
    co_return std::unexpected(EngineError::invalid(std::string(kOnlySourceDatasetsAppendText)));

  auto recorded = co_await read_result_record<core::AppendResult>(engine, tenant, dataset, import_id);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  if (*recorded) co_return AlreadyAppended{std::move(**recorded)};

  auto state = co_await read_append_scratch(engine, tenant, dataset, import_id);
  if (!state) co_return std::unexpected(std::move(state.error()));
  if (*state) {
    // An earlier attempt may have published its version and stopped before recording it. Finishing
    // that record here saves the caller from sending the rows again.
    auto published = co_await published_before(engine, tenant, dataset, import_id, **state);
    if (!published) co_return std::unexpected(std::move(published.error()));
    if (*published) {
      auto recorded = co_await record_published(engine, tenant, dataset, import_id, std::move(**published));
      if (!recorded) co_return std::unexpected(std::move(recorded.error()));
      co_return AlreadyAppended{std::move(*recorded)};
    }
  }
  // The state may be empty, for an id seen for the first time, or hold what an earlier unfinished
  // request left. The id is moved only here, after its last other use.
  auto opened = co_await open_append_session(engine, tenant, dataset, std::move(import_id), by, std::move(*state));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return AppendStart(std::move(*opened));
}

// The caller must hold the dataset's lease for the whole call, since the decision rests on the
// current version and the write builds on it. session.scratch is changed on the way: decide_append
// adds its field decisions, and write_append_version receives the same object.
asio::awaitable<Result<core::AppendResult>> append_into_dataset(std::shared_ptr<Engine> engine,
                                                                AppendSession& session, const AppendOptions& options,
                                                                const store::Lease& lease,
                                                                std::optional<StorageLimitScope> storage,
                                                                DatasetJobsSync sync_jobs) {
  Engine& e = *engine;
  const std::uint64_t tenant = session.tenant;
  const std::uint64_t dataset = session.dataset;
  const std::string& import_id = session.import_id;
  const core::AppendScratch& scratch = session.scratch;
  // Both callbacks capture references to the session and to this coroutine's locals. That holds
  // because decide_append is awaited to its end before this frame goes away; do not keep them
  // longer or hand them to detached work.
  UploadChunkReader read_chunk = [&e, tenant, dataset, &scratch](std::size_t chunk) {
    return read_upload_chunk(e, tenant, dataset, scratch, chunk);
  };
  AppendScratchSaver save_scratch = [&e, tenant, dataset, &import_id](const core::AppendScratch& state) {
    return save_append_scratch(e, tenant, dataset, import_id, state);
  };
  // Nothing is published by this step, but it may already have saved the scratch state and changed
  // the schema when a later step fails.
  auto decision = co_await decide_append(engine, tenant, dataset, session.scratch, options, std::move(read_chunk),
                                         std::move(save_scratch), std::move(sync_jobs));
  if (!decision) co_return std::unexpected(std::move(decision.error()));
  const AppendTarget target{tenant, dataset, import_id, session.by};
  co_return co_await write_append_version(engine, target, session.scratch, *decision, lease, storage);
}

asio::awaitable<Result<core::AppendResult>> finish_append(std::shared_ptr<Engine> engine, AppendSession& session,
                                                          const AppendOptions& options,
                                                          std::optional<StorageLimitScope> storage,
                                                          DatasetJobsSync sync_jobs) {
  Engine& e = *engine;
  const std::uint64_t tenant = session.tenant;
  const std::uint64_t dataset = session.dataset;
  // Runs before the lease is taken, so other work on the dataset does not wait while the upload is
  // stored.
  if (auto stored = co_await store_append_upload(e, session); !stored) co_return std::unexpected(std::move(stored.error()));

  auto lease = co_await acquire_dataset_lease(e, tenant, dataset);
  if (!lease) co_return std::unexpected(std::move(lease.error()));
  // Waiting for the lease may have taken long enough for a twin request to finish, so the check
  // has to come after acquiring it and before any row is written.
  auto meanwhile = co_await appended_meanwhile(e, session);
  if (!meanwhile || *meanwhile) {
    // The lease is given back by an explicit await, so each way out from here on has to pass
    // through a release; this branch covers both the failed check and the twin's result.
    co_await store::release_lease(std::move(*lease));
    if (!meanwhile) co_return std::unexpected(std::move(meanwhile.error()));
    co_return co_await record_published(e, tenant, dataset, session.import_id, std::move(**meanwhile));
  }
  auto appended = co_await append_into_dataset(engine, session, options, *lease, storage, std::move(sync_jobs));
  // The outcome is examined only after the release, so a failed append gives the lease back too.
  // Recording, cleanup and notices below run without it.
  co_await store::release_lease(std::move(*lease));
  if (!appended) co_return std::unexpected(std::move(appended.error()));

  // The version is published; a failure from here on leaves the state's `published` for the next
  // request with the id to finish.
  auto recorded = co_await store_result_record(e, tenant, *appended);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));

  // Deleted only once the record is stored, because until then the folder holds the only note that
  // this id has published.
  auto removed = co_await e.store().delete_prefix(dataset_append_dir_path(tenant, dataset, session.import_id));
  if (!removed)
    core::trace::emit_if_enabled(log_events::kRemovingAppendUploadFailed, tenant, dataset,
                                 EngineError::from_store(std::move(removed.error())).to_string());
  // From here on the caller gets a success whatever happens: the catalog note and the notices are
  // follow-up work on a version that is already published and recorded.
  auto noted = co_await note_dataset_on_catalog(e, tenant, dataset);
  if (!noted)
    core::trace::emit_if_enabled(log_events::kNotingAppendOnCatalogFailed, tenant, dataset, noted.error().to_string());
  core::trace::emit_if_enabled(log_events::kAppendPublished, tenant, dataset, appended->import.record_count,
                               session.by);
  // Comes after the publication and the record, so that a listener reading the dataset in response
  // finds the new version.
  co_await announce_dataset_replaced(e, tenant, dataset, appended->import.generation);
  // The rows are published whatever happens here; the datasets they limit only miss one notice.
  auto told = co_await propagate_to_connected_datasets(e, tenant, dataset);
  if (!told)
    core::trace::emit_if_enabled(log_events::kTellingConnectedAboutAppendFailed, tenant, dataset,
                                 told.error().to_string());
  co_return std::move(*appended);
}

}  // namespace tabrix::engine
