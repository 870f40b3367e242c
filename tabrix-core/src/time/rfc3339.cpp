#include "tabrix-core/time/rfc3339.hpp"
#include "text/ascii.hpp"

#include "time/civil.hpp"
#include "time/rfc3339_exact.hpp"

#include "tabrix-core/text/text.hpp"
#include "tabrix-core/text/utf8.hpp"


#include <array>
#include <utility>

namespace tabrix::core {
namespace {

using civil::kSecondsPerDay;

constexpr std::uint32_t kNanosPerSecond = NaiveDateTime::kNanosPerSecond;

using civil::floor_div;
using civil::floor_mod;

// Moves the wall clock by less than a day, keeping the nanosecond as it is, so that a leap second
// stays a leap second (00:59:60+01:00 is 23:59:60Z) rather than being counted as a second of its
// own as `NaiveDateTime::add_seconds` does.
std::optional<NaiveDateTime> shift(const NaiveDateTime& t, std::int32_t seconds) noexcept {
  std::int64_t days = t.days();
  std::int64_t sod = std::int64_t{t.second_of_day()} + seconds;
  if (sod < 0) {
    sod += kSecondsPerDay;
    --days;
  } else if (sod >= kSecondsPerDay) {
    sod -= kSecondsPerDay;
    ++days;
  }
  return NaiveDateTime::from_days(days, static_cast<std::uint32_t>(sod), t.nanosecond());
}

bool is_valid_offset(std::int32_t seconds) noexcept {
  return seconds % 60 == 0 && seconds >= -OffsetDateTime::kMaxOffsetSeconds &&
         seconds <= OffsetDateTime::kMaxOffsetSeconds;
}

// The wall clock, then a point and the fewest of 3, 6 or 9 digits that hold the fraction exactly.
char* put_wall(char* p, const NaiveDateTime& t) noexcept {
  p = civil::put_date_and_time(p, t);
  const std::uint32_t nanos = t.nanosecond() % kNanosPerSecond;
  if (nanos == 0) return p;
  *p++ = '.';
  if (nanos % 1'000'000 == 0) return civil::put_digits(p, nanos / 1'000'000, 3);
  if (nanos % 1'000 == 0) return civil::put_digits(p, nanos / 1'000, 6);
  return civil::put_digits(p, nanos, 9);
}

// --- Reading ---

// The date parser's messages; the one for a text that names too few fields has no counterpart
// here, since every accepted text names them all.
enum class Failure : std::uint8_t {
  kInvalid,
  kTooShort,
  kTooLong,
  kOutOfRange,
  kImpossible,
};

std::string message(Failure failure) {
  constexpr std::array<std::string_view, 5> kMessages{
      "input contains invalid characters", "premature end of input", "trailing input",
      "input is out of range", "no possible date and time matching input"};
  return std::string(kMessages[static_cast<std::size_t>(failure)]);
}

// The length of the White_Space character at the start of `s`, or 0.
std::size_t white_space_length(std::string_view s) noexcept {
  const utf8::Unit unit = utf8::decode(s);
  return unit.well_formed && is_white_space(unit.value) ? unit.size : 0;
}

struct Fields {
  std::int64_t year = 0;
  unsigned month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanosecond = 0;
  unsigned offset_hours = 0, offset_minutes = 0;
  bool offset_negative = false;
};

// Reads the fields left to right; the first problem met is the one reported. A field beyond its
// own range fails where it stands; whether the fields make a real date, and whether the offset
// is one, is judged once the whole text has been read. `exact` reads the strict form of
// `read_rfc3339_exact` instead: no white space, every field at its full width, only "Z", "z" or
// a sign, hours, ":" and minutes as the offset.
class Reader {
 public:
  Reader(std::string_view text, bool exact) noexcept : text_(text), exact_(exact) {}

  bool read(Fields& f) {
    return year(f.year) && literal('-') && field(f.month, 1, 12) && literal('-') &&
           field(f.day, 1, 31) && separator() && field(f.hour, 0, 23) && literal(':') &&
           field(f.minute, 0, 59) && literal(':') && field(f.second, 0, 60) &&
           fraction(f.nanosecond) && offset(f) && end();
  }

  Failure failure() const noexcept { return failure_; }

 private:
  bool fail(Failure failure) noexcept {
    failure_ = failure;
    return false;
  }

  bool at_end() const noexcept { return pos_ == text_.size(); }
  std::string_view rest() const noexcept { return text_.substr(pos_); }

  void skip_white_space() noexcept {
    while (!exact_ && !at_end()) {
      const std::size_t len = white_space_length(rest());
      if (len == 0) return;
      pos_ += len;
    }
  }

  bool literal(char c) {
    if (at_end()) return fail(Failure::kTooShort);
    if (text_[pos_] != c) return fail(Failure::kInvalid);
    ++pos_;
    return true;
  }

  // One digit or more, at most `max_digits` (exactly that many when exact). Values beyond any
  // field's range stop growing, so that a long run of digits cannot overflow and still reads as
  // out of range.
  bool digits(std::size_t max_digits, std::int64_t& value) {
    if (at_end()) return fail(Failure::kTooShort);
    if (!is_ascii_digit(text_[pos_])) return fail(Failure::kInvalid);
    value = 0;
    std::size_t n = 0;
    for (; n < max_digits && !at_end() && is_ascii_digit(text_[pos_]); ++n, ++pos_) {
      if (value <= NaiveDateTime::kMaxYear) value = value * 10 + (text_[pos_] - '0');
    }
    return !exact_ || n == max_digits || max_digits == std::string_view::npos || fail(Failure::kInvalid);
  }

  // Four digits at most without a sign, so that "20240-01-01" is not the year 20240 by accident;
  // a sign says the writer meant a long year. The strict form takes a sign too, with four digits
  // or more, because that is how `write_rfc3339` writes the years outside 0–9999 and what it
  // writes must read back.
  bool year(std::int64_t& year) {
    skip_white_space();
    const bool negative = !at_end() && text_[pos_] == '-';
    const bool positive = !at_end() && text_[pos_] == '+';
    if (negative || positive) ++pos_;
    const std::size_t start = pos_;
    if (!digits(negative || positive ? std::string_view::npos : 4, year)) return false;
    if (exact_ && (negative || positive) && pos_ - start < 4) return fail(Failure::kInvalid);
    if (negative) year = -year;
    if (year < NaiveDateTime::kMinYear || year > NaiveDateTime::kMaxYear)
      return fail(Failure::kOutOfRange);
    return true;
  }

  bool field(unsigned& value, unsigned min, unsigned max) {
    skip_white_space();
    std::int64_t v = 0;
    if (!digits(2, v)) return false;
    if (v < min || v > max) return fail(Failure::kOutOfRange);
    value = static_cast<unsigned>(v);
    return true;
  }

  bool separator() {
    if (at_end()) return fail(Failure::kTooShort);
    const char c = text_[pos_];
    if (c != 'T' && c != 't' && c != ' ') return fail(Failure::kInvalid);
    ++pos_;
    return true;
  }

  bool fraction(std::uint32_t& nanos) {
    nanos = 0;
    if (at_end() || text_[pos_] != '.') return true;
    ++pos_;
    if (at_end()) return fail(Failure::kTooShort);
    if (!is_ascii_digit(text_[pos_])) return fail(Failure::kInvalid);
    std::uint32_t scale = kNanosPerSecond;
    for (; !at_end() && is_ascii_digit(text_[pos_]); ++pos_) {
      if (scale > 1) {
        scale /= 10;
        nanos += static_cast<std::uint32_t>(text_[pos_] - '0') * scale;
      }
    }
    return true;
  }

  bool offset(Fields& f) {
    skip_white_space();
    const std::string_view r = rest();
    if (!exact_ && r.size() >= 3 && (r[0] | 0x20) == 'u' && (r[1] | 0x20) == 't' &&
        (r[2] | 0x20) == 'c') {
      pos_ += 3;
      return true;
    }
    if (r.empty()) return fail(Failure::kTooShort);
    if (r[0] == 'Z' || r[0] == 'z') {
      ++pos_;
      return true;
    }
    constexpr std::string_view kMinusSign = "\u2212";
    if (r[0] == '+' || r[0] == '-') {
      f.offset_negative = r[0] == '-';
      ++pos_;
    } else if (!exact_ && r.starts_with(kMinusSign)) {
      f.offset_negative = true;
      pos_ += kMinusSign.size();
    } else {
      return fail(Failure::kInvalid);
    }
    if (!two_digits(f.offset_hours)) return false;
    if (!at_end() && text_[pos_] == ':')
      ++pos_;
    else if (exact_)
      return fail(Failure::kInvalid);
    if (!two_digits(f.offset_minutes)) return false;
    if (f.offset_minutes > 59) return fail(Failure::kOutOfRange);
    return true;
  }

  bool two_digits(unsigned& value) {
    if (text_.size() - pos_ < 2) return fail(Failure::kTooShort);
    const char a = text_[pos_];
    const char b = text_[pos_ + 1];
    if (!is_ascii_digit(a) || !is_ascii_digit(b)) return fail(Failure::kInvalid);
    value = static_cast<unsigned>((a - '0') * 10 + (b - '0'));
    pos_ += 2;
    return true;
  }

  bool end() {
    skip_white_space();
    return at_end() || fail(Failure::kTooLong);
  }

  std::string_view text_;
  bool exact_;
  std::size_t pos_ = 0;
  Failure failure_ = Failure::kInvalid;
};

std::expected<OffsetDateTime, Failure> read_offset_date_time(std::string_view text,
                                                             bool exact = false) {
  Fields f;
  Reader reader(text, exact);
  if (!reader.read(f)) return std::unexpected(reader.failure());

  // Every field is within its own range here, so only a day its month lacks is refused.
  const bool leap_second = f.second == 60;
  const auto local =
      NaiveDateTime::from_civil(f.year, f.month, f.day, f.hour, f.minute,
                                leap_second ? 59 : f.second,
                                f.nanosecond + (leap_second ? kNanosPerSecond : 0));
  if (!local) return std::unexpected(Failure::kOutOfRange);
  const auto magnitude = static_cast<std::int32_t>((f.offset_hours * 60 + f.offset_minutes) * 60);
  if (magnitude > OffsetDateTime::kMaxOffsetSeconds)
    return std::unexpected(Failure::kOutOfRange);
  const auto result = OffsetDateTime::from_local(*local, f.offset_negative ? -magnitude : magnitude);
  if (!result) return std::unexpected(Failure::kImpossible);
  return *result;
}

}  // namespace

// --- UtcDateTime ---

std::optional<UtcDateTime> UtcDateTime::from_unix_seconds(std::int64_t seconds,
                                                          std::uint32_t nanosecond) noexcept {
  if (nanosecond >= kNanosPerSecond) return std::nullopt;
  const auto wall =
      NaiveDateTime::from_days(floor_div(seconds, kSecondsPerDay),
                               static_cast<std::uint32_t>(floor_mod(seconds, kSecondsPerDay)),
                               nanosecond);
  if (!wall) return std::nullopt;
  return UtcDateTime(*wall);
}

std::optional<UtcDateTime> UtcDateTime::from_unix_millis(std::int64_t milliseconds) noexcept {
  return from_unix_seconds(floor_div(milliseconds, 1'000),
                           static_cast<std::uint32_t>(floor_mod(milliseconds, 1'000)) * 1'000'000);
}

UtcDateTime UtcDateTime::from_sys_time(
    std::chrono::sys_time<std::chrono::nanoseconds> time) noexcept {
  const std::int64_t count = time.time_since_epoch().count();
  // Some 292 years either side of 1970: always within the supported years.
  return *from_unix_seconds(floor_div(count, kNanosPerSecond),
                            static_cast<std::uint32_t>(floor_mod(count, kNanosPerSecond)));
}

std::int64_t UtcDateTime::unix_seconds() const noexcept {
  return wall_.days() * kSecondsPerDay + wall_.second_of_day();
}

std::optional<std::chrono::sys_time<std::chrono::nanoseconds>> UtcDateTime::to_sys_time()
    const noexcept {
  // Before 1970 a second is taken from the count and given to the fraction, so that the earliest
  // system time, a negative whole second plus a fraction, does not overflow on the way.
  std::int64_t seconds = unix_seconds();
  std::int64_t fraction = wall_.nanosecond();
  if (seconds < 0 && fraction > 0) {
    ++seconds;
    fraction -= kNanosPerSecond;
  }
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{kNanosPerSecond}, &nanos) ||
      __builtin_add_overflow(nanos, fraction, &nanos))
    return std::nullopt;
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(nanos));
}

// --- OffsetDateTime ---

std::optional<OffsetDateTime> OffsetDateTime::from_local(const NaiveDateTime& local,
                                                         std::int32_t offset_seconds) noexcept {
  if (!is_valid_offset(offset_seconds) || !shift(local, -offset_seconds)) return std::nullopt;
  return OffsetDateTime(local, offset_seconds);
}

std::optional<OffsetDateTime> OffsetDateTime::from_utc(const UtcDateTime& utc,
                                                       std::int32_t offset_seconds) noexcept {
  if (!is_valid_offset(offset_seconds)) return std::nullopt;
  const auto local = shift(utc.wall(), offset_seconds);
  if (!local) return std::nullopt;
  return OffsetDateTime(*local, offset_seconds);
}

UtcDateTime OffsetDateTime::to_utc() const noexcept {
  // The factories made sure that the instant exists.
  return UtcDateTime(*shift(local_, -offset_));
}

// --- Text ---

Rfc3339Text::Rfc3339Text(const UtcDateTime& time) noexcept {
  char* end = put_wall(bytes_, time.wall());
  *end++ = 'Z';
  size_ = static_cast<std::uint8_t>(end - bytes_);
}

Rfc3339Text::Rfc3339Text(const OffsetDateTime& time) noexcept {
  char* end = put_wall(bytes_, time.local());
  const std::int32_t offset = time.offset_seconds();
  if (offset == 0) {
    *end++ = 'Z';
  } else {
    const auto magnitude = static_cast<std::uint32_t>(offset < 0 ? -offset : offset);
    *end++ = offset < 0 ? '-' : '+';
    end = civil::put_digits(end, magnitude / 3600, 2);
    *end++ = ':';
    end = civil::put_digits(end, magnitude / 60 % 60, 2);
  }
  size_ = static_cast<std::uint8_t>(end - bytes_);
}

void write_rfc3339(std::string& out, const UtcDateTime& time) { out += Rfc3339Text(time).view(); }
void write_rfc3339(std::string& out, const OffsetDateTime& time) { out += Rfc3339Text(time).view(); }

std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text) {
  auto result = read_offset_date_time(text);
  if (!result) return std::unexpected(message(result.error()));
  return *result;
}

namespace {

// The form that every writer of ours gives, "YYYY-MM-DDTHH:MM:SS", up to nine digits of fraction,
// "Z", read without the general reader's steps; nothing for any other text, which the general
// reader then reads (or refuses) as before. A leap second goes the general way too.
std::optional<UtcDateTime> read_plain_utc(std::string_view t) noexcept {
  if (t.size() < 20 || t.size() > 30 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t.back() != 'Z')
    return std::nullopt;
  // Each field's digits at their fixed places; the fraction is gathered whole and scaled once,
  // never divided digit by digit.
  unsigned v[6];
  static constexpr std::size_t kStart[] = {0, 5, 8, 11, 14, 17};
  static constexpr std::size_t kWidth[] = {4, 2, 2, 2, 2, 2};
  for (std::size_t f = 0; f < 6; ++f) {
    unsigned field = 0;
    for (std::size_t i = kStart[f]; i < kStart[f] + kWidth[f]; ++i) {
      if (!is_ascii_digit(t[i])) return std::nullopt;
      field = field * 10 + static_cast<unsigned>(t[i] - '0');
    }
    v[f] = field;
  }
  std::uint32_t nanos = 0;
  if (t.size() > 20) {
    if (t[19] != '.' || t.size() == 21) return std::nullopt;
    static constexpr std::uint32_t kScale[] = {1'000'000'000, 100'000'000, 10'000'000, 1'000'000, 100'000,
                                               10'000,        1'000,       100,        10,         1};
    const std::size_t digits = t.size() - 21;
    for (std::size_t i = 20; i + 1 < t.size(); ++i) {
      if (!is_ascii_digit(t[i])) return std::nullopt;
      nanos = nanos * 10 + static_cast<std::uint32_t>(t[i] - '0');
    }
    nanos *= kScale[digits];
  }
  if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > 31 || v[3] > 23 || v[4] > 59 || v[5] > 59) return std::nullopt;
  const auto wall = NaiveDateTime::from_civil(v[0], v[1], v[2], v[3], v[4], v[5], nanos);
  if (!wall) return std::nullopt;
  return UtcDateTime(*wall);
}

}  // namespace

std::expected<UtcDateTime, std::string> parse_rfc3339_utc(std::string_view text) {
  if (const auto plain = read_plain_utc(text)) return *plain;
  auto result = read_offset_date_time(text);
  if (!result) return std::unexpected(message(result.error()));
  return result->to_utc();
}

std::optional<OffsetDateTime> read_rfc3339_exact(std::string_view text) noexcept {
  const auto result = read_offset_date_time(text, true);
  if (!result) return std::nullopt;
  return *result;
}

std::expected<UtcDateTime, std::string> parse_date_time_lenient_utc(std::string_view text) {
  if (const auto with_offset = read_offset_date_time(text)) return with_offset->to_utc();
  auto without = read_iso_date_time(text);
  if (!without) return std::unexpected(std::move(without.error()));
  return UtcDateTime(*without);
}

}  // namespace tabrix::core
