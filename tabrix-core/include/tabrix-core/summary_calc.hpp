#pragma once
// A summary calculation: a formula over one or more datasets whose result a report shows. Each is
// a document of its own; the workspace's catalog keeps a shorter entry of it (`SummaryCalcRef`).
//
// Members are declared in the order of the stored document. JSON form: one object with every
// member, keys in camel case ("summaryCalcId", …, "higherIsBetter", "description", "createdBy",
// "createdAt", "updatedAt"); every member is required when read; unknown members are skipped.

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "tabrix-core/rfc3339.hpp"

namespace tabrix::core {

namespace json {
struct RecordForm;
}

struct SummaryCalcSummary {
  std::uint64_t summary_calc_id = 0;
  std::string name;
  std::string formula;  ///< in the formula language
  std::uint64_t primary_dataset_id = 0;
  std::vector<std::uint64_t> dataset_ids;  ///< every dataset the formula reads
  std::string format;                      ///< how the result is shown; empty for none
  bool higher_is_better = true;
  std::string description;
  std::uint64_t created_by = 0;
  UtcDateTime created_at;
  UtcDateTime updated_at;
  friend bool operator==(const SummaryCalcSummary&, const SummaryCalcSummary&) = default;
};

const json::RecordForm& json_form(std::type_identity<SummaryCalcSummary>);

}  // namespace tabrix::core
