#pragma once
// The packet reader over a connection's message transport: what the token stream reads a live
// answer through.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "tesmark/error.hpp"
#include "tesmark/tds/codec/packet_reader.hpp"
#include "tesmark/tds/codec/read_cancellation.hpp"
#include "tesmark/tds/stream/message_transport.hpp"

namespace tesmark {

/// The reader of a connection's transport, which it borrows.
template <typename Stream>
class TransportPacketReader final : public PacketReader {
 public:
  explicit TransportPacketReader(MessageTransport<Stream>& transport) : transport_(transport) {}
  [[nodiscard]] std::span<const std::uint8_t> buffered() const noexcept override {
    return transport_.buffered_bytes();
  }
  void consume(std::size_t n) noexcept override { transport_.consume(n); }
  boost::asio::awaitable<std::expected<void, IoFailure>> buffer_at_least(std::size_t n) override {
    return transport_.buffer_at_least(n);
  }
  boost::asio::awaitable<std::expected<void, IoFailure>> buffer_at_least_cancelled_by(
      std::size_t n, ReadCancellation cancel) override {
    return transport_.buffer_at_least(n, cancel);
  }
  bool buffer_received(std::size_t n) override { return transport_.buffer_received(n); }
  [[nodiscard]] bool response_ended() const noexcept override {
    return transport_.response_complete() && transport_.buffered() == 0;
  }
  // The token stream hands over only sizes that passed the change's own range check.
  void set_packet_size(std::uint32_t size) noexcept override { (void)transport_.set_packet_size(size); }

 private:
  MessageTransport<Stream>& transport_;
};

}  // namespace tesmark
