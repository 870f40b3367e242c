#pragma once
// The values added by hand to a dataset's filter columns (under "/v1"):
// - PUT "/datasets/{id}/row-access/values" (`AddedValuesInput`): the whole new list; an entry with
//   a `valueId` edits that stored value, one without adds a value, a stored value left out is
//   deleted, and the rules of every user and group follow (`engine::save_added_values`).
//
// It takes the person, the path's id, `OwnerQuery` and the body (the steps' extraction), then
// `authorize_row_access_admin`: only the workspace's owner and its admins pass, before the body's
// values are looked at. The engine's refusals pass through `api_error_from_engine` and leave the
// document as it was. After a save the access caches drop the dataset's rules, as after PUT
// row-access, and the answer is `row_access_response` of the saved document.
//
// A plain function; any number of requests at once (the document's conditional write decides).

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
