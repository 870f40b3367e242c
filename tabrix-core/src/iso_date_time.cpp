/*
 * Reads date and time text as a UTC instant by trying two forms in turn: strict RFC 3339 with a
 * zone, then a looser form without one, whose wall time is taken as UTC. Both readings walk a
 * Cursor over the text, fill a Fields and pass it to to_naive, which checks upper bounds and folds
 * in a leap second. Both must use up the whole text, and a refusal is an empty optional that
 * carries no reason.
 */
#include "tabrix-core/iso_date_time.hpp"

#include <cstdint>

namespace tabrix::core {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A cursor over the text; each step consumes on success only.
class Cursor {
 public:
  explicit Cursor(std::string_view text) noexcept : text_(text) {}

  [[nodiscard]] bool at_end() const noexcept { return pos_ == text_.size(); }

  bool literal(char c) noexcept {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  bool one_of(std::string_view chars, char& found) noexcept {
    if (at_end() || chars.find(text_[pos_]) == std::string_view::npos) return false;
    found = text_[pos_++];
    return true;
  }

  // `min` to `max` digits. Beyond any field's range the value stops growing, so a long run of
  // digits cannot overflow and still reads as out of range.
  bool digits(std::size_t min, std::size_t max, std::int64_t& value) noexcept {
    std::size_t n = 0;
    std::int64_t v = 0;
    while (n < max && pos_ + n < text_.size() && is_digit(text_[pos_ + n])) {
      // The test looks at the value before this digit goes in, so v stays below about ten times
      // kMaxYear, while n still counts the digits passed over.
      if (v <= NaiveDateTime::kMaxYear) v = v * 10 + (text_[pos_ + n] - '0');
      ++n;
    }
    if (n < min) return false;
    pos_ += n;
    value = v;
    return true;
  }

  // An optional "." and one or more digits; only the first nine carry a value.
  bool fraction(std::uint32_t& nanos) noexcept {
    nanos = 0;
    if (!literal('.')) return true;
    std::size_t n = 0;
    for (; pos_ < text_.size() && is_digit(text_[pos_]); ++pos_, ++n) {
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(text_[pos_] - '0');
    }
    // Scales a short fraction to nanoseconds: ".5" leaves nanos 5 and n 1, and eight
    // multiplications make 500000000.
    for (std::size_t i = n; i < 9; ++i) nanos *= 10;
    return n > 0;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Fields {
  std::int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint32_t nanos = 0;
};

// hh:mm:ss and the fraction, the same in both forms.
bool read_time(Cursor& c, Fields& f) noexcept {
  return c.digits(2, 2, f.hour) && c.literal(':') && c.digits(2, 2, f.minute) && c.literal(':') &&
         c.digits(2, 2, f.second) && c.fraction(f.nanos);
}

std::optional<NaiveDateTime> to_naive(const Fields& f) noexcept {
  // Lower bounds need no test for negatives, as digits() yields none; a month or day of 0 goes on
  // to from_civil.
  if (f.month > 12 || f.day > 31 || f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  std::int64_t second = f.second;
  std::uint32_t nanos = f.nanos;
  if (second == 60) {  // a leap second is second 59 carried past its end
    second = 59;
    // 23:59:60.5 becomes second 59 with 1500000000 nanos, which still fits 32 bits.
    nanos += NaiveDateTime::kNanosPerSecond;
  }
  return NaiveDateTime::from_civil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day),
                                   static_cast<unsigned>(f.hour), static_cast<unsigned>(f.minute),
                                   static_cast<unsigned>(second), nanos);
}

std::optional<UtcDateTime> read_rfc3339_strict(std::string_view text) noexcept {
  Cursor c(text);
  Fields f;
  char separator = 0;
  if (!(c.digits(4, 4, f.year) && c.literal('-') && c.digits(2, 2, f.month) && c.literal('-') &&
        c.digits(2, 2, f.day) && c.one_of("Tt ", separator) && read_time(c, f)))
    return std::nullopt;
  std::int32_t offset = 0;
  char sign = 0;
  if (c.one_of("Zz", sign)) {
  } else if (c.one_of("+-", sign)) {
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    if (!(c.digits(2, 2, hours) && c.literal(':') && c.digits(2, 2, minutes))) return std::nullopt;
    if (hours > 23 || minutes > 59) return std::nullopt;
    // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds and "-05:30" gives -19800; "Z" leaves the
    // offset at 0.
    offset = static_cast<std::int32_t>((hours * 60 + minutes) * 60) * (sign == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  if (!c.at_end()) return std::nullopt;
  const auto local = to_naive(f);
  if (!local) return std::nullopt;
  const auto at = OffsetDateTime::from_local(*local, offset);
  if (!at) return std::nullopt;
  return at->to_utc();
}

std::optional<UtcDateTime> read_zone_less(std::string_view text) noexcept {
  Cursor c(text);
  Fields f;
  char sign = 0;
  if (c.one_of("+-", sign)) {
    // After a sign one digit of year is enough; without a sign at least four are needed.
    if (!c.digits(1, std::string_view::npos, f.year)) return std::nullopt;
    if (sign == '-') f.year = -f.year;
  } else if (!c.digits(4, std::string_view::npos, f.year)) {
    return std::nullopt;
  }
  if (!(c.literal('-') && c.digits(1, 2, f.month) && c.literal('-') && c.digits(1, 2, f.day) && c.literal('T') &&
        read_time(c, f) && c.at_end()))
    return std::nullopt;
  const auto wall = to_naive(f);
  if (!wall) return std::nullopt;
  return UtcDateTime(*wall);
}

}  // namespace

std::optional<UtcDateTime> parse_iso_date_time(std::string_view text) noexcept {
  // Text with a zone can match here only, since the second reading demands the end of the text
  // right after the time. "2024-1-5T10:00:00" fails here on its one-digit month and is taken
  // below.
  if (auto at = read_rfc3339_strict(text)) return at;
  return read_zone_less(text);
}

}  // namespace tabrix::core
