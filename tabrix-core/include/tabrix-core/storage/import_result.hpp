#pragma once
// The record of one finished import into a dataset (imports/<import>.json in the dataset's
// folder): what the import published and which record ids it handed out. The import path writes
// it when the import's generation is published and reads it back to answer for that import.
//
// JSON form, all six members always written in this order and all required on reading:
//
//   {"datasetId":4,"importId":"imp-1","generation":3,"manifestVersion":12,"firstRecordId":101,
//    "recordCount":50}
//
// The array of the six values in this order reads too. Unknown keys are skipped, a key given twice
// is refused, and no member accepts null. "generation" is 32 bits wide; the other numbers 64.

#include <cstdint>
#include <string>
#include <type_traits>

namespace tabrix::core {

namespace json {
struct RecordForm;
}

/// One finished import into a dataset.
struct ImportResult {
  std::uint64_t dataset_id = 0;
  std::string import_id;
  std::uint32_t generation = 0;         ///< the generation the import published
  std::uint64_t manifest_version = 0;   ///< the version of the manifest that published it
  std::uint64_t first_record_id = 0;    ///< the first record id the import handed out
  std::uint64_t record_count = 0;       ///< how many records it added, numbered on from `first_record_id`
  friend bool operator==(const ImportResult&, const ImportResult&) = default;
};

const json::RecordForm& json_form(std::type_identity<ImportResult>);

}  // namespace tabrix::core
