#include "tabrix-core/source/binding_summary.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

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

const json::EnumForm& json_form(std::type_identity<BindingSourceKind>) { return kSourceKind; }
const json::RecordForm& json_form(std::type_identity<BindingSummary>) { return kSummary; }

}  // namespace tabrix::core
