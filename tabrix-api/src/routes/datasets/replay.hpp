#pragma once
// PUT "/datasets/{id}/replay" (under "/v1"): points a replay dataset at a replay query with new
// arguments. The call is checked and run once to learn its result's columns; a preview answers
// them and changes nothing, otherwise the dataset's definition, binding and fields follow the new
// replay (`engine::set_replay_source`), its run log gets a "Source changed" entry and the answer is
// its schema with the write actions judged again.

#include <boost/asio/awaitable.hpp>

#include <span>

#include "routes/datasets/binding.hpp"
#include "routes/steps.hpp"
#include "http/params/records.hpp"
#include "query/run_bodies.hpp"
#include "routes/api_route.hpp"
#include "tabrix-api/routes/route_table.hpp"
#include "tabrix-core/dataset/schema.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::api {

struct ApiState;

/// One object per column, in order: "name", then "type": "text", "number", or "date" for any
/// other kind.
[[nodiscard]] core::json::Value result_columns_json(std::span<const core::ColumnSpec> columns);

/// The work of PUT "/datasets/{id}/replay", the first refusal answering:
/// 1. dataset 0: 404 "notFound" "dataset 0";
/// 2. a public link: 403 "forbidden" "a public link can't change a dataset";
/// 3. edit access to the dataset with the every-row flag, then the Workbench's read gate;
/// 4. the schema read fresh (its engine error); one whose definition names no replay 400
///    "invalid" "dataset {id} is not a replay dataset", before the replay is looked up;
/// 5. the replay and its arguments (`resolve_query_replay`), then a request permit (429), held to
///    the end;
/// 6. the call's text run as the caller (`run_query_text`: result set 1, the zone of the stored
///    refresh rule); its columns reduced to field kinds;
/// 7. with `preview`: {"columns": `result_columns_json`}, nothing written;
/// 8. otherwise the new definition (the call's text and replay, the caller as owner, no saved
///    columns, the datasets the run read; result set and refresh kept) through
///    `engine::set_replay_source`; the run record "Source changed: reads replay {name}" (source
///    "replay", `core::format_qualified_name` of the replay's folder and name); the schema as
///    `check_write_actions` marks it is the answer.
[[nodiscard]] boost::asio::awaitable<OperationAnswer> set_dataset_replay(
    const ApiState& state, const DatasetRequest<PreviewQuery, ReplayRequest>& call);


}  // namespace tabrix::api
