/*
 * Writes bytes as lowercase hex and turns text into percent escapes and back. All of it works on
 * single bytes, so UTF-8 is never decoded: "é" becomes "%C3%A9".
 */
#include "tabrix-core/text/byte_encoding.hpp"

#include "text/ascii.hpp"

namespace tabrix::core {

namespace {

bool is_percent_unreserved(char c) noexcept { return is_ascii_alphanumeric(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

}  // namespace

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const std::size_t at = out.size();
  // Grown once to the final size, two digits a byte, then filled through the pointer; what `out`
  // already held stays in front.
  out.resize(at + 2 * bytes.size());
  char* p = out.data() + at;
  for (const std::uint8_t b : bytes) {
    *p++ = kDigits[b >> 4];
    *p++ = kDigits[b & 0xF];
  }
}

void append_hex(std::string& out, std::string_view bytes) {
  append_hex(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The worst case, in which every byte becomes a three-character escape.
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_percent_unreserved(ch)) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie within the text. A "%" without two hex digits after it is kept as it
    // stands, so "%41%4" gives "A%4" and decoding never fails.
    const int high = c == '%' && i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    const int low = high >= 0 ? hex_digit_value(text[i + 2]) : -1;
    if (low >= 0) {
      bytes.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return bytes;
}

}  // namespace tabrix::core
