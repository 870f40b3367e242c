/*
 * Feeds raw bytes into a ReceiveBuffer and checks what PacketCodec::decode makes of them: a
 * request for more, an error or a whole packet. Most tests turn that answer into one line of text,
 * so a single string comparison covers the header fields and the payload size. Decoding takes a
 * finished packet out of the buffer and leaves an incomplete one there, which the test with two
 * packets relies on. The header is also encoded and decoded on its own.
 */
#include "tesmark/tds/codec/packet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tesmark {
namespace {

using PacketBytes = std::vector<std::uint8_t>;

// reserve_free must come first so that writable() has room for the copy, and the new bytes count
// as received only after commit. Repeated calls add to what is already buffered.
void packet_test_feed(ReceiveBuffer& buffer, const PacketBytes& bytes) {
  buffer.reserve_free(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer.writable().begin());
  buffer.commit(bytes.size());
}

// What one call of the framer answers, as text: "more", "error: <display>" or
// "packet <type> <status> <length> <spid> <id> <window> [payload size]".
std::string packet_test_outcome(ReceiveBuffer& buffer) {
  auto r = PacketCodec::decode(buffer);
  // The order of the two checks matters: *r may be read once an error is ruled out, and the header
  // once a packet is known to be there.
  if (!r) return "error: " + r.error().display();
  if (!*r) return "more";
  const PacketHeader& h = (*r)->header;
  return fmt::format("packet {} {} {} {} {} {} [{}]", packet_type_name(h.ty), static_cast<int>(h.status), h.length,
                     h.spid, h.id, h.window, (*r)->payload.size());
}

TEST(PacketFramer, AnswersMoreErrorOrAPacketFromTheBufferedBytes) {
  struct Case {
    std::string name;
    PacketBytes bytes;
    std::string expected;
  };
  // The length field is big-endian and includes the eight header bytes, so 8 means an empty
  // payload and 5 or 0 is refused. Type and status are judged only when the whole packet has
  // arrived: seven bytes with a bad type still answer "more".
  const std::vector<Case> cases = {
      {"seven bytes with a bad type and status", {0x05, 0x09, 0x00, 0x08, 0, 0, 0}, "more"},
      {"nothing", {}, "more"},
      {"length 8 is an empty payload", {0x04, 0x01, 0x00, 0x08, 0x00, 0x33, 7, 9}, "packet TabularResult 1 8 51 7 9 [0]"},
      {"length 5", {0x04, 0x01, 0x00, 0x05, 0, 0, 0, 0}, "error: Protocol error: Invalid packet length"},
      {"length 0", {0x04, 0x01, 0x00, 0x00, 0, 0, 0, 0}, "error: Protocol error: Invalid packet length"},
      {"length 300 of 200 whatever the header holds",
       [] {
         PacketBytes b(200, 0xEE);
         // 0x012C is 300, but just 200 bytes are buffered. The 0xEE filling would be refused as a
         // type or status if the header were judged this early.
         b[2] = 0x01;
         b[3] = 0x2C;
         return b;
       }(),
       "more"},
      {"status 0x09", {0x04, 0x09, 0x00, 0x08, 0, 0, 0, 0}, "error: Protocol error: header: invalid packet status"},
      {"status 0x02", {0x04, 0x02, 0x00, 0x08, 0, 0, 0, 0}, "error: Protocol error: header: invalid packet status"},
      {"status 0x03", {0x04, 0x03, 0x00, 0x09, 0, 0, 1, 0, 0xAA}, "packet TabularResult 3 9 0 1 0 [1]"},
      {"status 0x10", {0x12, 0x10, 0x00, 0x08, 0, 0, 0, 0}, "packet PreLogin 16 8 0 0 0 [0]"},
      {"type 0x05", {0x05, 0x01, 0x00, 0x08, 0, 0, 0, 0}, "error: Protocol error: header: invalid packet type: 5"},
      {"type 0xFF", {0xFF, 0x01, 0x00, 0x08, 0, 0, 0, 0}, "error: Protocol error: header: invalid packet type: 255"},
      {"type 0x00", {0x00, 0x01, 0x00, 0x08, 0, 0, 0, 0}, "error: Protocol error: header: invalid packet type: 0"},
  };
  for (const auto& c : cases) {
    // A fresh buffer for each case, because bytes left by a "more" or an error would otherwise run
    // into the next one.
    ReceiveBuffer buffer;
    packet_test_feed(buffer, c.bytes);
    EXPECT_EQ(packet_test_outcome(buffer), c.expected) << c.name;
  }
}

TEST(PacketFramer, EveryByteIsATypeOrRefusedAndEveryNamedTypeFrames) {
  const std::vector<std::pair<int, std::string>> types = {
      {0x01, "SQLBatch"}, {0x02, "PreTDSv7Login"}, {0x03, "Rpc"},  {0x04, "TabularResult"},
      {0x06, "AttentionSignal"}, {0x07, "BulkLoad"}, {0x08, "Fat"}, {0x0E, "TransactionManagerReq"},
      {0x10, "TDSv7Login"}, {0x11, "Sspi"}, {0x12, "PreLogin"}};
  int accepted = 0;
  // Tries all 256 type bytes. The count of 11 accepted ones matches the table above, so a newly
  // accepted type fails here until it is added to the table and the count.
  for (int b = 0; b < 256; ++b) {
    ReceiveBuffer buffer;
    packet_test_feed(buffer, {static_cast<std::uint8_t>(b), 0x01, 0x00, 0x08, 0, 0, 0, 0});
    const std::string outcome = packet_test_outcome(buffer);
    if (outcome.starts_with("packet")) ++accepted;
    else EXPECT_EQ(outcome, fmt::format("error: Protocol error: header: invalid packet type: {}", b));
  }
  EXPECT_EQ(accepted, 11);
  for (const auto& [code, name] : types) {
    ReceiveBuffer buffer;
    packet_test_feed(buffer, {static_cast<std::uint8_t>(code), 0x00, 0x00, 0x08, 0, 0, 0, 0});
    EXPECT_EQ(packet_test_outcome(buffer), "packet " + name + " 0 8 0 0 0 [0]");
  }
}

TEST(PacketFramer, TakesWholePacketsOneByOneAndWaitsForTheRest) {
  ReceiveBuffer buffer;
  // The first packet has length 10, eight header bytes and "ab". The second claims 11 but has ten
  // bytes so far, one short.
  packet_test_feed(buffer, {0x04, 0x00, 0x00, 0x0A, 0x00, 0x01, 1, 0, 'a', 'b', 0x04, 0x01, 0x00, 0x0B, 0x00, 0x01, 2,
                            0, 'c', 'd'});
  auto first = PacketCodec::decode(buffer);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->payload, (PacketBytes{'a', 'b'}));
  // Asking for more must leave those ten bytes in the buffer, or the 'e' fed next could not
  // complete the packet.
  EXPECT_EQ(packet_test_outcome(buffer), "more");
  packet_test_feed(buffer, {'e'});
  auto second = PacketCodec::decode(buffer);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->header.id, 2);
  EXPECT_EQ((*second)->payload, (PacketBytes{'c', 'd', 'e'}));
  EXPECT_EQ(buffer.size(), 0u);
}

TEST(PacketHeaderBytes, EncodesFieldsInWireOrderBigEndian) {
  PacketBytes out;
  // The length 0x0102 matches no real payload. Header encoding and decoding carry it as given, and
  // each two-byte field has unequal bytes so that a swap would show.
  PacketHeader{PacketType::PreLogin, PacketStatus::EndOfMessage, 0x0102, 0x0304, 5, 6}.encode(out);
  EXPECT_EQ(out, (PacketBytes{0x12, 0x01, 0x01, 0x02, 0x03, 0x04, 5, 6}));
  auto back = PacketHeader::decode(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, (PacketHeader{PacketType::PreLogin, PacketStatus::EndOfMessage, 0x0102, 0x0304, 5, 6}));
}

}  // namespace
}  // namespace tesmark
