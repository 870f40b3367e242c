/*
 * Tests how the message transport cuts messages into packets, joins packets back into bytes, and
 * refuses work once the connection is unusable. Most tests talk over a local socket pair: the near
 * end is the transport, the far end is a raw socket that plays the server with hand-built packets.
 * Write failures use a scripted stream instead, since a socket will not fail on demand. Two guards
 * shared by sends and discards run through the tests: write_poisoned, left by a broken write or
 * discard, and out_of_sync; when both are set, the first decides the refusal text.
 */
#include "tesmark/tds/stream/message_transport.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tabrix-testing/trace_capture.hpp"

namespace tesmark {
namespace {

namespace asio = boost::asio;
using TransportSocket = asio::local::stream_protocol::socket;
using TransportBytes = std::vector<std::uint8_t>;

struct TransportPair {
  // Declared first because the sockets are built on it and must be destroyed before it.
  asio::io_context io;
  TransportSocket far{io};
  // Empty until the sockets are connected, as the transport takes over a connected one.
  std::optional<MessageTransport<TransportSocket>> near;

  TransportPair() {
    TransportSocket ours(io);
    asio::local::connect_pair(ours, far);
    near.emplace(std::move(ours));
  }

  template <typename T>
  T run(asio::awaitable<T> op) {
    // An optional, so that T needs no default constructor.
    std::optional<T> out;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(op)); }, asio::detached);
    // A finished run leaves the context stopped, and this helper is called many times on the same
    // one.
    io.restart();
    // Blocks until the operation ends, so the bytes a read needs must be written beforehand or
    // come from another thread.
    io.run();
    return std::move(*out);
  }

  // Everything written so far on our side, read at the far end.
  TransportBytes drain() {
    TransportBytes all;
    // Without this the last read_some would wait for more bytes; now it fails when the socket is
    // empty, and that ends the loop.
    far.non_blocking(true);
    std::uint8_t chunk[65536];
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = far.read_some(asio::buffer(chunk), ec);
      if (ec) break;
      all.insert(all.end(), chunk, chunk + n);
    }
    return all;
  }

  // A blocking write: an answer too large for the socket's buffer needs someone reading at the
  // same time.
  void answer(const TransportBytes& bytes) { asio::write(far, asio::buffer(bytes)); }
};

// The packets of a byte string as "status:length:id" items.
std::vector<std::string> transport_test_packets(const TransportBytes& wire) {
  std::vector<std::string> out;
  // Stops when less than a whole header is left.
  for (std::size_t at = 0; at + 8 <= wire.size();) {
    // The length is big-endian and counts the header too, so adding it to the offset lands on the
    // next packet.
    const std::size_t length = (wire[at + 2] << 8) | wire[at + 3];
    out.push_back(fmt::format("{}:{}:{}", wire[at + 1], length, wire[at + 6]));
    at += length;
  }
  return out;
}

TransportBytes transport_test_packet(std::uint8_t status, const TransportBytes& payload) {
  // Just the low length byte is filled in, so the payload can be 247 bytes at most. Two payload
  // bytes give length 10.
  TransportBytes p{0x04, status, 0, static_cast<std::uint8_t>(payload.size() + 8), 0, 0, 1, 0};
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// The default size of 4096 leaves 4088 payload bytes after the header. One byte more spills into a
// second packet of length 9, a message of exactly 8176 gets no empty third packet, and an empty
// message gets none at all. Just the last packet has status 1, though the header passed in is the
// same for the whole message.
TEST(SendMessage, CutsAMessageIntoPacketsOfTheNegotiatedSizeWithOneId) {
  struct Case {
    std::size_t message;
    std::vector<std::string> packets;
  };
  for (const auto& c : std::vector<Case>{{4088, {"1:4096:7"}},
                                         {4089, {"0:4096:7", "1:9:7"}},
                                         {1, {"1:9:7"}},
                                         {0, {}},
                                         {8176, {"0:4096:7", "1:4096:7"}}}) {
    TransportPair pair;
    TransportBytes message(c.message);
    // The pattern repeats after 256 bytes and 4088 is no multiple of that, so packets in the wrong
    // order would show up in the comparison.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7);
    const PacketHeader header{PacketType::SQLBatch, PacketStatus::NormalMessage, 0, 0, 7, 0};
    auto sent = pair.run(pair.near->send_message(header, EncodedMessage{message}));
    ASSERT_TRUE(sent) << sent.error().display();
    const TransportBytes wire = pair.drain();
    EXPECT_EQ(transport_test_packets(wire), c.packets) << c.message;
    TransportBytes payloads;
    for (std::size_t at = 0; at < wire.size();) {
      const std::size_t length = (wire[at + 2] << 8) | wire[at + 3];
      // The packet type has to be repeated in the header of continuation packets as well.
      EXPECT_EQ(wire[at], 0x01);
      payloads.insert(payloads.end(), wire.begin() + at + 8, wire.begin() + at + length);
      at += length;
    }
    EXPECT_EQ(payloads, message);
    EXPECT_FALSE(pair.near->guards().write_poisoned);
  }
}

// Accepted sizes run from 512 to 32767; 511 and 32768 are the nearest values outside. Sizes of 8
// or less would leave no room for payload after the header.
TEST(SendMessage, APacketSizeOutsideTheServersRangeIsRefusedAndTheSizeKept) {
  TransportPair pair;
  for (const std::uint32_t size : {0U, 8U, 9U, 511U, 32768U, 0xFFFFFFFFU}) {
    EXPECT_FALSE(pair.near->set_packet_size(size)) << size;
    EXPECT_EQ(pair.near->packet_size(), 4096U) << size;
  }
  ASSERT_TRUE(pair.near->set_packet_size(512));
  ASSERT_TRUE(pair.near->set_packet_size(32767));
  EXPECT_EQ(pair.near->packet_size(), 32767U);
  // A message is still cut at the size taken: 32759 payload bytes to a packet.
  TransportBytes message(32760);
  const PacketHeader header{PacketType::SQLBatch, PacketStatus::NormalMessage, 0, 0, 7, 0};
  auto sent = pair.run(pair.near->send_message(header, EncodedMessage{message}));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(transport_test_packets(pair.drain()), (std::vector<std::string>{"0:32767:7", "1:9:7"}));
}

TEST(SendMessage, WipedSendWritesTheSamePacketsAsThePlainOne) {
  TransportPair plain;
  TransportPair wiped;
  std::string secret(5000, 's');
  const PacketHeader header{PacketType::TDSv7Login, PacketStatus::NormalMessage, 0, 0, 1, 0};
  const TransportBytes bytes(secret.begin(), secret.end());
  ASSERT_TRUE(plain.run(plain.near->send_message(header, EncodedMessage{bytes})));
  ASSERT_TRUE(wiped.run(wiped.near->send_message_wiped(header, qvr::platform::SecretBytes(secret))));
  const TransportBytes wire = wiped.drain();
  // 5000 bytes are 4088 in a full packet and 912 in the next, which with its header is 920 long.
  EXPECT_EQ(transport_test_packets(wire), (std::vector<std::string>{"0:4096:1", "1:920:1"}));
  EXPECT_EQ(wire, plain.drain());
}

TEST(SendMessage, ACancelledWriteRefusesEveryLaterSendAndDiscardAndWinsOverOutOfSync) {
  TransportPair pair;
  // The far end reads nothing, so a large message blocks after its first packets.
  const TransportBytes big(8 << 20, 0x41);
  const PacketHeader header{PacketType::SQLBatch, PacketStatus::NormalMessage, 0, 0, 0, 0};
  asio::cancellation_signal cancel;
  asio::co_spawn(pair.io, pair.near->send_message(header, EncodedMessage{big}),
                 asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  // Runs the write until the socket takes no more; cancelling before this would not catch it
  // half-way.
  pair.io.poll();
  cancel.emit(asio::cancellation_type::terminal);
  // Can return because the cancelled write ends its coroutine and leaves no work behind.
  pair.io.run();
  EXPECT_TRUE(pair.near->guards().write_poisoned);
  const std::string refusal = "Protocol error: " + std::string(kCancelledWriteRefusal);
  // Twice, to show that a refusal does not use up the guard.
  for (int i = 0; i < 2; ++i) {
    auto again = pair.run(pair.near->send_message(header, EncodedMessage{}));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), refusal);
    auto discard = pair.run(pair.near->discard_unread_response());
    ASSERT_FALSE(discard);
    EXPECT_EQ(discard.error().display(), refusal);
  }
  *pair.near->guards().out_of_sync = true;
  // With both guards set the cancelled write is still the reason given, and the wiped send checks
  // it just as the plain one does.
  auto both = pair.run(pair.near->send_message_wiped(header, qvr::platform::SecretBytes("x")));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().display(), refusal);
}

// The flag is set by hand here; elsewhere a command timeout sets it through the same shared
// pointer.
TEST(SendMessage, OutOfSyncRefusesSendsAndDiscards) {
  TransportPair pair;
  *pair.near->guards().out_of_sync = true;
  const std::string refusal = "Protocol error: " + std::string(kOutOfSyncRefusal);
  auto sent = pair.run(pair.near->send_message(PacketHeader{}, EncodedMessage{}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), refusal);
  auto discard = pair.run(pair.near->discard_unread_response());
  ASSERT_FALSE(discard);
  EXPECT_EQ(discard.error().display(), refusal);
}

TEST(DiscardUnreadResponse, ReadsUpToTheEndOfMessageWarningOncePerPacket) {
  TransportPair pair;
  const PacketHeader header{PacketType::SQLBatch, PacketStatus::NormalMessage, 0, 0, 0, 0};
  // An empty message puts nothing on the wire, but it stands for the request whose answer is left
  // unread.
  ASSERT_TRUE(pair.run(pair.near->send_message(header, EncodedMessage{})));
  // Three packets of the old answer (an ignore-event status does not end it), then the next answer.
  TransportBytes wire;
  for (const auto& p : {transport_test_packet(0x00, {1, 2}), transport_test_packet(0x03, {3}),
                        transport_test_packet(0x01, {4}), transport_test_packet(0x01, {9, 8})}) {
    wire.insert(wire.end(), p.begin(), p.end());
  }
  pair.answer(wire);
  // Has to exist before the discard, as it can catch just the events logged during its lifetime.
  tabrix::core::trace::test::CaptureEvents events;
  ASSERT_TRUE(pair.run(pair.near->discard_unread_response()));
  std::size_t warnings = 0;
  for (const auto& e : events.events()) {
    if (e.message == "Flushing unhandled packet from the wire. Please consume your streams!") ++warnings;
  }
  // One each for statuses 0x00, 0x03 and the first 0x01. The fourth packet belongs to the next
  // answer and must stay untouched.
  EXPECT_EQ(warnings, 3u);
  // The response is complete now: a second discard reads nothing.
  ASSERT_TRUE(pair.run(pair.near->discard_unread_response()));
  std::uint8_t next[2];
  // Getting 9 and 8 proves that neither discard ate into the next answer.
  ASSERT_TRUE(pair.run(pair.near->read_exact_from_packets(next)));
  EXPECT_EQ(next[0], 9);
  EXPECT_EQ(next[1], 8);
}

TEST(FillPacketBuffer, ReadsExactLengthsAcrossPacketsAndNamesTheEndOfTheWire) {
  TransportPair pair;
  TransportBytes wire;
  for (const auto& p : {transport_test_packet(0x00, {1, 2, 3}), transport_test_packet(0x01, {4, 5})}) {
    wire.insert(wire.end(), p.begin(), p.end());
  }
  pair.answer(wire);
  std::uint8_t two[2];
  ASSERT_TRUE(pair.run(pair.near->fill_packet_buffer(two)));
  // Two of the first packet's three bytes are used, so 3 is left over and starts the next read.
  EXPECT_EQ(pair.near->buffered(), 1u);
  std::uint8_t three[3];
  // Takes one byte from the first packet and two from the second, with the header between them
  // left out.
  ASSERT_TRUE(pair.run(pair.near->fill_packet_buffer(three)));
  EXPECT_EQ(TransportBytes(three, three + 3), (TransportBytes{3, 4, 5}));
  // The buffer is empty by now, so a zero-length read that went to the socket would hang here.
  ASSERT_TRUE(pair.run(pair.near->fill_packet_buffer(std::span<std::uint8_t>())));
  // Closing the far end turns the next read into an end of file instead of an endless wait.
  pair.far.close();
  std::uint8_t one[1];
  auto end = pair.run(pair.near->read_exact_from_packets(one));
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().debug_text(), R"(Io { kind: UnexpectedEof, message: "No more packets in the wire" })");
}

TEST(FillPacketBuffer, KeepsNoMoreThanAPacketAndAPartialReadWhateverTheResponseLength) {
  TransportPair pair;
  // Reads straddle every packet boundary, so a read never ends where a packet does.
  TransportBytes wire;
  for (int i = 0; i < 200; ++i) {
    const auto b = static_cast<std::uint8_t>(i);
    const auto p = transport_test_packet(i == 199 ? 0x01 : 0x00, {b, b, b, b});
    wire.insert(wire.end(), p.begin(), p.end());
  }
  pair.answer(wire);
  // The single byte shifts later reads out of step: a read of four takes three bytes from packet i
  // - 1 and one from packet i.
  std::uint8_t one[1];
  ASSERT_TRUE(pair.run(pair.near->fill_packet_buffer(one)));
  std::size_t most = 0;
  for (int i = 1; i < 200; ++i) {
    std::uint8_t four[4];
    ASSERT_TRUE(pair.run(pair.near->fill_packet_buffer(four)));
    const auto was = static_cast<std::uint8_t>(i - 1);
    ASSERT_EQ(TransportBytes(four, four + 4), (TransportBytes{was, was, was, static_cast<std::uint8_t>(i)}));
    most = std::max(most, pair.near->read_buffer_held());
  }
  // The payload of the whole answer is 800 bytes; a buffer that kept what was already read would
  // grow far past 8.
  EXPECT_LE(most, 8u);
}

TEST(BufferReceived, TakesWholePacketsReceivedWithoutAWaitUpToTheEndOfMessage) {
  TransportPair pair;
  EXPECT_FALSE(pair.near->buffer_received(1));  // nothing has come: only a read would do
  const TransportBytes last = transport_test_packet(0x01, {5, 6});
  TransportBytes wire = transport_test_packet(0x00, {1, 2});
  const TransportBytes second = transport_test_packet(0x00, {3, 4});
  wire.insert(wire.end(), second.begin(), second.end());
  // Nine of the ten bytes: the header and the 5, with the 6 still to come.
  wire.insert(wire.end(), last.begin(), last.begin() + 9);  // the last packet, cut
  pair.answer(wire);
  std::uint8_t one[1];
  ASSERT_TRUE(pair.run(pair.near->fill_packet_buffer(one)));  // one read takes all three
  // The first packet has 2 left and the second brings 3 and 4, so three bytes can be had without
  // waiting.
  EXPECT_TRUE(pair.near->buffer_received(3));
  EXPECT_EQ(TransportBytes(pair.near->buffered_bytes().begin(), pair.near->buffered_bytes().end()),
            (TransportBytes{2, 3, 4}));
  // Even the 5 that has arrived does not count before its packet is complete.
  EXPECT_FALSE(pair.near->buffer_received(4));  // the cut packet stays until it is whole
  EXPECT_FALSE(pair.near->response_complete());
  // The missing 6, followed at once by a packet of the next answer.
  TransportBytes rest(last.begin() + 9, last.end());
  const TransportBytes next_answer = transport_test_packet(0x01, {9});
  rest.insert(rest.end(), next_answer.begin(), next_answer.end());
  pair.answer(rest);
  // Unlike buffer_received this may wait, and so it can pick up the end of the cut packet.
  ASSERT_TRUE(pair.run(pair.near->buffer_at_least(5)));
  EXPECT_TRUE(pair.near->response_complete());
  // Bytes past the end of the message belong to no answer yet.
  EXPECT_FALSE(pair.near->buffer_received(6));
  EXPECT_EQ(TransportBytes(pair.near->buffered_bytes().begin(), pair.near->buffered_bytes().end()),
            (TransportBytes{2, 3, 4, 5, 6}));
}

TEST(FillPacketBuffer, FieldsOfAnyLengthReadAcrossPacketsOfAnySizeKeepTheMessageBytesInOrder) {
  // Payloads handed out in place and fields gathered across packets must give the same bytes.
  struct Case {
    std::size_t payload;
    std::vector<std::size_t> fields;  // read in turn, round and round
  };
  // Fields shorter than a packet, longer than one and longer than several are mixed, so that reads
  // end at changing places in a packet.
  const std::vector<Case> cases = {
      {4, {1, 3, 5, 2}}, {100, {7, 300, 1, 64}}, {500, {257, 3, 255, 1000}}, {4088, {57, 57, 4100, 9}}};
  for (const Case& c : cases) {
    TransportPair pair;
    TransportBytes message(20'000);
    // The i / 251 term shifts the pattern as it goes on, so it does not simply repeat after 256
    // bytes as i * 7 alone would.
    for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    TransportBytes wire;
    for (std::size_t at = 0; at < message.size(); at += c.payload) {
      const std::size_t n = std::min(c.payload, message.size() - at);
      const auto packet = transport_test_packet(
          at + n == message.size() ? 0x01 : 0x00,
          TransportBytes(message.begin() + static_cast<std::ptrdiff_t>(at),
                         message.begin() + static_cast<std::ptrdiff_t>(at + n)));
      wire.insert(wire.end(), packet.begin(), packet.end());
    }
    // A packet's length field is one byte in the helper: the larger payloads need both.
    for (std::size_t at = 0; at < wire.size();) {
      // Packets before the last are full, so the offset divided by payload + 8 is the packet's
      // index. For a payload of 500 the length 508 becomes the bytes 1 and 252.
      const std::size_t length = std::min(c.payload, message.size() - (at / (c.payload + 8)) * c.payload) + 8;
      wire[at + 2] = static_cast<std::uint8_t>(length >> 8);
      wire[at + 3] = static_cast<std::uint8_t>(length);
      at += length;
    }
    // With 4-byte payloads the headers triple 20'000 bytes to 60'000. If the socket cannot hold
    // that, the blocking write needs the reads below to go on beside it.
    std::thread writer([&] { pair.answer(wire); });
    TransportBytes read;
    for (std::size_t k = 0; read.size() < message.size(); ++k) {
      // The last field is cut to what is left; asking for more would wait for bytes that do not
      // come.
      TransportBytes field(std::min(c.fields[k % c.fields.size()], message.size() - read.size()));
      ASSERT_TRUE(pair.run(pair.near->fill_packet_buffer(field))) << "payload " << c.payload;
      read.insert(read.end(), field.begin(), field.end());
    }
    writer.join();
    EXPECT_EQ(read, message) << "payload " << c.payload;
    EXPECT_EQ(pair.near->buffered(), 0u);
    EXPECT_TRUE(pair.near->response_complete());
  }
}

// The bytes are a bare header of length 8 with 5 as its type. The reader reports the protocol
// error as an I/O error and keeps the text as its message.
TEST(FillPacketBuffer, ABadPacketIsABrokenPipeCarryingItsText) {
  TransportPair pair;
  pair.answer({0x05, 0x01, 0x00, 0x08, 0, 0, 0, 0});
  std::uint8_t one[1];
  auto bad = pair.run(pair.near->fill_packet_buffer(one));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, IoErrorKind::BrokenPipe);
  EXPECT_EQ(bad.error().message, "Protocol error: header: invalid packet type: 5");
}

// A transport whose writes are scripted: each accepts at most `accept` bytes, and the write
// numbered `fail_at` (from 0) fails with `failure`.
struct ScriptedWriteStream {
  // Held by shared pointer because the transport gets a copy of the stream, while the test sets
  // the script and counts the bytes from outside.
  struct Script {
    std::size_t accept = 1 << 20;
    // The largest value means that no write fails.
    std::size_t fail_at = SIZE_MAX;
    boost::system::error_code failure;
    std::size_t writes = 0;
    TransportBytes taken;
  };
  using executor_type = asio::io_context::executor_type;
  executor_type executor;
  std::shared_ptr<Script> script = std::make_shared<Script>();

  executor_type get_executor() const { return executor; }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [s = script, ex = executor](auto handler, const Buffers& bufs) {
          boost::system::error_code ec;
          std::size_t n = 0;
          // Failed writes are counted too, so fail_at hits exactly one write.
          if (s->writes++ == s->fail_at) {
            ec = s->failure;
          } else {
            for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
              const asio::const_buffer b(*it);
              // The limit covers the write as a whole, not one buffer. With accept 0 the write
              // succeeds with no bytes, which is the case a sender must not retry forever.
              const std::size_t k = std::min(b.size(), s->accept - n);
              const auto* at = static_cast<const std::uint8_t*>(b.data());
              s->taken.insert(s->taken.end(), at, at + k);
              n += k;
            }
          }
          // Posted, so the handler does not run inside the call that started the write.
          asio::post(ex, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }
};

struct ScriptedWriteCase {
  std::string name;
  std::size_t accept;
  std::size_t fail_at;
  boost::system::error_code failure;
  bool wiped;
  std::string debug;
  std::size_t taken;
};

// Zero bytes accepted is no error code, so the two sends report it each in their own way: the
// plain one as an end of file, the wiped one as a zero write. In the last row the first packet of
// 4096 bytes gets out and the second write fails.
TEST(SendMessage, ATransportThatTakesNoBytesOrFailsPoisonsTheConnection) {
  const auto reset = make_error_code(asio::error::connection_reset);
  const std::string reset_debug =
      fmt::format(R"(Io {{ kind: ConnectionReset, message: "{}" }})", reset.message());
  for (const auto& c : std::vector<ScriptedWriteCase>{
           {"plain, zero bytes", 0, SIZE_MAX, {}, false, R"(Io { kind: UnexpectedEof, message: "End of file" })", 0},
           {"wiped, zero bytes", 0, SIZE_MAX, {}, true, R"(Io { kind: WriteZero, message: "write zero" })", 0},
           {"plain, first write reset", 1 << 20, 0, reset, false, reset_debug, 0},
           {"wiped, second packet reset", 1 << 20, 1, reset, true, reset_debug, 4096},
       }) {
    asio::io_context io;
    ScriptedWriteStream stream{io.get_executor()};
    const auto script = stream.script;
    script->accept = c.accept;
    script->fail_at = c.fail_at;
    script->failure = c.failure;
    MessageTransport<ScriptedWriteStream> transport(stream);
    const PacketHeader header{PacketType::TDSv7Login, PacketStatus::NormalMessage, 0, 0, 0, 0};
    // Forty full packets, so the message cannot fit in one packet and the second write in the last
    // row does happen.
    const std::string message(4088 * 40, 'p');
    const TransportBytes bytes(message.begin(), message.end());
    std::optional<std::expected<void, TdsError>> sent;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          if (c.wiped) {
            sent.emplace(co_await transport.send_message_wiped(header, qvr::platform::SecretBytes(message)));
          } else {
            sent.emplace(co_await transport.send_message(header, EncodedMessage{bytes}));
          }
        },
        asio::detached);
    io.run();
    ASSERT_TRUE(sent.has_value()) << c.name;
    ASSERT_FALSE(*sent) << c.name;
    EXPECT_EQ(sent->error().debug_text(), c.debug) << c.name;
    EXPECT_EQ(script->taken.size(), c.taken) << c.name;
    // Holds even where nothing was taken: a failed write poisons the connection however far it
    // got.
    EXPECT_TRUE(transport.guards().write_poisoned) << c.name;
  }
}

// A discard that stops half-way leaves an unknown position in the old answer, so it sets the same
// guard as a cancelled write and later calls get the same refusal.
TEST(DiscardUnreadResponse, AFailedDiscardPoisonsTheConnection) {
  TransportPair pair;
  const PacketHeader header{PacketType::SQLBatch, PacketStatus::NormalMessage, 0, 0, 0, 0};
  ASSERT_TRUE(pair.run(pair.near->send_message(header, EncodedMessage{})));
  // The rest of the old answer is one good packet and then a header with no packet type.
  TransportBytes wire = transport_test_packet(0x00, {1});
  // The bad header comes second, so the discard fails after it has already used up a good packet.
  for (const std::uint8_t b : {0x05, 0x01, 0x00, 0x08, 0, 0, 0, 0}) wire.push_back(b);
  pair.answer(wire);
  auto failed = pair.run(pair.near->discard_unread_response());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Protocol error: header: invalid packet type: 5");
  EXPECT_TRUE(pair.near->guards().write_poisoned);
  const std::string refusal = "Protocol error: " + std::string(kCancelledWriteRefusal);
  auto sent = pair.run(pair.near->send_message(header, EncodedMessage{}));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().display(), refusal);
  // The second discard is refused by the guard and does not report the bad header again.
  auto again = pair.run(pair.near->discard_unread_response());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), refusal);
}

}  // namespace
}  // namespace tesmark
