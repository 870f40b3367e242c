#include "query/utf16_positions.hpp"

#include <algorithm>

#include "tabrix-core/text/utf8.hpp"

namespace tabrix::api {

std::size_t utf16_byte_offset(std::string_view text, std::uint64_t position) noexcept {
  std::size_t at = 0;
  std::uint64_t units = 0;
  while (at < text.size() && units < position) {
    const core::utf8::Unit unit = core::utf8::decode(text.substr(at));
    units += unit.well_formed && unit.value > 0xFFFF ? 2 : 1;
    at += unit.size;
  }
  return at;
}

std::string_view slice_by_utf16_positions(std::string_view text, std::uint64_t start, std::uint64_t end) noexcept {
  if (end < start) return {};
  const std::size_t from = utf16_byte_offset(text, start);
  const std::size_t to = utf16_byte_offset(text, end);
  return text.substr(from, to - from);
}

std::uint64_t line_at_utf16_position(std::string_view text, std::uint64_t position) noexcept {
  const std::string_view before = text.substr(0, utf16_byte_offset(text, position));
  return 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
}

}  // namespace tabrix::api
