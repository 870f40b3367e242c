#pragma once
// A summary calculation: a formula over one or more datasets whose result a report shows. Each is
// a document of its own; the workspace's catalog keeps a shorter entry of it (`SummaryCalcRef`).
//
// Members are declared in the order of the stored document ("u{tenant}/summary-calcs/{id}.json";
// a workspace export's "summary-calculations.json" holds a list of them in the same form). JSON
// form: one object, keys in camel case in declaration order ("summaryCalcId", "name", "formula",
// "primaryDatasetId", "datasetIds", "format", "higherIsBetter", "description", "createdBy",
// "createdAt", "updatedAt"); `description` is left out when empty, every other member is always
// written, the times in UTC with "Z". On reading, `format` and `description` default to the empty
// text and `higher_is_better` to true (null is refused for all three); every other member is
// required. Unknown members are skipped, a member given twice is refused, and the array of the
// eleven values in declaration order is read too (it must reach `updatedAt`, since the required
// `createdBy` follows the defaulted members). The reader checks no invariant across members: the
// save operation trims and checks the texts and lists the primary dataset first.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/time/rfc3339.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}

/// One summary calculation as stored.
struct SummaryCalcSummary {
  std::uint64_t summary_calc_id = 0;  ///< its id in the workspace; also names its document
  std::string name;     ///< as users see it
  std::string formula;  ///< in the formula language
  std::uint64_t primary_dataset_id = 0;
  std::vector<std::uint64_t> dataset_ids;  ///< every dataset the formula reads, as stored
  std::string format;                      ///< how the result is shown; empty for none
  bool higher_is_better = true;  ///< whether a higher result counts as the better one
  std::string description;
  std::uint64_t created_by = 0;
  UtcDateTime created_at;
  UtcDateTime updated_at;
  friend bool operator==(const SummaryCalcSummary&, const SummaryCalcSummary&) = default;
};

const json::RecordForm& json_form(std::type_identity<SummaryCalcSummary>);

}  // namespace tabrix::core
