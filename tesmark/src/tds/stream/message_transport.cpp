/*
 * Cuts an outgoing payload into packets with an eight-byte header each, and tells whether a
 * connection may still be used. The refusal rests on two marks: a poisoned write, and an
 * out-of-sync flag held through a pointer, so that other code can raise it. The rest emits trace
 * events for packets sent and packets thrown away.
 */
#include "tesmark/tds/stream/message_transport.hpp"

#include "tabrix-core/trace.hpp"

namespace tesmark {
namespace {

namespace trace = tabrix::core::trace;

constexpr std::string_view kSendingFields[] = {"length"};
constexpr trace::EventDef kSendingPacket{trace::Level::Trace, "tesmark::client::connection", "Sending a packet",
                                         kSendingFields, __FILE__, __LINE__};
constexpr trace::EventDef kFlushingPacket{trace::Level::Warn, "tesmark::client::connection",
                                          "Flushing unhandled packet from the wire. Please consume your streams!",
                                          {}, __FILE__, __LINE__};

}  // namespace

std::optional<TdsError> ConnectionGuards::refusal() const {
  // The poisoned write is reported first when both marks are set; a null out_of_sync counts as in
  // sync.
  if (write_poisoned) return TdsError::protocol(std::string(kCancelledWriteRefusal));
  if (out_of_sync && *out_of_sync) return TdsError::protocol(std::string(kOutOfSyncRefusal));
  return std::nullopt;
}

std::vector<qvr::platform::SecretBytes> split_into_packets(const PacketHeader& header, std::string_view payload,
                                                           std::size_t max_payload) {
  std::vector<qvr::platform::SecretBytes> packets;
  // max_payload must be above zero, or c never advances. A 10-byte payload with a limit of 4 gives
  // slices of 4, 4 and 2; an empty one gives no packet at all.
  for (std::size_t c = 0; c < payload.size(); c += max_payload) {
    const std::size_t n = std::min(max_payload, payload.size() - c);
    const auto length = static_cast<std::uint16_t>(n + kPacketHeaderLength);
    // The second byte marks the last packet, also when the payload divides evenly: for 8 bytes and
    // a limit of 4, c = 4 passes the test.
    const char head[8] = {static_cast<char>(header.ty),
                          static_cast<char>(c + max_payload >= payload.size() ? 0x01 : 0x00),
                          static_cast<char>(length >> 8),
                          static_cast<char>(length),
                          static_cast<char>(header.spid >> 8),
                          static_cast<char>(header.spid),
                          static_cast<char>(header.id),
                          static_cast<char>(header.window)};
    qvr::platform::SecretBytes packet;
    packet.append(std::string_view(head, sizeof head));
    packet.append(payload.substr(c, n));
    packets.push_back(std::move(packet));
  }
  return packets;
}

void note_discarded_packet() { trace::emit_if_enabled(kFlushingPacket); }

void note_sending_packet(std::size_t length) {
  trace::emit_if_enabled(kSendingPacket, static_cast<std::uint64_t>(length));
}

}  // namespace tesmark
