#pragma once
// POST "/reports/{id}/saved-versions" (under "/v1"; body `CreateBody`, the whole of it optional):
// a saved version of the report, freezing its current definition with one pinned version of every
// dataset it binds (engine snapshots/saved_versions.hpp). The route reads the person, the path's
// `id`, `OwnerQuery` and the body (no bytes: every member absent, whatever the content type;
// otherwise the JSON body's refusals, the limit's 413 before the content type's 415), acts in `request_workspace`'s workspace, and then, the first refusal
// answering and nothing written before the last step:
// 1. edit on the report (`authorize_dataset_access`, its refusals as they are);
// 2. the engine's now, read once, and `check_delivery_options` of `source` and `expiresAt`;
// 3. the report's current version (`engine::load_current_report`: "not found: report {id}" when
//    missing or deleted);
// 4. each of the body's `datasets`, in order, resolved to the manifest version it pins: a dataset
//    the version does not bind 400 "invalid" "the report does not bind dataset {d}"; its schema
//    (`engine::dataset_schema`); one that does not read through 400 "invalid" "dataset {d} is not
//    read-through; only a read-through dataset has live results"; view on the dataset; more than
//    one of `liveResults` 400 "invalid" "a saved version pins one live result per dataset"; the
//    one trimmed, when not blank, is a run (`engine::run_live_result_version`: 410
//    "liveResultExpired"); else a `version` other than 0 must still load
//    (`engine::load_current_manifest`: 410 "unavailable"); else 400 "invalid" "version or
//    liveResults names the live result to pin". A later entry for a dataset replaces an earlier;
// 5. `engine::create_saved_version` with the name, the accepted options and those versions, by the
//    caller. The answer is the stored document (`core::SavedVersionDoc`'s form).
// Engine errors go through `api_error_from_engine`. The route takes no lock and needs no edit lock:
// a save that lands after step 3 is the version frozen. Plain functions; any number of requests
// at once.

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
