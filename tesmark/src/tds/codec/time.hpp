#pragma once
// The raw parts of time, date, datetime2 and datetimeoffset values, read out of buffered answer
// bytes (see decode_step.hpp) after the caller has read and checked the value's length byte. The
// records are those of date_time.hpp, whose encoders write the same layouts.

#include <cstdint>
#include <span>

#include "tesmark/date_time.hpp"
#include "tesmark/tds/codec/decode_step.hpp"

namespace tesmark {

/// A time of `scale` in `length` bytes. The pair must agree (3 bytes for scales 0–2, 4 for 3–4,
/// 5 for 5–7); any other pair is "timen: invalid length {scale}" (`Protocol`, showing the scale),
/// with nothing looked at.
[[nodiscard]] DecodeStep<Time> decode_time(std::span<const std::uint8_t> bytes, std::uint8_t scale,
                                           std::uint8_t length);

/// A 3-byte day count, lowest byte first.
[[nodiscard]] DecodeStep<Date> decode_date(std::span<const std::uint8_t> bytes);

/// The time (as `decode_time`), then the 3-byte date.
[[nodiscard]] DecodeStep<DateTime2> decode_datetime2(std::span<const std::uint8_t> bytes, std::uint8_t scale,
                                                     std::uint8_t time_length);

/// The `DateTime2` (as `decode_datetime2`), then the offset in minutes as a signed 16-bit number.
[[nodiscard]] DecodeStep<DateTimeOffset> decode_datetimeoffset(std::span<const std::uint8_t> bytes,
                                                               std::uint8_t scale, std::uint8_t time_length);

}  // namespace tesmark
