// The context's operations on what a run leaves behind: the session's temp tables (host_temps.hpp),
// dataset records (dataset_changes.hpp) and the workspace's replay queries (host_replays.hpp).
#include <utility>

#include "query/context_impl.hpp"
#include "query/host_replays.hpp"
#include "access/authorize.hpp"
#include "access/caches.hpp"
#include "query/context.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;
using query::QueryError;

// The workspace's catalog as the run's replay operations read it: through the access caches, so
// that a save's own update is seen once it drops the cached entry.
ReplayServices replay_services(const ApiState& state, std::uint64_t workspace) {
  ReplayServices services;
  services.cached_catalog = [&state, workspace] { return api::cached_catalog(state, workspace); };
  services.forget_catalog = [caches = state.access, workspace] {
    if (caches) caches->forget_catalog(workspace);
  };
  return services;
}

// The run's cached item access, as the host's temp tables and changes look it up.
ItemAccessLookup cached_lookup(QueryContext& context) {
  return [&context](std::uint64_t dataset) { return context.cached_item_access(dataset); };
}

}  // namespace

asio::awaitable<std::optional<query::TempTableInfo>> QueryContext::temp_table(std::string name) {
  Impl& p = *impl_;
  auto described = co_await describe_temp_table(p.caller, p.temps, std::move(name));
  // Binding has no word for a store that failed: the table counts as absent, and a read of it
  // reports the failure.
  if (!described || !*described) co_return std::nullopt;
  co_return temp_table_info(**described);
}

asio::awaitable<std::expected<std::optional<query::TempRows>, QueryError>> QueryContext::read_temp_table(
    std::string name) {
  auto table = co_await get_temp_table(std::move(name));
  if (!table) co_return std::unexpected(std::move(table.error()));
  if (!*table) co_return std::optional<query::TempRows>{};
  co_return std::optional<query::TempRows>{std::move((*table)->rows)};
}

asio::awaitable<std::expected<std::optional<query::TempTable>, QueryError>> QueryContext::get_temp_table(
    std::string name) {
  Impl& p = *impl_;
  const ItemAccessLookup lookup = cached_lookup(*this);
  co_return co_await usable_temp_table(p.caller, p.temps, lookup, std::move(name));
}

asio::awaitable<std::expected<void, QueryError>> QueryContext::put_temp_table(std::string name,
                                                                              query::TempTable table,
                                                                              std::vector<std::uint64_t> dataset_ids) {
  Impl& p = *impl_;
  const ItemAccessLookup lookup = cached_lookup(*this);
  co_return co_await store_temp_table(p.caller, p.temps, lookup, limits_, std::move(name), std::move(table),
                                      std::move(dataset_ids));
}

asio::awaitable<std::expected<bool, QueryError>> QueryContext::drop_temp_table(std::string name) {
  Impl& p = *impl_;
  co_return co_await api::drop_temp_table(p.caller, p.temps, std::move(name));
}

asio::awaitable<std::expected<query::TempTableList, QueryError>> QueryContext::list_temp_tables() {
  Impl& p = *impl_;
  auto listed = co_await api::list_temp_tables(p.caller, p.temps);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  co_return temp_table_list_value(*listed);
}

asio::awaitable<std::expected<std::optional<query::ReplayQuery>, QueryError>> QueryContext::find_replay(
    query::ReplayName name) {
  const Impl& p = *impl_;
  const ReplayServices services = replay_services(p.state, p.caller.workspace_id);
  co_return co_await api::find_replay(p.caller, services, std::move(name));
}

asio::awaitable<std::expected<query::SavedReplay, QueryError>> QueryContext::save_replay(
    query::ReplaySaveRequest request) {
  const Impl& p = *impl_;
  const ReplayServices services = replay_services(p.state, p.caller.workspace_id);
  co_return co_await api::save_replay(p.caller, services, std::move(request));
}

asio::awaitable<std::expected<bool, QueryError>> QueryContext::drop_replay(query::ReplayName name) {
  const Impl& p = *impl_;
  const ReplayServices services = replay_services(p.state, p.caller.workspace_id);
  co_return co_await api::drop_replay(p.caller, services, std::move(name));
}

asio::awaitable<std::expected<query::ChangeOutcome, QueryError>> QueryContext::apply_record_edits(
    std::uint64_t dataset, std::vector<query::RecordEdit> edits) {
  Impl& p = *impl_;
  // Without the server's limits a change would take no commit token at all: refused rather than
  // let through unbounded.
  if (!p.request_limits)
    co_return std::unexpected(QueryError::make("the server's request limits are not set", query::kScriptRefused));
  DataChangeServices services{*p.request_limits, p.storage_limit, cached_lookup(*this), nullptr};
  if (p.state.access) {
    services.forget_dataset_lists = [caches = p.state.access](std::uint64_t workspace, std::uint64_t changed) {
      caches->forget_dataset_lists(workspace, changed);
    };
  }
  co_return co_await change_dataset(p.caller, p.tables, p.versions, p.changes, services, dataset, std::move(edits));
}

}  // namespace tabrix::api
