#include "tabrix-core/dataset/names.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace tabrix::core {
namespace {

// In UTF-8 these bytes stand only for themselves, never inside another character.
bool has_control_character(std::string_view name) noexcept {
  return std::ranges::any_of(name, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7F;
  });
}

std::expected<void, std::string> check_field_name(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(std::string("a field needs a name"));
  // Queries trim a name in brackets, so they would read "a " and " a" as the field a.
  if (trimmed.size() != name.size())
    return std::unexpected(fmt::format("field '{}': the name cannot begin or end with white space", name));
  if (char_count(name) > kMaxNameChars)
    return std::unexpected(fmt::format("the name of field '{}' is longer than {} characters", name, kMaxNameChars));
  if (has_control_character(name))
    return std::unexpected(fmt::format("field '{}': the name cannot contain control characters", name));
  // Every row reader skips such members as hidden columns, so a field of the name could never be
  // given a value.
  if (is_hidden_column_name(name))
    return std::unexpected(fmt::format("field '{}': the name cannot begin with two underscores", name));
  return {};
}

}  // namespace

std::expected<std::string, std::string> check_dataset_name(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(std::string("a dataset needs a name"));
  if (char_count(trimmed) > kMaxNameChars)
    return std::unexpected(fmt::format("a dataset's name is at most {} characters", kMaxNameChars));
  if (has_control_character(trimmed))
    return std::unexpected(std::string("a dataset's name cannot contain control characters"));
  return std::string(trimmed);
}

std::expected<void, std::string> check_new_field_names(std::span<const FieldDef> fields,
                                                       std::span<const ColumnSpec> columns) {
  std::unordered_set<std::string_view> known;
  known.reserve(fields.size() + columns.size());
  for (const FieldDef& f : fields) known.insert(f.name);
  // Built at the first new column: most merges (every import of known columns) add nothing.
  std::optional<std::unordered_map<std::string, std::string_view>> by_folded;
  for (const auto& [name, type] : columns) {
    if (!known.insert(name).second) continue;
    if (auto checked = check_field_name(name); !checked) return checked;
    if (!by_folded) {
      by_folded.emplace();
      for (const FieldDef& f : fields) by_folded->try_emplace(lower_case(f.name), f.name);
    }
    const auto [it, fresh] = by_folded->try_emplace(lower_case(name), name);
    if (!fresh)
      return std::unexpected(fmt::format("field '{}' differs from field '{}' only in letter case", name, it->second));
  }
  return {};
}

}  // namespace tabrix::core
