/*
 * Frames a pre-login payload as one complete packet, header first, never split.
 */
#include "tesmark/tds/codec/prelogin_packet.hpp"

#include <cassert>

namespace tesmark {

std::vector<std::uint8_t> prelogin_packet(std::span<const std::uint8_t> payload, std::uint8_t id) {
  // Callers must keep to this limit, as payload plus header has to fit the header's 16-bit length.
  assert(payload.size() <= kMaxPreloginPayload);
  const PacketHeader header{PacketType::PreLogin, PacketStatus::EndOfMessage,
                            static_cast<std::uint16_t>(payload.size() + kPacketHeaderLength), 0, id, 0};
  std::vector<std::uint8_t> packet;
  packet.reserve(payload.size() + kPacketHeaderLength);
  header.encode(packet);
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

}  // namespace tesmark
