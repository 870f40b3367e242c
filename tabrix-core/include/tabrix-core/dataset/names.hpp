#pragma once
// The names that a dataset and its fields may be given. Stored data addresses a field by its name
// byte for byte, while queries and settings find it by the name as a user types it, without
// regard to letter case (full Unicode lower-case mapping, `lower_case`). A name that one of those
// could not tell from another, or could not write at all, is refused when it is given, so that
// every stored field can be read back by name.
//
// The checks apply where a name is given, never where a stored one is read: a dataset stored
// before them, with fields that differ only in letter case, still opens, and a change that lists
// those fields again leaves them as they are.
//
// Refusals are sentences in lower case without a final full stop, naming a field in single
// quotes. Every function here is pure and safe to call from any thread.

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "tabrix-core/dataset/schema.hpp"

namespace tabrix::core {

/// The longest dataset or field name, in Unicode code points (a malformed byte counts as one), as
/// long as the name of a saved or replay query may be.
inline constexpr std::size_t kMaxNameChars = 128;

/// What the names of a row object's hidden columns begin with ("__rowId", "__version", ...).
inline constexpr std::string_view kHiddenColumnPrefix = "__";

/// Whether a row object's member of this name is a hidden column, which every row reader skips
/// and no field may be named as.
[[nodiscard]] constexpr bool is_hidden_column_name(std::string_view name) noexcept {
  return name.starts_with(kHiddenColumnPrefix);
}

/// `name` trimmed of White_Space, as a dataset is stored under it. Refusals, the first that
/// applies: "a dataset needs a name" (nothing left), "a dataset's name is at most 128 characters",
/// "a dataset's name cannot contain control characters" (U+0000 to U+001F and U+007F inside it).
[[nodiscard]] std::expected<std::string, std::string> check_dataset_name(std::string_view name);

/// Refuses the first of `columns` that would become a new field beside `fields` (its name is not
/// that of one of `fields` or of an earlier column, byte for byte) with a name that cannot be
/// given, in this order:
///   "a field needs a name" (the empty name or one of White_Space only, which no query can write);
///   "field '<name>': the name cannot begin or end with white space" (queries trim the name);
///   "the name of field '<name>' is longer than 128 characters";
///   "field '<name>': the name cannot contain control characters" (U+0000 to U+001F, U+007F);
///   "field '<name>': the name cannot begin with two underscores" (`is_hidden_column_name`);
///   "field '<name>' differs from field '<other>' only in letter case", when the full Unicode
///   lower-case mappings of the two names are equal, <other> being one of `fields` or an earlier
///   new column ("Ä" and "ä" are refused together, "Straße" and "STRASSE" are not).
/// Names are taken as given, untrimmed. Columns that are all known cost no case mapping.
[[nodiscard]] std::expected<void, std::string> check_new_field_names(std::span<const FieldDef> fields,
                                                                     std::span<const ColumnSpec> columns);

}  // namespace tabrix::core
