/*
 * Cuts a run log's free texts to their limits and handles the year-month keys, formatting them
 * from a time and checking their shape.
 */
#include "tabrix-core/desktop/run_log_bounds.hpp"

#include <fmt/format.h>

#include "tabrix-core/text/utf8.hpp"

namespace tabrix::core {
namespace {

void bound(std::string& text, std::size_t max_chars) {
  // A text of no more bytes than the bound has no more characters either.
  if (text.size() <= max_chars) return;
  // Counts characters, not bytes, so a multi-byte character is not split.
  text.resize(utf8::first_chars(text, max_chars).size());
}

}  // namespace

RunLog bound_run_log_texts(RunLog log) {
  bound(log.message, kMaxRunLogMessageChars);
  bound(log.source, kMaxRunLogSourceChars);
  return log;
}

std::string format_month_key(const UtcDateTime& time) {
  const NaiveDateTime& wall = time.wall();
  const std::int64_t year = wall.year();
  // The sign is written apart because it would use up one of the four places: year -5 gives
  // "-0005".
  if (year < 0) return fmt::format("-{:04}-{:02}", -year, wall.month());
  return fmt::format("{:04}-{:02}", year, wall.month());
}

bool parse_year_month(std::string_view text) noexcept {
  // The length test comes first and keeps every index below in range.
  if (text.size() != 7 || text[4] != '-') return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6})
    if (text[i] < '0' || text[i] > '9') return false;
  const int month = (text[5] - '0') * 10 + (text[6] - '0');
  return month >= 1 && month <= 12;
}

}  // namespace tabrix::core
