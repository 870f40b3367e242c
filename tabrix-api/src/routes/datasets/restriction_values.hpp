#pragma once
// Which values of one field a reader can possibly see, worked out from the reader's row
// restriction (`lookup_item_access`, access/authorize.hpp) without reading any row: what the
// live-access answer lists for a field. Pure; safe on any thread.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tabrix-core/dataset/row_filter.hpp"

namespace tabrix::api {

/// The values of one field a restriction leaves a reader: none is unrestricted (any value);
/// otherwise the texts it may see, in byte order (possibly none).
struct FieldValues {
  std::optional<std::set<std::string>> allowed;
  [[nodiscard]] bool unrestricted() const noexcept { return !allowed.has_value(); }
  friend bool operator==(const FieldValues&, const FieldValues&) = default;
};

/// The values of `field` (compared byte for byte) that `filter` lets a reader see:
/// - `AllRows`: unrestricted;
/// - `ValueRules` (any of its rules): unrestricted as soon as one rule is empty or does not name
///   the field, else every text the rules allow for it; no rules, none;
/// - `NoRows`: none, never unrestricted;
/// - `KeySet`: unrestricted when the field is not among its key fields, else the texts at the
///   field's first position of every key; a key set without key fields names no row: none;
/// - `AllOf`: the members in order, an unrestricted one changing nothing and a restricted one
///   narrowing what is left to the values both allow; no members, unrestricted.
[[nodiscard]] FieldValues restriction_values_for_field(const core::RowFilter& filter, std::string_view field);

}  // namespace tabrix::api
