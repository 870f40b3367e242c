/*
 * Gives the JSON forms of a report's manifest and of the pointer to one, and builds the full
 * report document from a manifest and its definition. The document reuses the manifest's form, so
 * a member added there appears in both.
 */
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

json::Value report_document_to_value(const ReportManifest& manifest, const json::Value& definition) {
  // The manifest's own form gives every member's value; only "reportId" moves before "version".
  json::Value written = json::write_json_value(manifest);
  json::Object& members = *written.if_object();
  json::Object doc;
  // One more than the manifest has: "reportId" is only moved to the front, and "definition" is
  // new.
  doc.reserve(members.size() + 1);
  // Moving takes the value but leaves the name in `members`; the loop below must skip that name,
  // or the key would appear twice.
  doc.push_back_unchecked("reportId", std::move(*members.find("reportId")));
  for (auto& [name, value] : members)
    if (name != "reportId") doc.push_back_unchecked(std::move(name), std::move(value));
  // Comes last, after all manifest members, and is copied because the caller keeps its definition.
  doc.push_back_unchecked("definition", definition);
  return json::Value(std::move(doc));
}

}  // namespace tabrix::core
