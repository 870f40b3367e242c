#pragma once
// The routes of a workspace's connections between datasets (the catalog's `connections`; the rules
// a connection keeps are the engine's, access/dataset_connections.hpp):
// - GET "/connections": membership; every connection of the (cached) catalog, ascending id, whose
//   two datasets the caller may view, each as `connection_json` with the reason it no longer
//   matches snapshot dates (`engine::connection_snapshot_problem` over both schemas read fresh; a
//   schema that does not read counts as no reason). A connection the caller cannot view both ends
//   of is left out without a word.
// - PUT "/connections/{id}" (`core::ConnectionInput`): membership; edit on the body's two datasets
//   (`require_edit_on_datasets`, 403 "forbidden" "connecting datasets needs edit permission on both
//   of them"); for an id other than 0 the connection must be in the cached catalog (404
//   "notFound" "connection {id}") and the check runs on its stored datasets too; then
//   `engine::save_dataset_connection` (id 0 a new one). Answer: the saved connection, no reason.
// - DELETE "/connections/{id}": no membership step of its own (the dataset check decides); the
//   cached catalog's connection (404 as PUT), edit on its two datasets, then
//   `engine::delete_dataset_connection`, whose follow-ups send `rowAccessChanged` from the "to"
//   dataset of a one-to-many and from both ends of a one-to-one, and to what is reachable from
//   them. Answer {"message":"Connection successfully deleted!"}.
// Each reads the person, the path id, `OwnerQuery` and (PUT) the body in that order, and acts in
// `request_workspace`'s workspace. Engine refusals through `api_error_from_engine`. Once the engine
// was asked to change the catalog the workspace's cached catalog is dropped, also when a follow-up
// failed after the catalog was saved: the cache must not keep showing what is no longer stored.
//
// Plain functions; any number of requests at once (the catalog's versioned writes decide races).

#include <cstdint>
#include <optional>
#include <string>

#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/catalog.hpp"

namespace tabrix::api {

struct ApiState;

/// A connection as the answers show it: "invalid" (whether `invalid_reason` is given),
/// "invalidReason" (the text or null), then the stored form's members in order ("connectionId",
/// "fromDatasetId", "toDatasetId", "kind", "fields" as {"fromField","toField"} objects,
/// "createdBy", "createdAt", "updatedAt").
[[nodiscard]] core::json::Value connection_json(const core::DatasetConnectionSummary& connection,
                                                const std::optional<std::string>& invalid_reason);


}  // namespace tabrix::api
