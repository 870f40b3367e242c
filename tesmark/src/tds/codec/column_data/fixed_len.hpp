#pragma once
// Values of the fixed-length column types, which carry no length prefix, and of datetime and
// smalldatetime, whether their column is fixed (Datetime, Datetime4) or variable (Datetimen).
// Both read one value out of buffered answer bytes (see decode_step.hpp).

#include <cstdint>
#include <span>

#include "tesmark/tds/codec/column_value.hpp"
#include "tesmark/tds/codec/decode_step.hpp"
#include "tesmark/tds/codec/type_codes.hpp"

namespace tesmark {

/// The value of a column of type `code`: Null takes no byte and is `I32` NULL; Int1 `U8`
/// (unsigned), Bit `Bit` (any non-zero byte is true), Int2 `I16`, Int4 `I32`, Int8 `I64`, Float4
/// `F32`, Float8 `F64`, Money and Money4 `F64` (as `decode_money` with 8 and 4), Datetime
/// `DateTime`, Datetime4 `SmallDateTime`. Never refuses.
[[nodiscard]] DecodeStep<ColumnValue> decode_fixed_len_value(std::span<const std::uint8_t> bytes, FixedLenCode code);

/// A datetime or smalldatetime value whose length the caller has read (`received`) of a column
/// declared with length `declared`. The received length chooses: 8 is `DateTime`, 4 is
/// `SmallDateTime`, 0 is the NULL of the declared length's kind (4 `SmallDateTime`, 8
/// `DateTime`); anything else is "datetimen: length of {declared} is invalid" (`Protocol`, the
/// declared length), with nothing looked at.
[[nodiscard]] DecodeStep<ColumnValue> decode_datetimen(std::span<const std::uint8_t> bytes, std::uint8_t received,
                                                       std::uint8_t declared);

}  // namespace tesmark
