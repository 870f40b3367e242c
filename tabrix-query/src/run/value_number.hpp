#pragma once
// A typed value read as a number, for range tests on bounds that may arrive as text.

#include <optional>

#include "tabrix-formula/value.hpp"

namespace tabrix::query {

/// A finite number itself; a non-empty text by `text_to_number` when that is finite; a boolean 1
/// or 0; none for a blank, the empty text, NaN and the infinities.
[[nodiscard]] std::optional<double> value_as_number(const formula::FormulaValue& value);

}  // namespace tabrix::query
