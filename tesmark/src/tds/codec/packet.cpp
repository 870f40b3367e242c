/*
 * Splits a byte stream into packets and reads and writes their 8-byte headers. Received bytes lie
 * in `ReceiveBuffer` between `begin_` and `end_`. `PacketCodec::peek` shows the first whole packet
 * in place, and `decode` copies it out and consumes it. An empty optional means that more bytes
 * must be received before the next try.
 */
#include "tesmark/tds/codec/packet.hpp"

#include <cstring>

#include "tabrix-core/trace.hpp"

namespace tesmark {
namespace {

namespace trace = tabrix::core::trace;

constexpr std::string_view kReadingFields[] = {"type", "length"};
constexpr trace::EventDef kReadingPacket{trace::Level::Trace, "tesmark::tds::codec::decode", "Reading a packet",
                                         kReadingFields, __FILE__, __LINE__};

// Header numbers are big-endian, so the little-endian helpers do not fit here.
std::uint16_t big_endian_16(const std::uint8_t* p) noexcept {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

std::string_view packet_type_name(PacketType type) noexcept {
  switch (type) {
    case PacketType::SQLBatch: return "SQLBatch";
    case PacketType::PreTDSv7Login: return "PreTDSv7Login";
    case PacketType::Rpc: return "Rpc";
    case PacketType::TabularResult: return "TabularResult";
    case PacketType::AttentionSignal: return "AttentionSignal";
    case PacketType::BulkLoad: return "BulkLoad";
    case PacketType::Fat: return "Fat";
    case PacketType::TransactionManagerReq: return "TransactionManagerReq";
    case PacketType::TDSv7Login: return "TDSv7Login";
    case PacketType::Sspi: return "Sspi";
    case PacketType::PreLogin: return "PreLogin";
  }
  return "";
}

// Only listed bytes are cast, so the result is always a value known to the enum's users here;
// 0x05, for one, gives nullopt.
std::optional<PacketType> packet_type_from_byte(std::uint8_t byte) noexcept {
  switch (byte) {
    case 0x01:
    case 0x02:
    case 0x03:
    case 0x04:
    case 0x06:
    case 0x07:
    case 0x08:
    case 0x0E:
    case 0x10:
    case 0x11:
    case 0x12: return static_cast<PacketType>(byte);
    default: return std::nullopt;
  }
}

// `bytes` must hold at least 8 bytes; this is not checked here, and `peek` makes sure of it.
std::expected<PacketHeader, TdsError> PacketHeader::decode(std::span<const std::uint8_t> bytes) {
  const std::optional<PacketType> type = packet_type_from_byte(bytes[0]);
  if (!type) return std::unexpected(TdsError::protocol(fmt::format("header: invalid packet type: {}", bytes[0])));
  // The status must equal one of these values; a combination such as 0x09 is refused.
  switch (bytes[1]) {
    case 0x00:
    case 0x01:
    case 0x03:
    case 0x08:
    case 0x10: break;
    default: return std::unexpected(TdsError::protocol("header: invalid packet status"));
  }
  return PacketHeader{*type, static_cast<PacketStatus>(bytes[1]), big_endian_16(&bytes[2]), big_endian_16(&bytes[4]),
                      bytes[6], bytes[7]};
}

void PacketHeader::encode(std::vector<std::uint8_t>& out) const {
  out.push_back(static_cast<std::uint8_t>(ty));
  out.push_back(static_cast<std::uint8_t>(status));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length));
  out.push_back(static_cast<std::uint8_t>(spid >> 8));
  out.push_back(static_cast<std::uint8_t>(spid));
  out.push_back(id);
  out.push_back(window);
}

// Makes room for `n` bytes after `end_`. Moving or resizing invalidates spans taken from the
// buffer earlier.
void ReceiveBuffer::reserve_free(std::size_t n) {
  if (storage_.size() - end_ >= n) return;
  const std::size_t held = end_ - begin_;
  // Moving the held bytes to the front may free enough: with size 4096, `begin_` 4000 and `end_`
  // 4090, 90 bytes move and 4006 are free.
  if (begin_ > 0) {
    if (held > 0) std::memmove(storage_.data(), storage_.data() + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  if (storage_.size() - end_ < n) storage_.resize(end_ + n);
}

// `n` must not exceed the bytes held. A drained buffer starts again at the front, which saves a
// later move.
void ReceiveBuffer::consume(std::size_t n) noexcept {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

// Nothing is consumed, so the view's payload points into the buffer and holds only until the
// buffer is changed.
std::expected<std::optional<PacketView>, TdsError> PacketCodec::peek(ReceiveBuffer& buffer) {
  const std::size_t held = buffer.size();
  if (held < kPacketHeaderLength) {
    buffer.reserve_free(kPacketHeaderLength);
    return std::nullopt;
  }
  // The length counts the header too. It is read before the rest is checked, so a bad type is
  // reported only once the whole packet is held.
  const std::size_t length = big_endian_16(buffer.readable().data() + 2);
  if (held < length) {
    buffer.reserve_free(length);
    return std::nullopt;
  }
  // A shorter length would make the payload size below wrap around. It always gets this far, since
  // at least 8 bytes are held.
  if (length < kPacketHeaderLength) return std::unexpected(TdsError::protocol("Invalid packet length"));
  auto header = PacketHeader::decode(buffer.readable());
  if (!header) return std::unexpected(std::move(header.error()));
  trace::emit_if_enabled(kReadingPacket, packet_type_name(header->ty), static_cast<std::uint64_t>(length));
  return PacketView{*header, buffer.readable().subspan(kPacketHeaderLength, length - kPacketHeaderLength)};
}

std::expected<std::optional<Packet>, TdsError> PacketCodec::decode(ReceiveBuffer& buffer) {
  auto view = peek(buffer);
  if (!view) return std::unexpected(std::move(view.error()));
  if (!*view) return std::nullopt;
  // The payload is copied before `consume` gives up its bytes.
  Packet packet{(*view)->header, std::vector<std::uint8_t>((*view)->payload.begin(), (*view)->payload.end())};
  buffer.consume(packet.header.length);
  return packet;
}

}  // namespace tesmark
