/*
 * Carries one PUT through a chain of awaited steps in which the first failure becomes the answer.
 * The mode is parsed, access is checked, one engine call changes the schema, and the manifest and
 * description are then gathered for the answer. Merge and replace differ just in the replace
 * refusals and in which engine call runs. Every check on the request has to stay ahead of that
 * call, because nothing here undoes a stored change when a later step fails.
 */
#include "routes/datasets/put.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "engine_errors.hpp"
#include "tabrix-engine/datasets/dataset_create.hpp"
#include "tabrix-engine/datasets/dataset_fields.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"

namespace tabrix::api {
namespace {

namespace asio = boost::asio;

enum class FieldsMode : std::uint8_t { Merge, Replace };

// The absent case is tested first, so the dereferences that follow read a held value. The
// comparison is exact: "Replace" with a capital falls through to the refusal.
std::expected<FieldsMode, ApiError> fields_mode(const std::optional<std::string>& fields) {
  // An empty `fields=` says neither: taking it as merge would change fields that a replace was meant to.
  if (!fields || *fields == "merge") return FieldsMode::Merge;
  if (*fields == "replace") return FieldsMode::Replace;
  return std::unexpected(invalid_error(fmt::format("fields must be 'replace' or 'merge', not '{}'", *fields)));
}

// Copies name and type in the body's order and leaves `body` intact, so the caller can still move
// the name out of it afterwards.
std::vector<core::ColumnSpec> columns_of(const core::DatasetInput& body) {
  std::vector<core::ColumnSpec> columns;
  columns.reserve(body.fields.size());
  for (const core::FieldInput& f : body.fields) columns.emplace_back(f.name, f.type);
  return columns;
}

}  // namespace

asio::awaitable<std::expected<core::json::Value, ApiError>> handle_put_dataset(engine::Engine& engine,
                                                                               DatasetRouteServices& services,
                                                                               const RequestCaller& caller,
                                                                               PutDatasetRequest request) {
  const auto mode = fields_mode(request.fields);
  if (!mode) co_return std::unexpected(mode.error());

  // A workspace named by the request gets no shortcut: both access checks below are asked about
  // this same value.
  const std::uint64_t workspace = request.owner.value_or(caller.credential.workspace);
  const std::uint64_t id = request.dataset;
  // Asked before the replace refusals, so a caller without the right meets the access error
  // whatever the body holds.
  auto allowed = co_await services.authorize_dataset_access(caller, workspace, manage_datasets_request(id));
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));

  if (*mode == FieldsMode::Replace) {
    if (request.body.input)
      co_return std::unexpected(invalid_error("an input dataset is typed into; it has no source to replace"));
    if (id == 0) co_return std::unexpected(invalid_error("fields=replace changes an existing dataset; id 0 creates one"));
  }
  // Id 0 has no dataset to ask about yet, so a creation rests on the workspace check alone.
  if (id != 0) {
    auto may_change = co_await services.authorize_dataset_access(caller, workspace, change_dataset_request(id));
    if (!may_change) co_return std::unexpected(std::move(may_change.error()));
  }

  engine::DatasetJobsSync sync_jobs = services.dataset_jobs_sync();
  std::expected<core::DatasetSchema, engine::EngineError> schema;
  if (*mode == FieldsMode::Replace) {
    // The columns are copied out before the name is moved from the same body; after this branch
    // `request.body` has lost its name.
    std::vector<core::ColumnSpec> columns = columns_of(request.body);
    schema = co_await engine::replace_dataset_fields(engine, workspace, id, std::move(request.body.name),
                                                     std::move(columns), std::move(sync_jobs));
  } else {
    // The body is moved whole here, so nothing below may read it; the answer is built from
    // `schema` and the manifest.
    schema = co_await engine::create_dataset(engine, workspace, id, caller.person.user_id, std::move(request.body),
                                             std::move(sync_jobs));
  }
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));

  // A creation learns its id from the schema the engine returned: with a path id of 0 and a new
  // dataset 42, the manifest and the description are read for 42.
  const std::uint64_t dataset = id == 0 ? schema->dataset_id : id;
  auto manifest = co_await engine::current_manifest(engine, workspace, dataset, std::nullopt);
  if (!manifest) co_return std::unexpected(api_error_from_engine(std::move(manifest.error())));

  auto description = co_await services.check_write_actions(caller.credential, *schema, workspace, dataset, true);
  if (!description) co_return std::unexpected(std::move(description.error()));

  core::json::Object answer;
  answer.insert("schema", std::move(description->schema));
  answer.insert("generation", manifest->generation);
  answer.insert("manifestVersion", manifest->version);
  answer.insert("recordCount", manifest->record_count);
  co_return core::json::Value(std::move(answer));
}

}  // namespace tabrix::api
