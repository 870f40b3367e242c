/*
 * Converts between the calendar types of `tabrix::core` and the day counts, ticks and offsets of
 * the column structs. Going out, a calendar value is rebased from the Unix epoch to year one and
 * its time cut to 100 ns ticks. Coming in, a `ColumnValue` of the wrong type is an error, a NULL
 * of the right type is an empty optional, and the rest is range-checked while the calendar value
 * is built. `calendar_date` takes a bare `Date` and has only the empty optional to report failure.
 */
#include "tesmark/tds/codec/calendar.hpp"

namespace tesmark {
namespace {

using tabrix::core::NaiveDateTime;
using tabrix::core::OffsetDateTime;
using tabrix::core::UtcDateTime;

// 0001-01-01 and 1900-01-01 counted from 1970-01-01.
constexpr std::int64_t kYearOneFromUnix = -719'162;
// Goes through year one, so both epochs hang on the same constant and cannot drift apart.
constexpr std::int64_t kDay1900FromUnix = kYearOneFromUnix + Date::kDay1900;
constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kSecondsPerDay = 86'400;
constexpr std::int32_t kMaxOffsetMinutes = 840;

TdsError day_out_of_range(std::int64_t days) {
  return TdsError::protocol(fmt::format("date day offset {} is out of the representable range", days));
}

TdsError cannot_interpret(const ColumnValue& value, std::string_view target) {
  return TdsError::conversion(fmt::format("cannot interpret {} as an {} value", value, target));
}

// A count of a day or more wraps: 90,061.5 seconds gives second 3,661 and 500,000,000 ns.
TimeOfDay time_of_day(const Time& time) noexcept {
  const std::uint64_t total = time_nanoseconds(time);
  return {static_cast<std::uint32_t>(total / kNanosPerSecond % kSecondsPerDay),
          static_cast<std::uint32_t>(total % kNanosPerSecond)};
}

std::expected<NaiveDateTime, TdsError> datetime2_calendar(const DateTime2& value) {
  const auto days = static_cast<std::int32_t>(value.date.days);
  const TimeOfDay t = time_of_day(value.time);
  // The sign test catches counts above the signed 32-bit range, which the cast has turned
  // negative.
  if (days < 0) return std::unexpected(day_out_of_range(days));
  const auto out = NaiveDateTime::from_days(kYearOneFromUnix + days, t.second_of_day, t.nanosecond);
  if (!out) return std::unexpected(day_out_of_range(days));
  return *out;
}

}  // namespace

// Needs a day no earlier than 0001-01-01, since the result is unsigned. 1970-01-01 is day 0 there
// and 719,162 here.
Date date_from_calendar(const NaiveDateTime& date) noexcept {
  return Date{static_cast<std::uint32_t>(date.days() - kYearOneFromUnix)};
}

// Scale 7 means ticks of 100 ns, and the remainder is dropped: 1 s and 150 ns become 10,000,001
// ticks.
Time time_from_time_of_day(const TimeOfDay& time) noexcept {
  return Time{(std::uint64_t{time.second_of_day} * kNanosPerSecond + time.nanosecond) / 100, 7};
}

DateTime2 datetime2_from_date_time(const NaiveDateTime& value) noexcept {
  return DateTime2{date_from_calendar(value), time_from_time_of_day({value.second_of_day(), value.nanosecond()})};
}

// The stored date and time are UTC, with the offset beside them. Seconds of the offset are cut, so
// 5,430 s is kept as 90 minutes, while the instant itself is unaffected.
DateTimeOffset datetimeoffset_from_offset_date_time(const OffsetDateTime& value) noexcept {
  return DateTimeOffset{datetime2_from_date_time(value.to_utc().wall()),
                        static_cast<std::int16_t>(value.offset_seconds() / 60)};
}

std::optional<NaiveDateTime> calendar_date(const Date& date) noexcept {
  const auto days = static_cast<std::int32_t>(date.days);
  if (days < 0) return std::nullopt;
  return NaiveDateTime::from_days(kYearOneFromUnix + days);
}

std::expected<std::optional<NaiveDateTime>, TdsError> date_time_from_value(const ColumnValue& value) {
  if (const auto* v = value.get_if<DateTime>()) {
    if (!*v) return std::nullopt;
    const std::uint64_t fragments = (*v)->seconds_fragments;
    const auto second = static_cast<std::uint32_t>(fragments / DateTime::kFragmentsPerSecond % kSecondsPerDay);
    // Multiplying before dividing keeps the fraction of a second. The largest 32-bit count times
    // 10^9 is about 4.3 * 10^18, which fits in 64 bits.
    const auto nanosecond =
        static_cast<std::uint32_t>(fragments * kNanosPerSecond / DateTime::kFragmentsPerSecond % kNanosPerSecond);
    const auto out = NaiveDateTime::from_days(kDay1900FromUnix + (*v)->days, second, nanosecond);
    if (!out) return std::unexpected(day_out_of_range((*v)->days));
    return *out;
  }
  if (const auto* v = value.get_if<SmallDateTime>()) {
    if (!*v) return std::nullopt;
    // Counted in minutes: 1,439 is the last accepted value, and 1,440 gives 86,400 and is refused,
    // where `DateTime` above wraps instead.
    const std::uint32_t seconds = std::uint32_t{(*v)->seconds_fragments} * 60;
    if (seconds >= kSecondsPerDay) {
      return std::unexpected(
          TdsError::protocol(fmt::format("smalldatetime seconds-of-day {} is out of range", seconds)));
    }
    // Any u16 day count after 1900 is a calendar date.
    return NaiveDateTime::from_days(kDay1900FromUnix + (*v)->days, seconds);
  }
  if (const auto* v = value.get_if<DateTime2>()) {
    if (!*v) return std::nullopt;
    return datetime2_calendar(**v);
  }
  // A NULL of another type lands here too, because the type is tested before the NULL.
  return std::unexpected(cannot_interpret(value, "NaiveDateTime"));
}

std::expected<std::optional<TimeOfDay>, TdsError> time_of_day_from_value(const ColumnValue& value) {
  if (const auto* v = value.get_if<Time>()) {
    if (!*v) return std::nullopt;
    return time_of_day(**v);
  }
  return std::unexpected(cannot_interpret(value, "TimeOfDay"));
}

std::expected<std::optional<OffsetDateTime>, TdsError> date_time_offset_from_value(const ColumnValue& value) {
  const auto* v = value.get_if<DateTimeOffset>();
  if (v == nullptr) return std::unexpected(cannot_interpret(value, "OffsetDateTime"));
  if (!*v) return std::nullopt;
  const auto utc = datetime2_calendar((*v)->datetime2);
  if (!utc) return std::unexpected(utc.error());
  const std::int32_t offset = (*v)->offset;
  if (offset < -kMaxOffsetMinutes || offset > kMaxOffsetMinutes) {
    return std::unexpected(TdsError::protocol(
        fmt::format("datetimeoffset offset {} minutes is outside the valid -14:00..=+14:00 range", offset)));
  }
  // The offset moves only the local view; the day in the error below is the UTC one.
  const auto out = OffsetDateTime::from_utc(UtcDateTime(*utc), offset * 60);
  // Only a UTC time on the calendar's last day, seen east of UTC, leaves it.
  if (!out) return std::unexpected(day_out_of_range(static_cast<std::int32_t>((*v)->datetime2.date.days)));
  return *out;
}

}  // namespace tesmark
