/*
 * Decodes a PNG held in memory into RGBA pixels, giving no image at the first thing it cannot
 * accept. Only 8-bit RGB and RGBA without interlacing are handled. The header is checked first,
 * because its sides fix the size of the one buffer that the image's compressed chunks are inflated
 * into. Rows are then unfiltered in place in that buffer and copied out without their filter
 * bytes.
 */
#include "shell/config/png_image.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>

namespace qvr::shell {

namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The format's own cap on a chunk's length.
constexpr std::uint32_t kMaxPngChunkLength = 0x7FFFFFFF;
// Two four-byte sides followed by five single-byte fields.
constexpr std::size_t kPngHeaderLength = 13;
constexpr std::uint8_t kColourRgb = 2;
constexpr std::uint8_t kColourRgba = 6;

// Needs four readable bytes at `p`, highest first: 00 00 01 00 gives 256.
std::uint32_t png_be32(const std::uint8_t* p) noexcept {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Both members view the input, so a chunk must not outlive the PNG bytes.
struct PngChunk {
  std::string_view type;
  std::span<const std::uint8_t> data;
};

// Chunks one after the other, each length checked against what is left and each CRC checked.
class PngChunkReader {
 public:
  explicit PngChunkReader(std::span<const std::uint8_t> rest) noexcept : rest_(rest) {}

  [[nodiscard]] bool at_end() const noexcept { return rest_.empty(); }

  [[nodiscard]] std::optional<PngChunk> next() noexcept {
    // Twelve bytes are the least a chunk takes: length, type and CRC at four each. This also keeps
    // the subtraction below from wrapping.
    if (rest_.size() < 12) return std::nullopt;
    const std::uint32_t length = png_be32(rest_.data());
    if (length > kMaxPngChunkLength || length > rest_.size() - 12) return std::nullopt;
    // The CRC covers type and data but not the length. For a length of 13, `typed` is the 17 bytes
    // from offset 4, and the stored CRC starts at offset 21.
    const std::span<const std::uint8_t> typed = rest_.subspan(4, 4 + std::size_t{length});
    const auto crc = ::crc32(::crc32(0, nullptr, 0), typed.data(), static_cast<uInt>(typed.size()));
    if (crc != png_be32(rest_.data() + 8 + length)) return std::nullopt;
    const std::string_view type(reinterpret_cast<const char*>(typed.data()), 4);
    if (!std::ranges::all_of(type, [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }))
      return std::nullopt;
    // The reader advances only once the chunk has passed its checks.
    rest_ = rest_.subspan(12 + std::size_t{length});
    return PngChunk{type, typed.subspan(4)};
  }

 private:
  std::span<const std::uint8_t> rest_;
};

// Inflates the image's zlib stream, handed over chunk by chunk, into a buffer of exactly the
// size the header implies: more output than that, or data after the stream's end, is an error.
class PngInflater {
 public:
  // zlib keeps a pointer into `out`, so the vector must not be resized or destroyed while feeding
  // goes on.
  explicit PngInflater(std::vector<std::uint8_t>& out) noexcept {
    stream_.next_out = out.data();
    stream_.avail_out = static_cast<uInt>(out.size());
    ok_ = ::inflateInit(&stream_) == Z_OK;
  }
  ~PngInflater() {
    // `ok_` also records that zlib's state is still held; `fail` releases it and clears the flag,
    // so it is not released twice.
    if (ok_) ::inflateEnd(&stream_);
  }
  PngInflater(const PngInflater&) = delete;
  PngInflater& operator=(const PngInflater&) = delete;

  bool feed(std::span<const std::uint8_t> data) noexcept {
    stream_.next_in = const_cast<Bytef*>(data.data());
    stream_.avail_in = static_cast<uInt>(data.size());
    while (ok_ && stream_.avail_in > 0) {
      // Input left after the stream's end is an error. A full buffer is caught by `inflate`
      // itself, which stops returning Z_OK when it can make no progress.
      if (ended_) return fail();
      const int status = ::inflate(&stream_, Z_NO_FLUSH);
      if (status == Z_STREAM_END)
        ended_ = true;
      else if (status != Z_OK)
        return fail();
    }
    return ok_;
  }

  /// Whether the stream ended, its check value matched, and it filled the buffer exactly.
  [[nodiscard]] bool complete() const noexcept { return ok_ && ended_ && stream_.avail_out == 0; }

 private:
  bool fail() noexcept {
    ::inflateEnd(&stream_);
    ok_ = false;
    ended_ = false;
    return false;
  }

  z_stream stream_{};
  bool ok_ = false;
  bool ended_ = false;
};

// Picks the neighbour nearest to a + b - c. Ties must go to `a`, then `b`, as the encoder did.
// With 10, 20 and 15 the estimate is 15, so `c` is returned.
std::uint8_t png_paeth(std::uint8_t a, std::uint8_t b, std::uint8_t c) noexcept {
  const int p = int{a} + int{b} - int{c};
  const int pa = std::abs(p - int{a});
  const int pb = std::abs(p - int{b});
  const int pc = std::abs(p - int{c});
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes each row's filter in place; false for a filter type past 4.
bool png_unfilter_rows(std::vector<std::uint8_t>& raw, std::size_t height, std::size_t stride, std::size_t bpp) {
  std::uint8_t* previous = nullptr;
  for (std::size_t y = 0; y < height; ++y) {
    // Each row is one filter byte followed by `stride` bytes of pixels.
    std::uint8_t* row = raw.data() + y * (stride + 1);
    const std::uint8_t filter = row[0];
    std::uint8_t* x = row + 1;
    for (std::size_t i = 0; i < stride; ++i) {
      // Neighbours are left, above and above left, in the same channel; those outside the image
      // count as 0. They must already be restored, hence the order from top to bottom and left to
      // right.
      const std::uint8_t a = i >= bpp ? x[i - bpp] : 0;
      const std::uint8_t b = previous != nullptr ? previous[i] : 0;
      const std::uint8_t c = previous != nullptr && i >= bpp ? previous[i - bpp] : 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          x[i] = static_cast<std::uint8_t>(x[i] + a);
          break;
        case 2:
          x[i] = static_cast<std::uint8_t>(x[i] + b);
          break;
        case 3:
          // The sum is taken as int, so 200 and 100 average to 150 instead of wrapping; only the
          // final addition wraps at 256.
          x[i] = static_cast<std::uint8_t>(x[i] + ((a + b) >> 1));
          break;
        case 4:
          x[i] = static_cast<std::uint8_t>(x[i] + png_paeth(a, b, c));
          break;
        default:
          return false;
      }
    }
    previous = x;
  }
  return true;
}

}  // namespace

std::optional<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png) {
  if (png.size() < kPngSignature.size() || !std::ranges::equal(png.first(kPngSignature.size()), kPngSignature))
    return std::nullopt;
  PngChunkReader chunks(png.subspan(kPngSignature.size()));

  const std::optional<PngChunk> header = chunks.next();
  if (!header || header->type != "IHDR" || header->data.size() != kPngHeaderLength) return std::nullopt;
  const std::uint8_t* h = header->data.data();
  const std::uint32_t width = png_be32(h);
  const std::uint32_t height = png_be32(h + 4);
  const std::uint8_t depth = h[8], colour = h[9], compression = h[10], filter = h[11], interlace = h[12];
  if (width == 0 || height == 0 || width > kMaxPngSide || height > kMaxPngSide) return std::nullopt;
  if (depth != 8 || (colour != kColourRgb && colour != kColourRgba) || compression != 0 || filter != 0 ||
      interlace != 0)
    return std::nullopt;

  const std::size_t bpp = colour == kColourRgba ? 4 : 3;
  const std::size_t stride = std::size_t{width} * bpp;
  // A 2 by 2 RGBA image has a stride of 8 and needs 2 * 9 = 18 bytes.
  std::vector<std::uint8_t> raw(std::size_t{height} * (stride + 1));
  PngInflater inflater(raw);
  bool seen_data = false, data_over = false;
  for (;;) {
    const std::optional<PngChunk> chunk = chunks.next();
    if (!chunk) return std::nullopt;
    if (chunk->type == "IEND") {
      // The end chunk must be empty and last, and the pixel stream must have finished and filled
      // the buffer.
      if (!chunk->data.empty() || !chunks.at_end() || !inflater.complete()) return std::nullopt;
      break;
    }
    if (chunk->type == "IDAT") {
      if (data_over || !inflater.feed(chunk->data)) return std::nullopt;
      seen_data = true;
    } else if ((chunk->type[0] & 0x20) != 0) {
      data_over = seen_data;  // ancillary: passed over, but it ends the run of pixel data
    } else {
      // An upper-case first letter marks a chunk that may not be ignored, so the image is refused;
      // "PLTE" falls here too.
      return std::nullopt;
    }
  }
  if (!png_unfilter_rows(raw, height, stride, bpp)) return std::nullopt;

  RgbaImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  std::uint8_t* out = image.rgba.data();
  for (std::size_t y = 0; y < height; ++y) {
    const std::uint8_t* row = raw.data() + y * (stride + 1) + 1;
    if (bpp == 4) {
      // RGBA rows already have the output's layout; RGB ones gain an opaque alpha below.
      out = std::copy_n(row, stride, out);
      continue;
    }
    for (std::size_t x = 0; x < width; ++x, row += 3) {
      *out++ = row[0];
      *out++ = row[1];
      *out++ = row[2];
      *out++ = 0xFF;
    }
  }
  return image;
}

}  // namespace qvr::shell
