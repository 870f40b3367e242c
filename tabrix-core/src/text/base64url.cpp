#include "tabrix-core/text/base64url.hpp"

#include <string.h>

#include <array>
#include <cstdint>

namespace tabrix::core {
namespace {

constexpr std::string_view kBase64urlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

using ValueTable = std::array<std::int8_t, 256>;

constexpr ValueTable values_of(std::string_view alphabet) {
  ValueTable values{};
  values.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}

constexpr ValueTable kBase64urlValues = values_of(kBase64urlAlphabet);
constexpr ValueTable kStandardValues = values_of(kStandardAlphabet);

// The bytes of the unpadded `text` in the alphabet of `values`. Room for all of them is reserved
// first, so no buffer that held some is left behind by a reallocation (keys pass through here).
std::optional<std::string> decode_digits(std::string_view text, const ValueTable& values) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  // The text may be a key: what was decoded of a refused one does not stay in freed memory.
  const auto refuse = [&]() -> std::optional<std::string> {
    ::explicit_bzero(out.data(), out.size());
    return std::nullopt;
  };
  for (const char c : text) {
    const std::int8_t v = values[static_cast<unsigned char>(c)];
    if (v < 0) return refuse();
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<char>((bits >> held) & 0xFF));
    }
  }
  if ((bits & ((1u << held) - 1)) != 0) return refuse();
  return out;
}

void encode_digits(std::string& out, std::string_view bytes, std::string_view alphabet) {
  std::uint32_t bits = 0;
  int held = 0;
  for (const char c : bytes) {
    bits = (bits << 8) | static_cast<unsigned char>(c);
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(alphabet[(bits >> held) & 0x3F]);
    }
  }
  if (held > 0) out.push_back(alphabet[(bits << (6 - held)) & 0x3F]);
}

}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) { return decode_digits(text, kBase64urlValues); }

std::string encode_base64url(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  encode_digits(out, bytes, kBase64urlAlphabet);
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  // Two digits hold one byte and three hold two: padding that leaves one digit or a whole group
  // over is no spelling of any bytes.
  if (padding > 0 && (text.size() - padding) % 4 == 0) return std::nullopt;
  return decode_digits(text.substr(0, text.size() - padding), kStandardValues);
}

std::string encode_base64(std::string_view bytes) {
  std::string out;
  out.reserve(base64_length(bytes.size()));
  encode_digits(out, bytes, kStandardAlphabet);
  while (out.size() % 4 != 0) out.push_back('=');
  return out;
}

}  // namespace tabrix::core
