#pragma once
// UTF-16LE as the server sends it: code units of two bytes, the first byte the unit's low half.
// Every reader of wide text (short texts in token data, the stream readers, wide column values,
// the code-page layer's output) turns units into UTF-8 through the one decoder here, so that one
// rule decides what counts as a broken surrogate.

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tesmark {

/// The I/O failure's text for UTF-16 that does not decode, in every reader of texts.
inline constexpr std::string_view kInvalidUtf16Data = "Invalid UTF-16 data.";

/// The UTF-16 code units of `bytes`, two bytes per unit, little-endian. `bytes` must have an even
/// size: callers refuse odd counts with their own errors first.
[[nodiscard]] std::vector<char16_t> bytes_to_utf16_units(std::span<const std::uint8_t> bytes);

/// The units of a byte string of even size, read little-endian where they lie.
class Utf16LeUnits {
 public:
  explicit Utf16LeUnits(std::span<const std::uint8_t> bytes) : bytes_(bytes) { assert(bytes.size() % 2 == 0); }
  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size() / 2; }
  [[nodiscard]] char16_t operator[](std::size_t i) const noexcept {
    return static_cast<char16_t>(bytes_[2 * i] | (bytes_[2 * i + 1] << 8));
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

/// Walks UTF-16 units character by character: each step yields a character, or the surrogate
/// that stands unpaired. After a high surrogate followed by a unit that is no low surrogate, that
/// unit starts the next step. The units must outlive the decoder.
template <typename Units>
class Utf16Decoder {
 public:
  using Item = std::expected<char32_t, char16_t>;

  explicit Utf16Decoder(Units units) : units_(units) {}

  [[nodiscard]] bool done() const noexcept { return at_ >= units_.size(); }
  /// The next item; only while not `done()`.
  [[nodiscard]] Item next() noexcept {
    const char16_t u = units_[at_++];
    if (u < 0xD800 || u > 0xDFFF) return char32_t{u};
    if (u >= 0xDC00 || done()) return std::unexpected(u);
    const char16_t low = units_[at_];
    if (low < 0xDC00 || low > 0xDFFF) return std::unexpected(u);
    ++at_;
    return static_cast<char32_t>(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
  }

 private:
  Units units_;
  std::size_t at_ = 0;
};

/// The characters of a UTF-16LE byte string of even size.
using Utf16LeDecoder = Utf16Decoder<Utf16LeUnits>;

/// The decoder over `bytes` (even size), which must outlive it.
[[nodiscard]] inline Utf16LeDecoder decode_utf16_le(std::span<const std::uint8_t> bytes) {
  return Utf16LeDecoder{Utf16LeUnits(bytes)};
}

/// Appends `c` (a scalar value) to `out` as UTF-8.
void append_utf8(std::string& out, char32_t c);

/// Appends the characters of `bytes` (even size) as UTF-8, each unpaired surrogate as U+FFFD when
/// `lossy`, else stopping at the first one with false (`out` then holds what came before it).
/// `out` grows by at most three bytes per unit.
[[nodiscard]] bool append_utf16le_as_utf8(std::span<const std::uint8_t> bytes, std::string& out, bool lossy = false);
/// The same in place of what `out` held: `out` keeps its buffer, so a text read over the one
/// before of at most its length allocates nothing.
[[nodiscard]] bool assign_utf16le_as_utf8(std::span<const std::uint8_t> bytes, std::string& out, bool lossy = false);

/// The same for units already apart (the code-page layer's output).
[[nodiscard]] bool append_utf16_units_as_utf8(std::span<const char16_t> units, std::string& out);

}  // namespace tesmark
