/*
 * Converts a JSON literal first to the payload of its declared type, then to the value kind of the
 * column or parameter it is bound to. The small text readers in the unnamed namespace report
 * failure as an empty optional, and the public functions turn that into a refusal naming the
 * target. The declared type has to travel with the payload from the first step to the second,
 * because dates and date-times share one payload type. Relative dates skip the first step: they
 * are resolved to a midnight in the connection's zone and enter the second as dates. No state is
 * kept between calls.
 */
#include "values/input_values.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "values/float_text.hpp"
#include "tabrix-core/text/byte_encoding.hpp"
#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/unicode.hpp"

namespace qvr::connect {
namespace {

namespace core = tabrix::core;
using connect::ColumnKind;
using core::NaiveDateTime;
using core::ValueType;

// Shared by the reading and the coercing step, so a fraction meant for an integer column is
// refused in the same words as a malformed integer literal.
constexpr std::string_view kNeedsWholeNumber = "needs a whole number";
constexpr std::string_view kNeedsNumber = "needs a number";

// Compares against the ASCII range directly, so the result does not depend on the locale and a
// char with a negative value is simply no digit.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// True for an empty text as well, so callers that need at least one digit check the length
// themselves. The decimal reader relies on this for "12." and ".5", where one side is empty.
bool all_digits(std::string_view text) noexcept { return std::all_of(text.begin(), text.end(), is_digit); }

// Requires a text that passed `all_digits`, and does not check for overflow. The longest text
// passed here is a seven-digit fraction, at most 9999999, which fits easily.
unsigned digits_value(std::string_view text) noexcept {
  unsigned v = 0;
  for (char c : text) v = v * 10 + static_cast<unsigned>(c - '0');
  return v;
}

// An optional sign and one or more ASCII digits, in the signed 64-bit range.
std::optional<std::int64_t> parse_whole_number(std::string_view text) noexcept {
  // Strips one sign for the digit check, which has to come before from_chars: in "+-5" the
  // remainder "-5" fails here, whereas from_chars would read it as -5.
  std::string_view digits = text;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  if (digits.empty() || !all_digits(digits)) return std::nullopt;
  // from_chars takes a "-" but no "+", and checks the range for either.
  const std::string_view number = text[0] == '+' ? digits : text;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  // The error code catches values out of range: "-9223372036854775808" is taken,
  // "9223372036854775808" is not. The end check makes sure the whole text was consumed.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return out;
}

// An unsigned value above the signed maximum falls through to the text test, which a number does
// not meet, and so yields nothing. Floats are not tried, so a whole value held as a float is
// refused too.
std::optional<std::int64_t> json_whole_number(const core::json::Value& value) noexcept {
  if (const std::int64_t* i = value.if_signed()) return *i;
  if (const std::uint64_t* u = value.if_unsigned();
      u != nullptr && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(*u);
  if (auto text = value.if_text()) return parse_whole_number(*text);
  return std::nullopt;
}

// "yyyy-MM-dd", exactly.
std::optional<NaiveDateTime> parse_date_text(std::string_view t) noexcept {
  // The length test comes first because it makes the fixed positions after it valid to read.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-' || !all_digits(t.substr(0, 4)) || !all_digits(t.substr(5, 2)) ||
      !all_digits(t.substr(8, 2)))
    return std::nullopt;
  // Only the shape has been checked so far: "2023-02-30" gets this far, and `from_civil` decides
  // whether the day exists.
  return NaiveDateTime::from_civil(digits_value(t.substr(0, 4)), digits_value(t.substr(5, 2)),
                                   digits_value(t.substr(8, 2)));
}

// The zero defaults are the result for a text that stops at the minutes.
struct SecondsPart {
  unsigned second = 0;
  std::uint32_t nanosecond = 0;
};

// What may follow the minutes of a date-time or a time: nothing, or ":ss", or ":ss." and 1 to 7
// digits. The second is not checked against 59.
std::optional<SecondsPart> parse_seconds_part(std::string_view t) noexcept {
  SecondsPart part;
  if (t.empty()) return part;
  // Lengths that pass are 3 for ":ss" and 5 to 11 for ":ss." with one to seven digits. Length 4
  // would be a point with no digits after it, which `all_digits` alone would let through.
  if (t.size() < 3 || t.size() == 4 || t.size() > 11 || t[0] != ':' || !all_digits(t.substr(1, 2)))
    return std::nullopt;
  part.second = digits_value(t.substr(1, 2));
  if (t.size() > 3) {
    const std::string_view fraction = t.substr(4);
    if (t[3] != '.' || !all_digits(fraction)) return std::nullopt;
    part.nanosecond = digits_value(fraction);
    // Scales the fraction to nine places: ".5" is 5 multiplied by ten eight times, 500000000, and
    // ".1234567" becomes 123456700. The largest result, 999999900, fits in 32 bits.
    for (std::size_t i = fraction.size(); i < 9; ++i) part.nanosecond *= 10;
  }
  return part;
}

// "yyyy-MM-ddTHH:mm", then the seconds part.
std::optional<NaiveDateTime> parse_date_time_input(std::string_view t) noexcept {
  // Sixteen characters cover every fixed position read below, and leave an empty seconds part when
  // the text ends at the minutes.
  if (t.size() < 16 || t[10] != 'T' || t[13] != ':') return std::nullopt;
  const auto date = parse_date_text(t.substr(0, 10));
  if (!date || !all_digits(t.substr(11, 2)) || !all_digits(t.substr(14, 2))) return std::nullopt;
  const auto seconds = parse_seconds_part(t.substr(16));
  if (!seconds) return std::nullopt;
  // Hour, minute and second are known here only to be digits, so their ranges are left to
  // `from_civil`, as the calendar check is.
  return NaiveDateTime::from_civil(date->year(), date->month(), date->day(), digits_value(t.substr(11, 2)),
                                   digits_value(t.substr(14, 2)), seconds->second, seconds->nanosecond);
}

// The one reader here that trims surrounding white space; the others refuse a text with blanks
// around it.
std::optional<bool> parse_bool_text(std::string_view text) noexcept {
  const std::string_view word = core::trim_white_space(text);
  if (core::equal_ignoring_ascii_case(word, "true")) return true;
  if (core::equal_ignoring_ascii_case(word, "false")) return false;
  return std::nullopt;
}

// "H:mm" or "HH:mm", then the seconds part.
std::optional<SourceTime> parse_time_text(std::string_view t) noexcept {
  const std::size_t colon = t.find(':');
  // The colon may stand only at position 1 or 2, which limits the hour to one or two digits.
  if (colon == std::string_view::npos || colon == 0 || colon > 2) return std::nullopt;
  const std::string_view hour = t.substr(0, colon);
  const std::string_view rest = t.substr(colon + 1);
  if (!all_digits(hour) || rest.size() < 2 || !all_digits(rest.substr(0, 2))) return std::nullopt;
  const auto seconds = parse_seconds_part(rest.substr(2));
  if (!seconds) return std::nullopt;
  const unsigned h = digits_value(hour);
  const unsigned m = digits_value(rest.substr(0, 2));
  // Ranges are checked here because no `from_civil` follows, and the seconds reader lets a second
  // such as 75 through.
  if (h > 23 || m > 59 || seconds->second > 59) return std::nullopt;
  // Seconds since midnight plus nanoseconds: "9:05:30.5" gives 32400 + 300 + 30 = 32730 and
  // 500000000.
  return SourceTime{h * 3600 + m * 60 + seconds->second, seconds->nanosecond};
}

// Accepted lengths are 32, 36, 38 with braces and 45 with the nine-character prefix. Both wrappers
// leave 36 characters, so they go only with the hyphenated form: 32 bare digits in braces are
// refused.
std::optional<SourceGuid> parse_guid_text(std::string_view t) noexcept {
  constexpr std::string_view kUrn = "urn:uuid:";
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') {
    t = t.substr(1, 36);
  } else if (t.size() == 45 && core::equal_ignoring_ascii_case(t.substr(0, kUrn.size()), kUrn)) {
    t.remove_prefix(kUrn.size());
  }
  const bool grouped = t.size() == 36;
  if (!grouped && t.size() != 32) return std::nullopt;
  SourceGuid guid;
  // Counts hexadecimal digits apart from the text position, since hyphens are skipped. Either form
  // supplies exactly 32 digits, which fill the 16 bytes.
  std::size_t digit = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (grouped && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (t[i] != '-') return std::nullopt;
      continue;
    }
    const int v = core::hex_digit_value(t[i]);
    if (v < 0) return std::nullopt;
    // The first digit of a pair is shifted up when the second arrives, so "4f" becomes 0x4f. Bytes
    // keep the order of the text; no group is swapped.
    guid.bytes[digit / 2] = static_cast<std::uint8_t>(guid.bytes[digit / 2] << 4 | v);
    ++digit;
  }
  return guid;
}

// A decimal string as users type it: no exponent, and a point may stand without digits on one side.
std::expected<Decimal, ConnectorError> read_decimal_string(std::string_view text, const ValueTarget& target) {
  std::string_view body = text;
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  const std::size_t point = body.find('.');
  const std::string_view whole = body.substr(0, point);
  // Splits at the first point, so a second one stays in the fraction and fails the digit check:
  // "1.2.3" leaves "2.3".
  const std::string_view fraction = point == std::string_view::npos ? std::string_view() : body.substr(point + 1);
  if ((whole.empty() && fraction.empty()) || !all_digits(whole) || !all_digits(fraction))
    return std::unexpected(value_error(target, kNeedsNumber));
  // Rebuilds the text with a digit before the point and no plus sign: "-.5" becomes "-0.5" and
  // "12." becomes "12". Trailing zeros stay, so "12.50" keeps scale 2.
  std::string plain = negative ? "-" : "";
  plain += whole.empty() ? "0" : whole;
  if (!fraction.empty()) {
    plain += '.';
    plain += fraction;
  }
  auto decimal = Decimal::parse_plain(plain);
  // Too large a magnitude or too many decimal places also ends here, and the decimal type's own
  // message is replaced by one that names the target.
  if (!decimal) return std::unexpected(value_error(target, kNeedsNumber));
  return *decimal;
}

std::string does_not_take(ValueType type) {
  return fmt::format("does not take a {} value", value_type_display_name(type));
}

}  // namespace

std::string_view value_type_display_name(ValueType type) noexcept {
  // Indexed by the enumerator's numeric value, so the names must stand in the order of
  // `ValueType`, and a new enumerator needs its name added here.
  static constexpr std::array<std::string_view, 6> kNames{"text", "whole number", "decimal",
                                                          "date", "date and time", "true/false"};
  return kNames[static_cast<std::size_t>(type)];
}

// `what` is a bare predicate without a full stop, as in "needs a number"; the quoted name and the
// stop are added here.
ConnectorError value_error(const ValueTarget& target, std::string_view what) {
  return connect_error(ConnectorErrorKind::invalidInput, fmt::format("'{}' {}.", target.name, what));
}

// Unlike the reader for typed strings, this one takes exponents, which large and small JSON
// numbers need: "1e21" is read here. The parser's own message is dropped for the target's.
std::expected<Decimal, ConnectorError> parse_decimal_for_target(const ValueTarget& target, std::string_view text) {
  auto decimal = parse_decimal_text(text);
  if (!decimal) return std::unexpected(value_error(target, kNeedsNumber));
  return *decimal;
}

std::expected<TypedInput, ConnectorError> read_input_value(const core::json::Value& value, ValueType type,
                                                           const ValueTarget& target) {
  const auto refuse = [&](std::string_view what) { return std::unexpected(value_error(target, what)); };
  switch (type) {
    case ValueType::Text:
      if (auto text = value.if_text()) return std::string(*text);
      return refuse("needs a text value");
    case ValueType::Int:
      if (auto whole = json_whole_number(value)) return *whole;
      return refuse(kNeedsWholeNumber);
    case ValueType::Decimal: {
      // Starts out as the refusal, so a literal that is neither text nor number, such as null or
      // true, keeps it. Strings go to the stricter reader: the string "1e3" is refused although
      // the number 1e3 is taken.
      std::expected<Decimal, ConnectorError> decimal = std::unexpected(value_error(target, kNeedsNumber));
      if (auto text = value.if_text())
        decimal = read_decimal_string(*text, target);
      else if (auto number_text = json_number_decimal_text(value))
        decimal = parse_decimal_for_target(target, *number_text);
      if (!decimal) return std::unexpected(std::move(decimal.error()));
      return *decimal;
    }
    case ValueType::Date:
      if (auto text = value.if_text())
        if (auto date = parse_date_text(*text)) return *date;
      return refuse("needs a date (yyyy-MM-dd)");
    case ValueType::Datetime:
      if (auto text = value.if_text())
        if (auto at = parse_date_time_input(*text)) return *at;
      return refuse("needs a date and time (yyyy-MM-ddTHH:mm[:ss[.fff]])");
    case ValueType::Bool:
      if (const bool* b = value.if_bool()) return *b;
      if (auto text = value.if_text())
        if (auto b = parse_bool_text(*text)) return *b;
      return refuse("needs true or false");
  }
  // Reached only when `type` holds a value outside the enumerators handled above.
  return refuse("needs a text value");
}

std::expected<SourceValue, ConnectorError> coerce_to_type(const TypedInput& input, ValueType input_type,
                                                          const ValueTarget& target,
                                                          const std::optional<core::TimeZone>& zone) {
  const auto refuse = [&](std::string_view what) { return std::unexpected(value_error(target, what)); };
  // At most one of these pointers is set. The flags below combine it with the declared type, so
  // each case can dereference its pointer once its flag holds.
  const auto* whole = std::get_if<std::int64_t>(&input);
  const auto* decimal = std::get_if<Decimal>(&input);
  const auto* at = std::get_if<NaiveDateTime>(&input);
  const auto* text = std::get_if<std::string>(&input);
  // A payload that is not the declared type's is refused like a type the target does not take.
  const bool is_int = input_type == ValueType::Int && whole != nullptr;
  const bool is_decimal = input_type == ValueType::Decimal && decimal != nullptr;
  const bool is_date = input_type == ValueType::Date && at != nullptr;
  // A date widens to a date-time at its midnight, but `is_date` does not accept the reverse, so a
  // time of day is not dropped silently.
  const bool is_date_time = (input_type == ValueType::Date || input_type == ValueType::Datetime) && at != nullptr;
  const bool is_text = input_type == ValueType::Text && text != nullptr;
  // A `break` leads to the general "does not take" refusal at the end, for a type that does not
  // fit. A direct `refuse` is for a fitting type whose value is unusable.
  switch (target.type) {
    case ColumnKind::Text:
      if (!is_text) break;
      // Counts UTF-16 code units, so a character outside the Basic Multilingual Plane uses two of
      // the limit. The test above zero also keeps a negative limit from turning into a huge
      // unsigned one.
      if (target.max_length && *target.max_length > 0 &&
          core::utf16_length(*text) > static_cast<std::size_t>(*target.max_length))
        return refuse(fmt::format("takes at most {} characters", *target.max_length));
      return SourceValue(*text);
    case ColumnKind::Integer:
      if (is_int) return SourceValue(*whole);
      if (!is_decimal) break;
      // Trailing zeros do not matter: 12.00 becomes 12, while 12.50 is refused rather than
      // rounded.
      if (auto exact = decimal->to_int64()) return SourceValue(*exact);
      return refuse(kNeedsWholeNumber);
    case ColumnKind::Decimal:
      if (is_int) return SourceValue(Decimal::from_int(*whole));
      if (is_decimal) return SourceValue(*decimal);
      break;
    case ColumnKind::Float:
      // Whole numbers beyond 2^53 may round to the nearest double: 9007199254740993 becomes
      // 9007199254740992.
      if (is_int) return SourceValue(static_cast<double>(*whole));
      if (is_decimal) return SourceValue(decimal->to_double());
      break;
    case ColumnKind::Boolean:
      if (input_type == ValueType::Bool)
        if (const bool* b = std::get_if<bool>(&input)) return SourceValue(*b);
      break;
    case ColumnKind::Date:
      if (is_date) return SourceValue(SourceDate{*NaiveDateTime::from_days(at->days())});
      break;
    case ColumnKind::DateTime:
      if (is_date_time) return SourceValue(*at);
      break;
    case ColumnKind::DateTimeOffset: {
      if (!is_date_time) break;
      const std::int32_t offset = zone_offset_of_local(zone, *at);
      // UTC is the local time less the offset: 12:00 at 7200 seconds east is 10:00 UTC. The offset
      // is stored beside it, so the local reading can be recovered.
      const auto utc = at->add_seconds(-offset);
      if (!utc) break;
      return SourceValue(SourceDateTimeOffset{core::UtcDateTime(*utc), offset});
    }
    case ColumnKind::Time:
      if (!is_text) break;
      if (auto time = parse_time_text(*text)) return SourceValue(*time);
      return refuse("needs a time (HH:mm[:ss])");
    case ColumnKind::Guid:
      if (!is_text) break;
      if (auto guid = parse_guid_text(*text)) return SourceValue(*guid);
      return refuse("needs a GUID");
    case ColumnKind::Unsupported:
      break;
  }
  return refuse(does_not_take(input_type));
}

// The zone can change the day: 23:30 UTC is already tomorrow where clocks run an hour ahead. Going
// through the day number drops the time of day.
NaiveDateTime date_in_zone(const core::UtcDateTime& now, const std::optional<core::TimeZone>& zone) noexcept {
  std::optional<NaiveDateTime> wall;
  if (zone) wall = zone->wall_clock(now);
  // The wall clock leaves the supported years only at their very ends, where the UTC date stands in.
  return *NaiveDateTime::from_days(wall ? wall->days() : now.wall().days());
}

std::expected<NaiveDateTime, ConnectorError> resolve_relative_date(const core::UtcDateTime& now,
                                                                   core::RelativeToken token,
                                                                   std::optional<std::int64_t> days,
                                                                   const std::optional<core::TimeZone>& zone) {
  // The test for absence comes before the dereferences. The bounds apply to `DaysAgo` alone; other
  // tokens pass `days` on unchecked.
  if (token == core::RelativeToken::DaysAgo && (!days || *days < 0 || *days > core::kMaxDaysAgo))
    return std::unexpected(connect_error(ConnectorErrorKind::invalidInput,
                                         fmt::format("daysAgo needs days between 0 and {}.", core::kMaxDaysAgo)));
  const auto date = core::resolve_relative_token(token, days, date_in_zone(now, zone));
  if (!date)
    return std::unexpected(
        connect_error(ConnectorErrorKind::invalidInput, "The relative date lies outside the supported years."));
  return *date;
}

// Used when a local date-time is bound to a column with an offset, where repeated and skipped
// hours need one fixed answer.
std::int32_t zone_offset_of_local(const std::optional<core::TimeZone>& zone, const NaiveDateTime& local) noexcept {
  if (!zone) return 0;
  const core::LocalTimeMapping mapping = zone->map_local(local);
  if (mapping.kind == core::LocalTimeMapping::Kind::Unique) return zone->offset_at(mapping.earlier);
  constexpr std::int64_t kDay = 86'400;
  // The local time is read as if it were UTC, which is wrong by the offset. A full day either way
  // outweighs that error, so the two probes fall on opposite sides of the clock change.
  const auto before = local.add_seconds(-kDay);
  const auto after = local.add_seconds(kDay);
  // Near the ends of the supported years a probe may not exist; the remaining one decides alone,
  // and zero is the fallback without either.
  if (!before && !after) return 0;
  if (!before) return zone->offset_at(core::UtcDateTime(*after));
  if (!after) return zone->offset_at(core::UtcDateTime(*before));
  // With offsets 3600 and 7200 around the change, both cases give 3600. A skipped 02:30 then
  // becomes 01:30 UTC, which clocks already set forward show as 03:30.
  return std::min(zone->offset_at(core::UtcDateTime(*before)), zone->offset_at(core::UtcDateTime(*after)));
}

}  // namespace qvr::connect
