#pragma once
// What the fuzz targets of the token stream share: readers that show a server answer's bytes as
// they would arrive (in slices, or as packets on a wire handed over a few bytes at a time) and a
// trace subscriber that builds every token's event and drops it.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "fuzz_support.hpp"
#include "tabrix-core/trace.hpp"
#include "tesmark/tds/stream/message_transport.hpp"
#include "tesmark/tds/codec/packet_reader.hpp"

namespace tesmark::fuzz {

namespace asio = boost::asio;
using tabrix::fuzz::check;

// Shows the answer's bytes a slice at a time, the slices' sizes taken in turn from `slices`
// (all of them at once when `slices` is empty); the answer ends where the bytes do.
class TokenFuzzReader final : public PacketReader {
 public:
  TokenFuzzReader(std::span<const std::uint8_t> all, std::span<const std::size_t> slices)
      : all_(all), slices_(slices), shown_(slices.empty() ? all.size() : 0) {}
  [[nodiscard]] std::span<const std::uint8_t> buffered() const noexcept override {
    return all_.subspan(taken_, shown_ - taken_);
  }
  void consume(std::size_t n) noexcept override {
    check(n <= shown_ - taken_);
    taken_ += n;
  }
  asio::awaitable<std::expected<void, IoFailure>> buffer_at_least(std::size_t n) override {
    while (shown_ - taken_ < n) {
      if (shown_ == all_.size()) {
        co_return std::unexpected(IoFailure{IoErrorKind::UnexpectedEof, "No more packets in the wire"});
      }
      shown_ = std::min(all_.size(), shown_ + slices_[turn_++ % slices_.size()]);
    }
    co_return std::expected<void, IoFailure>{};
  }
  [[nodiscard]] bool response_ended() const noexcept override { return taken_ == all_.size(); }
  void set_packet_size(std::uint32_t size) noexcept override { packet_size_ = size; }
  [[nodiscard]] std::uint32_t packet_size() const { return packet_size_; }

 private:
  std::span<const std::uint8_t> all_;
  std::span<const std::size_t> slices_;
  std::size_t shown_;
  std::size_t taken_ = 0;
  std::size_t turn_ = 0;
  std::uint32_t packet_size_ = 4096;  // a transport's own until the server sets another
};

// Takes every trace event and drops it: the token dumps are built for every token (they must not
// fail on anything a server sends), and nothing is written.
class TokenFuzzTraceSink final : public tabrix::core::trace::Subscriber {
 public:
  void event(const tabrix::core::trace::EventDef&, std::span<const tabrix::core::trace::FieldValue>) override {}
};

// Subscribes a `TokenFuzzTraceSink` once for the whole run.
inline void token_fuzz_trace_every_token() {
  static const bool traced = [] {
    tabrix::core::trace::set_subscriber(std::make_shared<TokenFuzzTraceSink>());
    return true;
  }();
  (void)traced;
}

// The answer's bytes as packets on a wire that hands them over a few at a time and then ends.
// Asking it for bytes once every packet is delivered is noted: an answer whose last packet has
// come must never wait for more, since a server sends nothing before the next request.
class TokenFuzzWire {
 public:
  using executor_type = asio::io_context::executor_type;
  TokenFuzzWire(asio::io_context& io, std::vector<std::uint8_t> wire, std::size_t step)
      : executor_(io.get_executor()), wire_(std::move(wire)), step_(step) {}
  [[nodiscard]] executor_type get_executor() const noexcept { return executor_; }
  [[nodiscard]] bool read_past_end() const noexcept { return read_past_end_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& into) {
          boost::system::error_code ec;
          std::size_t n = 0;
          if (at_ == wire_.size()) {
            read_past_end_ = true;
            ec = asio::error::eof;
          } else {
            n = asio::buffer_copy(into, asio::buffer(wire_.data() + at_, std::min(step_, wire_.size() - at_)));
            at_ += n;
          }
          asio::post(executor_, [h = std::move(handler), ec, n]() mutable { std::move(h)(ec, n); });
        },
        token, buffers);
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& from) {
          const std::size_t n = asio::buffer_size(from);
          asio::post(executor_, [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
        },
        token, buffers);
  }

 private:
  executor_type executor_;
  std::vector<std::uint8_t> wire_;
  std::size_t step_;
  std::size_t at_ = 0;
  bool read_past_end_ = false;
};

// The answer as reply packets of `payload` bytes each (the last one marked as the message's end).
inline std::vector<std::uint8_t> token_fuzz_packets(std::span<const std::uint8_t> bytes, std::size_t payload) {
  std::vector<std::uint8_t> wire;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(payload, bytes.size() - at);
    PacketHeader header;
    header.ty = PacketType::TabularResult;
    header.status = at + n == bytes.size() ? PacketStatus::EndOfMessage : PacketStatus::NormalMessage;
    header.length = static_cast<std::uint16_t>(n + kPacketHeaderLength);
    header.encode(wire);
    wire.insert(wire.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += n;
  } while (at < bytes.size());
  return wire;
}

}  // namespace tesmark::fuzz
