/*
 * Adapts a copied report definition to its new workspace by replacing the ids it holds. The report
 * id and the dataset entries are rewritten first, then the summary calculations are renumbered,
 * which yields a table from old reference texts to new ones. That table is finally applied to the
 * whole definition, so texts elsewhere that name a calculation follow its new id. Parts that lack
 * the expected JSON shape are left as they are.
 */
#include "tabrix-engine/reports/support_copy_report.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace tabrix::engine {
namespace {

using core::json::Value;

constexpr std::int64_t kLowestSigned = std::numeric_limits<std::int64_t>::min();

// A summary calculation id as the definition holds it: any whole number that fits 64 signed bits.
std::optional<std::int64_t> signed_id(const Value* id) {
  if (id == nullptr) return std::nullopt;
  if (const auto* negative = id->if_signed()) return *negative;
  // Larger unsigned values would turn negative in the cast, so they count as no id.
  if (const auto* positive = id->if_unsigned();
      positive && *positive <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(*positive);
  return std::nullopt;
}

// A dataset that was not copied gets id 0, so the entry does not go on naming the old dataset.
// Entries whose id is 0 or not an unsigned number keep it. The nested "dataset" object is updated
// together with the outer id so that the two agree, and "reportId" is replaced only where it is
// present.
void rebind_datasets(Value* datasets, std::uint64_t workspace, std::uint64_t report_id, const CopiedIds& ids) {
  auto* list = datasets == nullptr ? nullptr : datasets->if_array();
  if (list == nullptr) return;
  for (Value& element : *list) {
    auto* entry = element.if_object();
    if (entry == nullptr) continue;
    const Value* given = entry->find("datasetId");
    const auto* old_id = given == nullptr ? nullptr : given->if_unsigned();
    if (old_id != nullptr && *old_id != 0) {
      const auto mapped = ids.find(*old_id);
      const std::uint64_t new_id = mapped == ids.end() ? 0 : mapped->second;
      entry->insert("datasetId", Value(new_id));
      if (auto* named = entry->find("dataset"); named != nullptr && named->if_object() != nullptr) {
        named->if_object()->insert("workspaceId", Value(workspace));
        named->if_object()->insert("datasetId", Value(new_id));
      }
    }
    if (Value* own = entry->find("reportId"); own != nullptr) *own = Value(report_id);
  }
}

std::string summary_reference(std::int64_t id) { return fmt::format("summary:{}", id); }
std::string summary_reference(std::uint64_t id) { return fmt::format("summary:{}", id); }

// Renumbers the calculations and gives the texts that named them by their old ids.
TextReplacements rebind_calcs(Value* calcs, const CopiedIds& ids) {
  // Take ids 5, 7 and -2 with 5 mapped to 40. The lowest is -2, so fresh ids start at -3: 5
  // becomes 40, 7 becomes -3 and -2 stays. The table then sends "summary:5" to "summary:40" and
  // "summary:7" to "summary:-3".
  TextReplacements table;
  auto* list = calcs == nullptr ? nullptr : calcs->if_array();
  if (list == nullptr) return table;
  std::int64_t lowest = 0;
  for (const Value& element : *list) {
    const auto* entry = element.if_object();
    if (const auto id = entry == nullptr ? std::nullopt : signed_id(entry->find("summaryCalcId")); id && *id < lowest)
      lowest = *id;
  }
  // Unmapped calculations take ids below every listed one, so no fresh id meets a listed id; none
  // is left once the lowest signed value is taken.
  std::optional<std::int64_t> fresh;
  if (lowest != kLowestSigned) fresh = lowest - 1;
  for (Value& element : *list) {
    auto* entry = element.if_object();
    if (entry == nullptr) continue;
    const auto id = signed_id(entry->find("summaryCalcId"));
    // Ids below 1 are kept, which is why fresh ids have to start beneath them.
    if (!id || *id < 1) continue;
    const auto old_id = static_cast<std::uint64_t>(*id);
    if (const auto mapped = ids.find(old_id); mapped != ids.end()) {
      entry->insert("summaryCalcId", Value(mapped->second));
      table.insert_or_assign(summary_reference(old_id), summary_reference(mapped->second));
      continue;
    }
    // Once the fresh ids run out, an unmapped calculation keeps its old id and gets no table
    // entry, so texts naming it still match.
    if (!fresh) continue;
    entry->insert("summaryCalcId", Value(*fresh));
    table.insert_or_assign(summary_reference(old_id), summary_reference(*fresh));
    fresh = *fresh == kLowestSigned ? std::nullopt : std::optional<std::int64_t>(*fresh - 1);
  }
  return table;
}

}  // namespace

void rebind_support_copy_report(Value& definition, std::uint64_t workspace, std::uint64_t report_id,
                                const CopiedIds& datasets, const CopiedIds& calcs) {
  // A null definition becomes an empty object so that it can hold the report id; any other
  // non-object is returned unchanged.
  if (definition.is_null()) definition = Value(core::json::Object{});
  auto* report = definition.if_object();
  if (report == nullptr) return;
  report->insert("reportId", Value(report_id));
  rebind_datasets(report->find("datasets"), workspace, report_id, datasets);
  const TextReplacements table = rebind_calcs(report->find("summaryCalculations"), calcs);
  replace_texts_deep(definition, table);
}

// Replaces texts that equal a table key as a whole; object keys and partial matches are untouched.
// A replaced text is not looked at again, so entries that map 5 to 7 and 7 to 9 do not chain. The
// explicit stack keeps deep nesting off the call stack, and its pointers stay valid because
// containers are neither grown nor shrunk during the walk.
void replace_texts_deep(Value& value, const TextReplacements& table) {
  if (table.empty()) return;
  std::vector<Value*> pending{&value};
  while (!pending.empty()) {
    Value* next = pending.back();
    pending.pop_back();
    if (const auto text = next->if_text()) {
      if (const auto found = table.find(std::string(*text)); found != table.end()) *next = Value(found->second);
    } else if (auto* list = next->if_array()) {
      for (Value& element : *list) pending.push_back(&element);
    } else if (auto* object = next->if_object()) {
      for (auto& member : *object) pending.push_back(&member.value);
    }
  }
}

}  // namespace tabrix::engine
