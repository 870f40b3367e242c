/*
 * Joins several row filters into one and finds the schema fields that a filter names.
 * all_of_filters simplifies as it joins, so its callers may get AllRows, NoRows or a single filter
 * instead of an AllOf; filter_field_ids walks whatever shape results, going into AllOf members by
 * recursion.
 */
#include "tabrix-core/dataset/row_filter.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

namespace tabrix::core {
namespace {

const FieldDef* field_named(std::span<const FieldDef> fields, std::string_view name) {
  for (const FieldDef& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

void add_named_fields(const RowFilter& filter, std::span<const FieldDef> fields, std::vector<std::uint32_t>& out) {
  const auto add = [&](const std::string& name) {
    const FieldDef* field = field_named(fields, name);
    // Names the schema lacks are skipped, and each id is listed once, in the order first met.
    if (field != nullptr && std::find(out.begin(), out.end(), field->field_id) == out.end()) out.push_back(field->field_id);
  };
  if (const auto* rules = std::get_if<ValueRules>(&filter)) {
    for (const ValueRule& rule : rules->rules)
      for (const auto& entry : rule) add(entry.first);
  } else if (const auto* keys = std::get_if<KeySet>(&filter)) {
    for (const std::string& name : keys->key_fields) add(name);
  } else if (const auto* all = std::get_if<AllOf>(&filter)) {
    for (const RowFilter& member : all->filters) add_named_fields(member, fields, out);
  }
}

}  // namespace

RowFilter all_of_filters(std::vector<RowFilter> filters) {
  std::vector<RowFilter> kept;
  kept.reserve(filters.size());
  for (RowFilter& f : filters) {
    if (std::holds_alternative<AllRows>(f)) continue;
    // One NoRows settles the result, so later filters are not looked at.
    if (std::holds_alternative<NoRows>(f)) return NoRows{};
    if (auto* all = std::get_if<AllOf>(&f)) {
      // Opens one level: AllRows, A, AllOf{B, C} becomes AllOf{A, B, C}. The inner members are
      // taken as they are, without the tests above.
      for (RowFilter& inner : all->filters) kept.push_back(std::move(inner));
      continue;
    }
    kept.push_back(std::move(f));
  }
  if (kept.empty()) return AllRows{};
  if (kept.size() == 1) return std::move(kept.front());
  return AllOf{std::move(kept)};
}

std::vector<std::uint32_t> filter_field_ids(const RowFilter& filter, std::span<const FieldDef> fields) {
  std::vector<std::uint32_t> out;
  add_named_fields(filter, fields, out);
  return out;
}

}  // namespace tabrix::core
