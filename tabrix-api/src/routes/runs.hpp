#pragma once
// GET /runs (under "/v1"): the newest run records of one workspace, optionally only those of one
// dataset and/or one report, as one JSON array of `RunLog` forms, newest first, at most 500.
//
// Query: `owner` (the workspace; absent: `request_workspace`, access/access_requests.hpp), then
// `RunsQuery` (`dataset`, `report`, `top`; each an unsigned decimal with one optional leading "+", which must come
// percent-encoded since a bare "+" reads as a space). A query string that does not read is 400 as
// the query-string reader words it ("duplicate field `dataset`").
//
// `top` absent is 100; 0 is 1 and anything above 500 is 500.
//
// Access, stopping at the first refusal, which is answered unchanged:
// - without a public link: the workspace, then the named dataset, then the named report, each at
//   view level;
// - through a public link: a `report` other than the link's is 403 "forbidden" `kLinkRunsOnly`
//   before any check; the listing is always of the link's report; the named dataset, then the
//   link's report, are checked (no workspace check: the link is not a member).
// The route changes nothing.

#include <string_view>

#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;

inline constexpr std::string_view kLinkRunsOnly = "a public link sees only its report's runs";


}  // namespace tabrix::api
