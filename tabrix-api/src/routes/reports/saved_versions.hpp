#pragma once
// GET "/reports/{id}/saved-versions", GET and DELETE "/reports/{id}/saved-versions/{vid}": a
// report's saved versions listed, one shown as the report was when it was saved, one deleted with
// what it holds alive (engine snapshots/saved_versions.hpp). The engine keeps saved versions per
// workspace, so each route checks that the saved version belongs to the path's report.
//
// Every route reads the person, the path ({id}, then {vid}) and its query (`SavedVersionsQuery` for
// the list, `OwnerQuery` otherwise), and acts in `request_workspace`'s workspace. Then:
// - the list: the `source` filter first, so that a bad one is refused whatever the caller may see:
//   trimmed of white space, "delivery" keeps a delivery's saved versions, "all" every one, blank
//   or absent those whose `source` is not "delivery"; anything else (case counts) 400 "invalid"
//   "source is delivery or all, not '{source}'". Then view on the report, then
//   `engine::list_saved_versions`: ascending ids, each entry the document's members followed by
//   "unavailableDatasetIds" (the pinned datasets deleted since, or whose pinned version no longer
//   loads, in pin order).
// - the show: view on the report, then the saved version view below.
// - the delete: admin on the report; the document (`engine::load_saved_version`); one of another
//   report 404 "notFound" "saved version {vid}"; then `engine::delete_saved_version`, whose only
//   failure is the document's removal (pins, download tokens and delivered files left behind are
//   warnings there). Answer {"message":"Saved version successfully deleted!"}.
// A saved version absent from the workspace is the engine's "not found: saved version {vid}".
//
// The saved version view, members in this order: the document's (its `datasets` replaced in place
// by one entry per pin), "ownerId", "report" (the kept definition as a report at its version:
// "reportId", "version", "name" (the definition's text "reportName", else the saved version's
// name), "datasetIds" (every pin's), "savedBy", "savedAt", "deleted" false, "definition"),
// "unavailableDatasetIds" (the entries marked missing or unavailable, in pin order) and
// "summaryCalculations" (`visible_summary_calcs` of the kept definition). The document is read
// settled (`engine::load_settled_saved_version`). An entry starts with the pin's "datasetId",
// "generation" and "manifestVersion", then:
// - "missing": true when the dataset's schema is gone;
// - "unavailable": true when its pinned manifest version is gone or holds another generation;
// - else "schema", "rowAccessScope", "folder" (the catalog's, or null), "recordCount" (of the
//   pinned generation, for this reader: `show_view_dataset`) and, for a pinned live result,
//   "live" {"version", "createdAt", "expiresAt" (or null), "latest": false} and "liveResults" (the
//   run id, then each resolved `moreLive` run, each text once).
// The schema and the pinned manifest load side by side; at most `kReportViewWindow` entries run at
// once, each to its end, and the first failing one in pin order is the view's failure.
//
// A delivery's copies are each made for one reader, and every file of a copy carries the download
// token that opens it without any other credential. Below edit on the report, the list and the
// view therefore keep, as the delivery's own view does, only the copies whose `readerUserId` is
// the caller's.
//
// Plain functions over their arguments; any number of requests at once. Only the delete writes.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "tabrix-api/error.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/json/value.hpp"
#include "tabrix-core/workspace/principal.hpp"

namespace tabrix::api {

struct ApiState;

/// The saved version view of `saved_version` of `report` for `person` in `workspace`, once the
/// route has checked view on the report; or the first refusal (the saved version's read, one of
/// another report, the catalog's read, the first failing entry). Everything borrowed is borrowed
/// until the returned coroutine ends.
[[nodiscard]] boost::asio::awaitable<std::expected<core::json::Value, ApiError>> saved_version_view(
    const ApiState& state, const core::Principal& person, std::uint64_t workspace, std::uint64_t report,
    std::uint64_t saved_version);


}  // namespace tabrix::api
