#pragma once
// What a connection's packets travel over: the TCP stream itself (`Plain`) or a TLS channel over
// a `PreloginTlsStream` over it (`Encrypted`). The message layer reads and writes through it
// without knowing which; the TLS channel's OpenSSL types stay in the sources.
//
// One task uses a transport at a time.

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

#include "platform/secret_bytes.hpp"

namespace tesmark {

/// The first non-empty buffer of `buffers` (an empty one when there is none): a read or write
/// "some" may take less than it is offered.
template <typename Buffer, typename Buffers>
[[nodiscard]] Buffer first_nonempty_buffer(const Buffers& buffers) {
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    if (Buffer(*it).size() > 0) return Buffer(*it);
  }
  return Buffer();
}

/// The TLS stream of an `Encrypted` transport (src/client/tls_stream/tls_channel.hpp).
class TlsChannel;

class Transport {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  explicit Transport(boost::asio::ip::tcp::socket socket);
  explicit Transport(std::unique_ptr<TlsChannel> channel);
  Transport(Transport&&) noexcept;
  Transport& operator=(Transport&&) noexcept;
  ~Transport();

  [[nodiscard]] executor_type get_executor() noexcept;
  [[nodiscard]] bool encrypted() const noexcept;
  /// The TLS channel of an `Encrypted` transport, else null.
  [[nodiscard]] TlsChannel* channel() noexcept;
  /// The TCP stream. A TLS channel is discarded with no closing alert: after a login-only
  /// encryption both sides simply stop using TLS.
  [[nodiscard]] boost::asio::ip::tcp::socket take_socket() &&;

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const auto first = first_nonempty_buffer<boost::asio::mutable_buffer>(buffers);
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](Handler handler, boost::asio::mutable_buffer buffer) { start_read(buffer, std::move(handler)); }, token,
        first);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    std::vector<boost::asio::const_buffer> pieces;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      pieces.emplace_back(*it);
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](Handler handler, std::vector<boost::asio::const_buffer> bytes) {
          start_write(std::move(bytes), std::move(handler));
        },
        token, std::move(pieces));
  }

 private:
  void start_read(boost::asio::mutable_buffer buffer, Handler handler);
  void start_write(std::vector<boost::asio::const_buffer> pieces, Handler handler);

  /// One TLS record's worth of plaintext.
  static constexpr std::size_t kMaxGathered = 16 * 1024;

  std::variant<boost::asio::ip::tcp::socket, std::unique_ptr<TlsChannel>> impl_;
  /// The pieces of the write under way, joined; one write at a time. Wiped when let go: the
  /// login and its password pass through it.
  qvr::platform::SecretBytes gathered_;
};

}  // namespace tesmark
