#include "tabrix-core/text/text.hpp"

#include <cstdint>

namespace tabrix::core {
namespace {

// Decodes the character that starts at `p`; gives its length, or 0 for a byte that does not start
// a well-formed sequence (then it stands for itself and is never white space).
std::size_t decode(std::string_view s, std::size_t p, char32_t& c) {
  const auto b0 = static_cast<unsigned char>(s[p]);
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (len == 0 || p + len > s.size()) return 0;
  char32_t v = b0 & (0x7F >> len);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[p + i]);
    if ((b & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b & 0x3F);
  }
  c = v;
  return len;
}

bool trimmed(char32_t c, bool bom) { return is_white_space(c) || (bom && c == 0xFEFF); }

}  // namespace

bool is_white_space(char32_t c) noexcept {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text, bool bom) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c = 0;
    const std::size_t len = decode(text, begin, c);
    if (len == 0 || !trimmed(c, bom)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character: at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    char32_t c = 0;
    const std::size_t len = decode(text, start, c);
    if (len != end - start || !trimmed(c, bom)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::string_view skip_leading_ats(std::string_view name) noexcept {
  const std::size_t first = name.find_first_not_of('@');
  return first == std::string_view::npos ? std::string_view() : name.substr(first);
}

}  // namespace tabrix::core
