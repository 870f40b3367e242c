/*
 * Extracts tenant and report id pairs from a user's stored favourites, skipping each entry that
 * does not yield both numbers.
 */
#include "reports/favorite_keys.hpp"

#include <optional>
#include <string_view>

namespace tabrix::engine {
namespace {

// A missing member and one of the wrong kind give the same empty result, so the caller needs a
// single test.
std::optional<std::uint64_t> whole_member(const core::json::Object& entry, std::string_view key) {
  const core::json::Value* value = entry.find(key);
  if (value == nullptr) return std::nullopt;
  // Non-negative whole numbers are always held unsigned; negatives and fractions are not.
  if (const std::uint64_t* n = value->if_unsigned()) return *n;
  return std::nullopt;
}

}  // namespace

std::vector<std::pair<std::uint64_t, std::uint64_t>> favorite_report_keys(std::span<const core::json::Value> favorites) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
  for (const core::json::Value& favorite : favorites) {
    const core::json::Object* entry = favorite.if_object();
    if (entry == nullptr) continue;
    const auto tenant = whole_member(*entry, "tenantId");
    const auto report = whole_member(*entry, "reportId");
    // Tests whether the numbers are present, not their values, so an id of 0 is kept.
    if (tenant && report) keys.emplace_back(*tenant, *report);
  }
  return keys;
}

}  // namespace tabrix::engine
