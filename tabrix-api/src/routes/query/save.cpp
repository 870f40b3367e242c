/*
 * Copies a finished query result into a dataset through the engine's import.
 * `save_query_result_as_dataset` reads the schema, opens an import under a fresh id, writes one
 * record per row and publishes; the import is handed over exactly once, either to the abort or to
 * the publication. `query_storage_scope` is called beforehand by the caller, and its answer is
 * used only at the publication.
 */
#include "routes/query/save.hpp"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "routes/datasets/state_services.hpp"
#include "routes/query/sessions.hpp"
#include "access/caches.hpp"
#include "engine_errors.hpp"
#include "query/columns.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/imports/import_publish.hpp"
#include "tabrix-engine/imports/imports.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;

// The answer runs parallel to `columns`: entry i is the kind of column i. A column without a field
// still gets an entry, since skipping it would shift the kinds of all columns after it.
std::vector<core::FieldType> stored_field_kinds(std::span<const query::ResultColumn> columns,
                                                const core::DatasetSchema& schema) {
  std::vector<core::FieldType> kinds;
  kinds.reserve(columns.size());
  for (const query::ResultColumn& column : columns) {
    const core::FieldDef* field = core::find_field(schema, column.name);
    kinds.push_back(field == nullptr ? core::FieldType::Text : field->type);
  }
  return kinds;
}

}  // namespace

std::expected<std::string, ApiError> new_query_import_id(qvr::platform::TokenSource& tokens) {
  // A session id is the same kind of UUID, drawn the same way; the import's form has no hyphens.
  auto uuid = new_session_id(tokens);
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  std::string id(kQueryImportPrefix);
  // Dropping the 4 hyphens of the 36-character UUID leaves 32 digits, so an id is 38 characters
  // long with its prefix.
  std::ranges::copy_if(*uuid, std::back_inserter(id), [](char c) { return c != '-'; });
  return id;
}

asio::awaitable<std::expected<std::optional<engine::StorageLimitScope>, ApiError>> query_storage_scope(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace) {
  StateDatasetServices services(state, person);
  co_return services.storage_limit_scope(request_caller_of(person, workspace), workspace);
}

asio::awaitable<std::expected<std::uint64_t, ApiError>> save_query_result_as_dataset(
    ApiState state, std::uint64_t workspace, std::uint64_t dataset, const QueryTextResult& result, std::uint64_t user,
    std::optional<engine::StorageLimitScope> storage) {
  engine::Engine& engine = *state.engine;
  // Read before the import opens, so that a failure here leaves nothing to abandon.
  auto schema = co_await engine::dataset_schema(engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  const std::vector<core::FieldType> kinds = stored_field_kinds(result.columns, **schema);

  auto import_id = new_query_import_id(engine.token_source());
  if (!import_id) co_return std::unexpected(std::move(import_id.error()));
  auto start = co_await engine::import_into_dataset_async(engine, workspace, dataset, std::move(*import_id), user);
  if (!start) co_return std::unexpected(api_error_from_engine(std::move(start.error())));
  // The id is new, so no earlier import can answer for it; should one still, its rows stand.
  if (auto* done = std::get_if<engine::AlreadyImported>(&*start)) co_return done->result.record_count;
  // Refers into `start`, which has to stay alive until the import is moved out below.
  engine::PendingImport& import = std::get<engine::PendingImport>(*start);

  for (const std::vector<query::FormulaValue>& row : result.rows) {
    const core::json::Object record = result_row_record(result.columns, row, kinds);
    auto written = co_await engine::write_import_chunks(engine, import, record, std::nullopt);
    if (!written) {
      // The import must be ended before returning, or it would stay open and keep the dataset's
      // lease. The write's own error is the one reported.
      co_await engine::abort_import(engine, std::move(import));
      co_return std::unexpected(api_error_from_engine(std::move(written.error())));
    }
  }
  // The import is moved in, so a refused publication leaves nothing here to abort.
  auto published = co_await engine::publish_import(engine, std::move(import), storage);
  if (!published) co_return std::unexpected(api_error_from_engine(std::move(published.error())));

  // Done only after the publication: dropped earlier, the lists could be filled again from the old
  // generation. The failure paths skip it because the dataset's rows did not change.
  if (state.access) state.access->forget_dataset_lists(workspace, dataset);
  co_return published->record_count;
}

}  // namespace tabrix::api
