#pragma once
// The byte stream a connection's TLS layer runs over. With negotiated encryption the handshake
// does not travel as bare TLS records: each flight the client writes goes out as the payload of
// one PRELOGIN packet (type 0x12, end of message, id 0), and the server's handshake bytes arrive
// as PRELOGIN payloads, a flight possibly spread over several packets. Once the handshake is done
// (`finish_handshake`) the framing stops and records pass straight through. In strict mode the
// stream is made without framing: TLS is the first thing on the wire.
//
// It is an Asio stream for `boost::asio::ssl::stream`: Asio's TLS stream writes each flight it
// produced in one write call (a flight larger than its 17 KiB output buffer, which this client's
// flights never are, would become two packets), so one write is one packet here, sent at once.
// Reads never cross a packet boundary, so payload bytes go straight into the TLS layer's buffer.
// Every call resumes where an earlier one stopped (a header cut 3 + 5 bytes is assembled).
//
// A framing failure (a packet other than PRELOGIN, a length below 8, a header the decoder
// refuses) completes the read with `prelogin_framing_failed()` and is kept: `take_failure` gives its
// kind and text to the one who explains the failed handshake.
//
// One task uses the stream at a time. After `take_inner` any call is a programming error.

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "tesmark/client/transport.hpp"
#include "tesmark/error.hpp"
#include "tesmark/tds/codec/packet.hpp"
#include "tesmark/tds/codec/prelogin_packet.hpp"

namespace tesmark {

/// The error code a read completes with when the framing failed; `take_failure` says why.
[[nodiscard]] const boost::system::error_code& prelogin_framing_failed() noexcept;

/// The stream's framing decision for one incoming header: the payload length, or the failure.
[[nodiscard]] std::expected<std::size_t, IoFailure> check_prelogin_header(std::span<const std::uint8_t, 8> header);

/// Trace events of the framing ("Reading packet of {} bytes", "Writing a packet of {} bytes").
void note_prelogin_read(std::size_t payload);
void note_prelogin_write(std::size_t length);

template <typename Inner>
class BasicPreloginTlsStream {
 public:
  using executor_type = typename Inner::executor_type;
  using lowest_layer_type = BasicPreloginTlsStream;

  /// `in_handshake`: frame the handshake into PRELOGIN packets (false in strict mode).
  BasicPreloginTlsStream(Inner inner, bool in_handshake)
      : executor_(inner.get_executor()), inner_(std::move(inner)), in_handshake_(in_handshake) {}
  BasicPreloginTlsStream(BasicPreloginTlsStream&&) noexcept = default;
  BasicPreloginTlsStream& operator=(BasicPreloginTlsStream&&) noexcept = default;

  [[nodiscard]] executor_type get_executor() noexcept { return executor_; }
  [[nodiscard]] lowest_layer_type& lowest_layer() noexcept { return *this; }
  [[nodiscard]] const lowest_layer_type& lowest_layer() const noexcept { return *this; }
  [[nodiscard]] Inner& inner() { return *inner_; }
  [[nodiscard]] bool in_handshake() const noexcept { return in_handshake_; }

  /// From now on bytes pass through unframed.
  void finish_handshake() noexcept { in_handshake_ = false; }
  /// The TCP stream, for the drop back to plain TDS after the login.
  [[nodiscard]] Inner take_inner() {
    Inner inner = std::move(*inner_);
    inner_.reset();
    return inner;
  }
  /// The framing failure a read completed with, once.
  [[nodiscard]] std::optional<IoFailure> take_failure() noexcept { return std::exchange(failure_, std::nullopt); }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const auto first = first_nonempty_buffer<boost::asio::mutable_buffer>(buffers);
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(ReadOp{this, first},
                                                                                          token, executor_);
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const auto first = first_nonempty_buffer<boost::asio::const_buffer>(buffers);
    return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(WriteOp{this, first},
                                                                                          token, executor_);
  }

 private:
  struct ReadOp {
    BasicPreloginTlsStream* s;
    boost::asio::mutable_buffer buffer;
    enum { Start, Header, Payload, Through } state = Start;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case Start:
          if (!s->in_handshake_) {
            state = Through;
            s->inner_->async_read_some(buffer, std::move(self));
            return;
          }
          break;
        case Through:
          self.complete(ec, n);
          return;
        case Header:
          if (ec || n == 0) {
            self.complete(ec, 0);
            return;
          }
          s->header_len_ += n;
          if (s->header_len_ == kPacketHeaderLength) {
            auto checked = check_prelogin_header(std::span<const std::uint8_t, 8>(s->header_));
            if (!checked) {
              s->failure_ = std::move(checked.error());
              self.complete(prelogin_framing_failed(), 0);
              return;
            }
            s->payload_left_ = *checked;
            note_prelogin_read(*checked);
          }
          break;
        case Payload:
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          s->payload_left_ -= n;
          if (s->payload_left_ == 0) s->header_len_ = 0;
          self.complete(ec, n);
          return;
      }
      if (s->header_len_ < kPacketHeaderLength) {
        state = Header;
        s->inner_->async_read_some(
            boost::asio::buffer(s->header_.data() + s->header_len_, kPacketHeaderLength - s->header_len_),
            std::move(self));
        return;
      }
      const std::size_t want = std::min(buffer.size(), s->payload_left_);
      if (want == 0) {
        // A packet without payload, or a caller's empty buffer: nothing to hand over.
        if (s->payload_left_ == 0) s->header_len_ = 0;
        self.complete({}, 0);
        return;
      }
      state = Payload;
      s->inner_->async_read_some(boost::asio::buffer(buffer.data(), want), std::move(self));
    }
  };

  struct WriteOp {
    BasicPreloginTlsStream* s;
    boost::asio::const_buffer bytes;
    enum { Start, Through, Flushing } state = Start;

    template <typename Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      switch (state) {
        case Start: {
          if (!s->in_handshake_) {
            state = Through;
            s->inner_->async_write_some(bytes, std::move(self));
            return;
          }
          const auto* data = static_cast<const std::uint8_t*>(bytes.data());
          if (s->outgoing_.empty()) {
            if (bytes.size() == 0) {
              self.complete({}, 0);
              return;
            }
            if (bytes.size() > kMaxPreloginPayload) {
              self.complete(boost::asio::error::message_size, 0);
              return;
            }
            s->outgoing_ = prelogin_packet({data, bytes.size()}, 0);
          } else {
            s->outgoing_.insert(s->outgoing_.end(), data, data + bytes.size());
          }
          note_prelogin_write(s->outgoing_.size());
          state = Flushing;
          boost::asio::async_write(*s->inner_, boost::asio::buffer(s->outgoing_), std::move(self));
          return;
        }
        case Through:
          self.complete(ec, n);
          return;
        case Flushing:
          // What went out is gone; a failed write resumes with the rest, under the same header.
          s->outgoing_.erase(s->outgoing_.begin(), s->outgoing_.begin() + static_cast<std::ptrdiff_t>(n));
          if (ec) {
            self.complete(ec, 0);
            return;
          }
          s->outgoing_.clear();
          self.complete({}, bytes.size());
          return;
      }
    }
  };

  executor_type executor_;
  std::optional<Inner> inner_;
  bool in_handshake_;
  std::array<std::uint8_t, kPacketHeaderLength> header_{};
  std::size_t header_len_ = 0;
  std::size_t payload_left_ = 0;
  std::vector<std::uint8_t> outgoing_;  // the packet being written; empty between writes
  std::optional<IoFailure> failure_;
};

using PreloginTlsStream = BasicPreloginTlsStream<boost::asio::ip::tcp::socket>;

}  // namespace tesmark
