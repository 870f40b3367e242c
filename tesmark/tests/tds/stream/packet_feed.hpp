#pragma once
// A transport over a socket pair whose far end sends a response cut into packets of a chosen
// payload size, written while the reader reads, so that a reader meets every packet boundary a
// cut puts in its way.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstdint>
#include <optional>
#include <vector>

#include "tesmark/tds/stream/transport_packet_reader.hpp"

namespace tesmark::test {

class PacketFeed {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;

  PacketFeed() {
    Socket ours(io_);
    boost::asio::local::connect_pair(ours, far_);
    transport_.emplace(std::move(ours));
    reader_.emplace(*transport_);
  }

  [[nodiscard]] PacketReader& reader() { return *reader_; }
  [[nodiscard]] MessageTransport<Socket>& transport() { return *transport_; }

  /// Runs `read` while the far end sends `payload` in packets of `slice` payload bytes (the last
  /// ends the message) and then closes; returns what `read` returned.
  template <class T>
  T run(const std::vector<std::uint8_t>& payload, std::size_t slice, boost::asio::awaitable<T> read) {
    boost::asio::co_spawn(io_, send(payload, slice), boost::asio::detached);
    std::optional<T> out;
    boost::asio::co_spawn(
        io_,
        [this, &out, r = std::move(read)]() mutable -> boost::asio::awaitable<void> {
          T got = co_await std::move(r);
          out.emplace(std::move(got));
          // A sender with packets left to send fails instead of waiting for a reader that is gone.
          boost::system::error_code ignored;
          transport_->stream().close(ignored);
        },
        boost::asio::detached);
    io_.run();
    return std::move(*out);
  }

 private:
  boost::asio::awaitable<void> send(std::vector<std::uint8_t> payload, std::size_t slice) {
    for (std::size_t at = 0; at < payload.size(); at += slice) {
      const std::size_t n = std::min(slice, payload.size() - at);
      std::vector<std::uint8_t> p{0x04, static_cast<std::uint8_t>(at + n == payload.size() ? 1 : 0),
                                  static_cast<std::uint8_t>((n + 8) >> 8), static_cast<std::uint8_t>(n + 8),
                                  0, 0, 1, 0};
      p.insert(p.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
               payload.begin() + static_cast<std::ptrdiff_t>(at + n));
      boost::system::error_code ec;
      co_await boost::asio::async_write(far_, boost::asio::buffer(p),
                                        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) break;
    }
    far_.close();
  }

  boost::asio::io_context io_;
  Socket far_{io_};
  std::optional<MessageTransport<Socket>> transport_;
  std::optional<TransportPacketReader<Socket>> reader_;
};

}  // namespace tesmark::test
