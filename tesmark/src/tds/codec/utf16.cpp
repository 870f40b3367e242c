#include "tesmark/tds/codec/utf16.hpp"

namespace tesmark {
namespace {

template <typename Units>
bool append_as_utf8(Units units, std::string& out, bool lossy) {
  // A unit never takes more than three UTF-8 bytes (a pair of units, four), so one reservation
  // bounds the text by its input.
  out.reserve(out.size() + 3 * units.size());
  Utf16Decoder<Units> decoder(units);
  while (!decoder.done()) {
    const auto item = decoder.next();
    if (item) {
      append_utf8(out, *item);
    } else if (lossy) {
      append_utf8(out, 0xFFFD);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<char16_t> bytes_to_utf16_units(std::span<const std::uint8_t> bytes) {
  const Utf16LeUnits units(bytes);
  std::vector<char16_t> out(units.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = units[i];
  return out;
}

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

bool append_utf16le_as_utf8(std::span<const std::uint8_t> bytes, std::string& out, bool lossy) {
  return append_as_utf8(Utf16LeUnits(bytes), out, lossy);
}

bool append_utf16_units_as_utf8(std::span<const char16_t> units, std::string& out) {
  return append_as_utf8(units, out, false);
}

}  // namespace tesmark
