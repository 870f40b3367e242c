/*
 * Writes date and time values in their little-endian wire form, converts between them and prints
 * them for diagnostics. A time is a count of increments of 10^-scale seconds, and its scale
 * decides both its width on the wire and the factor used in conversions. The composite types
 * encode by calling their parts in wire order and pass on the first error.
 */
#include "tesmark/date_time.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tds/codec/little_endian.hpp"

namespace tesmark {
namespace {

// Powers of ten by exponent, 0 to 9; callers must keep the index within that range.
constexpr std::uint64_t kPow10[10] = {1,         10,         100,         1'000,         10'000,
                                      100'000,   1'000'000,  10'000'000,  100'000'000,   1'000'000'000};

TdsError invalid_scale(std::uint8_t scale) { return TdsError::protocol(fmt::format("timen: invalid scale {}", scale)); }

}  // namespace

std::expected<void, TdsError> Date::encode(std::vector<std::uint8_t>& out) const {
  if (days > kMaxWireDays) {
    return std::unexpected(TdsError::protocol(fmt::format("date day count {} is out of the 3-byte range", days)));
  }
  detail::append_le(out, days, 3);
  return {};
}

// Each width holds a full day at the largest scale of its group: 86,400 x 10^2 is below 2^24,
// 86,400 x 10^4 below 2^32 and 86,400 x 10^7 below 2^40.
std::expected<std::uint8_t, TdsError> Time::byte_len(std::uint8_t scale) {
  if (scale <= 2) return 3;
  if (scale <= 4) return 4;
  if (scale <= 7) return 5;
  return std::unexpected(invalid_scale(scale));
}

std::expected<void, TdsError> Time::encode(std::vector<std::uint8_t>& out) const {
  const auto len = byte_len(scale);
  if (!len) return std::unexpected(len.error());
  // Any bits left above the field would be lost in writing. At scale 0 the field has 3 bytes, so
  // 16,777,215 passes and 16,777,216, shifted by 24, leaves 1 and is refused. The test for 8 keeps
  // the shift below 64 bits, where it would be undefined.
  if (*len < 8 && increments >> (8 * *len) != 0) {
    return std::unexpected(TdsError::protocol(fmt::format(
        "time increments {} do not fit the {}-byte field for scale {}", increments, *len, scale)));
  }
  detail::append_le(out, increments, *len);
  return {};
}

// The time goes first, then the date: 5 + 3 bytes at scale 7. If the date is refused, the time's
// bytes are already in `out`.
std::expected<void, TdsError> DateTime2::encode(std::vector<std::uint8_t>& out) const {
  if (auto t = time.encode(out); !t) return t;
  return date.encode(out);
}

std::expected<void, TdsError> DateTimeOffset::encode(std::vector<std::uint8_t>& out) const {
  if (auto d = datetime2.encode(out); !d) return d;
  // The cast keeps a negative offset as two's complement: -60 becomes 0xFFC4 and is written as C4
  // FF.
  detail::append_le(out, static_cast<std::uint16_t>(offset), 2);
  return {};
}

void DateTime::encode(std::vector<std::uint8_t>& out) const {
  // Days before 1900 are negative and go out as two's complement, so -1 is written as FF FF FF FF.
  detail::append_le(out, static_cast<std::uint32_t>(days), 4);
  detail::append_le(out, seconds_fragments, 4);
}

void SmallDateTime::encode(std::vector<std::uint8_t>& out) const {
  detail::append_le(out, days, 2);
  detail::append_le(out, seconds_fragments, 2);
}

// Rebases the day count from year 1 to 1900 and turns the increments into fragments of 1/300
// second. At scale 7, 10,000,000 increments are one second: x 100 x 300 / 10^9 = 300. The division
// comes last and drops the remainder, so 5 ms at scale 3, which is 1.5 fragments, gives 1.
std::expected<DateTime, TdsError> datetime2_to_datetime(const DateTime2& value) {
  if (value.date.days < Date::kDay1900) {
    return std::unexpected(TdsError::conversion(fmt::format(
        "invalid datetime, expecting a date not earlier than 1900-01-01 but got {} days after year 1",
        value.date.days)));
  }
  const std::uint8_t scale = value.time.scale;
  // Checked before the table is used, since `9 - scale` would otherwise fall outside it.
  if (scale > 9) {
    return std::unexpected(TdsError::protocol(fmt::format("invalid datetime2 scale {}, expected 0..=9", scale)));
  }
  // 128 bits: increments of a large time at scale 0 times 10^9 times 300 overflow 64.
  const unsigned __int128 fragments = static_cast<unsigned __int128>(value.time.increments) * kPow10[9 - scale] *
                                      DateTime::kFragmentsPerSecond / kPow10[9];
  return DateTime{static_cast<std::int32_t>(value.date.days - Date::kDay1900),
                  static_cast<std::uint32_t>(fragments)};
}

// Goes through floating point and cuts off digits that the new scale cannot hold, without
// rounding: 1239 at scale 3 becomes 123 at scale 2. An equal scale returns early and leaves the
// value exactly as it was.
Time rescale_time(const Time& time, std::uint8_t scale) {
  if (time.scale == scale) return time;
  const double scaled =
      static_cast<double>(time.increments) * std::pow(10.0, static_cast<double>(int{scale} - int{time.scale}));
  std::uint64_t increments = 0;
  if (!(scaled > 0)) {
    increments = 0;  // also NaN
  } else if (scaled >= 18446744073709551616.0) {
    // The bound is 2^64; converting a double that large to 64 bits is undefined, so the result is
    // pinned to the maximum.
    increments = std::numeric_limits<std::uint64_t>::max();
  } else {
    increments = static_cast<std::uint64_t>(scaled);
  }
  return Time{increments, scale};
}

// At scale 7, 5 increments are 500 ns; from scale 9 on, the increments are returned as they are.
// An overflowing product saturates, and the result is capped at the signed 64-bit maximum, so it
// can be stored in an `int64_t`.
std::uint64_t time_nanoseconds(const Time& time) noexcept {
  const std::uint64_t multiplier = time.scale >= 9 ? 1 : kPow10[9 - time.scale];
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(time.increments, multiplier, &total)) total = std::numeric_limits<std::uint64_t>::max();
  return std::min<std::uint64_t>(total, std::numeric_limits<std::int64_t>::max());
}

}  // namespace tesmark

fmt::format_context::iterator fmt::formatter<tesmark::Date>::format(const tesmark::Date& v,
                                                                     fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "Date({})", v.days);
}

fmt::format_context::iterator fmt::formatter<tesmark::Time>::format(const tesmark::Time& v,
                                                                     fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "Time {{ increments: {}, scale: {} }}", v.increments, v.scale);
}

// The parts print through their own formatters above, giving for example "DateTime2 { date:
// Date(1), time: Time { increments: 5, scale: 7 } }".
fmt::format_context::iterator fmt::formatter<tesmark::DateTime2>::format(const tesmark::DateTime2& v,
                                                                          fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "DateTime2 {{ date: {}, time: {} }}", v.date, v.time);
}

fmt::format_context::iterator fmt::formatter<tesmark::DateTimeOffset>::format(const tesmark::DateTimeOffset& v,
                                                                               fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "DateTimeOffset {{ datetime2: {}, offset: {} }}", v.datetime2, v.offset);
}

fmt::format_context::iterator fmt::formatter<tesmark::DateTime>::format(const tesmark::DateTime& v,
                                                                         fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "DateTime {{ days: {}, seconds_fragments: {} }}", v.days, v.seconds_fragments);
}

fmt::format_context::iterator fmt::formatter<tesmark::SmallDateTime>::format(const tesmark::SmallDateTime& v,
                                                                              fmt::format_context& ctx) const {
  return fmt::format_to(ctx.out(), "SmallDateTime {{ days: {}, seconds_fragments: {} }}", v.days,
                        v.seconds_fragments);
}
