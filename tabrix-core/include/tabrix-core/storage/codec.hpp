#pragma once
// Binary frames: the checked, compressed envelope of every binary file of a dataset generation.
//
// A frame is a 17-byte header followed by the payload compressed as zstd (level 3):
//
//   offset 0  4 bytes  magic "TBX1"
//   offset 4  1 byte   kind (a FrameKind number)
//   offset 5  4 bytes  CRC-32 (zlib's) of the compressed bytes, little-endian
//   offset 9  8 bytes  payload length before compression, little-endian
//   offset 17 rest     the compressed payload
//
// The header itself is not covered by the checksum. The codec works on bytes in memory only; the
// document store reads and writes the files. All functions here are pure and safe to call from any
// thread.

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/json/lines.hpp"
#include "tabrix-core/json/value.hpp"

namespace tabrix::core {

/// The header layout, shared by the encoder and the decoder (and by tests that corrupt frames).
namespace frame_layout {
inline constexpr std::string_view kMagic{"TBX1", 4};
inline constexpr std::size_t kKindOffset = 4;
inline constexpr std::size_t kChecksumOffset = 5;
inline constexpr std::size_t kLengthOffset = 9;
inline constexpr std::size_t kHeaderSize = 17;
inline constexpr int kZstdLevel = 3;
}  // namespace frame_layout

/// What a frame holds. The number is the byte stored at offset 4; 0 and 7 to 255 are no kind.
enum class FrameKind : std::uint8_t {
  Chunk = 1,        ///< the records of one chunk
  Delta = 2,        ///< JSON lines of delta entries
  History = 3,      ///< JSON lines of history entries
  Index = 4,        ///< one field-index state as a JSON document (read only)
  IndexDelta = 5,   ///< JSON lines of index delta entries
  IndexBinary = 6,  ///< one field-index state in binary form
};

/// "Chunk", "Delta", "History", "Index", "IndexDelta" or "IndexBinary"; empty for a value that
/// is no kind.
[[nodiscard]] std::string_view frame_kind_name(FrameKind kind) noexcept;

/// Why a frame could not be written or read. The alternatives are in a fixed order (the index of
/// `detail()`), each with the data its text needs; `to_string()` is the text users and the
/// engine's wrapping errors see.
class FrameError {
 public:
  /// The first four bytes are not the magic.
  struct NotAFrame {
    friend bool operator==(const NotAFrame&, const NotAFrame&) = default;
  };
  /// The kind byte is not the kind the caller asked for.
  struct KindMismatch {
    FrameKind expected;
    std::uint8_t found;  ///< the byte as stored, which need not be a kind at all
    friend bool operator==(const KindMismatch&, const KindMismatch&) = default;
  };
  /// The content's CRC differs from the header's, or the header's from the caller's record.
  struct ChecksumMismatch {
    std::uint32_t file;     ///< the caller's recorded checksum when given, else the header's
    std::uint32_t content;  ///< the CRC computed over the compressed bytes
    friend bool operator==(const ChecksumMismatch&, const ChecksumMismatch&) = default;
  };
  /// Too short to hold a header and any content.
  struct Truncated {
    friend bool operator==(const Truncated&, const Truncated&) = default;
  };
  /// The compressor or decompressor failed, or a bitmap inside a payload did not read.
  struct Zstd {
    std::string message;
    friend bool operator==(const Zstd&, const Zstd&) = default;
  };
  /// A JSON payload or one of its lines did not read.
  struct Json {
    json::Error error;
    friend bool operator==(const Json&, const Json&) = default;
  };
  /// An index payload is inconsistent.
  struct Index {
    std::string message;
    friend bool operator==(const Index&, const Index&) = default;
  };

  using Detail =
      std::variant<NotAFrame, KindMismatch, ChecksumMismatch, Truncated, Zstd, Json, Index>;

  static FrameError not_a_frame() { return FrameError(NotAFrame{}); }
  static FrameError kind_mismatch(FrameKind expected, std::uint8_t found) {
    return FrameError(KindMismatch{expected, found});
  }
  static FrameError checksum_mismatch(std::uint32_t file, std::uint32_t content) {
    return FrameError(ChecksumMismatch{file, content});
  }
  static FrameError truncated() { return FrameError(Truncated{}); }
  static FrameError zstd(std::string message) { return FrameError(Zstd{std::move(message)}); }
  static FrameError json(json::Error error) { return FrameError(Json{std::move(error)}); }
  static FrameError index(std::string message) { return FrameError(Index{std::move(message)}); }

  [[nodiscard]] const Detail& detail() const noexcept { return detail_; }

  /// The alternative `T` when this error is one, else nullptr.
  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&detail_);
  }

  /// "not a Tabrix frame"; "expected frame kind Chunk, found 3"; "checksum mismatch: file says
  /// 0a1b2c3d, content is 00ff00ff" (eight lower-case hex digits each); "truncated frame";
  /// "zstd: " + message; "json: " + the JSON error's text; "index: " + message.
  [[nodiscard]] std::string to_string() const;

  friend bool operator==(const FrameError&, const FrameError&) = default;

 private:
  explicit FrameError(Detail detail) : detail_(std::move(detail)) {}

  Detail detail_;
};

/// A frame ready to be stored, with the checksum that its reference records.
struct EncodedFrame {
  std::string bytes;       ///< header and compressed payload
  std::uint32_t checksum;  ///< the CRC-32 written at offset 5
};

/// Compresses `payload` into one frame of `kind`. Fails only with `Zstd`, when the compressor
/// fails; nothing is returned then.
[[nodiscard]] std::expected<EncodedFrame, FrameError> encode_frame(FrameKind kind,
                                                                   std::string_view payload);

/// Checks `frame` and returns its decompressed payload. The first failing check decides the error:
/// 16 bytes or fewer → `Truncated`; wrong magic → `NotAFrame`; kind byte other than `expected` →
/// `KindMismatch`; content CRC other than the header's, or `expected_checksum` given and other
/// than the header's → `ChecksumMismatch`; content that does not decompress, or that decompresses
/// to more or less than the declared length (several zstd frames one after the other count
/// together) → `Zstd`. Decompression stops at the declared length: the output never holds more.
///
/// The declared length bounds the output but is never allocated on its word alone: memory grows
/// with the output actually produced, so a frame that lies about its length costs only what its
/// real content needs.
[[nodiscard]] std::expected<std::string, FrameError> decode_frame(
    FrameKind expected, std::string_view frame,
    std::optional<std::uint32_t> expected_checksum = std::nullopt);

/// The JSON-lines payload of `elements`: each in compact JSON followed by one line feed, the last
/// one included.
[[nodiscard]] std::string encode_json_lines(std::span<const json::Value> elements);

/// The element type T of a JSON-lines reader, a callable from one line to
/// std::expected<T, json::Error>.
template <class Reader>
using json_line_element_t = typename std::invoke_result_t<Reader&, std::string_view>::value_type;

template <class Reader>
concept JsonLineReader = std::invocable<Reader&, std::string_view> &&
    std::same_as<std::invoke_result_t<Reader&, std::string_view>,
                 std::expected<json_line_element_t<Reader>, json::Error>>;

/// Reads a JSON-lines payload: cuts it at every line feed, skips empty pieces and reads each other
/// piece with `read_element`, which is given exactly one line (without its line feed) and must
/// read it as one whole value. The first failure becomes `FrameError::Json` and ends the read.
/// A last line without its line feed is read like the others.
template <JsonLineReader Reader>
[[nodiscard]] std::expected<std::vector<json_line_element_t<Reader>>, FrameError> decode_json_lines(
    std::string_view payload, Reader&& read_element) {
  std::vector<json_line_element_t<Reader>> elements;
  elements.reserve(json::detail::line_capacity<json_line_element_t<Reader>>(payload));
  auto read = json::for_each_json_line(payload, json::BlankLines::Read, [&](std::string_view line) -> std::expected<void, json::Error> {
    auto element = read_element(line);
    if (!element) return std::unexpected(std::move(element).error());
    elements.push_back(std::move(*element));
    return {};
  });
  if (!read) return std::unexpected(FrameError::json(std::move(read).error()));
  return elements;
}

}  // namespace tabrix::core
