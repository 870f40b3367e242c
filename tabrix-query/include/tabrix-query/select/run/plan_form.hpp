#pragma once
// The JSON forms of a plan tree, as query results carry it: a node is {"op", "detail", "rowsIn"
// (null when the node has none), "rowsOut", "scan" (only on scan nodes), "notes" (only when there
// are some), "children" (only when there are some)}; a scan's statistics are {"dataset",
// "indexes", "candidates" (null when none), "chunksRead", "chunksTotal", "rowsParsed", "rowsOut",
// "manifestVersion"}.

#include <string>
#include <type_traits>

#include "tabrix-core/json/form.hpp"
#include "tabrix-query/select/run/plan_nodes.hpp"

namespace tabrix::query {

const core::json::RecordForm& json_form(std::type_identity<ScanStats>);
const core::json::RecordForm& json_form(std::type_identity<PlanNode>);

/// The compact JSON text of a plan tree.
[[nodiscard]] std::string plan_json_text(const PlanNode& root);

}  // namespace tabrix::query
