/*
 * Picks the first value of every list, in order; each list must hold at least one value.
 */
#include "tabrix-api/routes/reports/filter_reconciliation.hpp"

namespace tabrix::api {

std::vector<std::string> first_filter_values(std::span<const std::vector<std::string>> lists) {
  std::vector<std::string> out;
  out.reserve(lists.size());
  for (const std::vector<std::string>& list : lists) out.push_back(list.front());
  return out;
}

}  // namespace tabrix::api
