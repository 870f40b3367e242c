/*
 * Decides whether a record passes a row filter by visiting the filter's variant. Value rules are
 * alternatives, the entries inside one rule must all hold, and one allowed value is enough for an
 * entry; a key set instead joins the text of several fields into one key and looks it up. Both
 * work on the text made from a cell by its field's type, and both turn a record down when a field
 * name they use has no definition.
 */
#include "tabrix-core/storage/record_filter.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/cell/value.hpp"

namespace tabrix::core {
namespace {

const FieldDef* field_named(std::span<const FieldDef> fields, std::string_view name) {
  for (const FieldDef& f : fields)
    if (f.name == name) return &f;
  return nullptr;
}

std::string record_text(const Record& record, const FieldDef& field) {
  // An absent cell goes through the same conversion as a null pointer, so absence is compared as
  // text too.
  auto it = record.fields.find(field.field_id);
  return cell_text(text_mode(field.type), it == record.fields.end() ? nullptr : &it->second);
}

bool entry_holds(std::span<const FieldDef> fields, const Record& record, const std::string& name,
                 const std::vector<std::string>& allowed) {
  const FieldDef* field = field_named(fields, name);
  if (field == nullptr) return false;
  const std::string text = record_text(record, *field);
  const TextMode mode = text_mode(field->type);
  // Allowed values pass through the field's text mode as the cell did, so both sides have one
  // form.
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
    // One blank part rules out the whole key, even if the other parts are filled.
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
      // An empty rule list matches no row, but a rule without entries matches every row.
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

}  // namespace tabrix::core
