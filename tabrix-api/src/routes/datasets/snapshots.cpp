/*
 * Lists the snapshot dates in a dataset's current version with the number of rows the reader may
 * see for each. View access and the reader's row filter are settled first, then schema and
 * manifest are loaded, and a grouped count over the snapshot column fills the answer. Nothing is
 * cached or written here.
 */
#include "routes/datasets/snapshots.hpp"

#include <utility>

#include "records/dataset_results.hpp"
#include "routes/datasets/refresh_view.hpp"
#include "routes/route_handlers.hpp"
#include "routes/steps.hpp"
#include "access/authorize.hpp"
#include "engine_errors.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/state/api_state.hpp"
#include "tabrix-core/dataset/snapshot.hpp"
#include "tabrix-core/json/form.hpp"
#include "tabrix-engine/dataset_store/datasets.hpp"
#include "tabrix-engine/queries/view_counts.hpp"

namespace tabrix::api {

namespace asio = boost::asio;

// Named rather than anonymous: the sources of the library compile in batches.
namespace dataset_snapshots_route {

asio::awaitable<OperationAnswer> list_snapshots(const ApiState& state, const engine::ReadScope& scope,
                                                const DatasetRequest<OwnerQuery>& call) {
  const std::uint64_t workspace = call.workspace;
  const std::uint64_t dataset = call.id;
  if (auto access = co_await authorize_dataset_view(state, call.person, workspace, dataset); !access)
    co_return std::unexpected(std::move(access.error()));
  auto rows = co_await lookup_item_access(state, call.person, workspace, dataset);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  engine::Engine& engine = *state.engine;
  auto schema = co_await engine::load_dataset_schema(engine, workspace, dataset);
  if (!schema) co_return std::unexpected(api_error_from_engine(std::move(schema.error())));
  auto manifest = co_await engine::load_current_manifest(engine, workspace, dataset, std::nullopt);
  if (!manifest) co_return std::unexpected(api_error_from_engine(std::move(manifest.error())));

  SnapshotInfo info;
  // Settings and column are looked at separately: settings that name a field the schema lacks
  // still report that field, while the lookup further down finds no column and the list stays
  // empty.
  if (const auto& settings = schema->rows.snapshot) {
    info.snapshot_field = settings->field;
    info.snapshot_field_stamped = settings->stamped;
  }
  info.last_import_at = (*manifest)->last_import_at;
  if (const core::FieldDef* column = core::snapshot_field_entry(*schema)) {
    const core::RowFilter every_row{core::AllRows{}};
    // A reader without a filter counts every row. `every_row` is a named object because `seen` is
    // a reference that must stay valid across the await.
    const core::RowFilter& seen = rows->filter ? *rows->filter : every_row;
    const std::string name = column->name;
    // Passing the loaded manifest's version ties the counts to the version `last_import_at` was
    // taken from, even if another one is published meanwhile.
    const std::optional<std::uint64_t> version = (*manifest)->version;
    // The values come ordered by their keys' bytes, the order the answer lists them in.
    auto values =
        co_await engine::query_generation_rows(state.engine, scope, version, workspace, dataset, seen, name);
    if (!values) co_return std::unexpected(api_error_from_engine(std::move(values.error())));
    for (engine::FieldValueCount& value : *values) {
      // The empty key stands for rows without a date and goes into its own count. Keys "" with 4
      // rows and "2024-01-31" with 10 give `blank_rows` 4 and one entry with count 10.
      if (value.value_key.empty())
        info.blank_rows = value.row_count;
      else
        info.snapshots.push_back({std::move(value.value_key), std::move(value.display_text), value.row_count});
    }
  }
  co_return core::json::write_json_value(info);
}

}  // namespace dataset_snapshots_route

asio::awaitable<http::Response> handler::get_dataset_snapshots(ApiState state, RouteRequest& request) {
  auto call = co_await extract_dataset_request<OwnerQuery>(request);
  if (!call) co_return std::move(call.error());
  co_return operation_response(co_await dataset_snapshots_route::list_snapshots(state, request.scope, *call));
}


}  // namespace tabrix::api
