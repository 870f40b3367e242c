/*
 * Maps ScanStats and PlanNode to JSON through constant tables that pair each member with its key,
 * and writes a plan as JSON text from them. The keys are spelled out apart from the member names,
 * so renaming a member leaves the keys in the output as they are.
 */
#include "tabrix-query/select/run/plan_form.hpp"

namespace tabrix::query {
namespace {

using core::json::field;

constexpr core::json::FieldForm kScanStatsFields[] = {
    field<&ScanStats::dataset>("dataset"),
    field<&ScanStats::indexes>("indexes"),
    field<&ScanStats::candidates>("candidates"),
    field<&ScanStats::chunks_read>("chunksRead"),
    field<&ScanStats::chunks_total>("chunksTotal"),
    field<&ScanStats::rows_parsed>("rowsParsed"),
    field<&ScanStats::rows_out>("rowsOut"),
    field<&ScanStats::manifest_version>("manifestVersion"),
};
constexpr core::json::RecordForm kScanStats{"struct ScanStats", kScanStatsFields};

constexpr core::json::FieldForm kPlanNodeFields[] = {
    field<&PlanNode::op>("op"),
    field<&PlanNode::detail>("detail"),
    field<&PlanNode::rows_in>("rowsIn"),
    field<&PlanNode::rows_out>("rowsOut"),
    field<&PlanNode::scan>("scan").skip_if_empty(),
    field<&PlanNode::notes>("notes").defaulted().skip_if_empty(),
    field<&PlanNode::children>("children").defaulted().skip_if_empty(),
};
constexpr core::json::RecordForm kPlanNode{"struct PlanNode", kPlanNodeFields};

}  // namespace

// The tag argument carries no data and only selects the overload by type; the returned reference
// stays valid because the forms have static storage.
const core::json::RecordForm& json_form(std::type_identity<ScanStats>) { return kScanStats; }
const core::json::RecordForm& json_form(std::type_identity<PlanNode>) { return kPlanNode; }

std::string plan_json_text(const PlanNode& root) { return core::json::write_json_text(root); }

}  // namespace tabrix::query
