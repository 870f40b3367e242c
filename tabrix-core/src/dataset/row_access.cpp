/*
 * Decides which rows a user may see and defines the JSON shape of the document that says so.
 * resolve_row_access collects the entries for the user and the user's groups, has rule_of turn
 * each into a rule over the restricted fields, and returns the rules as a filter. An entry that
 * yields no rule is dropped while the others still count, so one group's entry can give access
 * where another gives none.
 */
#include "tabrix-core/dataset/row_access.hpp"

#include <utility>

#include "tabrix-core/json/date_time_form.hpp"

namespace tabrix::core {
namespace {

// The rule that `entry` gives over the restricted fields, or nothing when a field it leaves
// unnamed may not be seen at all.
std::optional<ValueRule> rule_of(const RowAccessDoc& document, const RowAccessEntry& entry) {
  ValueRule rule;
  for (const std::string& name : document.field_names) {
    // An entry with an empty value list counts as not naming the field, so the starting access
    // decides in that case too.
    if (auto it = entry.find(name); it != entry.end() && !it->second.empty()) {
      rule.insert_or_assign(name, it->second);
      continue;
    }
    // With fields Region and Team, an entry holding only Region = North, and Team starting as
    // AllValues, the rule is Region = North, Team = kAllValues. If Team has no starting access or
    // another one, the whole entry gives no rule, even though Region was named.
    auto start = document.starting_access.find(name);
    if (start == document.starting_access.end() || start->second != StartingAccess::AllValues)
      return std::nullopt;
    rule.insert_or_assign(name, std::vector<std::string>{std::string(kAllValues)});
  }
  return rule;
}

using json::field;

// Only the words are passed to enum_form, so their order is what ties them to the enumerators and
// must follow the enum's.
constexpr std::string_view kStartingAccessWords[] = {"noAccess", "allValues"};
constexpr json::EnumForm kStartingAccess = json::enum_form<StartingAccess>(kStartingAccessWords);

constexpr json::FieldForm kAddedValueFields[] = {
    field<&AddedValue::value_id>("valueId"),
    field<&AddedValue::field_name>("fieldName"),
    field<&AddedValue::value>("value"),
    field<&AddedValue::key>("key"),
};
constexpr json::RecordForm kAddedValue{"struct AddedValue", kAddedValueFields};

// Every key may be absent: a document saved before a member existed, or never saved, reads as
// row access off with nothing listed.
constexpr json::FieldForm kRowAccessDocFields[] = {
    field<&RowAccessDoc::version>("version").defaulted(),
    field<&RowAccessDoc::enabled>("enabled").defaulted(),
    field<&RowAccessDoc::field_names>("fieldNames").defaulted(),
    field<&RowAccessDoc::starting_access>("startingAccess").defaulted().skip_if_empty(),
    field<&RowAccessDoc::users>("users").defaulted(),
    field<&RowAccessDoc::groups>("groups").defaulted(),
    field<&RowAccessDoc::added_values>("addedValues").defaulted(),
    field<&RowAccessDoc::last_added_value_id>("lastAddedValueId").defaulted(),
    field<&RowAccessDoc::written>("written").defaulted().skip_if_empty(),
    field<&RowAccessDoc::updated_by>("updatedBy").defaulted(),
    field<&RowAccessDoc::updated_at>("updatedAt").skip_if_empty(),
};
constexpr json::RecordForm kRowAccessDoc{"struct RowAccessDoc", kRowAccessDocFields};

}  // namespace

const json::EnumForm& json_form(std::type_identity<StartingAccess>) { return kStartingAccess; }
const json::RecordForm& json_form(std::type_identity<AddedValue>) { return kAddedValue; }
const json::RecordForm& json_form(std::type_identity<RowAccessDoc>) { return kRowAccessDoc; }

std::expected<StartingAccess, json::Error> read_starting_access_json(std::string_view text) {
  return json::read_json_text<StartingAccess>(text, {.two_words_as_one_of = true});
}

RowFilter resolve_row_access(const RowAccessDoc& document, std::optional<std::uint64_t> user_id,
                             std::span<const std::uint64_t> group_ids) {
  // The order of these two tests matters: access that is off shows all rows even when no fields
  // are listed. Access that is on with no fields shows none; without the second test rule_of would
  // return an empty rule.
  if (!document.enabled) return AllRows{};
  if (document.field_names.empty()) return NoRows{};

  std::vector<const RowAccessEntry*> entries;
  if (user_id)
    if (auto it = document.users.find(*user_id); it != document.users.end()) entries.push_back(&it->second);
  for (std::uint64_t group : group_ids)
    if (auto it = document.groups.find(group); it != document.groups.end()) entries.push_back(&it->second);
  // Someone with no entry at all is judged by an empty one, so starting access alone decides: all
  // fields at AllValues gives a rule, anything less gives NoRows. The entry is static so that the
  // pointer to it stays valid.
  static const RowAccessEntry kNoEntry;
  if (entries.empty()) entries.push_back(&kNoEntry);

  ValueRules rules;
  for (const RowAccessEntry* entry : entries)
    if (auto rule = rule_of(document, *entry)) rules.rules.push_back(std::move(*rule));
  // Having no rule left means no access, and this is said as NoRows rather than as an empty rule
  // list.
  if (rules.rules.empty()) return NoRows{};
  return rules;
}

}  // namespace tabrix::core
