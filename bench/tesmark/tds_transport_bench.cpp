// 256 MiB of request bytes through the message layer's `send_message` into a socket pair, at the
// default and the largest packet size, against one plain write of the same bytes over the same
// kind of socket in the same run; a thread drains the far end. Prints MB/s and the ratio (goal:
// at least 0.8 of the plain write).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "tesmark/tds/stream/message_transport.hpp"

namespace {

namespace asio = boost::asio;
using BenchSocket = asio::local::stream_protocol::socket;

constexpr std::size_t kMessageBytes = std::size_t{256} << 20;

// Seconds for `send` to push its bytes into a fresh pair while a thread drains the far end.
template <typename Send>
double timed_run(Send send) {
  asio::io_context io;
  BenchSocket near(io), far(io);
  asio::local::connect_pair(near, far);
  std::thread drain([&far] {
    std::vector<char> chunk(1 << 20);
    boost::system::error_code ec;
    while (!ec) (void)far.read_some(asio::buffer(chunk), ec);
  });
  const auto start = std::chrono::steady_clock::now();
  send(io, std::move(near));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  drain.join();
  return seconds;
}

}  // namespace

int main() {
  const std::vector<std::uint8_t> message(kMessageBytes, 0x5A);
  const double mb = static_cast<double>(kMessageBytes) / 1e6;
  const double plain = timed_run([&](asio::io_context& io, BenchSocket socket) {
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await asio::async_write(socket, asio::buffer(message), asio::use_awaitable);
      socket.close();
    }, asio::detached);
    io.run();
  });
  std::printf("plain write: %.0f MB/s\n", mb / plain);
  for (const std::uint32_t packet_size : {4096u, 32767u}) {
    const double ours = timed_run([&](asio::io_context& io, BenchSocket socket) {
      tesmark::MessageTransport<BenchSocket> transport(std::move(socket));
      if (!transport.set_packet_size(packet_size)) {
        std::fprintf(stderr, "the transport refused a packet size of %u\n", packet_size);
        std::exit(1);
      }
      asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        const tesmark::PacketHeader header{tesmark::PacketType::SQLBatch, tesmark::PacketStatus::NormalMessage, 0, 0,
                                           1, 0};
        auto sent = co_await transport.send_message(header, tesmark::EncodedMessage{message});
        if (!sent) std::printf("send failed: %s\n", sent.error().display().c_str());
        transport.stream().close();
      }, asio::detached);
      io.run();
    });
    std::printf("send_message at %u: %.0f MB/s, ratio %.2f (goal >= 0.8)\n", packet_size, mb / ours, plain / ours);
  }
  return 0;
}
