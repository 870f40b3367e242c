#pragma once
// Small look-ups and collections that single steps of other operations share: resolving the
// column names of a Workbench statement and the field names a reload names against a name table,
// copying an object without its null members (the `new` member of a commit's audit record, whose
// nulls the record lists under `cleared` instead), indexing optional records by their key text
// (the commit drain), and the `examples` object of a dataset's description.
//
// Each is a plain function of its arguments: nothing is kept, and all are safe to call from any
// thread.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tabrix-core/json/value.hpp"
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

/// A copy of `object` without the members whose value is null, the others in their order.
[[nodiscard]] core::json::Object copy_non_null_members(const core::json::Object& object);

/// The present records of `records` by the text `key_of` gives for each (a copy of it): absent
/// entries are skipped and a later record of a key replaces the earlier one.
template <class Record, class KeyOf>
[[nodiscard]] std::map<std::string, Record> index_records_by_key(std::span<const std::optional<Record>> records,
                                                                 KeyOf key_of) {
  std::map<std::string, Record> index;
  for (const std::optional<Record>& record : records)
    if (record) index.insert_or_assign(std::string(key_of(*record)), *record);
  return index;
}

/// `texts` as a JSON array of strings, in order.
[[nodiscard]] core::json::Array texts_array(std::span<const std::string> texts);

/// The `examples` object of a dataset's description: for each (name, field) pair in order, the
/// name mapped to the array of the texts `collect` (the dataset's `collect_field_examples`) gives
/// for the field. A name that comes twice keeps its first place and takes the later array.
template <class Field, class Collect>
[[nodiscard]] core::json::Object examples_object(std::span<const std::pair<std::string, Field>> fields,
                                                 Collect&& collect) {
  core::json::Object examples;
  for (const auto& [name, field] : fields) {
    const std::vector<std::string> texts = collect(field);
    examples.insert(name, core::json::Value(texts_array(texts)));
  }
  return examples;
}

}  // namespace tabrix::api
