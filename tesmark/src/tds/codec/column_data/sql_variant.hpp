#pragma once
// sql_variant values: each carries its own base type and that type's properties ahead of the
// value. Every length and count is checked before it is trusted, and only the base types a
// variant may hold are read.

#include <cstdint>
#include <span>

#include "tesmark/tds/codec/column_value.hpp"
#include "tesmark/tds/codec/decode_step.hpp"

namespace tesmark {

/// One sql_variant value over buffered bytes (see decode_step.hpp), from its four-byte total
/// length (0 is `String` NULL). A fixed-length base type's value must be exactly that type's
/// width ("sql_variant: expected value length {}, got {}"), so that a longer value never leaves
/// bytes behind to be read as the next column. Wide text is always strict.
[[nodiscard]] DecodeStep<ColumnValue> decode_sql_variant(std::span<const std::uint8_t> bytes);

/// "sql_variant: expected {needed} property byte(s), got {carried}", or nothing when they agree.
[[nodiscard]] std::optional<TdsError> check_variant_property_count(std::uint8_t carried, std::uint8_t needed);
/// "sql_variant: expected value length {needed}, got {carried}", or nothing when they agree.
[[nodiscard]] std::optional<TdsError> check_variant_value_length(std::size_t carried, std::size_t needed);

}  // namespace tesmark
