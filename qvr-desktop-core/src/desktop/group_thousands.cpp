/*
 * Formats a count by writing its digits to a stack buffer, then copying them out with commas
 * between.
 */
#include "desktop/group_thousands.hpp"

#include <charconv>

namespace qvr::desktop {

std::string group_thousands(std::uint64_t value) {
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const std::size_t count = static_cast<std::size_t>(end - digits);
  std::string out;
  out.reserve(count + count / 3);
  for (std::size_t i = 0; i < count; ++i) {
    // For 1234567 commas precede i = 1 and i = 4, where 6 and 3 digits remain; i > 0 stops "123"
    // from becoming ",123".
    if (i > 0 && (count - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace qvr::desktop
