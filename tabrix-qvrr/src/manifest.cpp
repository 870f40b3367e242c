/*
 * Describes the manifest's records as static field tables and reads and writes them through those
 * tables. A manifest is first parsed into a free value; manifest_format_version can then look at
 * its version without typing the rest, and manifest_from_value turns the same value into records.
 * write_manifest goes the other way, from records to indented text.
 */
#include "tabrix-qvrr/manifest.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::qvrr {
namespace {

namespace json = core::json;

constexpr json::FieldForm kSavedByFields[] = {
    json::field<&SavedBy::app>("app"),
    json::field<&SavedBy::version>("version"),
};
constexpr json::RecordForm kSavedBy{"struct SavedBy", kSavedByFields};

// Without defaulted, a summary that has no "kind" member would be refused; with it, the field
// keeps its default value.
constexpr json::FieldForm kReportSummaryFields[] = {
    json::field<&ReportSummary::name>("name"),
    json::field<&ReportSummary::kind>("kind").defaulted(),
    json::field<&ReportSummary::pages>("pages"),
    json::field<&ReportSummary::visuals>("visuals"),
};
constexpr json::RecordForm kReportSummary{"struct ReportSummary", kReportSummaryFields};

// The three skip_if_empty members are left out of the written entry when unset, so an entry with
// no source, reference or time shows only the first four.
constexpr json::FieldForm kManifestDatasetFields[] = {
    json::field<&ManifestDataset::dir>("dir"),
    json::field<&ManifestDataset::name>("name"),
    json::field<&ManifestDataset::mode>("mode"),
    json::field<&ManifestDataset::row_count>("rowCount"),
    json::field<&ManifestDataset::source_dataset_id>("sourceDatasetId").skip_if_empty(),
    json::field<&ManifestDataset::reference>("reference").skip_if_empty(),
    json::field<&ManifestDataset::as_of>("asOf").skip_if_empty(),
};
constexpr json::RecordForm kManifestDataset{"struct ManifestDataset", kManifestDatasetFields};

constexpr json::FieldForm kManifestFields[] = {
    json::field<&Manifest::format_version>("formatVersion"),
    json::field<&Manifest::kind>("kind"),
    json::field<&Manifest::created_at>("createdAt"),
    json::field<&Manifest::saved_by>("savedBy"),
    json::field<&Manifest::report>("report"),
    json::field<&Manifest::datasets>("datasets"),
};
constexpr json::RecordForm kManifest{"struct Manifest", kManifestFields};

}  // namespace

// The tables have static storage, so the references returned here stay valid for the whole run.
const json::RecordForm& json_form(std::type_identity<SavedBy>) { return kSavedBy; }
const json::RecordForm& json_form(std::type_identity<ReportSummary>) { return kReportSummary; }
const json::RecordForm& json_form(std::type_identity<ManifestDataset>) { return kManifestDataset; }
const json::RecordForm& json_form(std::type_identity<Manifest>) { return kManifest; }

// Answers 0 when the value is not an object, has no "formatVersion", or holds something other than
// an unsigned number there, such as the text "1". It reports no error, so callers must treat 0 as
// no usable version.
std::uint32_t manifest_format_version(const json::Value& manifest) {
  const json::Object* object = manifest.if_object();
  if (object == nullptr) return 0;
  const json::Value* version = object->find("formatVersion");
  if (version == nullptr) return 0;
  const std::uint64_t* n = version->if_unsigned();
  return n == nullptr ? 0 : static_cast<std::uint32_t>(*n);
}

std::expected<Manifest, json::Error> manifest_from_value(const json::Value& manifest) {
  return json::read_json_value<Manifest>(manifest);
}

std::string write_manifest(const Manifest& manifest) { return json::write_json_pretty(manifest); }

}  // namespace tabrix::qvrr
