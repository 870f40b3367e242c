/*
 * Keeps a zone-less date-time as a day count, a second of the day and nanoseconds, and converts it
 * from and to text. `from_civil` and `from_days` check the ranges that the other methods rely on,
 * and a shift out of the supported years gives nothing. A leap second is held as second 59 with a
 * billion or more nanoseconds; `make_reading` and `put_date_and_time` translate that from and to
 * 60. `read_iso_date_time` takes loose ISO forms, while `split_zone_suffix` and `read_date_time`
 * take fixed shapes, which `normalize_date_time_text` turns into UTC text.
 */
#include "tabrix-core/time/date_time.hpp"
#include "text/ascii.hpp"

#include "time/civil.hpp"
#include "tabrix-core/time/civil_days.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdint>

namespace tabrix::core {
namespace {

using civil::kSecondsPerDay;

constexpr std::int64_t kMinDays = days_from_civil(NaiveDateTime::kMinYear, 1, 1);
constexpr std::int64_t kMaxDays = days_from_civil(NaiveDateTime::kMaxYear, 12, 31);

// Checks nothing itself: the callers have already matched the text against a shape with digits at
// these places.
unsigned digits_value(std::string_view text, std::size_t at, std::size_t count) noexcept {
  unsigned v = 0;
  for (std::size_t i = at; i < at + count; ++i) v = v * 10 + static_cast<unsigned>(text[i] - '0');
  return v;
}

// A second of 60 becomes the leap second at :59; above that nothing is a time.
std::optional<NaiveDateTime> make_reading(std::int64_t year, unsigned month, unsigned day,
                                          unsigned hour, unsigned minute, unsigned second,
                                          std::uint32_t nanosecond) noexcept {
  // For example, 23:59:60.5 is stored as second 59 with 1,500,000,000 nanoseconds.
  if (second == 60) {
    second = 59;
    nanosecond += NaiveDateTime::kNanosPerSecond;
  }
  return NaiveDateTime::from_civil(year, month, day, hour, minute, second, nanosecond);
}

// A cursor over the text of `read_iso_date_time`; each step consumes on success only.
class IsoScanner {
 public:
  explicit IsoScanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Between `min` and `max` digits; values that cannot matter (beyond the year range) stop
  // accumulating so that long digit runs cannot overflow.
  std::optional<std::int64_t> number(std::size_t min, std::size_t max) {
    std::size_t n = 0;
    std::int64_t v = 0;
    while (n < max && pos_ + n < text_.size() && is_ascii_digit(text_[pos_ + n])) {
      // The last step taken starts below 1,000,000,000, so `v` stays below ten billion. The digits
      // after that are still counted and consumed.
      if (v < 1'000'000'000) v = v * 10 + (text_[pos_ + n] - '0');
      ++n;
    }
    if (n < min) return std::nullopt;
    pos_ += n;
    return v;
  }

  // Without a sign at least four digits are needed; after a sign one is enough, so "-1" is a year
  // and "1" is not.
  std::optional<std::int64_t> year() {
    if (literal('-')) {
      const auto v = number(1, SIZE_MAX);
      return v ? std::optional(-*v) : std::nullopt;
    }
    if (literal('+')) return number(1, SIZE_MAX);
    return number(4, SIZE_MAX);
  }

  // One or more digits after the point; only the first nine carry a value.
  std::optional<std::uint32_t> fraction() {
    std::uint32_t nanos = 0;
    std::size_t n = 0;
    while (pos_ + n < text_.size() && is_ascii_digit(text_[pos_ + n])) {
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text_[pos_ + n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" reads as 5 and is multiplied by ten eight
    // times, giving 500,000,000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    pos_ += n;
    return nanos;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// The shape that nearly every writer gives: "YYYY-MM-DD", "T", "t" or a space, "HH:MM:SS", and
// optionally a point and one or more digits, read at fixed places. False for any other text,
// which the scanner then reads; on this shape the scanner reads the same fields, so `out` is what
// it would give.
bool read_common_shape(std::string_view t, std::optional<NaiveDateTime>& out) noexcept {
  // The length test must come first, as it makes the fixed indexes valid. A length of 20 leaves
  // room for a point but no digit after it, so it is refused here.
  if (t.size() < 19 || t.size() == 20 || t[4] != '-' || t[7] != '-' ||
      (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
    return false;
  static constexpr std::size_t kDigitAt[] = {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18};
  unsigned d[std::size(kDigitAt)];
  bool digits = true;
  for (std::size_t i = 0; i < std::size(kDigitAt); ++i) {
    // A character below '0' wraps to a huge unsigned value, so the single comparison with 9
    // refuses characters on both sides of the digits.
    d[i] = static_cast<unsigned>(static_cast<unsigned char>(t[kDigitAt[i]]) - '0');
    digits &= d[i] <= 9;
  }
  if (!digits) return false;
  std::uint32_t nanos = 0;
  if (t.size() > 19) {
    if (t[19] != '.') return false;
    std::size_t n = 0;
    for (std::size_t i = 20; i < t.size(); ++i, ++n) {
      const auto digit = static_cast<unsigned>(static_cast<unsigned char>(t[i]) - '0');
      if (digit > 9) return false;
      if (n < 9) nanos = nanos * 10 + digit;
    }
    // `n` counts all fraction digits, also those past the ninth that were dropped, so this pads
    // only fractions shorter than nine digits.
    for (; n < 9; ++n) nanos *= 10;
  }
  out = make_reading(d[0] * 1000 + d[1] * 100 + d[2] * 10 + d[3], d[4] * 10 + d[5], d[6] * 10 + d[7],
                     d[8] * 10 + d[9], d[10] * 10 + d[11], d[12] * 10 + d[13], nanos);
  return true;
}

std::optional<NaiveDateTime> scan_iso(std::string_view text) {
  // True means that the shape matched, not that the date exists: for 30 February `common` is empty
  // and is returned as it is, since the scanner would reach the same result.
  if (std::optional<NaiveDateTime> common; read_common_shape(text, common)) return common;
  IsoScanner s(text);
  const auto year = s.year();
  if (!year || !s.literal('-')) return std::nullopt;
  const auto month = s.number(1, 2);
  if (!month || !s.literal('-')) return std::nullopt;
  const auto day = s.number(1, 2);
  if (!day || !(s.literal('T') || s.literal('t') || s.literal(' '))) return std::nullopt;
  const auto hour = s.number(2, 2);
  if (!hour || !s.literal(':')) return std::nullopt;
  const auto minute = s.number(2, 2);
  if (!minute || !s.literal(':')) return std::nullopt;
  const auto second = s.number(2, 2);
  if (!second) return std::nullopt;
  std::uint32_t nanos = 0;
  if (s.literal('.')) {
    const auto f = s.fraction();
    if (!f) return std::nullopt;
    nanos = *f;
  }
  // Anything left over, such as a zone suffix, refuses the whole text.
  if (!s.at_end()) return std::nullopt;
  return make_reading(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day),
                      static_cast<unsigned>(*hour), static_cast<unsigned>(*minute),
                      static_cast<unsigned>(*second), nanos);
}

}  // namespace

namespace civil {
namespace {
// The two digits of each number from 00 to 99 in order, so those of `v` start at index 2 * v: 37
// is at 74.
constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// `v` must be below 100, or the read runs past the table.
char* put_two(char* p, unsigned v) noexcept {
  p[0] = kPairs[2 * v];
  p[1] = kPairs[2 * v + 1];
  return p + 2;
}
}  // namespace

char* put_digits(char* p, std::uint32_t value, int count) noexcept {
  // Two digits a step, from the right: half the chain of divisions that one a step would take.
  int i = count;
  // With value 7 and count 3, the loop writes "07" at p + 1 and the line after it puts "0" in
  // front, giving "007". Digits beyond `count` are dropped.
  for (; i >= 2; i -= 2) {
    put_two(p + i - 2, value % 100);
    value /= 100;
  }
  if (i == 1) p[0] = static_cast<char>('0' + value % 10);
  return p + count;
}

char* put_date_and_time(char* p, const NaiveDateTime& t) noexcept {
  // Converted once here, because `year()`, `month()` and `day()` would each repeat the whole
  // conversion.
  const CivilDate date = civil_from_days(t.days());
  std::int64_t year = date.year;
  if (year < 0 || year > 9999) {
    *p++ = year < 0 ? '-' : '+';
    if (year < 0) year = -year;
    if (year > 9999) {
      // Splits off what lies above four digits: 12345 gives 1 and leaves 2345, so "+12345" is
      // written. Two high digits at most fit the size limit: a sign, two high and four low digits,
      // and the fifteen bytes after the year make 22.
      const auto high = static_cast<unsigned>(year / 10'000);
      p = std::to_chars(p, p + 2, high).ptr;
      year -= std::int64_t{high} * 10'000;
    }
  }
  p = put_two(p, static_cast<unsigned>(year / 100));
  p = put_two(p, static_cast<unsigned>(year % 100));
  *p++ = '-';
  p = put_two(p, date.month);
  *p++ = '-';
  p = put_two(p, date.day);
  *p++ = 'T';
  p = put_two(p, t.hour());
  *p++ = ':';
  p = put_two(p, t.minute());
  *p++ = ':';
  // `second()` gives 59 for a leap second, so 60 has to be chosen here.
  return put_two(p, t.is_leap_second() ? 60 : t.second());
}

}  // namespace civil

std::optional<NaiveDateTime> NaiveDateTime::from_civil(std::int64_t year, unsigned month,
                                                       unsigned day, unsigned hour,
                                                       unsigned minute, unsigned second,
                                                       std::uint32_t nanosecond) noexcept {
  // The order matters: the month is known to be 1 to 12 before `days_in_month` is asked about it.
  // A second of 60 is refused, so callers must pass a leap second in its stored form.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12 || day < 1 ||
      day > civil::days_in_month(year, month) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  // Nanoseconds from one billion to just under two billion mark a leap second, which is allowed
  // only in second 59, though of any minute.
  if (nanosecond >= 2 * kNanosPerSecond || (nanosecond >= kNanosPerSecond && second != 59))
    return std::nullopt;
  return NaiveDateTime(days_from_civil(year, month, day), (hour * 60 + minute) * 60 + second,
                       nanosecond);
}

std::optional<NaiveDateTime> NaiveDateTime::from_days(std::int64_t days,
                                                      std::uint32_t second_of_day,
                                                      std::uint32_t nanosecond) noexcept {
  if (days < kMinDays || days > kMaxDays || second_of_day >= kSecondsPerDay) return std::nullopt;
  // The same leap second rule as in `from_civil`, with the second of the minute taken from the
  // second of the day.
  if (nanosecond >= 2 * kNanosPerSecond ||
      (nanosecond >= kNanosPerSecond && second_of_day % 60 != 59))
    return std::nullopt;
  return NaiveDateTime(days, second_of_day, nanosecond);
}

std::int64_t NaiveDateTime::year() const noexcept { return civil_from_days(days_).year; }
unsigned NaiveDateTime::month() const noexcept { return civil_from_days(days_).month; }
unsigned NaiveDateTime::day() const noexcept { return civil_from_days(days_).day; }
unsigned NaiveDateTime::hour() const noexcept { return second_of_day_ / 3600; }
unsigned NaiveDateTime::minute() const noexcept { return second_of_day_ / 60 % 60; }
unsigned NaiveDateTime::second() const noexcept { return second_of_day_ % 60; }

std::optional<NaiveDateTime> NaiveDateTime::add_seconds(std::int64_t seconds) const noexcept {
  // Returns early so that a shift by nothing keeps a leap second, which the steps below would turn
  // into an ordinary second.
  if (seconds == 0) return *this;
  std::uint32_t nanos = nanosecond_;
  if (nanos >= kNanosPerSecond) {
    // The leap second lies one whole second after second 59 of its minute: going forward from
    // second 59's copy is already right, going back needs that second added.
    nanos -= kNanosPerSecond;
    // One second back from 23:59:60.5 becomes a shift of 0 from 23:59:59.5, which is the right
    // answer. One second forward from there gives 00:00:00.5 of the next day.
    if (seconds < 0) ++seconds;
  }
  // Split first so that no sum can overflow, whatever `seconds` is.
  std::int64_t days = seconds / kSecondsPerDay;
  // Both parts are shorter than a day in size, so the sum lies between -86,399 and 172,798 and one
  // correction by a day is enough. From second 10, a shift of -20 gives -10, which becomes second
  // 86,390 of the day before.
  std::int64_t sod = second_of_day_ + seconds % kSecondsPerDay;
  if (sod < 0) {
    sod += kSecondsPerDay;
    --days;
  }
  if (sod >= kSecondsPerDay) {
    sod -= kSecondsPerDay;
    ++days;
  }
  // No shift longer than the whole supported span can succeed. Refusing it here keeps the sum of
  // the day counts from overflowing; `from_days` then makes the exact check.
  if (days < kMinDays - kMaxDays || days > kMaxDays - kMinDays) return std::nullopt;
  return from_days(days_ + days, static_cast<std::uint32_t>(sod), nanos);
}

std::optional<NaiveDateTime> NaiveDateTime::add_minutes(std::int64_t minutes) const noexcept {
  // Any shift this large leaves the supported years; refusing it first keeps the product exact.
  constexpr std::int64_t kLimit = (kMaxDays - kMinDays + 1) * 1'440;
  if (minutes > kLimit || minutes < -kLimit) return std::nullopt;
  return add_seconds(minutes * 60);
}

// Checks the shape only, so month 13 passes here and is refused when the value is built.
bool is_iso_date_time_prefix(std::string_view text) noexcept {
  constexpr std::string_view kShape = "DDDD-DD-DDTDD:DD:DD.DDD";
  switch (text.size()) {
    // These are the lengths at which the shape may end: after the day, the minute, the second, or
    // one to three fraction digits. None exceeds the 23 characters of `kShape`, which keeps the
    // index below in range.
    case 10: case 16: case 19: case 21: case 22: case 23: break;
    default: return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == 'D' ? !is_ascii_digit(text[i]) : text[i] != kShape[i]) return false;
  }
  return true;
}

std::optional<ZoneSplit> split_zone_suffix(std::string_view text) noexcept {
  const std::size_t n = text.size();
  if (n > 0 && text.back() == 'Z') {
    const std::string_view base = text.substr(0, n - 1);
    // A base of 16 characters reaches the minutes, so a date alone followed by "Z" is refused.
    if (base.size() >= 16 && is_iso_date_time_prefix(base)) return ZoneSplit{base, 0};
    return std::nullopt;
  }
  // Sixteen characters up to the minutes and six for the offset are the least that can match; this
  // also keeps the indexes counted from the end valid.
  if (n < 22) return std::nullopt;
  const char sign = text[n - 6];
  if ((sign != '+' && sign != '-') || text[n - 3] != ':' || !is_ascii_digit(text[n - 5]) ||
      !is_ascii_digit(text[n - 4]) || !is_ascii_digit(text[n - 2]) || !is_ascii_digit(text[n - 1]))
    return std::nullopt;
  const std::string_view base = text.substr(0, n - 6);
  const unsigned hh = digits_value(text, n - 5, 2);
  const unsigned mm = digits_value(text, n - 2, 2);
  if (!is_iso_date_time_prefix(base) || hh >= 24 || mm >= 60) return std::nullopt;
  const auto offset = static_cast<std::int32_t>(hh * 60 + mm);
  // The offset is in minutes east of UTC: "+02:00" gives 120 and "-05:30" gives -330.
  return ZoneSplit{base, sign == '-' ? -offset : offset};
}

std::optional<NaiveDateTime> read_date_time(std::string_view text) noexcept {
  if (text.size() < 16 || !is_iso_date_time_prefix(text)) return std::nullopt;
  // A text that ends at the minutes counts as second 0.
  const unsigned second = text.size() >= 19 ? digits_value(text, 17, 2) : 0;
  std::uint32_t nanos = 0;
  if (text.size() > 20) {
    nanos = digits_value(text, 20, text.size() - 20);
    // Index 29 is nine digits after the point at 19. For ".25" the length is 22, so 25 is
    // multiplied by ten seven times, giving 250,000,000.
    for (std::size_t i = text.size(); i < 29; ++i) nanos *= 10;
  }
  return make_reading(digits_value(text, 0, 4), digits_value(text, 5, 2), digits_value(text, 8, 2),
                      digits_value(text, 11, 2), digits_value(text, 14, 2), second, nanos);
}

std::optional<std::string> normalize_date_time_text(std::string_view text) {
  const auto split = split_zone_suffix(text);
  if (!split) return std::nullopt;
  const auto local = read_date_time(split->base);
  // A leap second has no normalized text here, which also keeps the milliseconds below 1,000.
  if (!local || local->is_leap_second()) return std::nullopt;
  // Local time is ahead of UTC by the offset, so it is subtracted: 10:00+02:00 becomes 08:00Z.
  // This may change the date, or leave the supported years and give nothing.
  const auto utc = local->add_minutes(-split->offset_minutes);
  if (!utc) return std::nullopt;

  // The five extra bytes hold the point, three digits and "Z".
  char written[civil::kDateAndTimeSize + 5];
  char* end = civil::put_date_and_time(written, *utc);
  // A zero fraction is left out and any other gets three digits, so ".000" disappears and ".5"
  // becomes ".500".
  if (const std::uint32_t millis = utc->nanosecond() / 1'000'000; millis > 0) {
    *end++ = '.';
    end = civil::put_digits(end, millis, 3);
  }
  *end++ = 'Z';
  return std::string(written, end);
}

std::expected<NaiveDateTime, std::string> read_iso_date_time(std::string_view text) {
  if (auto t = scan_iso(text)) return *t;
  return std::unexpected(fmt::format("'{}' is not an ISO 8601 date-time", text));
}

}  // namespace tabrix::core
