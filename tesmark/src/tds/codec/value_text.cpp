#include "tesmark/tds/codec/value_text.hpp"

#include <charconv>
#include <type_traits>

#include "tabrix-core/text/float_digits.hpp"
#include "tesmark/tds/codec/calendar.hpp"

namespace tesmark {
namespace {

using tabrix::core::NaiveDateTime;

// `value` in decimal, zero-padded to `width`: a read hands on every date and time of a result as
// text, so these run once per cell and stay off the format-string parser.
void append_padded(std::string& out, std::uint64_t value, std::size_t width) {
  char digits[20];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const auto count = static_cast<std::size_t>(end - digits);
  if (count < width) out.append(width - count, '0');
  out.append(digits, count);
}

void append_fraction(std::string& out, std::uint32_t nanosecond) {
  if (nanosecond == 0) return;
  out += '.';
  if (nanosecond % 1'000'000 == 0) {
    append_padded(out, nanosecond / 1'000'000, 3);
  } else if (nanosecond % 1'000 == 0) {
    append_padded(out, nanosecond / 1'000, 6);
  } else {
    append_padded(out, nanosecond, 9);
  }
}

void append_date(std::string& out, const NaiveDateTime& t) {
  const auto year = t.year();
  if (year < 0) {
    fmt::format_to(std::back_inserter(out), "{:04}", year);
  } else {
    append_padded(out, static_cast<std::uint64_t>(year), 4);
  }
  out += '-';
  append_padded(out, t.month(), 2);
  out += '-';
  append_padded(out, t.day(), 2);
}

void append_time(std::string& out, std::uint32_t second_of_day, std::uint32_t nanosecond) {
  append_padded(out, second_of_day / 3600, 2);
  out += ':';
  append_padded(out, second_of_day / 60 % 60, 2);
  out += ':';
  append_padded(out, second_of_day % 60, 2);
  append_fraction(out, nanosecond);
}

std::string date_time_text(const NaiveDateTime& t, char separator) {
  std::string out;
  out.reserve(40);
  append_date(out, t);
  out += separator;
  append_time(out, t.second_of_day(), t.nanosecond());
  return out;
}

std::string guid_text(const Guid& g) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < g.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    fmt::format_to(std::back_inserter(out), "{:02x}", g.bytes[i]);
  }
  return out;
}

template <class T>
std::optional<std::string> payload_text(const ColumnValue& value, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "1" : "0";
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return tabrix::core::plain_float_text(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_same_v<T, Guid>) {
    return guid_text(v);
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return std::nullopt;
  } else if constexpr (std::is_same_v<T, Numeric>) {
    return v.to_text();
  } else if constexpr (std::is_same_v<T, XmlData>) {
    return v.data;
  } else if constexpr (std::is_same_v<T, Date>) {
    const auto day = calendar_date(v);
    if (!day) return std::nullopt;
    std::string out;
    append_date(out, *day);
    return out;
  } else if constexpr (std::is_same_v<T, Time>) {
    const auto t = time_of_day_from_value(value);
    if (!t || !*t) return std::nullopt;
    std::string out;
    append_time(out, (*t)->second_of_day, (*t)->nanosecond);
    return out;
  } else if constexpr (std::is_same_v<T, DateTimeOffset>) {
    const auto t = date_time_offset_from_value(value);
    if (!t || !*t) return std::nullopt;
    std::string out = date_time_text((*t)->local(), 'T');
    const std::int32_t minutes = (*t)->offset_seconds() / 60;
    const std::int32_t a = minutes < 0 ? -minutes : minutes;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", minutes < 0 ? '-' : '+', a / 60, a % 60);
    return out;
  } else {
    static_assert(std::is_same_v<T, DateTime> || std::is_same_v<T, SmallDateTime> || std::is_same_v<T, DateTime2>);
    const auto t = date_time_from_value(value);
    if (!t || !*t) return std::nullopt;
    return date_time_text(**t, ' ');
  }
}

}  // namespace

std::optional<std::string> column_value_text(const ColumnValue& value) {
  return std::visit(
      [&](const auto& payload) -> std::optional<std::string> {
        if (!payload) return std::nullopt;
        return payload_text(value, *payload);
      },
      value.payload());
}

}  // namespace tesmark
