#include "bindings.hpp"

#include <fmt/format.h>

#include <variant>

#include "tabrix-core/json/write.hpp"

namespace tabrix::qvrr {

namespace {

using core::BindingHome;
using core::BindingMode;

// A query read over a connection of some computer's own, the only query a file can carry: a
// gateway's data source belongs to its workspace.
const core::QuerySource* local_query(const core::BindingSource& source) {
  const auto* query = std::get_if<core::QuerySource>(&source);
  return query != nullptr && std::holds_alternative<core::LocalConnection>(query->connection) ? query : nullptr;
}

// `query` over the same local connection, with `embedded` as that connection's travelling copy.
core::QuerySource query_over(const core::QuerySource& query, std::optional<core::PortableConnection> embedded) {
  const auto& local = std::get<core::LocalConnection>(query.connection);
  return core::QuerySource{
      .connection = core::LocalConnection{.connection_id = local.connection_id, .connection = std::move(embedded)},
      .query = query.query,
      .query_key = query.query_key,
  };
}

// What a kept dataset's note names as the place Refresh can't read from a library of `home`;
// nothing when the source can be read there.
std::optional<const char*> unreachable_origin(const core::BindingSource& source, BindingHome home) {
  if (std::holds_alternative<core::SpreadsheetSource>(source)) return std::nullopt;
  if (std::holds_alternative<core::DatasetSource>(source)) return "a dataset of the live workspace";
  if (const auto* query = std::get_if<core::QuerySource>(&source)) {
    if (std::holds_alternative<core::GatewayConnection>(query->connection)) return "a data source of the live workspace";
    if (home == BindingHome::Local) return std::nullopt;
    return "a database on another computer";
  }
  return "a query of another workspace";  // replay and QVQL sources
}

}  // namespace

core::DatasetBinding binding_for_file(const core::DatasetSchema& schema, const ExportPlace& place,
                                      const std::optional<core::PortableConnection>& connection,
                                      const core::UtcDateTime& now) {
  const core::DatasetBinding& own = schema.binding;
  core::DatasetBinding out;
  out.mode = BindingMode::Kept;
  out.home = BindingHome::Document;
  out.rows = own.rows;
  out.imported_at = own.imported_at.value_or(now);
  if (place.home == BindingHome::Web) {
    // The rows stay readable from the workspace they were exported from, so the file points there.
    out.source = core::DatasetSource{.workspace_id = place.workspace_id, .dataset_id = own.dataset_id};
    return out;
  }
  if (!own.source) return out;
  if (const auto* sheet = std::get_if<core::SpreadsheetSource>(&*own.source)) {
    out.source = *sheet;
  } else if (const core::QuerySource* query = local_query(*own.source)) {
    out.source = query_over(*query, connection);
    out.reload = own.reload;
  }
  return out;
}

ImportBinding binding_for_import(const core::DatasetSchema& file_schema, BindingHome home,
                                 std::uint64_t workspace_id, std::uint64_t dataset_id, std::string_view name) {
  const core::DatasetBinding& file = file_schema.binding;
  ImportBinding out;
  core::DatasetBinding& binding = out.binding;
  binding.mode = BindingMode::Kept;
  binding.home = home;
  binding.workspace_id = workspace_id;
  binding.dataset_id = dataset_id;
  binding.rows = file.rows;
  binding.imported_at = file.imported_at;
  binding.refresh_on_open = file.refresh_on_open;

  // Refreshing settings go with the source: a dataset that loses its source keeps none of them.
  const auto keep_refreshing = [&] {
    binding.refresh_schedule = file.refresh_schedule;
    binding.overwrite_on_refresh = file.overwrite_on_refresh;
  };
  if (!file.source) {
    keep_refreshing();
    return out;
  }
  const core::BindingSource& source = *file.source;
  const core::QuerySource* query = local_query(source);
  const bool query_reachable = query != nullptr && home == BindingHome::Local;
  // The file's own copy of the connection is not bound here: the import adds the file's
  // connections to the library on their own and binds the one it settles on.
  const auto keep_query = [&] {
    binding.source = query_over(*query, std::nullopt);
    binding.reload = file.reload;
    keep_refreshing();
  };

  if (file.mode == BindingMode::ReadThrough) {
    if (query_reachable) {
      keep_query();
      binding.mode = BindingMode::ReadThrough;
    } else {
      out.note = fmt::format("{}: it is read from a source this workspace can't reach, so it comes without rows", name);
    }
    return out;
  }
  if (const std::optional<const char*> origin = unreachable_origin(source, home)) {
    out.note = fmt::format("{}: its rows came with the file; Refresh can't read {} from here", name, *origin);
  } else if (query_reachable) {
    keep_query();
  } else {
    binding.source = source;  // a spreadsheet
    keep_refreshing();
  }
  return out;
}

core::json::Value cell_value_for_field(const core::json::Value& value, bool keep) {
  using Kind = core::json::Value::Kind;
  if (keep) return value;
  switch (value.kind()) {
    case Kind::Null:
    case Kind::Text: return value;
    case Kind::Bool: return core::json::Value(*value.if_bool() ? "TRUE" : "FALSE");
    default: return core::json::Value(core::json::to_compact(value));  // numbers, lists and objects
  }
}

}  // namespace tabrix::qvrr
