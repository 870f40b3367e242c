#pragma once
// Names looked up in a name table: the column names of a Workbench statement against the columns of
// its table, and the field names a reload names against the fields of the dataset. Both resolvers
// go the same way: each name in order, the first without an entry ending the whole call with the
// refusal of its caller's own kind.
//
// Plain functions of their arguments: nothing is kept, and all are safe to call from any thread.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-engine/engine_error.hpp"
#include "tabrix-query/script_error.hpp"

namespace tabrix::api {

/// One name of a name table: a column of a Workbench table or a field of a dataset.
struct NameTableEntry {
  std::string name;
  std::uint32_t index = 0;       ///< the column's position or the field's id
  std::uint8_t value_type = 0;   ///< the value type's code
  friend bool operator==(const NameTableEntry&, const NameTableEntry&) = default;
};

/// A column a statement names, found in its table.
struct ResolvedColumn {
  std::uint32_t index = 0;
  std::uint8_t value_type = 0;
  friend bool operator==(const ResolvedColumn&, const ResolvedColumn&) = default;
};

/// A field a reload names, found in the dataset.
struct ResolvedReloadKey {
  std::string name;
  std::uint32_t field_id = 0;
  std::uint8_t value_type = 0;
  friend bool operator==(const ResolvedReloadKey&, const ResolvedReloadKey&) = default;
};

/// The entry of `table` whose name has exactly the bytes of `name` (case matters), the first of
/// several; nullptr when none has.
[[nodiscard]] const NameTableEntry* find_name_entry(std::span<const NameTableEntry> table, std::string_view name);

/// The entries of `names`, in their order. The first name without an entry fails the whole call
/// with 50007 "unknown column {name}" (the name as given); nothing resolved before it is returned.
[[nodiscard]] std::expected<std::vector<ResolvedColumn>, query::ScriptError> resolve_columns(
    std::span<const std::string> names, std::span<const NameTableEntry> table);

/// The entries of `names`, in their order. The first name without an entry fails the whole call
/// with Invalid "the reload names '{name}', which is not a field of the dataset or of its rows",
/// the text the engine's own reload checks refuse with.
[[nodiscard]] std::expected<std::vector<ResolvedReloadKey>, engine::EngineError> resolve_reload_keys(
    std::span<const std::string> names, std::span<const NameTableEntry> table);

}  // namespace tabrix::api
