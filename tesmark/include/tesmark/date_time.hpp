#pragma once
// The server's two legacy date-time encodings, as they travel on the wire: whole days since
// 1900-01-01 and the time of day in fragments (1/300 s for DateTime, minutes for SmallDateTime).
// Both print in diagnostics as "DateTime { days: D, seconds_fragments: F }" and
// "SmallDateTime { days: D, seconds_fragments: F }", numbers in decimal.

#include <fmt/format.h>

#include <cstdint>

namespace tesmark {

struct DateTime {
  std::int32_t days = 0;
  std::uint32_t seconds_fragments = 0;
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct SmallDateTime {
  std::uint16_t days = 0;
  std::uint16_t seconds_fragments = 0;
  friend bool operator==(const SmallDateTime&, const SmallDateTime&) = default;
};

}  // namespace tesmark

template <>
struct fmt::formatter<tesmark::DateTime> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const tesmark::DateTime& v, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<tesmark::SmallDateTime> : fmt::formatter<fmt::string_view> {
  fmt::format_context::iterator format(const tesmark::SmallDateTime& v, fmt::format_context& ctx) const;
};
