#include "time/civil.hpp"
#include "text/ascii.hpp"

namespace tabrix::core::civil {
namespace {

// Reads 1 to `max_digits` digits at `at`; nothing when there are none. More digits than that stay
// unread, as a pattern's fixed width leaves them.
std::optional<std::int64_t> read_number(std::string_view text, std::size_t& at, std::size_t max_digits) noexcept {
  std::int64_t v = 0;
  std::size_t n = 0;
  while (at < text.size() && n < max_digits && is_ascii_digit(text[at])) {
    v = v * 10 + (text[at] - '0');
    ++at;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<NaiveDateTime> read_ymd(std::string_view text) noexcept {
  std::size_t at = 0;
  std::optional<std::int64_t> year;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    at = 1;
    // Eighteen digits cannot overflow; any year that long is out of range anyway.
    year = read_number(text, at, 18);
    if (year && text[0] == '-') *year = -*year;
  } else {
    year = read_number(text, at, 4);
  }
  if (!year || at >= text.size() || text[at++] != '-') return std::nullopt;
  auto month = read_number(text, at, 2);
  if (!month || at >= text.size() || text[at++] != '-') return std::nullopt;
  auto day = read_number(text, at, 2);
  if (!day || at != text.size()) return std::nullopt;
  return NaiveDateTime::from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
}

}  // namespace tabrix::core::civil
