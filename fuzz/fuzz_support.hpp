#pragma once
// What the fuzz targets share: the check that stops a run, the check that a JSON reading error
// points into the text it refuses, and frames made from fuzz input so that a fuzzer reaches the
// payload readers behind the frame's checks.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <zlib.h>

#include "tabrix-core/json/error.hpp"
#include "tabrix-core/storage/codec.hpp"

namespace tabrix::fuzz {

/// A failed check traps, which libFuzzer and the replay driver both report with the input.
inline void check(bool holds) {
  if (!holds) __builtin_trap();
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A refusal of `text` that points into it: placed, on a line that exists, at a column within that
/// line (the point may be the end of the line or of the text).
inline void check_placed(std::string_view text, const core::json::Error& e) {
  check(e.line >= 1 && !e.message.empty());
  std::string_view rest = text;
  for (std::uint64_t line = 1; line < e.line; ++line) {
    const std::size_t lf = rest.find('\n');
    check(lf != std::string_view::npos);
    rest.remove_prefix(lf + 1);
  }
  check(e.column <= std::min(rest.find('\n'), rest.size()));
}

/// A frame to decode and the checksum to expect of it.
struct FrameInput {
  std::string frame;
  std::optional<std::uint32_t> expected_checksum;
  bool wrapped = false;  ///< made by `encode_frame`, so it must decode
};

/// The frame that fuzz input describes. Its first byte is the mode, the rest the bytes:
///   mode % 3 == 0: the bytes are a payload, wrapped into a frame of `kind` by `encode_frame`;
///   mode % 3 == 1: the bytes are a whole frame whose checksum is set to match its content, so
///                  that a mutated header or compressed content gets past the CRC check;
///   mode % 3 == 2: the bytes are a whole frame, taken as they are.
/// With bit 0x80 set the frame's own checksum is passed as the one the caller recorded. Bit 0x40
/// is left to the target (e.g. to pick one of two kinds).
inline FrameInput frame_input(core::FrameKind kind, std::string_view data) {
  namespace layout = core::frame_layout;
  FrameInput in;
  if (data.empty()) return in;
  const auto mode = static_cast<std::uint8_t>(data[0]);
  data.remove_prefix(1);
  if (mode % 3 == 0) {
    auto encoded = core::encode_frame(kind, data);
    check(encoded.has_value());
    in.frame = std::move(encoded->bytes);
    in.wrapped = true;
  } else {
    in.frame = std::string(data);
  }
  if (in.frame.size() < layout::kHeaderSize) return in;
  auto* header = reinterpret_cast<unsigned char*>(in.frame.data());
  if (mode % 3 == 1) {
    const std::string_view content = std::string_view(in.frame).substr(layout::kHeaderSize);
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    for (std::size_t i = 0; i < 4; ++i)
      header[layout::kChecksumOffset + i] = static_cast<unsigned char>(crc >> (8 * i));
  }
  if (mode & 0x80) {
    std::uint32_t own = 0;
    for (std::size_t i = 0; i < 4; ++i) own |= std::uint32_t{header[layout::kChecksumOffset + i]} << (8 * i);
    in.expected_checksum = own;
  }
  return in;
}

/// Bit 0x40 of the mode byte, for targets that read two kinds of frame.
inline bool second_kind(std::string_view data) {
  return !data.empty() && (static_cast<std::uint8_t>(data[0]) & 0x40) != 0;
}

}  // namespace tabrix::fuzz
