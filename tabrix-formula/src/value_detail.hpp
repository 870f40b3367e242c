#pragma once
// What the value operations, the collation and the sort keys share beyond value.hpp.

#include <compare>
#include <string_view>

#include "tabrix-formula/value.hpp"

namespace tabrix::formula {

[[nodiscard]] inline ValueOrder value_order(std::weak_ordering order) noexcept {
  return order < 0 ? ValueOrder::Less : order > 0 ? ValueOrder::Greater : ValueOrder::Equal;
}

/// Less, equal or greater by `<`: numbers (never NaN here) and truth values.
template <class T>
[[nodiscard]] ValueOrder value_order_of(const T& a, const T& b) noexcept {
  return a < b ? ValueOrder::Less : b < a ? ValueOrder::Greater : ValueOrder::Equal;
}

/// `collate_texts` of both texts in Unicode lower case, without building the lower-cased texts
/// when both are ASCII.
[[nodiscard]] std::weak_ordering collate_lowered(std::string_view left, std::string_view right);

/// The truth of a text as `formula_truthy` has it: false when, trimmed of script white space and
/// lower-cased, it is "", "0" or "false".
[[nodiscard]] bool text_truthy(std::string_view text);

}  // namespace tabrix::formula
