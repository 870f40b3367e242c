#pragma once
// A person's favourite reports, one list across every workspace the person works in, kept in one
// document outside the workspaces: "directory/favorites/{user id}.json" (`core::FavoritesDoc`).
// - GET "/favorites": the favourites the person can still open, in display order
//   (`sort_for_display`), each {"tenantId","reportId","sortOrder","addedAt","name","kind"}, the
//   last two from the report's catalog entry.
// - PUT "/favorites/{tenant}/{report}": view on the report (`authorize_dataset_access`'s refusals
//   unchanged), then the report readable now (`engine::load_current_report`: a missing or deleted
//   one 404 "not found: report {report}"), then adds it (`add_favorite`) and answers the
//   favourite {"tenantId","reportId","sortOrder","addedAt"}. The favourites the listing hides are
//   dropped from the document on the way.
// - DELETE "/favorites/{tenant}/{report}": no access check (a person may always shorten the own
//   list); {"removed": whether any entry went}.
// - PUT "/favorites/order" (`OrderBody`): more than 1000 elements 400 "invalid" "at most 1000
//   favourites at a time" before anything is read; then `reorder_favorites` and the listing.
//
// A favourite is listed when its workspace gives the person a role (`role_in_workspace`: a link
// only its own workspace), the person may view the report there, and the workspace's catalog
// (through the access caches, so a name can be as old as the cache) holds the report undeleted.
// Anything else only hides it: the listing never writes, and a refused check is no error of the
// listing; a catalog that cannot be read is (mapped as `cached_catalog` maps it).
//
// Every change is one optimistic update of the document (`engine::update_json_document`, 20
// attempts without pause; lost every time: 409 "concurrent update: directory/favorites/{user}.json
// kept changing"); an unchanged list writes nothing, so a DELETE or an order for a person without
// favourites creates no document. A document that does not read is 500 "internal". Nothing sends
// an event or a bus message. The routes read no query (the person's favourites belong to no one
// workspace); a path id that is no unsigned number is the plain-text 400 of `path_id`.
//
// Any number of requests at once; two adds of one person at once both survive.

#include <cstdint>
#include <string>

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;

/// "directory/favorites/{user}.json", the favourites document of user `user`.
[[nodiscard]] std::string favorites_path(std::uint64_t user);


}  // namespace tabrix::api
