#pragma once
// GET "/datasets/{id}/profile": a description of every column of a dataset as the caller sees it
// (profile/profile_builder.hpp), over the rows the caller's row access lets through, calculated
// fields included, optionally narrowed by a table filter. Kinds: person, service grant, Ask token.
//
// The steps, the first refusal answering:
// - the dataset id (404 "dataset 0"), membership of the workspace; for an Ask token a dataset
//   outside its claim is 404 "dataset {id}" as if it did not exist, then the Workbench's read gate
//   (`require_workbench_member_of`); view access on the dataset;
// - the catalog's summary (missing or deleted: 404 "dataset {id}"), the current manifest, the
//   caller's row restriction (`lookup_item_access`, which only keys the cache: the read applies
//   row access itself);
// - a query context with the profile's run limits and a deadline of now plus the server's query
//   time budget, the dataset resolved as a Workbench run resolves it (a failure 400 "invalid" with
//   the engine's text, "code" 50007);
// - `tableFilter` trimmed, parsed and bound to the dataset alone: 400 "invalid" "tableFilter: {}"
//   with "code" 50006;
// - `fields` and `examples` (comma-separated, trimmed, empty pieces dropped, matched ignoring
//   ASCII case): a name of no readable column 404 "{dataset name} has no field '{name}' that you
//   can read"; an example column withheld as personal data 403 "'{name}' is withheld from Ask as
//   personal data";
// - the cache (`ProfileCache` of the API state): the same key within 600 s is answered as stored;
// - the read, every row into the builder, the clock compared with the deadline every 4,096 rows:
//   past it, 503 "timeout" "The profile ran out of time. Narrow it with a table filter" with
//   "code" 50004; other query errors by their number (`api_error_from_script_error`).
// The columns are the query view's stored columns then its calculated fields; those the view
// hides from the caller (an Ask claim's other fields) are no columns of the profile at all, so
// nothing of them is counted or shown.
//
// The answer: {"datasetId", "folder", "name", "manifestVersion", "recordCount", "approximate",
// "columns", "examples" (only when example columns were named)}. No request permit, no logs of
// its own. Plain functions over their arguments; any number of requests at once.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "routes/steps.hpp"
#include "tabrix-api/error.hpp"
#include "http/params/records.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/routes/route_table.hpp"

namespace tabrix::api {

struct ApiState;

/// A list parameter split on ",", each piece trimmed of white space, empty pieces dropped.
[[nodiscard]] std::vector<std::string> split_list_param(std::string_view text);

using ProfileCall = DatasetRequest<ProfileQuery>;

/// The profile of `call.id` as the header says.
[[nodiscard]] boost::asio::awaitable<OperationAnswer> profile_dataset(const ApiState& state, const ProfileCall& call);


}  // namespace tabrix::api
