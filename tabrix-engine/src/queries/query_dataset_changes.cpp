/*
 * Wraps two small changes in closures, one to a dataset's query definition and one to its refresh
 * state, and passes each to the matching update function, whose result or error is returned as it
 * comes.
 */
#include "tabrix-engine/queries/query_dataset_changes.hpp"

#include <utility>

#include "tabrix-engine/engine.hpp"

namespace tabrix::engine {

boost::asio::awaitable<std::expected<core::DatasetSchema, EngineError>> edit_query_definition(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, QueryDefinitionEdit edit,
    DatasetJobsSync sync_jobs) {
  SchemaEdit change = [edit = std::move(edit)](core::DatasetSchema& schema) -> std::expected<void, EngineError> {
    // Without a query definition the edit is not run, and the change still reports success.
    if (schema.query_definition) edit(*schema.query_definition);
    return {};
  };
  co_return co_await update_dataset_schema(engine, tenant, dataset, std::move(change), std::move(sync_jobs));
}

boost::asio::awaitable<std::expected<core::RefreshState, EngineError>> record_query_ok(
    Engine& engine, std::uint64_t tenant, std::uint64_t dataset, std::optional<QueryRunDone> ran,
    DatasetJobsSync sync_jobs) {
  RefreshStateEdit record = [ran](core::RefreshState& state) {
    // With no run given, last_run_at and last_rows keep their earlier values, while the status and
    // message below are reset either way.
    if (ran) {
      state.last_run_at = ran->at;
      state.last_rows = ran->rows;
    }
    state.last_status = core::RefreshStatus::Ok;
    state.last_message.clear();
  };
  co_return co_await update_refresh_state(engine, tenant, dataset, std::move(record), std::move(sync_jobs));
}

}  // namespace tabrix::engine
