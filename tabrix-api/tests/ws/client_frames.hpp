#pragma once
// Client frames as they go on the wire (RFC 6455, section 5.2), for the tests that send what a
// client library would not: heads of any length, whole or alone.

#include <cstdint>
#include <string>

namespace tabrix::api::ws::test {

inline constexpr std::uint8_t kContinuationFrame = 0;
inline constexpr std::uint8_t kTextFrame = 1;
inline constexpr std::uint8_t kBinaryFrame = 2;
inline constexpr std::uint8_t kPingFrame = 9;

/// The head of a client frame of `opcode` announcing `length` payload bytes, its length in the
/// shortest form. Masked, it carries the zero key, so that its payload goes on the wire as it is.
inline std::string client_frame_head(std::uint8_t opcode, std::uint64_t length, bool final = true,
                                     bool masked = true) {
  std::string head(1, static_cast<char>((final ? 0x80 : 0x00) | opcode));
  const int mask = masked ? 0x80 : 0x00;
  int length_bytes = 0;
  if (length < 126) {
    head.push_back(static_cast<char>(mask | static_cast<int>(length)));
  } else if (length <= 0xFFFF) {
    head.push_back(static_cast<char>(mask | 126));
    length_bytes = 2;
  } else {
    head.push_back(static_cast<char>(mask | 127));
    length_bytes = 8;
  }
  for (int i = length_bytes - 1; i >= 0; --i) head.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
  if (masked) head.append(4, '\0');
  return head;
}

}  // namespace tabrix::api::ws::test
