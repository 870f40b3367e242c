/*
 * Runs an incremental import so that a repeated request with the same import id resumes instead of
 * adding its rows twice. The parameters become a plan, the body's rows are stored as an upload,
 * and the reload then runs under the dataset's lease and is finished and announced. What is stored
 * for the id is looked up twice, before the body is read and again under the lease, and decides
 * which of these steps are still due.
 */
#include "routes/datasets/incremental.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "routes/datasets/append.hpp"
#include "engine_errors.hpp"
#include "tabrix-core/storage/append.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-core/json/sink.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/trace.hpp"
#include "tabrix-engine/imports/append_uploads.hpp"
#include "tabrix-engine/catalog/catalog.hpp"
#include "tabrix-engine/row_access/connected_datasets.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/facade.hpp"
#include "tabrix-engine/imports/imports.hpp"
#include "tabrix-engine/paths.hpp"
#include "tabrix-engine/dataset_store/publication.hpp"
#include "tabrix-store/lease.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using core::json::Value;
using core::trace::EventDef;
using core::trace::Level;
using Answer = std::expected<Value, ApiError>;

constexpr std::string_view kReloads = "tabrix_engine::reloads";
constexpr std::string_view kTenantDatasetError[] = {"tenant", "dataset", "error"};
// Names for the values that `tell_about_reload` passes by position; the two orders must change
// together.
constexpr std::string_view kPublishedFields[] = {"tenant", "dataset", "removed", "added", "deleted", "by"};

constexpr EventDef kNotingReloadOnCatalogFailed{Level::Warn, kReloads, "noting the reload on the catalog failed",
                                                kTenantDatasetError, __FILE__, __LINE__};
constexpr EventDef kReloadPublished{Level::Info, kReloads, "reload published", kPublishedFields, __FILE__, __LINE__};
constexpr EventDef kTellingConnectedAboutReloadFailed{Level::Warn, kReloads,
                                                      "telling the connected datasets about the reload failed",
                                                      kTenantDatasetError, __FILE__, __LINE__};

/// The parameter trimmed, nothing when absent or blank.
std::optional<std::string_view> given(const std::optional<std::string>& parameter) {
  if (!parameter) return std::nullopt;
  const std::string_view trimmed = core::trim_white_space(*parameter);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Takes a JSON array or a comma list. `id, region` gives "id" and "region"; a name that holds a
// comma needs the array form. An empty piece is kept, so `a,,b` gives three names with an empty
// one in the middle.
std::expected<std::optional<std::vector<std::string>>, ApiError> parse_keys(const std::optional<std::string>& text) {
  const auto keys = given(text);
  if (!keys) return std::nullopt;
  if (keys->starts_with('[')) {
    auto names = core::json::read_json_text<std::vector<std::string>>(*keys);
    if (!names) return std::unexpected(invalid_error("keys: " + names.error().to_string()));
    return std::move(*names);
  }
  std::vector<std::string> names;
  std::string_view rest = *keys;
  while (true) {
    // Without a comma this is npos, and the substr below then takes all that remains, which is the
    // last name.
    const std::size_t comma = rest.find(',');
    names.emplace_back(core::trim_white_space(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

Value reload_result_json(const core::ReloadResult& result) {
  core::json::ValueSink sink;
  core::json::write_json(sink, result);
  return sink.take();
}

ApiError from_engine(engine::EngineError error) { return api_error_from_engine(std::move(error)); }

/// What a request found stored for its import id before reading any rows.
struct Found {
  // Each path of `find_stored` sets exactly one of these three, and callers test them in this
  // order.
  std::optional<core::ReloadResult> answer;         ///< the import is done: this is the answer
  // Handed to `open_append_session`; the session's `rows_stored` then says whether the body must
  // still be read.
  std::optional<core::AppendScratch> stored_upload;  ///< the upload's rows are stored
  bool upload_missing = false;                      ///< no upload state
};

/// The import record, else a publication of the upload that the dataset confirms (finished here),
/// else the upload's state as it is.
asio::awaitable<std::expected<Found, ApiError>> find_stored(engine::Engine& engine, std::uint64_t workspace,
                                                            std::uint64_t dataset, const std::string& import_id,
                                                            const engine::DatasetJobsSync& sync_jobs) {
  // The finished record is asked for first because it settles the matter without looking at the
  // upload.
  auto recorded = co_await engine::read_result_record<core::ReloadResult>(engine, workspace, dataset, import_id);
  if (!recorded) co_return std::unexpected(from_engine(std::move(recorded.error())));
  if (*recorded) co_return Found{std::move(*recorded), std::nullopt, false};

  auto scratch = co_await engine::read_append_scratch(engine, workspace, dataset, import_id);
  if (!scratch) co_return std::unexpected(from_engine(std::move(scratch.error())));
  if (!*scratch) co_return Found{std::nullopt, std::nullopt, true};
  if ((*scratch)->reload_published) {
    // The state is saved with the result before the version is published, so only the dataset's
    // own pins and manifests say whether the publication happened.
    const core::ReloadResult& result = *(*scratch)->reload_published;
    auto published = co_await engine::append_already_published(engine, workspace, dataset, import_id,
                                                                result.import.manifest_version);
    if (!published) co_return std::unexpected(from_engine(std::move(published.error())));
    // When the dataset does not confirm the publication, the state falls through as an ordinary
    // upload and the reload is run again.
    if (*published) {
      // An earlier request published but stopped before finishing; its remaining steps are done
      // here from the saved result, without reloading any rows.
      auto finished = co_await engine::finish_reload(engine, workspace, dataset, import_id, result,
                                                     (*scratch)->reload_since, sync_jobs);
      if (!finished) co_return std::unexpected(from_engine(std::move(finished.error())));
      co_return Found{result, std::nullopt, false};
    }
  }
  co_return Found{std::nullopt, std::move(*scratch), false};
}

/// The body's rows into the session's upload, stored once the body has ended; the first error
/// closes the session and is the answer.
asio::awaitable<std::expected<void, ApiError>> store_rows(engine::Engine& engine, engine::AppendSession& session,
                                                          ByteChunkSource& body) {
  auto staged = co_await stage_rows(engine, session, body);
  std::optional<ApiError> failed;
  if (!staged) {
    failed = std::move(staged.error());
  } else {
    auto stored = co_await engine::store_append_upload(engine, session);
    // Success leaves the session open, as the reload goes on with it. Both failures fall through
    // to the close below.
    if (stored) co_return std::expected<void, ApiError>{};
    failed = from_engine(std::move(stored.error()));
  }
  co_await engine::close_append_session(session);
  co_return std::unexpected(std::move(*failed));
}

/// The reload under the dataset's lease. The checks before the lease ran without it: a twin request
/// with the same id may have reloaded and finished meanwhile, and reloading its rows again would
/// add them twice.
asio::awaitable<std::expected<core::ReloadResult, ApiError>> reload_under_lease(
    const std::shared_ptr<engine::Engine>& engine, engine::AppendSession& session, const engine::IncrementalPlan& plan,
    const engine::DatasetJobsSync& sync_jobs, std::optional<engine::StorageLimitScope> storage,
    bool& already_finished) {
  // The lease covers the second lookup as well as the reload, so no other holder can publish
  // between the two.
  auto lease = co_await engine::acquire_dataset_lease(*engine, session.tenant, session.dataset);
  if (!lease) co_return std::unexpected(from_engine(std::move(lease.error())));

  // A placeholder that each branch below replaces. None of them returns early, so the release at
  // the end is reached whatever the outcome.
  std::expected<core::ReloadResult, ApiError> out = std::unexpected(ApiError{});
  auto found = co_await find_stored(*engine, session.tenant, session.dataset, session.import_id, sync_jobs);
  if (!found) {
    out = std::unexpected(std::move(found.error()));
  } else if (found->answer) {
    // The import's result is recorded, or `find_stored` has just finished it, so the caller must
    // neither finish nor announce it again.
    already_finished = true;
    out = std::move(*found->answer);
  } else if (found->upload_missing) {
    // The first lookup or the upload had left rows in store, but none are there now and the body
    // has been consumed, so the client has to send them again.
    out = std::unexpected(ApiError{
        409, "concurrent",
        fmt::format("the stored rows of import '{}' went away while it waited for the dataset; send them again",
                    session.import_id),
        {}});
  } else {
    // The state read under the lease replaces the one the session was opened with, which may have
    // changed during the wait.
    session.scratch = std::move(*found->stored_upload);
    auto reloaded = co_await engine::run_incremental_reload(engine, session, plan, *lease, sync_jobs, storage);
    if (reloaded)
      out = std::move(*reloaded);
    else
      out = std::unexpected(from_engine(std::move(reloaded.error())));
  }
  co_await store::release_lease(std::move(*lease));
  co_return out;
}

/// What everyone else learns of a published reload; failures here are warnings, the rows stand.
asio::awaitable<void> tell_about_reload(engine::Engine& engine, std::uint64_t workspace, std::uint64_t dataset,
                                        std::uint64_t by, const core::ReloadResult& result) {
  // Each step runs even when the one before failed, so a catalog that cannot be written does not
  // keep connected datasets from hearing of the new rows.
  auto noted = co_await engine::note_dataset_on_catalog(engine, workspace, dataset);
  // The level is tested first so that the error text is not built for an event nobody records.
  if (!noted && core::trace::enabled(kNotingReloadOnCatalogFailed))
    core::trace::emit_values(kNotingReloadOnCatalogFailed, workspace, dataset, noted.error().to_string());
  core::trace::emit_if_enabled(kReloadPublished, workspace, dataset, result.removed, result.added, result.deleted, by);
  co_await engine::announce_dataset_replaced(engine, workspace, dataset, result.import.generation);
  auto told = co_await engine::propagate_to_connected_datasets(engine, workspace, dataset);
  if (!told && core::trace::enabled(kTellingConnectedAboutReloadFailed))
    core::trace::emit_values(kTellingConnectedAboutReloadFailed, workspace, dataset, told.error().to_string());
}

}  // namespace

// Reads nothing but its arguments; the clock comes in as `now`. The first bad parameter is the
// answer, and blank ones count as absent.
std::expected<engine::IncrementalPlan, ApiError> parse_incremental_plan(const ImportQuery& query,
                                                                       const core::UtcDateTime& now) {
  engine::IncrementalPlan plan;
  auto window = core::read_resolved_window_parameter(given(query.window));
  if (!window) return std::unexpected(invalid_error(std::move(window.error())));
  plan.rule.window = std::move(*window);
  auto keys = parse_keys(query.keys);
  if (!keys) return std::unexpected(std::move(keys.error()));
  plan.rule.keys = std::move(*keys);
  if (const auto deleted = given(query.deleted)) {
    auto flag = core::json::read_json_text<core::DeletedFlag>(*deleted);
    if (!flag) return std::unexpected(invalid_error("deleted: " + flag.error().to_string()));
    plan.rule.deleted = std::move(*flag);
  }
  auto started = parse_read_started_at(query.read_started_at);
  if (!started) return std::unexpected(std::move(started.error()));
  // Without a given time the request's own start is used. It is taken before the body is read, so
  // it does not fall later than the upload.
  if (*started) {
    plan.read_started_at = **started;
  } else if (auto at = core::OffsetDateTime::from_utc(now)) {
    plan.read_started_at = *at;
  }
  // Comes last because it judges the window, keys and deleted flag as one rule.
  if (auto checked = core::check_incremental_rule(plan.rule); !checked)
    return std::unexpected(invalid_error(std::move(checked.error())));
  return plan;
}

// The order matters: the checks come before anything is stored, and the rows are stored before the
// lease is taken. A request that stops partway can be repeated with its id and continues from the
// stored state.
asio::awaitable<Answer> handle_incremental_import(ImportModeRequest request) {
  engine::Engine& engine = *request.engine;
  const engine::DatasetJobsSync& sync_jobs = request.sync_jobs;
  const std::uint64_t workspace = request.workspace;
  const std::uint64_t dataset = request.dataset;

  auto plan = parse_incremental_plan(*request.query, engine::utc_now(engine));
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  std::string import_id = request.query->import_id.value_or("");
  // Checked before the id is used to look up or store anything; an absent id arrives here as an
  // empty string.
  if (!engine::is_valid_import_id(import_id))
    co_return std::unexpected(from_engine(engine::EngineError::invalid(std::string(engine::kInvalidImportIdText))));

  auto schema = co_await engine::load_dataset_schema(engine, workspace, dataset);
  if (!schema) co_return std::unexpected(from_engine(std::move(schema.error())));
  if (auto reloadable = engine::check_reloadable(*schema); !reloadable)
    co_return std::unexpected(from_engine(std::move(reloadable.error())));

  // A finished import is answered here, before the body is read.
  auto found = co_await find_stored(engine, workspace, dataset, import_id, sync_jobs);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (found->answer) co_return reload_result_json(*found->answer);

  // With no upload state this passes an empty optional. Otherwise the session takes over what an
  // earlier request left.
  auto session = co_await engine::open_append_session(engine, workspace, dataset, import_id, request.by,
                                                      std::move(found->stored_upload));
  if (!session) co_return std::unexpected(from_engine(std::move(session.error())));
  // Rows stored by an earlier request are used as they are, and this request's body is left
  // unread.
  if (!session->rows_stored) {
    auto stored = co_await store_rows(engine, *session, *request.body);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
  }

  // Set by `reload_under_lease` when another request with this id got there first.
  bool already_finished = false;
  // The lease is taken once the rows are in store, so a slow upload does not keep other writers of
  // the dataset waiting.
  auto reloaded = co_await reload_under_lease(request.engine, *session, *plan, sync_jobs, request.storage,
                                             already_finished);
  if (!reloaded) co_return std::unexpected(std::move(reloaded.error()));
  if (already_finished) co_return reload_result_json(*reloaded);

  // The lease has been released by now. Should the request stop before this completes, a repeat
  // finds the published result in the upload's state and finishes from there. `reload_since` is
  // read from the state that was refreshed under the lease.
  auto finished = co_await engine::finish_reload(engine, workspace, dataset, import_id, *reloaded,
                                                 session->scratch.reload_since, sync_jobs);
  if (!finished) co_return std::unexpected(from_engine(std::move(finished.error())));
  co_await tell_about_reload(engine, workspace, dataset, request.by, *reloaded);
  // The callback may be empty, and calling an empty std::function would throw.
  if (sync_jobs) co_await sync_jobs(engine, workspace, dataset);
  co_return reload_result_json(*reloaded);
}

}  // namespace tabrix::api
