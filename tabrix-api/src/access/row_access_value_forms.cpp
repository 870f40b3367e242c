/*
 * Walks the rules in the order given and files each differently written value under its field and
 * stored form; `restricting` only decides which fields count.
 */
#include "access/row_access_value_forms.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "tabrix-core/text/text.hpp"
#include "tabrix-engine/access/row_access_values.hpp"

namespace tabrix::api {

RowAccessValueForms row_access_value_forms(const core::DatasetSchema& schema,
                                           std::span<const std::string> rule_fields,
                                           std::span<const core::RowAccessEntry> restricting,
                                           std::span<const core::RowAccessEntry> rules) {
  // A field whose lists are empty or hold nothing but "*" is not restricted, since `any_of` over
  // an empty list is false.
  const auto restricted = [&](const std::string& field) {
    return std::ranges::any_of(restricting, [&](const core::RowAccessEntry& rule) {
      const auto list = rule.find(field);
      return list != rule.end() &&
             std::ranges::any_of(list->second, [](const std::string& v) { return v != core::kAllValues; });
    });
  };
  RowAccessValueForms forms;
  for (const core::RowAccessEntry& rule : rules) {
    for (const std::string& name : rule_fields) {
      const core::FieldDef* field = core::find_field(schema, name);
      const auto list = rule.find(name);
      if (field == nullptr || list == rule.end()) continue;
      for (const std::string& value : list->second) {
        const std::string_view trimmed = core::trim_white_space(value);
        if (trimmed.empty() || trimmed == core::kAllValues) continue;
        std::string form = engine::access_value_text(field->type, trimmed);
        // A text value " abc " trims to "abc", which is also its stored form, so nothing is
        // recorded for it. `trimmed` only views into the rule's string, so `emplace_back` builds a
        // string the result owns.
        if (form != trimmed && restricted(name)) forms[name][std::move(form)].emplace_back(trimmed);
      }
    }
  }
  return forms;
}

}  // namespace tabrix::api
