/*
 * Carries a connection's reads and writes over either a bare TCP socket or a TLS channel, so that
 * callers need not know which one they hold. The variant `impl_` is fixed by the constructor used,
 * and each call looks at its alternative and forwards to the socket or to the channel's stream.
 */
#include "tesmark/client/transport.hpp"

#include <algorithm>
#include <string_view>

#include "client/tls_stream/tls_channel.hpp"

namespace tesmark {

Transport::Transport(boost::asio::ip::tcp::socket socket) : impl_(std::move(socket)) {}
Transport::Transport(std::unique_ptr<TlsChannel> channel) : impl_(std::move(channel)) {}
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;
Transport::~Transport() = default;

Transport::executor_type Transport::get_executor() noexcept {
  if (auto* socket = std::get_if<boost::asio::ip::tcp::socket>(&impl_)) return socket->get_executor();
  return std::get<1>(impl_)->stream().get_executor();
}

bool Transport::encrypted() const noexcept { return impl_.index() == 1; }

TlsChannel* Transport::channel() noexcept {
  auto* channel = std::get_if<1>(&impl_);
  return channel != nullptr ? channel->get() : nullptr;
}

// Moves the TCP socket out, under TLS from beneath the framing layer, so the transport must not be
// used for traffic afterwards.
boost::asio::ip::tcp::socket Transport::take_socket() && {
  if (auto* socket = std::get_if<boost::asio::ip::tcp::socket>(&impl_)) return std::move(*socket);
  return std::get<1>(impl_)->stream().next_layer().take_inner();
}

void Transport::start_read(boost::asio::mutable_buffer buffer, Handler handler) {
  if (auto* socket = std::get_if<boost::asio::ip::tcp::socket>(&impl_)) {
    socket->async_read_some(buffer, std::move(handler));
  } else {
    std::get<1>(impl_)->stream().async_read_some(buffer, std::move(handler));
  }
}

void Transport::start_write(std::vector<boost::asio::const_buffer> pieces, Handler handler) {
  if (auto* socket = std::get_if<boost::asio::ip::tcp::socket>(&impl_)) {
    socket->async_write_some(pieces, std::move(handler));
  } else {
    // The TLS stream writes the first buffer of a sequence only: the pieces (packet headers beside
    // their payloads) are joined first, so that a packet is one record rather than two.
    gathered_.clear();
    // The first piece is cut to the limit; later ones go in whole or not at all. With a limit of
    // 100, pieces of 8 and 200 bytes send only the 8, and a single piece of 200 sends 100. The
    // handler's count can thus be below the total.
    for (const auto& piece : pieces) {
      if (!gathered_.empty() && gathered_.size() + piece.size() > kMaxGathered) break;
      gathered_.append(std::string_view(static_cast<const char*>(piece.data()), std::min(piece.size(), kMaxGathered)));
    }
    // The stream reads from `gathered_` until the handler runs, so a second write must not start
    // before then.
    std::get<1>(impl_)->stream().async_write_some(boost::asio::buffer(gathered_.c_str(), gathered_.size()),
                                                  std::move(handler));
  }
}

}  // namespace tesmark
