// The framing of the TLS handshake into PRELOGIN packets, over a stream that hands out scripted
// pieces: headers assembled across reads, refused packets, payloads handed over in several reads,
// one packet per write, and bytes passed straight through once the handshake is over.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <deque>
#include <vector>

#include "tabrix-testing/scripted_stream.hpp"
#include "client/tls/prelogin_tls_stream.hpp"

namespace prelogin_tls_stream_test {
namespace asio = boost::asio;
using namespace tesmark;
using Bytes = std::vector<std::uint8_t>;

using tabrix::core::test::ScriptedStream;

using Framing = BasicPreloginTlsStream<ScriptedStream>;

struct ReadResult {
  boost::system::error_code ec;
  Bytes bytes;
};

// Runs exactly one read to its end. The handler captures locals by reference, which works because
// io.run() returns only after the handler has been called.
ReadResult read_once(asio::io_context& io, Framing& stream, std::size_t room) {
  ReadResult out;
  Bytes buffer(room);
  bool done = false;
  stream.async_read_some(asio::buffer(buffer), [&](boost::system::error_code ec, std::size_t n) {
    out.ec = ec;
    out.bytes.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    done = true;
  });
  // A context that has run out of work stays stopped, and run() would then return at once without
  // calling the handler. The restart is what lets a test call this helper repeatedly.
  io.restart();
  io.run();
  EXPECT_TRUE(done);
  return out;
}

// The length field counts the eight header bytes as well and is written high byte first: a payload
// of 4 gives 12, stored as 0x00 0x0C.
Bytes prelogin_packet(const Bytes& payload, std::uint8_t type = 0x12) {
  const std::size_t length = payload.size() + 8;
  Bytes packet{type, 0x01, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length), 0, 0, 7, 0};
  packet.insert(packet.end(), payload.begin(), payload.end());
  return packet;
}

TEST(PreloginTlsStream, AHeaderCutThreeAndFiveIsAssembledAndItsPayloadHandedOver) {
  asio::io_context io;
  const Bytes packet = prelogin_packet({0x16, 0x03, 0x03, 0x00});
  // The first piece ends between the two bytes of the length field, so the length cannot be
  // computed until the second piece has arrived. The final true starts the stream in its handshake
  // phase, where packets are unwrapped.
  Framing stream(ScriptedStream(io.get_executor(), {Bytes(packet.begin(), packet.begin() + 3),
                                                    Bytes(packet.begin() + 3, packet.begin() + 8),
                                                    Bytes(packet.begin() + 8, packet.end())}),
                 true);
  const ReadResult read = read_once(io, stream, 100);
  EXPECT_FALSE(read.ec);
  EXPECT_EQ(read.bytes, (Bytes{0x16, 0x03, 0x03, 0x00}));
}

TEST(PreloginTlsStream, APayloadLongerThanTheBufferGoesInSeveralReadsBeforeTheNextHeader) {
  asio::io_context io;
  Bytes wire = prelogin_packet({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  const Bytes empty = prelogin_packet({});
  const Bytes next = prelogin_packet({11});
  wire.insert(wire.end(), empty.begin(), empty.end());
  wire.insert(wire.end(), next.begin(), next.end());
  // All three packets arrive as one piece, so packet boundaries have to come from the length
  // fields and not from how the bytes were delivered.
  Framing stream(ScriptedStream(io.get_executor(), {wire}), true);
  EXPECT_EQ(read_once(io, stream, 4).bytes, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(read_once(io, stream, 4).bytes, (Bytes{5, 6, 7, 8}));
  // There is room for four bytes, but only two are left in this packet. The read stops at the
  // packet's end and does not go on to the next header.
  EXPECT_EQ(read_once(io, stream, 4).bytes, (Bytes{9, 10}));
  // A packet of length 8 hands over nothing; the one after it is read next.
  EXPECT_EQ(read_once(io, stream, 4).bytes, Bytes{});
  EXPECT_EQ(read_once(io, stream, 4).bytes, Bytes{11});
}

TEST(PreloginTlsStream, APacketThatIsNoPreloginPacketFailsTheRead) {
  struct Case {
    Bytes header;
    IoErrorKind kind;
    const char* text;
  };
  // Each case is a bare header, so the refusal must come before any payload is read. The first
  // type is a known packet type in the wrong place, the last is no packet type at all, and length
  // 7 is one less than the header itself.
  const Case cases[] = {
      {{0x04, 0x01, 0x00, 0x10, 0, 0, 1, 0}, IoErrorKind::InvalidData, "expected a pre-login packet during the TLS handshake"},
      {{0x12, 0x01, 0x00, 0x07, 0, 0, 1, 0}, IoErrorKind::InvalidData, "pre-login packet length shorter than its header"},
      {{0x99, 0x01, 0x00, 0x10, 0, 0, 1, 0}, IoErrorKind::Other, "Protocol error: invalid packet type 0x99"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    asio::io_context io;
    Framing stream(ScriptedStream(io.get_executor(), {c.header}), true);
    const ReadResult read = read_once(io, stream, 100);
    // The error code is the same for every framing failure. The kind and the message are kept in
    // the stream and have to be fetched with take_failure().
    EXPECT_EQ(read.ec, prelogin_framing_failed());
    const auto failure = stream.take_failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, c.kind);
    // The exact text is checked only for the InvalidData cases; for the unknown type it serves as
    // the trace label, and any non-empty message passes.
    if (c.kind == IoErrorKind::InvalidData) EXPECT_EQ(failure->message, c.text);
    else EXPECT_FALSE(failure->message.empty());
  }
}

TEST(PreloginTlsStream, EachHandshakeWriteIsOnePreloginPacketAndAfterTheHandshakeBytesPassThrough) {
  asio::io_context io;
  Bytes answer = prelogin_packet({0xAA});
  answer.push_back(0xBB);  // after the handshake: TLS records, unframed
  // The stream receives a copy of this object, yet the writes are read back through inner at the
  // end, so the copies have to share their record.
  ScriptedStream inner(io.get_executor(), {answer});
  Framing stream(inner, true);
  const Bytes flight{0x16, 0x03, 0x01, 0x00, 0x05};
  bool written = false;
  stream.async_write_some(asio::buffer(flight), [&](boost::system::error_code ec, std::size_t n) {
    EXPECT_FALSE(ec);
    // The count reported is that of the caller's 5 bytes, not the 13 sent with the header; a
    // larger number would make the TLS layer believe it had written more than it offered.
    EXPECT_EQ(n, flight.size());
    written = true;
  });
  io.run();
  ASSERT_TRUE(written);
  // Both bytes arrived in the same piece and there is room for ten, but the read ends with the
  // packet and leaves 0xBB for later.
  EXPECT_EQ(read_once(io, stream, 10).bytes, Bytes{0xAA});
  // This has to come after the last handshake packet is read and before the next read or write.
  // Without it 0xBB would be taken for the start of a packet header, and the record below would be
  // wrapped.
  stream.finish_handshake();
  const Bytes record{0x17, 0x03, 0x03};
  written = false;
  stream.async_write_some(asio::buffer(record), [&](boost::system::error_code, std::size_t) { written = true; });
  io.restart();
  io.run();
  ASSERT_TRUE(written);
  EXPECT_EQ(read_once(io, stream, 10).bytes, Bytes{0xBB});
  ASSERT_EQ(inner.writes().size(), 2u);
  // The length 0x0D is 13: eight header bytes plus the five of the flight, sent together in a
  // single write.
  EXPECT_EQ(inner.writes()[0], (Bytes{0x12, 0x01, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x16, 0x03, 0x01, 0x00, 0x05}));
  EXPECT_EQ(inner.writes()[1], record);
}

}  // namespace prelogin_tls_stream_test
