#pragma once
// The framing of a PRELOGIN packet: the 8-byte TDS header (type PRELOGIN, end of message, the
// length big-endian, SPID 0, the caller's packet id, window 0) and the payload. Every PRELOGIN
// packet the program sends is framed here: the client's pre-login TLS stream and the certificate
// probe both carry TLS records in such packets, and a server reads both the same way.
//
// Pure; safe from any thread.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tesmark/tds/codec/packet.hpp"

namespace tesmark {

/// The largest payload whose length still fits the header's 16-bit length field.
inline constexpr std::size_t kMaxPreloginPayload = 0xFFFF - kPacketHeaderLength;

/// The packet of `payload` with packet id `id`: a new buffer of `payload.size() + 8` bytes.
/// Requires `payload.size() <= kMaxPreloginPayload` (TLS records are far smaller); the callers
/// check it, since a longer payload has no length field that could describe it.
[[nodiscard]] std::vector<std::uint8_t> prelogin_packet(std::span<const std::uint8_t> payload, std::uint8_t id);

}  // namespace tesmark
