/*
 * Gives the JSON layer the member table of ImportResult, handed out by type through json_form.
 */
#include "tabrix-core/storage/import_result.hpp"

#include "tabrix-core/json/form.hpp"

namespace tabrix::core {
namespace {

using json::field;

// No member is marked as defaulted or skipped, so a record count of zero is still written out.
constexpr json::FieldForm kImportResultFields[] = {
    field<&ImportResult::dataset_id>("datasetId"),
    field<&ImportResult::import_id>("importId"),
    field<&ImportResult::generation>("generation"),
    field<&ImportResult::manifest_version>("manifestVersion"),
    field<&ImportResult::first_record_id>("firstRecordId"),
    field<&ImportResult::record_count>("recordCount"),
};
constexpr json::RecordForm kImportResult{"struct ImportResult", kImportResultFields};

}  // namespace

const json::RecordForm& json_form(std::type_identity<ImportResult>) { return kImportResult; }

}  // namespace tabrix::core
