#include "time/iso_date_time.hpp"

#include "time/rfc3339_exact.hpp"
#include "tabrix-core/time/date_time.hpp"

namespace tabrix::core {

std::optional<UtcDateTime> parse_iso_date_time(std::string_view text) {
  if (const auto at = read_rfc3339_exact(text)) return at->to_utc();
  // The zone-less form here takes only a capital "T" where `read_iso_date_time` also takes "t" or
  // a space; neither can stand anywhere else in a text it accepts.
  if (text.find_first_of("t ") != std::string_view::npos) return std::nullopt;
  const auto wall = read_iso_date_time(text);
  if (!wall) return std::nullopt;
  return UtcDateTime(*wall);
}

}  // namespace tabrix::core
