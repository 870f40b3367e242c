#include "tesmark/tds/codec/short_text.hpp"

namespace tesmark {
namespace {

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::expected<std::string, ShortTextFailure> read_b_varchar(std::span<const std::uint8_t> data,
                                                            std::size_t& position) {
  if (position >= data.size()) {
    position = data.size();
    return std::unexpected(ShortTextFailure::EndOfData);
  }
  const std::size_t units = data[position];
  const std::size_t start = position + 1;
  if (data.size() - start < 2 * units) {
    position = data.size();
    return std::unexpected(ShortTextFailure::EndOfData);
  }
  position = start + 2 * units;
  const auto unit = [&](std::size_t i) -> char32_t {
    return static_cast<char32_t>(data[start + 2 * i]) | (static_cast<char32_t>(data[start + 2 * i + 1]) << 8);
  };
  std::string text;
  // Each unit becomes at most three UTF-8 bytes (a pair of units, four).
  text.reserve(3 * units);
  for (std::size_t i = 0; i < units; ++i) {
    const char32_t u = unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) return std::unexpected(ShortTextFailure::InvalidUtf16);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 == units) return std::unexpected(ShortTextFailure::InvalidUtf16);
      const char32_t low = unit(i + 1);
      if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(ShortTextFailure::InvalidUtf16);
      append_utf8(text, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      ++i;
      continue;
    }
    append_utf8(text, u);
  }
  return text;
}

TdsError short_text_error(ShortTextFailure failure) {
  if (failure == ShortTextFailure::InvalidUtf16) return TdsError::utf16();
  return tds_error_from_io(IoFailure{IoErrorKind::UnexpectedEof, "failed to fill whole buffer"});
}

}  // namespace tesmark
