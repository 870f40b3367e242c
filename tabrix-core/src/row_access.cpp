/*
 * Works out which rows a reader gets from an access document, a user id and group ids. The entries
 * found for the user and the groups go through rule_of one at a time, and the rules that result
 * are returned together. When no restricted field is named or no entry gives a rule, the answer is
 * NoRows.
 */
#include "tabrix-core/row_access.hpp"

#include <utility>

namespace tabrix::core {
namespace {

// The rule that `entry` gives over the restricted fields, or nothing when a field it leaves
// unnamed may not be seen at all.
std::optional<ValueRule> rule_of(const RowAccessDocument& document, const RowAccessEntry& entry) {
  ValueRule rule;
  for (const std::string& name : document.field_names) {
    // An entry that names the field with an empty list counts as not naming it, so the field's
    // starting access decides.
    if (auto it = entry.find(name); it != entry.end() && !it->second.empty()) {
      rule.insert_or_assign(name, it->second);
      continue;
    }
    auto start = document.starting_access.find(name);
    if (start == document.starting_access.end() || start->second != StartingAccess::AllValues)
      return std::nullopt;
    rule.insert_or_assign(name, std::vector<std::string>{std::string(kAllValues)});
  }
  return rule;
}

}  // namespace

RowFilter resolve_row_access(const RowAccessDocument& document, std::optional<std::uint64_t> user_id,
                             std::span<const std::uint64_t> group_ids) {
  if (!document.enabled) return AllRows{};
  if (document.field_names.empty()) return NoRows{};

  std::vector<const RowAccessEntry*> entries;
  if (user_id)
    if (auto it = document.users.find(*user_id); it != document.users.end()) entries.push_back(&it->second);
  for (std::uint64_t group : group_ids)
    if (auto it = document.groups.find(group); it != document.groups.end()) entries.push_back(&it->second);
  static const RowAccessEntry kNoEntry;
  // A reader without entries is judged by starting access alone: the empty entry gives a rule if
  // each restricted field starts at AllValues, and nothing otherwise.
  if (entries.empty()) entries.push_back(&kNoEntry);

  ValueRules rules;
  for (const RowAccessEntry* entry : entries)
    if (auto rule = rule_of(document, *entry)) rules.rules.push_back(std::move(*rule));
  if (rules.rules.empty()) return NoRows{};
  return rules;
}

}  // namespace tabrix::core
