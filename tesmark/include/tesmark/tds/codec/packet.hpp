#pragma once
// TDS packets: an 8-byte header (length and SPID big-endian) and a payload, and the framer that
// cuts whole packets out of the bytes received so far.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tesmark/error.hpp"

namespace tesmark {

enum class PacketType : std::uint8_t {
  SQLBatch = 0x01,
  PreTDSv7Login = 0x02,
  Rpc = 0x03,
  TabularResult = 0x04,
  AttentionSignal = 0x06,
  BulkLoad = 0x07,
  Fat = 0x08,
  TransactionManagerReq = 0x0E,
  TDSv7Login = 0x10,
  Sspi = 0x11,
  PreLogin = 0x12,
};

/// The type's name ("TabularResult").
[[nodiscard]] std::string_view packet_type_name(PacketType type) noexcept;
/// The type a byte stands for; nothing for the codes that are no type.
[[nodiscard]] std::optional<PacketType> packet_type_from_byte(std::uint8_t byte) noexcept;

/// Whole values, not bits: a combination such as 0x09 is no status.
enum class PacketStatus : std::uint8_t {
  NormalMessage = 0x00,
  EndOfMessage = 0x01,
  IgnoreEvent = 0x03,
  ResetConnection = 0x08,
  ResetConnectionSkipTran = 0x10,
};

inline constexpr std::size_t kPacketHeaderLength = 8;
/// The packet sizes a connection takes, from a server's change as from its own settings.
inline constexpr std::uint32_t kMinPacketSize = 512;
inline constexpr std::uint32_t kMaxPacketSize = 32767;

struct PacketHeader {
  PacketType ty = PacketType::SQLBatch;
  PacketStatus status = PacketStatus::NormalMessage;
  std::uint16_t length = 0;
  std::uint16_t spid = 0;
  std::uint8_t id = 0;
  std::uint8_t window = 0;

  /// Reads the first 8 bytes (the caller guarantees them); only the type and the status are
  /// checked.
  [[nodiscard]] static std::expected<PacketHeader, TdsError> decode(std::span<const std::uint8_t> bytes);
  /// Appends the 8 bytes.
  void encode(std::vector<std::uint8_t>& out) const;

  friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

struct Packet {
  PacketHeader header;
  std::vector<std::uint8_t> payload;  // exactly header.length - 8 bytes
};

/// Bytes read from the transport and not yet framed. Reads go into `writable` and are kept with
/// `commit`; the framer takes whole packets off the front. Room is made only when asked for more
/// than is free, so a steady stream of packets of one size stops allocating.
class ReceiveBuffer {
 public:
  [[nodiscard]] std::span<const std::uint8_t> readable() const noexcept {
    return {storage_.data() + begin_, end_ - begin_};
  }
  [[nodiscard]] std::size_t size() const noexcept { return end_ - begin_; }
  /// Makes room for at least `n` bytes past those held (moving them to the front or growing).
  void reserve_free(std::size_t n);
  /// The free room after the held bytes.
  [[nodiscard]] std::span<std::uint8_t> writable() noexcept {
    return {storage_.data() + end_, storage_.size() - end_};
  }
  void commit(std::size_t n) noexcept { end_ += n; }
  void consume(std::size_t n) noexcept;
  void clear() noexcept { begin_ = end_ = 0; }

 private:
  std::vector<std::uint8_t> storage_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

/// A whole packet where it lies in the receive buffer.
struct PacketView {
  PacketHeader header;
  std::span<const std::uint8_t> payload;  // exactly header.length - 8 bytes
};

struct PacketCodec {
  /// A whole packet off the front of `buffer`; nothing when more bytes are needed (room for them
  /// is made); an error for a length below 8 or a bad type or status.
  [[nodiscard]] static std::expected<std::optional<Packet>, TdsError> decode(ReceiveBuffer& buffer);
  /// `decode` without the copy of the payload: the packet stays at the front of `buffer`, and
  /// the view stays good until the buffer changes; the caller takes its `header.length` bytes.
  [[nodiscard]] static std::expected<std::optional<PacketView>, TdsError> peek(ReceiveBuffer& buffer);
};

}  // namespace tesmark
