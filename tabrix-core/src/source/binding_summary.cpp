/*
 * Condenses a dataset binding into its mode, the kind of its source and two gateway flags, and
 * gives the JSON form of the result. No connection details or query text pass into the summary.
 */
#include "tabrix-core/source/binding_summary.hpp"

#include "tabrix-core/json/form.hpp"
#include "tabrix-core/source/dataset_binding.hpp"

namespace tabrix::core {
namespace {

// These words must stay in step with the enum and with the source's alternatives, because
// summarize_binding casts the index: a query source has index 0 and so reads as query.
constexpr std::string_view kSourceKindWords[] = {"query", "dataset", "replay", "qvql", "spreadsheet"};
constexpr json::EnumForm kSourceKind = json::enum_form<BindingSourceKind>(kSourceKindWords);

constexpr json::FieldForm kSummaryFields[] = {
    json::field<&BindingSummary::mode>("mode"),
    json::field<&BindingSummary::source>("source").skip_if_empty(),
    json::field<&BindingSummary::gateway>("gateway").defaulted().skip_if_empty(),
    json::field<&BindingSummary::allow_public_reports>("allowPublicReports").defaulted().skip_if_default(),
};
constexpr json::RecordForm kSummary{"struct BindingSummary", kSummaryFields};

}  // namespace

BindingSummary summarize_binding(const DatasetBinding& binding) {
  BindingSummary summary;
  summary.mode = binding.mode;
  // Without a source the kind stays empty and the gateway flags keep their defaults.
  if (!binding.source) return summary;
  // The kinds are declared in the order of the source's alternatives.
  summary.source = static_cast<BindingSourceKind>(binding.source->index());
  if (const auto* query = std::get_if<QuerySource>(&*binding.source)) {
    if (const auto* gateway = std::get_if<GatewayConnection>(&query->connection)) {
      // The flags are touched for a query through a gateway alone; a local connection or another
      // kind of source leaves them at their defaults.
      summary.gateway = true;
      summary.allow_public_reports = gateway->allow_public_reports;
    }
  }
  return summary;
}

const json::EnumForm& json_form(std::type_identity<BindingSourceKind>) { return kSourceKind; }
const json::RecordForm& json_form(std::type_identity<BindingSummary>) { return kSummary; }

}  // namespace tabrix::core
