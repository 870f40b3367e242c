/*
 * Turns the values people type into row-access rules into the key form that rules store, and keeps
 * the lists, added values and written spellings of a document consistent with those keys. Each
 * conversion goes through access_value_text, so a rule's value and an added value of the same
 * field type can be compared as plain strings. On a save, rules are normalised first; the raw and
 * the normalised rules together then yield the spellings to remember. Renames and removals work
 * later on the stored keys directly.
 */
#include "tabrix-engine/access/row_access_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>
#include <vector>

#include "tabrix-core/cell/value.hpp"
#include "tabrix-core/text/text.hpp"

namespace tabrix::engine {
namespace {

bool is_filter_column(std::span<const std::string> filter_columns, std::string_view name) {
  return std::ranges::find(filter_columns, name) != filter_columns.end();
}

// Sorting comes first because unique drops just neighbouring repeats: ["b", "a", "b"] becomes
// ["a", "b", "b"] and then ["a", "b"].
void sort_unique(std::vector<std::string>& values) {
  std::ranges::sort(values);
  const auto repeats = std::ranges::unique(values);
  values.erase(repeats.begin(), repeats.end());
}

EngineError mixes_all_values(std::string_view label, std::string_view column) {
  return EngineError::invalid(fmt::format("{}: '{}' mixes All values with other values", label, column));
}

// A filter column's stored list: ["*"] alone, or the values in key form, sorted, each once.
std::expected<std::vector<std::string>, EngineError> column_values(const core::FieldDef& field,
                                                                   const std::vector<std::string>& given,
                                                                   std::string_view label) {
  // All values stands for the whole column, so it must be the sole entry. The size is taken before
  // repeats are dropped, so ["*", "*"] is refused as well.
  if (std::ranges::find(given, core::kAllValues) != given.end()) {
    if (given.size() != 1) return std::unexpected(mixes_all_values(label, field.name));
    return given;
  }
  std::vector<std::string> keys;
  keys.reserve(given.size());
  for (const std::string& value : given) keys.push_back(access_value_text(field.type, value));
  // Repeats are dropped after keying, since values typed differently can share one key.
  sort_unique(keys);
  // " * " in a text column keys as "*": stored beside other values it would read as All values
  // mixed with them, which no stored list may hold.
  if (keys.size() > 1 && std::ranges::find(keys, core::kAllValues) != keys.end())
    return std::unexpected(mixes_all_values(label, field.name));
  return keys;
}

// Notes how values were typed wherever that differs from their key, filed under column and key.
// The input is the raw rules, because normalising loses the typed form. Surrounding white space
// doesn't count as a spelling, and blank values and All values are passed over. Several users or
// groups typing the same key add to one set.
void gather_spellings(const core::DatasetSchema& schema, std::span<const std::string> filter_columns,
                      const std::map<std::uint64_t, core::RowAccessEntry>& raw, WrittenSpellings& spelled) {
  for (const auto& [id, rule] : raw) {
    for (const auto& [column, values] : rule) {
      const core::FieldDef* field = core::find_field(schema, column);
      if (field == nullptr || !is_filter_column(filter_columns, column)) continue;
      for (const std::string& value : values) {
        const std::string_view trimmed = core::trim_white_space(value);
        if (trimmed.empty() || trimmed == core::kAllValues) continue;
        std::string key = access_value_text(field->type, trimmed);
        if (key != trimmed) spelled[column][std::move(key)].emplace(trimmed);
      }
    }
  }
}

// Makes an entry, with no spellings yet, for each value that the normalised rules hold in a filter
// column. Indexing alone creates it, and a value already noted keeps what it has.
void note_stored_values(std::span<const std::string> filter_columns,
                        const std::map<std::uint64_t, core::RowAccessEntry>& rules, WrittenSpellings& used) {
  for (const auto& [id, rule] : rules)
    for (const auto& [column, values] : rule) {
      if (!is_filter_column(filter_columns, column)) continue;
      for (const std::string& value : values)
        if (value != core::kAllValues) used[column][value];
    }
}

}  // namespace

std::string access_value_text(core::FieldType type, std::string_view value) {
  return core::text_by_mode(core::text_mode(type), value);
}

// Gives one rule in stored form, or no value if it holds nothing worth storing. Keys must be
// filter columns or fields of the schema. In the result each filter column has a list, empty if
// the rule didn't mention it, while non-empty lists of other schema fields are carried over
// exactly as given, without keying or sorting.
std::expected<std::optional<core::RowAccessEntry>, EngineError> normalise_access_rule(
    const core::DatasetSchema& schema, std::span<const std::string> filter_columns, const core::RowAccessEntry& rule,
    std::string_view label) {
  for (const auto& [key, values] : rule)
    if (!is_filter_column(filter_columns, key) && core::find_field(schema, key) == nullptr)
      return std::unexpected(EngineError::invalid(fmt::format("{}: '{}' is not a filter column", label, key)));
  // This is also true of a rule with no entries at all, so an empty rule and one with just empty
  // lists are treated alike. It runs after the key check, so an unknown field is reported even if
  // its list is empty.
  if (std::ranges::all_of(rule, [](const auto& entry) { return entry.second.empty(); }))
    return std::optional<core::RowAccessEntry>{};

  core::RowAccessEntry normalised;
  for (const auto& [key, values] : rule)
    if (!is_filter_column(filter_columns, key) && !values.empty()) normalised.emplace(key, values);
  static const std::vector<std::string> kNoValues;
  for (const std::string& column : filter_columns) {
    const core::FieldDef* field = core::find_field(schema, column);
    if (field == nullptr) return std::unexpected(EngineError::invalid(fmt::format("unknown field '{}'", column)));
    const auto given = rule.find(column);
    auto values = column_values(*field, given == rule.end() ? kNoValues : given->second, label);
    if (!values) return std::unexpected(std::move(values.error()));
    normalised.insert_or_assign(column, std::move(*values));
  }
  return normalised;
}

std::expected<AddedValueKey, EngineError> added_value_key(const core::DatasetSchema& schema,
                                                          std::string_view field_name, std::string_view value) {
  const core::FieldDef* field = core::find_field(schema, field_name);
  if (field == nullptr) return std::unexpected(EngineError::invalid(fmt::format("unknown field '{}'", field_name)));
  AddedValueKey added{std::string(core::trim_white_space(value)), {}};
  added.key = access_value_text(field->type, added.value);
  // The key is what rules store: "\u{FEFF}*" keys as All values and a lone U+FEFF as nothing.
  const auto blank_or_all = [](std::string_view text) { return text.empty() || text == core::kAllValues; };
  if (blank_or_all(added.value) || blank_or_all(added.key))
    return std::unexpected(EngineError::invalid(fmt::format("'{}' can't be added as a value", value)));
  return added;
}

// Appends the inputs that have no id yet, that is value_id 0, and tells whether it appended any. A
// value already stored under the same field and key is skipped. Since appended values join the
// list being searched, a repeat within the same inputs is caught too.
std::expected<bool, EngineError> assign_added_value_ids(core::RowAccessDoc& document,
                                                        const core::DatasetSchema& schema,
                                                        std::span<const AddedValueInput> inputs) {
  bool appended = false;
  for (const AddedValueInput& input : inputs) {
    if (input.value_id != 0) continue;
    auto added = added_value_key(schema, input.field_name, input.value);
    if (!added) return std::unexpected(std::move(added.error()));
    const bool known = std::ranges::any_of(document.added_values, [&](const core::AddedValue& stored) {
      return stored.field_name == input.field_name && stored.key == added->key;
    });
    if (known) continue;
    // The next id lies above both the counter and the largest id in the list: a counter of 4 with
    // stored ids 2 and 7 gives 8. Keeping the counter in the document means the id of a deleted
    // last value isn't handed out again.
    std::uint64_t last = document.last_added_value_id;
    for (const core::AddedValue& stored : document.added_values) last = std::max(last, stored.value_id);
    document.last_added_value_id = last + 1;
    document.added_values.push_back(core::AddedValue{document.last_added_value_id, input.field_name,
                                                     std::move(added->value), std::move(added->key)});
    appended = true;
  }
  return appended;
}

// Applies renames and removals of stored keys to one field's lists for users and groups, then
// forgets the old keys' spellings. Names must be in key form, as they are compared with stored
// values directly. A list that loses its last value stays in the rule as an empty list.
void apply_value_changes(core::RowAccessDoc& document, std::string_view field_name,
                         const std::map<std::string, std::string>& renames, const std::set<std::string>& removals) {
  const auto rewrite = [&](std::map<std::uint64_t, core::RowAccessEntry>& rules) {
    for (auto& [id, rule] : rules) {
      const auto list = rule.find(std::string(field_name));
      if (list == rule.end()) continue;
      std::vector<std::string> kept;
      kept.reserve(list->second.size());
      for (std::string& value : list->second) {
        // Each value is looked up once, so renames don't chain: with a to b and b to c, the list
        // [a, b] becomes [b, c]. A rename wins over a removal of the same value.
        if (const auto renamed = renames.find(value); renamed != renames.end()) {
          kept.push_back(renamed->second);
        } else if (!removals.contains(value)) {
          kept.push_back(std::move(value));
        }
      }
      // A rename can produce a value the list already had and can break the order, so the list is
      // put back into its stored form.
      sort_unique(kept);
      list->second = std::move(kept);
    }
  };
  rewrite(document.users);
  rewrite(document.groups);
  const auto written = document.written.find(std::string(field_name));
  if (written == document.written.end()) return;
  for (const auto& [old_value, new_value] : renames) written->second.erase(old_value);
  for (const std::string& removed : removals) written->second.erase(removed);
}

// Works out which spellings to remember for the values now in use. Entries come from the
// normalised rules alone, so a value that no rule holds any longer loses its spellings. Newly
// typed spellings are joined with those stored earlier, so saving again from the key form doesn't
// lose how a value was once written.
WrittenSpellings collect_written_spellings(const core::DatasetSchema& schema,
                                           std::span<const std::string> filter_columns,
                                           const std::map<std::uint64_t, core::RowAccessEntry>& raw_users,
                                           const std::map<std::uint64_t, core::RowAccessEntry>& raw_groups,
                                           const std::map<std::uint64_t, core::RowAccessEntry>& users,
                                           const std::map<std::uint64_t, core::RowAccessEntry>& groups,
                                           const WrittenSpellings& stored) {
  WrittenSpellings spelled;
  gather_spellings(schema, filter_columns, raw_users, spelled);
  gather_spellings(schema, filter_columns, raw_groups, spelled);
  WrittenSpellings written;
  note_stored_values(filter_columns, users, written);
  note_stored_values(filter_columns, groups, written);
  for (auto& [column, values] : written) {
    for (auto& [value, spellings] : values) {
      // Merge moves the sets' nodes out of spelled, a local that isn't needed afterwards; the
      // stored spellings are read-only and have to be copied.
      if (const auto c = spelled.find(column); c != spelled.end())
        if (const auto v = c->second.find(value); v != c->second.end()) spellings.merge(v->second);
      if (const auto c = stored.find(column); c != stored.end())
        if (const auto v = c->second.find(value); v != c->second.end())
          spellings.insert(v->second.begin(), v->second.end());
      // A value never typed differently from its key is its own spelling, so no set in the result
      // is empty.
      if (spellings.empty()) spellings.insert(value);
    }
  }
  return written;
}

}  // namespace tabrix::engine
