#pragma once
// The routes of a workspace's summary calculations (engine catalog/summary_calcs.hpp keeps them):
// - GET "/summary-calculations": membership; the calculations the stored catalog lists (read from
//   the store, not the access caches), ascending id, those without a document left out, and of the
//   rest those the caller may view every dataset of, each in its stored form.
// - PUT "/summary-calculations/{id}" (`engine::SummaryCalcInput`): membership; edit on the primary
//   dataset and then the body's `datasetIds` as given (`require_edit_on_datasets`, 403 "forbidden"
//   "a Summary Calculation needs edit permission on every dataset it reads");
//   for an id other than 0 its stored document (404 "not found: summary calculation {id}") and the
//   check on the datasets it reads now; then `engine::save_summary_calc`. Answer: the saved document.
// - DELETE "/summary-calculations/{id}": no membership step of its own (the dataset check decides);
//   the stored document (404 as PUT), the check on its datasets, then `engine::delete_summary_calc`
//   (the catalog entry, then the document). Answer {"message":"Summary Calculation successfully
//   deleted!"}.
// Each reads the person, the path id, `OwnerQuery` and (PUT) the body in that order, and acts in
// `request_workspace`'s workspace. Engine refusals through `api_error_from_engine`. Once the engine
// was asked to change the catalog the workspace's cached catalog is dropped, also when a later step
// failed after a catalog write.
//
// Plain functions; any number of requests at once (the catalog's versioned writes decide races; of
// two saves of one id at once the later document write wins).

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
