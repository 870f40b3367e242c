/*
 * Ties the members of SummaryCalcSummary to their JSON keys in one constant table, and hands that
 * table out through json_form, whose overload is picked by the type inside std::type_identity.
 */
#include "tabrix-core/report/summary_calc.hpp"

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

// The keys are the spelling in the JSON, so changing one cuts the member off from text written
// under the old key. A new member of the struct stays out of the JSON until it gets an entry here.
constexpr json::FieldForm kSummaryCalcSummaryFields[] = {
    json::field<&SummaryCalcSummary::summary_calc_id>("summaryCalcId"),
    json::field<&SummaryCalcSummary::name>("name"),
    json::field<&SummaryCalcSummary::formula>("formula"),
    json::field<&SummaryCalcSummary::primary_dataset_id>("primaryDatasetId"),
    json::field<&SummaryCalcSummary::dataset_ids>("datasetIds"),
    json::field<&SummaryCalcSummary::format>("format").defaulted(),
    // A calculation stored without the flag counts a higher result as the better one.
    json::field<&SummaryCalcSummary::higher_is_better>("higherIsBetter").defaulted(),
    json::field<&SummaryCalcSummary::description>("description").defaulted().skip_if_empty(),
    json::field<&SummaryCalcSummary::created_by>("createdBy"),
    json::field<&SummaryCalcSummary::created_at>("createdAt"),
    json::field<&SummaryCalcSummary::updated_at>("updatedAt"),
};
constexpr json::RecordForm kSummaryCalcSummary{"struct SummaryCalcSummary", kSummaryCalcSummaryFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<SummaryCalcSummary>) { return kSummaryCalcSummary; }

}  // namespace tabrix::core
