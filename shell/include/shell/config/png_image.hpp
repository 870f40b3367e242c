#pragma once
// The shell's default window icon is one of the embedded front end's PNG files; this reads it.
// Only what our own icons use is read: non-interlaced 8-bit RGBA or RGB images, the chunks
// "IHDR", "IDAT" (one or more, in a row) and "IEND", with ancillary chunks (a lower-case first
// letter) passed over. Everything else gives nothing: a wrong signature or CRC, a chunk out of
// order or running past the input, another colour type, bit depth, compression, filter method or
// interlace, a side of zero or beyond `kMaxPngSide`, pixel data that does not inflate to exactly
// the image's rows, and any byte after "IEND".
//
// Pure; safe to call from any thread. Memory is bounded by the input and the largest image.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qvr::shell {

/// 8-bit RGBA pixels, row by row from the top, 4 bytes a pixel, with no padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

/// The largest width and height read: well past any icon, small enough that an image's pixels
/// (at most 16 MiB) never need a size from the file checked for more.
inline constexpr std::uint32_t kMaxPngSide = 2048;

/// The image in `png`, RGB pixels given full opacity; nothing when the file is not one this
/// reader takes (see above).
[[nodiscard]] std::optional<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png);

}  // namespace qvr::shell
