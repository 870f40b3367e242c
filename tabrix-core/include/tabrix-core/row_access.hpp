#pragma once
// Row access: which rows of a dataset each reader sees.
//
// A dataset's row-access document names the restricted fields and, per person and per group, the
// values of those fields that they may see; what a reader may see of a field that his rules do not
// mention is the field's starting access. `resolve_row_access` turns the document and one reader
// into that reader's `RowFilter`. It reads nothing but its arguments and is safe to call from any
// thread.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tabrix-core/row_filter.hpp"

namespace tabrix::core {

/// What a reader may see of a restricted field that his rules do not mention.
enum class StartingAccess : std::uint8_t { AllValues, NoAccess };

/// The rules of one person or group: for each field name, the value texts allowed. The list
/// ["*"] stands for every value of the field.
using RowAccessEntry = std::map<std::string, std::vector<std::string>>;

/// The members of a dataset's row-access document that decide a reader's rows. The document holds
/// more (its version, the values added to it, who wrote it when); the row-access code that owns
/// the document keeps those beside these.
struct RowAccessDocument {
  bool enabled = false;                  ///< off: every reader sees every row
  std::vector<std::string> field_names;  ///< the restricted fields, in their order
  std::map<std::string, StartingAccess> starting_access;
  std::map<std::uint64_t, RowAccessEntry> users;   ///< by user id
  std::map<std::uint64_t, RowAccessEntry> groups;  ///< by group id
  friend bool operator==(const RowAccessDocument&, const RowAccessDocument&) = default;
};

/// The text that stands for every value of a field in a rule.
inline constexpr std::string_view kAllValues = "*";

/// The reader's filter: `AllRows` when row access is off; `NoRows` when it restricts no field;
/// otherwise one rule for each entry that applies to the reader (his own under `user_id`, when
/// given, then each group's in the order of `group_ids`; one empty entry when none applies),
/// mapping every restricted field to the entry's allowed texts, or to ["*"] where the entry names
/// none and the field starts with `AllValues`. An entry that leaves a field starting with
/// `NoAccess` (or with no starting access) unnamed gives no rule. `ValueRules` when a rule is left,
/// else `NoRows`.
///
/// The ["*"] list is carried as it is: `filter_matches` knows no wildcard and lets no row by on it
/// (unless a cell holds "*"), so the caller that applies the filter decides what it means.
[[nodiscard]] RowFilter resolve_row_access(const RowAccessDocument& document,
                                           std::optional<std::uint64_t> user_id,
                                           std::span<const std::uint64_t> group_ids);

}  // namespace tabrix::core
