// The framing of PRELOGIN packets: the header bytes for payloads of every size class, the
// caller's packet id, and the payload carried unchanged.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tesmark/tds/codec/prelogin_packet.hpp"

namespace prelogin_packet_test {
using Bytes = std::vector<std::uint8_t>;

struct FramingCase {
  std::string what;
  std::size_t payload_size;
  std::uint8_t id;
  Bytes header;
};

TEST(PreloginPacket, HeaderOfEachPayloadSizeAndTheCallersId) {
  // The length field is the payload plus eight header bytes: 18 + 8 = 26 = 0x1A, and 300 + 8 = 308
  // = 0x0134. The largest payload must bring it to exactly 0xFFFF, so the constant is 65527.
  const std::vector<FramingCase> cases = {
      {"empty payload", 0, 9, {0x12, 0x01, 0x00, 0x08, 0x00, 0x00, 0x09, 0x00}},
      {"the probe's pre-login request", 18, 1, {0x12, 0x01, 0x00, 0x1A, 0x00, 0x00, 0x01, 0x00}},
      {"length above one byte is big-endian", 300, 2, {0x12, 0x01, 0x01, 0x34, 0x00, 0x00, 0x02, 0x00}},
      {"the largest payload fills the length field", tesmark::kMaxPreloginPayload, 255,
       {0x12, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0xFF, 0x00}},
      {"id 0, as the client's TLS packets carry", 5, 0, {0x12, 0x01, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00}},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes payload(c.payload_size);
    // Seven is odd, so the pattern takes 256 different values before it repeats. Bytes that were
    // shifted, swapped or dropped would therefore show in the payload comparison.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Bytes packet = tesmark::prelogin_packet(payload, c.id);
    ASSERT_EQ(packet.size(), c.payload_size + 8);
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 8), c.header);
    EXPECT_EQ(Bytes(packet.begin() + 8, packet.end()), payload);
  }
}

}  // namespace prelogin_packet_test
