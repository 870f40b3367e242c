#include "tabrix-core/dataset/row_filter.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "tabrix-core/storage/record.hpp"
#include "tabrix-core/cell/value.hpp"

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

std::string record_text(const Record& record, const FieldDef& field) {
  auto it = record.fields.find(field.field_id);
  return cell_text(text_mode(field.type), it == record.fields.end() ? nullptr : &it->second);
}

bool entry_holds(std::span<const FieldDef> fields, const Record& record, const std::string& name,
                 const std::vector<std::string>& allowed) {
  const FieldDef* field = field_named(fields, name);
  if (field == nullptr) return false;
  const std::string text = record_text(record, *field);
  const TextMode mode = text_mode(field->type);
  for (const std::string& a : allowed)
    if (text_by_mode(mode, a) == text) return true;
  return false;
}

bool rule_holds(std::span<const FieldDef> fields, const Record& record, const ValueRule& rule) {
  for (const auto& [name, allowed] : rule)
    if (!entry_holds(fields, record, name, allowed)) return false;
  return true;
}

bool key_matches(std::span<const FieldDef> fields, const Record& record, const KeySet& set) {
  if (set.key_fields.empty()) return false;
  std::string key;
  for (std::size_t i = 0; i < set.key_fields.size(); ++i) {
    const FieldDef* field = field_named(fields, set.key_fields[i]);
    if (field == nullptr) return false;
    std::string part = record_text(record, *field);
    if (part.empty()) return false;
    if (i != 0) key += kKeySeparator;
    key += part;
  }
  return set.keys.contains(key);
}

}  // namespace

bool filter_matches(const RowFilter& filter, std::span<const FieldDef> fields, const Record& record) {
  struct Visitor {
    std::span<const FieldDef> fields;
    const Record& record;
    bool operator()(const AllRows&) const { return true; }
    bool operator()(const NoRows&) const { return false; }
    bool operator()(const ValueRules& v) const {
      for (const ValueRule& rule : v.rules)
        if (rule_holds(fields, record, rule)) return true;
      return false;
    }
    bool operator()(const KeySet& k) const { return key_matches(fields, record, k); }
    bool operator()(const AllOf& a) const {
      for (const RowFilter& f : a.filters)
        if (!filter_matches(f, fields, record)) return false;
      return true;
    }
  };
  return std::visit(Visitor{fields, record}, static_cast<const RowFilter::variant&>(filter));
}

RowFilter all_of_filters(std::vector<RowFilter> filters) {
  std::vector<RowFilter> kept;
  kept.reserve(filters.size());
  for (RowFilter& f : filters) {
    if (std::holds_alternative<AllRows>(f)) continue;
    if (std::holds_alternative<NoRows>(f)) return NoRows{};
    if (auto* all = std::get_if<AllOf>(&f)) {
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
