#include "tabrix-core/report/report_manifest.hpp"

#include "tabrix-core/json/date_time_form.hpp"
#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;

constexpr json::FieldForm kReportManifestFields[] = {
    field<&ReportManifest::version>("version"),
    field<&ReportManifest::report_id>("reportId"),
    field<&ReportManifest::name>("name"),
    field<&ReportManifest::dataset_ids>("datasetIds"),
    field<&ReportManifest::references>("references").defaulted().skip_if_empty(),
    field<&ReportManifest::saved_by>("savedBy"),
    field<&ReportManifest::saved_at>("savedAt"),
    field<&ReportManifest::deleted>("deleted").defaulted(),
};
constexpr json::RecordForm kReportManifest{"struct ReportManifest", kReportManifestFields};

constexpr json::FieldForm kPointerFields[] = {
    field<&Pointer::manifest>("manifest"),
};
constexpr json::RecordForm kPointer{"struct Pointer", kPointerFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<ReportManifest>) { return kReportManifest; }
const json::RecordForm& json_form(std::type_identity<Pointer>) { return kPointer; }

}  // namespace tabrix::core
