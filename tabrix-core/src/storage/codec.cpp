#include "tabrix-core/storage/codec.hpp"
#include "storage/little_endian.hpp"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tabrix-core/json/write.hpp"
#include "tabrix-core/text/grow_uninitialised.hpp"

namespace tabrix::core {
namespace {

namespace layout = frame_layout;

static_assert(layout::kMagic.size() == layout::kKindOffset);
static_assert(layout::kKindOffset + 1 == layout::kChecksumOffset);
static_assert(layout::kChecksumOffset + 4 == layout::kLengthOffset);
static_assert(layout::kLengthOffset + 8 == layout::kHeaderSize);

std::uint32_t crc32_of(std::string_view bytes) {
  // crc32_z takes a size_t length, so content beyond 4 GiB needs no chunking.
  return static_cast<std::uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

std::unexpected<FrameError> zstd_failure(std::size_t code) {
  return std::unexpected(FrameError::zstd(ZSTD_getErrorName(code)));
}

std::unexpected<FrameError> zstd_failure(const char* message) {
  return std::unexpected(FrameError::zstd(message));
}

// A compression context per thread, kept between frames: a fresh one sets up its tables anew for
// every frame, a sixth of what compressing a chunk costs. The one-shot call sets every parameter
// from the level each time, so the bytes are those of a fresh context.
ZSTD_CCtx* thread_compressor() {
  thread_local const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), &ZSTD_freeCCtx);
  return context.get();
}

// The room to grant before the first output arrives. The zstd frame may state its content size,
// but like the declared length it comes from the file, so it is believed only up to a ratio that
// ordinary payloads stay under; beyond that, room doubles as output actually arrives.
std::uint64_t first_room(std::string_view content, std::uint64_t declared) {
  constexpr std::uint64_t kPlausibleRatio = 64;
  constexpr std::uint64_t kPlausibleFloor = 64 * 1024;
  std::uint64_t guess = ZSTD_getFrameContentSize(content.data(), content.size());
  if (guess == ZSTD_CONTENTSIZE_UNKNOWN || guess == ZSTD_CONTENTSIZE_ERROR)
    guess = content.size() * 4;
  const std::uint64_t plausible = std::max(kPlausibleFloor, content.size() * kPlausibleRatio);
  return std::min({declared, guess, plausible});
}

std::expected<std::string, FrameError> decompress(std::string_view content,
                                                  std::uint64_t declared) {
  constexpr std::uint64_t kMinGrowth = 4096;
  const std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> dctx(ZSTD_createDCtx(),
                                                                  &ZSTD_freeDCtx);
  if (!dctx) return zstd_failure("cannot create a decompression context");

  const std::uint64_t first = first_room(content, declared);
  ZSTD_inBuffer in{content.data(), content.size(), 0};
  std::string out;
  std::size_t produced = 0;
  // zstd's own hint of what remains; 0 once the current zstd frame is complete and flushed.
  std::size_t remaining = 1;

  while (remaining != 0 || in.pos < in.size) {
    const std::size_t in_before = in.pos;
    const std::size_t out_before = produced;
    if (produced == out.size() && produced == declared) {
      // The declared length is reached: a single further byte would be one too many, and only
      // decoding on shows whether the content has one.
      char spare;
      ZSTD_outBuffer probe{&spare, 1, 0};
      remaining = ZSTD_decompressStream(dctx.get(), &probe, &in);
      if (ZSTD_isError(remaining)) return zstd_failure(remaining);
      if (probe.pos != 0) return zstd_failure("frame content exceeds its declared length");
    } else {
      if (produced == out.size()) {
        const std::uint64_t room =
            std::min(declared, std::max({first, out.size() * std::uint64_t{2}, kMinGrowth}));
        if (room > out.max_size() || !grow_uninitialised(out, static_cast<std::size_t>(room))) {
          return zstd_failure("frame content is too large to hold in memory");
        }
      }
      ZSTD_outBuffer o{out.data(), out.size(), produced};
      remaining = ZSTD_decompressStream(dctx.get(), &o, &in);
      if (ZSTD_isError(remaining)) return zstd_failure(remaining);
      produced = o.pos;
    }
    // With input left or room to fill, zstd always moves; standing still means the compressed
    // bytes end inside a zstd frame.
    if (remaining != 0 && in.pos == in_before && produced == out_before) {
      return zstd_failure("compressed content ends inside a zstd frame");
    }
  }
  // Content past the declared length is refused above (the room never grows beyond it and the probe
  // finds the byte after it); content that ends short of it is the payload, as stored frames have
  // always been read: the declared length bounds the room, it is not checked as an exact size.
  out.resize(produced);
  return out;
}

}  // namespace

std::string_view frame_kind_name(FrameKind kind) noexcept {
  switch (kind) {
    case FrameKind::Chunk: return "Chunk";
    case FrameKind::Delta: return "Delta";
    case FrameKind::History: return "History";
    case FrameKind::Index: return "Index";
    case FrameKind::IndexDelta: return "IndexDelta";
    case FrameKind::IndexBinary: return "IndexBinary";
  }
  return "";
}

std::string FrameError::to_string() const {
  struct Text {
    std::string operator()(const NotAFrame&) const { return "not a Tabrix frame"; }
    std::string operator()(const KindMismatch& e) const {
      return fmt::format("expected frame kind {}, found {}", frame_kind_name(e.expected),
                         unsigned{e.found});
    }
    std::string operator()(const ChecksumMismatch& e) const {
      return fmt::format("checksum mismatch: file says {:08x}, content is {:08x}", e.file,
                         e.content);
    }
    std::string operator()(const Truncated&) const { return "truncated frame"; }
    std::string operator()(const Zstd& e) const { return "zstd: " + e.message; }
    std::string operator()(const Json& e) const { return "json: " + e.error.to_string(); }
    std::string operator()(const Index& e) const { return "index: " + e.message; }
  };
  return std::visit(Text{}, detail_);
}

std::expected<EncodedFrame, FrameError> encode_frame(FrameKind kind, std::string_view payload) {
  const std::size_t bound = ZSTD_compressBound(payload.size());
  if (ZSTD_isError(bound)) return zstd_failure(bound);
  // Compressed into scratch first so that the frame itself is allocated at its final size.
  const auto scratch = std::make_unique_for_overwrite<char[]>(bound);
  ZSTD_CCtx* const context = thread_compressor();
  if (context == nullptr) return zstd_failure("no memory for a compression context");
  const std::size_t compressed =
      ZSTD_compressCCtx(context, scratch.get(), bound, payload.data(), payload.size(), layout::kZstdLevel);
  if (ZSTD_isError(compressed)) return zstd_failure(compressed);

  const std::string_view content(scratch.get(), compressed);
  const std::uint32_t checksum = crc32_of(content);
  std::string bytes(layout::kHeaderSize + compressed, '\0');
  std::memcpy(bytes.data(), layout::kMagic.data(), layout::kMagic.size());
  bytes[layout::kKindOffset] = static_cast<char>(kind);
  le::store(bytes.data() + layout::kChecksumOffset, checksum, 4);
  le::store(bytes.data() + layout::kLengthOffset, payload.size(), 8);
  std::memcpy(bytes.data() + layout::kHeaderSize, content.data(), content.size());
  return EncodedFrame{std::move(bytes), checksum};
}

std::expected<std::string, FrameError> decode_frame(
    FrameKind expected, std::string_view frame, std::optional<std::uint32_t> expected_checksum) {
  if (frame.size() < layout::kHeaderSize) return std::unexpected(FrameError::truncated());
  if (frame.substr(0, layout::kMagic.size()) != layout::kMagic) {
    return std::unexpected(FrameError::not_a_frame());
  }
  const auto kind = static_cast<std::uint8_t>(frame[layout::kKindOffset]);
  if (kind != static_cast<std::uint8_t>(expected)) {
    return std::unexpected(FrameError::kind_mismatch(expected, kind));
  }
  const auto stored = static_cast<std::uint32_t>(le::load(frame.data() + layout::kChecksumOffset, 4));
  const std::uint64_t declared = le::load(frame.data() + layout::kLengthOffset, 8);
  const std::string_view content = frame.substr(layout::kHeaderSize);
  const std::uint32_t computed = crc32_of(content);
  if (computed != stored || (expected_checksum && *expected_checksum != stored)) {
    return std::unexpected(
        FrameError::checksum_mismatch(expected_checksum.value_or(stored), computed));
  }
  return decompress(content, declared);
}

std::string encode_json_lines(std::span<const json::Value> elements) {
  std::string out;
  for (const json::Value& element : elements) json::append_json_line(out, element);
  return out;
}

}  // namespace tabrix::core
