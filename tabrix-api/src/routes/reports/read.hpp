#pragma once
// The two routes that open a report for a reader, each answering the reader's view
// (routes/reports/view.hpp) of the report's current version:
// - GET "/reports/{id}": a person, a service grant, a public link or an embedded report; the
//   workspace is `owner`, else the link's, else the embed's, else the caller's first owned one
//   (`request_workspace`);
// - GET "/reports/{id}/{report}": a person, a service grant or a public link; the workspace is the
//   path's `id`, the report its `report`; no query is read.
// Each, in this order, the first refusal answering: extraction; one of the workspace's request
// permits, held until the answer is built; view on the report (for a link or an embed also its
// report and its availability now, which the access check asks `resolve_caller_scope`);
// `engine::load_current_report` (a deleted report is 404 "not found: report {id}"); a guest's
// opening counted in the background (`count_guest_open`: a signed-in person, and on the first
// route an embedded report, whose level in the workspace is guest; never a service grant or a
// link); the view.
//
// Plain functions; any number of requests at once.

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;


}  // namespace tabrix::api
