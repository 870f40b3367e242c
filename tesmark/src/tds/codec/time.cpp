/*
 * Decodes the time and date layouts as a chain: the offset form calls the datetime2 form, which
 * calls the time form and then the date form. The two outer functions work out their full size
 * first and replace an inner request for bytes with a request for that size. A refused time length
 * travels outward as the same error.
 */
#include "tds/codec/time.hpp"

#include "tds/codec/little_endian.hpp"

namespace tesmark {

namespace {

// Built out of line, so the decoders every time value goes through keep small frames.
[[gnu::cold, gnu::noinline]] TdsError refused_time_length(std::uint8_t scale) {
  return TdsError::protocol(fmt::format("timen: invalid length {}", scale));
}

}  // namespace

DecodeStep<Time> decode_time(std::span<const std::uint8_t> bytes, std::uint8_t scale, std::uint8_t length) {
  const auto expected = Time::byte_len(scale);
  // A pair that disagrees is refused even over an empty span: scale 7 expects 5 bytes, so a length
  // of 4 fails here.
  if (!expected || *expected != length) {
    return refused_time_length(scale);
  }
  if (bytes.size() < length) return NeedBytes{length};
  return {Time{detail::load_le(bytes.data(), length), scale}, length};
}

DecodeStep<Date> decode_date(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 3) return NeedBytes{3};
  return {Date{static_cast<std::uint32_t>(detail::load_le(bytes.data(), 3))}, 3};
}

DecodeStep<DateTime2> decode_datetime2(std::span<const std::uint8_t> bytes, std::uint8_t scale,
                                       std::uint8_t time_length) {
  const std::size_t total = std::size_t{time_length} + 3;
  auto time = decode_time(bytes, scale, time_length);
  if (!time.done()) {
    // Once the time's length is good nothing refuses the value: wait for all of it at once.
    if (time.need()) return NeedBytes{total};
    // Neither done nor waiting leaves only the refusal, so this call is here to change the step's
    // type.
    return std::move(time).map<DateTime2>([](Time) { return DateTime2{}; });
  }
  if (bytes.size() < total) return NeedBytes{total};
  return {DateTime2{decode_date(bytes.subspan(time_length)).value(), time.value()}, total};
}

DecodeStep<DateTimeOffset> decode_datetimeoffset(std::span<const std::uint8_t> bytes, std::uint8_t scale,
                                                 std::uint8_t time_length) {
  const std::size_t total = std::size_t{time_length} + 5;
  auto datetime2 = decode_datetime2(bytes, scale, time_length);
  if (!datetime2.done()) {
    if (datetime2.need()) return NeedBytes{total};
    return std::move(datetime2).map<DateTimeOffset>([](DateTime2) { return DateTimeOffset{}; });
  }
  if (bytes.size() < total) return NeedBytes{total};
  // The signed cast yields negative offsets: bytes C4 FF load as 65476 and become -60.
  const auto offset = static_cast<std::int16_t>(detail::load_le(bytes.data() + time_length + 3, 2));
  return {DateTimeOffset{datetime2.value(), offset}, total};
}

}  // namespace tesmark
