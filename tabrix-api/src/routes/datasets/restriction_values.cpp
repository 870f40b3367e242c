/*
 * Turns a row restriction into the set of values one field may still show, looking only at the
 * filter. The public function picks the reading that fits the filter's form, and a combined filter
 * calls back into it for each member, so nested filters are worked out from the inside. An absent
 * set means any value, an empty set means none, and the two must not be confused.
 */
#include "routes/datasets/restriction_values.hpp"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>

#include "tabrix-core/cell/value.hpp"

namespace tabrix::api {
namespace {

FieldValues values_of(const core::ValueRules& rules, std::string_view field) {
  std::set<std::string> out;
  for (const core::ValueRule& rule : rules.rules) {
    const auto named = std::ranges::find(rule, field, [](const auto& entry) -> std::string_view { return entry.first; });
    // Rules are alternatives, so one that does not name the field lets any value through, and what
    // the other rules collected no longer limits anything.
    if (named == rule.end()) return {};
    out.insert(named->second.begin(), named->second.end());
  }
  return {std::move(out)};
}

// The part at `position` of a key whose parts are joined by the key separator; none when the key
// has fewer parts.
std::optional<std::string_view> key_part(std::string_view key, std::size_t position) {
  // Drops one leading part per round: with "|" as separator, "a|b|c" at position 1 becomes "b|c",
  // and the cut below leaves "b". On the last part no separator is found and `substr` takes the
  // rest.
  for (std::size_t i = 0; i < position; ++i) {
    const std::size_t cut = key.find(core::kKeySeparator);
    if (cut == std::string_view::npos) return std::nullopt;
    key.remove_prefix(cut + 1);
  }
  return key.substr(0, key.find(core::kKeySeparator));
}

FieldValues values_of(const core::KeySet& keys, std::string_view field) {
  // Must come before the lookup: in an empty list the field is never found, which would read as
  // unrestricted instead of no values.
  if (keys.key_fields.empty()) return {std::set<std::string>()};
  const auto named = std::ranges::find(keys.key_fields, field);
  if (named == keys.key_fields.end()) return {};
  const auto position = static_cast<std::size_t>(std::distance(keys.key_fields.begin(), named));
  std::set<std::string> out;
  // A key with too few parts adds nothing, and a value shared by several keys is kept once.
  for (const std::string& key : keys.keys)
    if (const auto part = key_part(key, position)) out.emplace(*part);
  return {std::move(out)};
}

FieldValues values_of(const core::AllOf& all, std::string_view field) {
  FieldValues out;
  for (const core::RowFilter& member : all.filters) {
    FieldValues own = restriction_values_for_field(member, field);
    if (own.unrestricted()) continue;
    if (out.unrestricted()) {
      out = std::move(own);
      continue;
    }
    // Both sets exist here. {a, b, c} narrowed by {b, c, d} leaves {b, c}; sets with nothing in
    // common leave an empty set, which stays restricted.
    std::erase_if(*out.allowed, [&own](const std::string& value) { return !own.allowed->contains(value); });
  }
  return out;
}

}  // namespace

FieldValues restriction_values_for_field(const core::RowFilter& filter, std::string_view field) {
  return std::visit(
      [field](const auto& form) -> FieldValues {
        using Form = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<Form, core::AllRows>) {
          return {};
        } else if constexpr (std::is_same_v<Form, core::NoRows>) {
          return {std::set<std::string>()};
        } else {
          return values_of(form, field);
        }
      },
      static_cast<const core::RowFilter::variant&>(filter));
}

}  // namespace tabrix::api
