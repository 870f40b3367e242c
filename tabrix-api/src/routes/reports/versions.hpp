#pragma once
// A report's history of saved definitions (under "/v1"): its versions listed newest first, one
// version read whole, and an earlier version restored as the newest. Each route reads the person,
// the path's `id` (and `version`: plain-text 400 when it is no number), `OwnerQuery`, acts in
// `request_workspace`'s workspace and asks the report's level through `authorize_dataset_access`
// (its refusals as they are); engine errors go through `api_error_from_engine`.
//
// - GET "/reports/{id}/versions" (view): the report's pointer ("not found: report {id}" without
//   one), then the manifests from the current version down, at most `kVersionListLength` of them,
//   read one after another (`engine::list_report_versions`, which leaves out the numbers the
//   pointer stepped over: saves that never became current); the first that does not read ends the request with its error ("not
//   found: report {id} version {n}" for a missing one), never a partial list. The answer is the
//   array of the manifests in their stored form ({"version","reportId","name","datasetIds",
//   "references" when not empty,"savedBy","savedAt","deleted"}); [] for a pointer at version 0.
//   A deleted report lists too.
// - GET "/reports/{id}/versions/{version}" (view): `engine::load_reached_report_version`, deleted
//   or not; "not found: report {id} version {version}" for a version never saved or never current
//   (0 included), 500
//   "internal" for a manifest whose definition is missing. The answer is
//   `core::report_document_to_value` of that version.
// - POST "/reports/{id}/versions/{version}/restore" (edit; no body): the current version
//   (`engine::load_current_report`: "not found: report {id}" for none or a deleted report), then
//   the requested version as the read takes it, then `engine::save_report` of its definition by
//   the caller from the current version, which needs the caller's edit lock (409 "lock" "take the
//   edit lock before saving", or "{name} is editing this report") and refuses a save that landed
//   meanwhile (409 "version"). What follows a save follows (`after_report_change`: the catalog's
//   cache entry dropped, the filter reconciliation of the datasets used before and now), and the
//   answer is the new version as the read writes it. Stored versions are never changed.
//
// Plain functions; any number of requests at once (the list takes no lock: a save during the walk
// is not in it; the restore relies on the save's lock and version checks).

#include <cstdint>

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;

/// The most versions one list holds.
inline constexpr std::uint64_t kVersionListLength = 200;


}  // namespace tabrix::api
