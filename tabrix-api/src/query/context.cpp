/*
 * Carries the state of one query run and answers the query layer's requests for datasets, rows,
 * counts and estimates. Row reads, key counts and estimates first fetch the person's access to the
 * dataset, cached per run, and turn it into a row filter that goes along with the engine call.
 * Versions, loaded tables and the caller record sit in one heap-allocated part shared by these
 * calls, so reads of one run see the same choices. Failed access checks come back as script errors
 * that keep the API's message.
 */
#include "query/context.hpp"

#include <mutex>
#include <utility>

#include "query/context_impl.hpp"
#include "access/caches.hpp"
#include "query/dataset_reads.hpp"
#include "query/dataset_tables.hpp"
#include "query/run_caller.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-engine/queries/query_errors.hpp"
#include "tabrix-engine/queries/table_reads.hpp"
#include "tabrix-engine/views/views.hpp"
#include "tabrix-query/select/bind/index_conditions.hpp"
#include "tabrix-query/select/bind/table_filters.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using query::QueryError;
using query::ScriptError;

// An error of the API's access checks as the run reports it: its message kept.
ScriptError run_access_error(const ApiError& error) { return ScriptError::make(error.message, query::kScriptAskRefused); }

}  // namespace

// Fills in defaults so that later calls need no null checks: a missing cancel flag becomes one
// that is never raised from outside, a missing clock the real one, a missing scope one made for a
// request. `state` is moved into the shared part first, so the body reads it through `p.state`.
QueryContext::QueryContext(ApiState state, core::Principal person, std::uint64_t workspace_id, std::string session_id,
                           CancelFlag cancel, query::QueryLimits limits, query::ClockTexts clock,
                           std::shared_ptr<const qvr::platform::Clock> monotonic,
                           std::optional<engine::ReadScope> scope)
    : impl_(std::make_unique<Impl>(std::move(state), std::move(session_id))),
      cancel_(cancel ? std::move(cancel) : std::make_shared<std::atomic<bool>>(false)),
      limits_(std::move(limits)),
      monotonic_(monotonic ? std::move(monotonic) : qvr::platform::real_clock()) {
  Impl& p = *impl_;
  p.clock = std::move(clock);
  RunCaller& c = p.caller;
  c.engine = p.state.engine;
  c.workspace_id = workspace_id;
  c.scope = scope ? std::move(*scope) : engine::ReadScope::for_request();
  // A scope passed in may lack its reader cell, and the next line dereferences it.
  if (!c.scope.reader) c.scope.reader = std::make_shared<engine::ReaderCell>();
  // The principal is copied here and `ask` is read below, both before `person` is moved into the
  // caller record; moving it earlier would leave them reading a moved-from object.
  c.scope.reader->set_once(std::make_shared<const core::Principal>(person));
  p.request_limits = p.state.limits;
  c.ask = person.ask;
  c.principal = std::move(person);
  // The members stay where they are for the context's life, so the check may point into them.
  c.may_read = [&p](std::uint64_t dataset) -> asio::awaitable<std::expected<void, ScriptError>> {
    auto level = co_await dataset_access_level(p.state, p.caller.principal, p.caller.workspace_id, dataset,
                                               core::AccessLevel::View);
    // Only success or failure matters here; the level itself is not passed on.
    if (!level) co_return std::unexpected(run_access_error(level.error()));
    co_return std::expected<void, ScriptError>{};
  };
}

// Defaulted here, where the included implementation header makes `Impl` complete, as `unique_ptr`
// needs to delete it.
QueryContext::~QueryContext() = default;

const ApiState& QueryContext::state() const noexcept { return impl_->state; }
const core::Principal& QueryContext::person() const noexcept { return impl_->caller.principal; }
std::uint64_t QueryContext::workspace_id() const noexcept { return impl_->caller.workspace_id; }
const std::string& QueryContext::session_id() const noexcept { return impl_->session_id; }
const std::optional<std::string>& QueryContext::writeback_label() const noexcept {
  return impl_->caller.writeback_label;
}
void QueryContext::set_writeback_label(std::string label) { impl_->caller.writeback_label = std::move(label); }
void QueryContext::set_table_filters(TableFilters filters) { impl_->table_filters = std::move(filters); }
DatasetTableCache& QueryContext::tables() noexcept { return impl_->tables; }
// Replaces the limits the constructor took from the API state.
void QueryContext::set_request_limits(std::shared_ptr<const Limits> limits) {
  impl_->request_limits = std::move(limits);
}
void QueryContext::set_storage_limit(std::optional<std::uint64_t> bytes) { impl_->storage_limit = bytes; }
const ChangeLog& QueryContext::changes() const noexcept { return impl_->changes; }
RunVersions& QueryContext::versions() noexcept { return impl_->versions; }
const RunVersions& QueryContext::versions() const noexcept { return impl_->versions; }
RunCaller& QueryContext::caller() noexcept { return impl_->caller; }
const RunCaller& QueryContext::caller() const noexcept { return impl_->caller; }

query::ClockTexts QueryContext::clock_texts() const { return impl_->clock; }

// Reads the cancel flag and the clock afresh on each call, so a long step notices a cancellation
// or a passed limit only where it calls this.
std::expected<void, QueryError> QueryContext::check_running() const {
  return query::check_running_at(limits_, cancel_->load(), monotonic_->now());
}

std::optional<query::Expr> QueryContext::table_filter(std::uint64_t dataset) const {
  const auto found = impl_->table_filters.find(dataset);
  if (found == impl_->table_filters.end()) return std::nullopt;
  // Hands out a copy, so the stored filter is still there when the same dataset is asked for
  // again.
  return query::copy_expr(found->second);
}

// `name` is taken by value because the coroutine may suspend before using it. The catalog pointer
// stays in this frame while `datasets_named` works on a reference into it.
asio::awaitable<std::expected<std::vector<query::DatasetTableView>, QueryError>> QueryContext::open_dataset(
    std::string name) {
  Impl& p = *impl_;
  auto catalog = co_await cached_catalog(p.state, p.caller.workspace_id);
  if (!catalog) co_return std::unexpected(run_access_error(catalog.error()));
  co_return co_await datasets_named(p.caller, **catalog, p.tables, std::move(name));
}

// Looks the access up once per dataset and keeps it for the run. Two calls that miss together both
// do the lookup, and the later one to finish overwrites the entry. A failure is not kept, so the
// next call tries again.
asio::awaitable<std::expected<ItemAccess, QueryError>> QueryContext::cached_item_access(std::uint64_t dataset) {
  Impl& p = *impl_;
  {
    // The block ends the lock before the `co_await` below: a mutex held across a suspension would
    // block other threads and might be unlocked on a different one.
    const std::lock_guard lock(p.item_access_mutex);
    if (const auto found = p.item_access.find(dataset); found != p.item_access.end()) co_return found->second;
  }
  auto looked_up = co_await lookup_item_access(p.state, p.caller.principal, p.caller.workspace_id, dataset);
  if (!looked_up) co_return std::unexpected(run_access_error(looked_up.error()));
  const std::lock_guard lock(p.item_access_mutex);
  // The map gets a copy, the caller the original; callers may therefore move the filter out of
  // their result without emptying the cached one.
  p.item_access.insert_or_assign(dataset, *looked_up);
  co_return std::move(*looked_up);
}

// The shared pointer in this frame keeps the request alive until the awaited read, which takes it
// by reference, has ended.
asio::awaitable<std::expected<query::DatasetReadResult, QueryError>> QueryContext::read_dataset_rows(
    std::shared_ptr<query::DatasetReadRequest> request) {
  const std::uint64_t dataset = request->view_handle;
  auto access = co_await cached_item_access(dataset);
  if (!access) co_return std::unexpected(std::move(access.error()));
  // Access without a filter means no row restriction, spelled out as `AllRows`; failed access has
  // already returned above, so it cannot end up here as unrestricted.
  const core::RowFilter rows = access->filter ? std::move(*access->filter) : core::RowFilter(core::AllRows{});
  // The `api::` is needed: unqualified, the name would find this member function instead of the
  // free one.
  co_return co_await api::read_dataset_rows(impl_->caller, impl_->versions, rows, dataset, *request);
}

// Takes the count from the manifest without reading rows. Refused access and a view that fails to
// open both give an empty result and not an error, so a caller cannot tell them apart.
asio::awaitable<std::optional<std::uint64_t>> QueryContext::dataset_records(const query::DatasetTableView& view) {
  Impl& p = *impl_;
  const std::uint64_t dataset = view.handle;
  if (auto access = co_await cached_item_access(dataset); !access) co_return std::nullopt;
  auto opened = co_await engine::open_dataset_view(p.caller.scope, p.versions.version_of(dataset), p.caller.engine,
                                                   p.caller.workspace_id, dataset);
  if (!opened) co_return std::nullopt;
  co_return (*opened)->manifest->record_count;
}

asio::awaitable<std::expected<std::uint64_t, QueryError>> QueryContext::count_key_matches(
    std::uint64_t dataset, std::vector<query::ScanKey> keys) {
  auto access = co_await cached_item_access(dataset);
  if (!access) co_return std::unexpected(std::move(access.error()));
  const core::RowFilter rows = access->filter ? std::move(*access->filter) : core::RowFilter(core::AllRows{});
  co_return co_await api::count_key_matches(impl_->caller, impl_->versions, rows, dataset, keys);
}

// Estimates how many rows a read would touch by asking the indexes for candidates, without reading
// the rows themselves. The row filter takes part in the planning together with the conditions.
asio::awaitable<std::expected<query::ReadEstimate, QueryError>> QueryContext::estimate_read(
    std::uint64_t dataset, std::vector<query::BoundExpr> conditions) {
  Impl& p = *impl_;
  auto access = co_await cached_item_access(dataset);
  if (!access) co_return std::unexpected(std::move(access.error()));
  const core::RowFilter rows = access->filter ? std::move(*access->filter) : core::RowFilter(core::AllRows{});
  auto table = co_await load_dataset_table(p.caller, p.tables, dataset);
  if (!table) co_return std::unexpected(std::move(table.error()));

  // The conditions are bound over the table's own row; those an index may answer say which.
  query::TableInScope scope;
  // The columns are derived before the next line moves the table into the scope.
  scope.columns = query::dataset_scope_columns(*table);
  scope.source = std::move(*table);
  std::vector<query::IndexCondition> indexable;
  for (const query::BoundExpr& condition : conditions) {
    // A condition that yields no index condition is left out, so it does not narrow the estimate.
    if (auto found = query::index_condition_of(condition, scope)) indexable.push_back(std::move(*found));
  }
  auto view = co_await engine::open_dataset_view(p.caller.scope, p.versions.version_of(dataset), p.caller.engine,
                                                 p.caller.workspace_id, dataset);
  if (!view) co_return std::unexpected(engine::query_error_from_engine(std::move(view.error())));
  const std::vector<query::ScanKey> no_keys;
  auto plan = co_await engine::table_candidates(**view, rows, indexable, no_keys);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  query::ReadEstimate estimate;
  estimate.known = true;
  // With 1000 records in the manifest and 40 candidates the estimate is 40; with no candidate set
  // it is 1000. A candidate set that is present but empty gives 0, which differs from having none.
  estimate.rows = plan->candidates ? plan->candidates->size() : (*view)->manifest->record_count;
  estimate.indexes = std::move(plan->indexed_fields);
  co_return estimate;
}

std::unique_ptr<QueryContext> new_query_context(ApiState state, core::Principal person, std::uint64_t workspace_id,
                                                std::string session_id, CancelFlag cancel, query::QueryLimits limits,
                                                query::ClockTexts clock,
                                                std::shared_ptr<const qvr::platform::Clock> monotonic,
                                                std::optional<engine::ReadScope> scope) {
  return std::make_unique<QueryContext>(std::move(state), std::move(person), workspace_id, std::move(session_id),
                                        std::move(cancel), std::move(limits), std::move(clock), std::move(monotonic),
                                        std::move(scope));
}

// An empty optional is passed on as it is, so callers must handle a dataset without a version.
std::optional<std::uint64_t> read_or_pinned_version(const QueryContext& context, std::uint64_t dataset) {
  return context.versions().version_of(dataset);
}

query::ClockTexts copy_clock_texts(const QueryContext& context) { return context.clock_texts(); }

}  // namespace tabrix::api
